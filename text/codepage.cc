// The three conversions name their code pages explicitly, so nothing depends
// on the process locale. The platform layer does the table work; this file
// keeps the NUL rules.
#include "text/codepage.h"

#include <algorithm>
#include <cstring>

#include "platform/codepage_converter.h"

namespace lirabel {
namespace {

using platform::CodePage;

std::string_view upToFirstZero(const char* data, std::size_t size) {
  // An empty vector's data may be null, which memchr must not be given.
  if (size == 0) return {};
  const void* zero = std::memchr(data, 0, size);
  if (zero == nullptr) return {data, size};
  return {data,
          static_cast<std::size_t>(static_cast<const char*>(zero) - data)};
}

// utf8ToLocalAsWide converts this much UTF-8 at a time.
constexpr std::size_t kWidePieceBytes = 256 * 1024;
constexpr std::size_t kMaxUtf8Continuations = 3;

}  // namespace

Text utf8ToLocal(const Bytes& data) {
  return utf8ToLocal(data.data(), data.size());
}

Text utf8ToLocal(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  // A zero byte in UTF-8 is U+0000 and nothing else, and GBK writes no zero
  // byte for any other character: cutting the input gives the same text as
  // cutting the result, without converting the rest.
  const std::string_view utf8 =
      upToFirstZero(reinterpret_cast<const char*>(data), size);
  return platform::convertMultiByte(CodePage::kGbk, CodePage::kUtf8, utf8);
}

std::u16string utf8ToLocalAsWide(const Bytes& data) {
  std::string_view utf8 =
      upToFirstZero(reinterpret_cast<const char*>(data.data()), data.size());
  std::u16string wide;
  // A UTF-8 byte gives at most one GBK byte, a GBK byte at most one unit.
  wide.reserve(utf8.size());
  while (!utf8.empty()) {
    // Cut where a character starts (not at a continuation byte), so that no
    // piece splits one; a stray run of continuation bytes is cut anywhere,
    // each of them being a character of its own to the converter.
    std::size_t cut = std::min(utf8.size(), kWidePieceBytes);
    for (std::size_t back = 0;
         back < kMaxUtf8Continuations && cut < utf8.size() &&
         (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80;
         ++back) {
      --cut;
    }
    const Text local = platform::convertMultiByte(
        CodePage::kGbk, CodePage::kUtf8, utf8.substr(0, cut));
    wide += platform::multiByteToWide(CodePage::kGbk, local);
    utf8.remove_prefix(cut);
  }
  return wide;
}

std::string localToUtf8(std::string_view text) {
  if (text.empty()) return {};
  return platform::convertMultiByte(CodePage::kUtf8, CodePage::kGbk,
                                    upToFirstZero(text.data(), text.size()));
}

std::u16string localToWide(std::string_view text) {
  if (text.empty()) return {};
  // Decoding stops at the first zero byte, as at a terminator.
  return platform::multiByteToWide(CodePage::kGbk,
                                   upToFirstZero(text.data(), text.size()));
}

Text wideToLocal(std::u16string_view wide) {
  wide = wide.substr(0, wide.find(u'\0'));
  if (wide.empty()) return {};
  return platform::wideToMultiByte(CodePage::kGbk,
                                   platform::composeCharacters(wide));
}

}  // namespace lirabel
