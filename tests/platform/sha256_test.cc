// The digest against the published test vectors, and the same digest however
// the bytes are cut into pieces.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lirabel::platform {
namespace {

std::string hexOrFailure(const std::optional<Sha256Digest>& digest) {
  return digest ? hexOf(*digest) : "(no digest)";
}

struct Vector {
  std::string input;
  const char* hex;
};

TEST(Sha256Test, KnownVectors) {
  const Vector vectors[] = {
      // The empty message: padding alone.
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // One short block.
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 896 bits, two blocks of data.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmn"
       "opjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // One million times 'a', the long vector.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes that are not text, zero among them.
      {std::string("\x00\xff\x80\x00", 4),
       "f11b18659845b5c27e6040a28586bbe79db7c24d4eda7930381151bd4602490d"},
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(hexOrFailure(sha256Of(vector.input)), vector.hex)
        << "input of " << vector.input.size() << " bytes starting \""
        << vector.input.substr(0, 16) << "\"";
  }
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  // Every cut of a message that spans the 55/56/64-byte edges of padding
  // and blocks, then random pieces of a larger one.
  std::string message;
  for (int i = 0; i < 200; ++i) message.push_back(static_cast<char>(i * 7));
  const std::string whole = hexOrFailure(sha256Of(message));
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    Sha256 hash;
    ASSERT_TRUE(hash.update(std::string_view(message).substr(0, cut)));
    ASSERT_TRUE(hash.update(std::string_view(message).substr(cut)));
    EXPECT_EQ(hexOrFailure(hash.finish()), whole) << "cut at " << cut;
  }

  std::mt19937 random(20261213);
  std::string large(1 << 20, '\0');
  for (char& c : large) c = static_cast<char>(random());
  const std::string largeWhole = hexOrFailure(sha256Of(large));
  Sha256 hash;
  std::size_t at = 0;
  while (at < large.size()) {
    const std::size_t piece = std::min<std::size_t>(
        large.size() - at, std::uniform_int_distribution<>(0, 70000)(random));
    ASSERT_TRUE(hash.update(
        reinterpret_cast<const std::uint8_t*>(large.data()) + at, piece));
    at += piece;
  }
  EXPECT_EQ(hexOrFailure(hash.finish()), largeWhole);
}

TEST(Sha256Test, NothingAddedIsTheEmptyDigest) {
  Sha256 hash;
  EXPECT_TRUE(hash.update(nullptr, 0));
  EXPECT_EQ(hexOrFailure(hash.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Test, AFinishedDigestTakesNoMoreBytes) {
  // A caller that hashes on after finishing would get a digest of nothing
  // it meant; the object says no instead.
  Sha256 hash;
  ASSERT_TRUE(hash.update("abc"));
  ASSERT_TRUE(hash.finish());
  EXPECT_FALSE(hash.update("more"));
  EXPECT_FALSE(hash.finish());
}

TEST(Sha256Test, AMovedDigestGoesOnWhereItWas) {
  Sha256 first;
  ASSERT_TRUE(first.update("ab"));
  Sha256 second = std::move(first);
  ASSERT_TRUE(second.update("c"));
  EXPECT_EQ(hexOrFailure(second.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lirabel::platform
