// Sha256: the SHA-256 digest of a stream of bytes, taken piece by piece as
// they arrive, so that a work's media is hashed while it downloads and is
// never held whole or read back for it.
//
// The object owns one digest context of the crypto library (OpenSSL EVP).
// Every step of the library is checked: when one fails (no memory, a crypto
// policy without SHA-256), the object is spent, update() says false from
// then on and finish() gives nothing, so a failure never yields a digest of
// part of the bytes. finish() spends the object too: one object, one
// digest. Move-only; one thread at a time.
#ifndef LIRABEL_PLATFORM_SHA256_H_
#define LIRABEL_PLATFORM_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lirabel::platform {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

class Sha256 {
 public:
  // Ready for the first bytes; spent at once when the library cannot start
  // a digest.
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds size bytes at data (data may be null when size is 0); false when
  // the object is spent or the library failed.
  bool update(const std::uint8_t* data, std::size_t size);
  bool update(std::string_view bytes);

  // The digest of every byte given; nothing when a step failed or finish()
  // was called before.
  std::optional<Sha256Digest> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;  // null once spent
};

// The digest of bytes in one go; nothing when the library failed.
std::optional<Sha256Digest> sha256Of(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits, as sha256sum prints it.
std::string hexOf(const Sha256Digest& digest);

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_SHA256_H_
