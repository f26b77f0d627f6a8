// The three conversions name their code pages explicitly, so nothing depends
// on the process locale. The platform layer does the table work; this file
// keeps the NUL rules.
#include "text/codepage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <mutex>
#include <vector>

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

// How much of utf8 utf8ToLocalAsWide converts as one piece: a cut where a
// character starts (not at a continuation byte), so that no piece splits
// one; a stray run of continuation bytes is cut anywhere, each of them being
// a character of its own to the converter.
std::size_t widePieceLength(std::string_view utf8) {
  std::size_t cut = std::min(utf8.size(), kWidePieceBytes);
  for (std::size_t back = 0;
       back < kMaxUtf8Continuations && cut < utf8.size() &&
       (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return cut;
}

// What every code point becomes in local text and back, asked of ICU a
// block at a time: a set bit marks a code point whose wide form is not one
// character that is either not ASCII or "?".
constexpr unsigned kBlockBits = 12;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr std::size_t kBlocks = (kLastCodePoint >> kBlockBits) + 1;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
// The substitute for a character that GBK lacks; ASCII, but no pattern the
// program reads a page with holds it.
constexpr char16_t kLocalSubstitute = u'?';
// The characters that Unicode case folding pairs with an ASCII letter: long
// s, the Kelvin sign, and the dotted and dotless i of Turkish.
constexpr char16_t kAsciiCasePartners[] = {u'\u017F', u'\u212A', u'\u0130',
                                           u'\u0131'};

struct CodePointBlock {
  std::once_flag made;
  std::bitset<kBlockSize> changing;
};

void appendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *out += static_cast<char>(0x80 | (cp & 0x3F));
}

bool changesAscii(std::u16string_view wide) {
  if (wide.size() != 1) return true;
  const char16_t c = wide[0];
  if (c < 0x80) return c != kLocalSubstitute;
  if (c >= kFirstSurrogate && c <= kLastSurrogate) return true;
  return std::find(std::begin(kAsciiCasePartners), std::end(kAsciiCasePartners),
                   c) != std::end(kAsciiCasePartners);
}

// The wide form of one character, as utf8ToLocalAsWide makes it.
std::u16string wideOfCharacter(std::string_view utf8) {
  return platform::multiByteToWide(
      CodePage::kGbk,
      platform::convertMultiByte(CodePage::kGbk, CodePage::kUtf8, utf8));
}

void makeBlock(std::size_t index, CodePointBlock* block) {
  // Every character of the block followed by a line feed, in one
  // conversion: the conversion keeps each character apart (ASCII ends every
  // one), so the line feeds tell where each result ends.
  std::vector<char32_t> codePoints;
  std::string utf8;
  const auto first = static_cast<char32_t>(index << kBlockBits);
  for (char32_t cp = first; cp < first + kBlockSize; ++cp) {
    if (cp < 0x80 || (cp >= kFirstSurrogate && cp <= kLastSurrogate)) {
      continue;
    }
    codePoints.push_back(cp);
    appendUtf8(cp, &utf8);
    utf8 += '\n';
  }
  const std::u16string wide = wideOfCharacter(utf8);
  std::vector<std::u16string_view> results;
  std::u16string_view rest = wide;
  for (std::size_t end; (end = rest.find(u'\n')) != rest.npos;) {
    results.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const bool apart = results.size() == codePoints.size() && rest.empty();
  for (std::size_t k = 0; k < codePoints.size(); ++k) {
    // A character that turned into a line feed itself: ask about each alone.
    std::u16string alone;
    if (!apart) {
      std::string one;
      appendUtf8(codePoints[k], &one);
      alone = wideOfCharacter(one);
    }
    block->changing[codePoints[k] - first] =
        changesAscii(apart ? results[k] : alone);
  }
}

// The block of code points at index, asked of ICU the first time.
const CodePointBlock& blockAt(std::size_t index) {
  static CodePointBlock blocks[kBlocks];
  CodePointBlock& block = blocks[index];
  std::call_once(block.made, makeBlock, index, &block);
  return block;
}

// Every character that a three-byte UTF-8 sequence starting with lead can
// stand for lies in one block, that of lead's low four bits.
constexpr unsigned char kFirstLeadByte = 0xC2;
constexpr unsigned char kLastLeadByte = 0xF4;
constexpr unsigned char kFirstThreeByteLead = 0xE0;
constexpr unsigned char kLastThreeByteLead = 0xEF;
constexpr unsigned char kThreeByteBlockMask = 0x0F;
// The lead of the CJK ideographs, the bulk of a Chinese page.
constexpr unsigned char kIdeographLead = 0xE4;
constexpr std::size_t kByteValues = 256;

// The bytes at which mayChangeAsciiInLocal must decode a character: the
// leads of characters that may change. The rest it passes over one by one:
// ASCII; stray continuation bytes and bytes that start no character, which
// the converter turns into substitutes "?"; and the leads of three-byte
// blocks in which no character changes, since if such a sequence is
// well-formed its character does not change, and if not, its substitutes
// do not either.
struct BytesToDecode {
  std::array<bool, kByteValues> decode{};
  // The run of clean three-byte leads around the ideographs' lead, for
  // the scan sixteen bytes at a time; empty (low > high) when there is none.
  unsigned char cleanLow = 1;
  unsigned char cleanHigh = 0;
};

const BytesToDecode& bytesToDecode() {
  static const BytesToDecode bytes = [] {
    BytesToDecode made;
    for (unsigned b = kFirstLeadByte; b <= kLastLeadByte; ++b) {
      made.decode[b] = true;
    }
    for (unsigned b = kFirstThreeByteLead; b <= kLastThreeByteLead; ++b) {
      made.decode[b] = blockAt(b & kThreeByteBlockMask).changing.any();
    }
    if (!made.decode[kIdeographLead]) {
      unsigned low = kIdeographLead, high = kIdeographLead;
      while (low > kFirstThreeByteLead && !made.decode[low - 1]) --low;
      while (high < kLastThreeByteLead && !made.decode[high + 1]) ++high;
      made.cleanLow = static_cast<unsigned char>(low);
      made.cleanHigh = static_cast<unsigned char>(high);
    }
    return made;
  }();
  return bytes;
}

// The first byte at or after i that must be decoded, or n.
std::size_t skipPlainBytes(const unsigned char* p, std::size_t i, std::size_t n,
                           const BytesToDecode& bytes) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: as signed bytes, ASCII is positive,
  // continuation bytes lie below -64 and leads from -64 to -1; a lead
  // needs decoding unless it lies in the clean run.
  constexpr std::size_t kWidth = sizeof(__m128i);
  const __m128i lastContinuation = _mm_set1_epi8(static_cast<char>(0xBF));
  const __m128i zero = _mm_setzero_si128();
  const bool anyClean = bytes.cleanLow <= bytes.cleanHigh;
  const __m128i belowClean =
      _mm_set1_epi8(static_cast<char>(anyClean ? bytes.cleanLow - 1 : 0));
  const __m128i aboveClean =
      _mm_set1_epi8(static_cast<char>(anyClean ? bytes.cleanHigh + 1 : 1));
  while (i + kWidth <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) == 0) {  // ASCII, most of a page
      i += kWidth;
      continue;
    }
    const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(v, lastContinuation),
                                       _mm_cmplt_epi8(v, zero));
    const __m128i clean = _mm_and_si128(_mm_cmpgt_epi8(v, belowClean),
                                        _mm_cmplt_epi8(v, aboveClean));
    const int found = _mm_movemask_epi8(_mm_andnot_si128(clean, lead));
    if (found != 0) return i + static_cast<std::size_t>(__builtin_ctz(found));
    i += kWidth;
  }
#else
  // ASCII, what most of a page is made of, eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::uint64_t word;
  while (i + sizeof word <= n) {
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += sizeof word;
  }
#endif
  while (i < n && !bytes.decode[p[i]]) ++i;
  return i;
}

// The code point of the well-formed UTF-8 sequence at the start of p, and
// its length; 0 when p does not start with one.
std::size_t decodeUtf8(const unsigned char* p, std::size_t size, char32_t* cp) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (size < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = p[i];
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return length;
}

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
    const std::size_t cut = widePieceLength(utf8);
    const Text local = platform::convertMultiByte(
        CodePage::kGbk, CodePage::kUtf8, utf8.substr(0, cut));
    wide += platform::multiByteToWide(CodePage::kGbk, local);
    utf8.remove_prefix(cut);
  }
  return wide;
}

Text utf8RangeToLocal(const Bytes& data, std::size_t begin, std::size_t end) {
  // Only the bytes up to the last a piece's end may step back over decide
  // how the range converts; a page's many ranges would otherwise each look
  // through the whole body for its first zero byte.
  const std::size_t decisive =
      std::min(data.size(), end + kMaxUtf8Continuations + 1);
  const std::string_view utf8 =
      upToFirstZero(reinterpret_cast<const char*>(data.data()), decisive);
  end = std::min(end, utf8.size());
  Text local;
  // Piece by piece as utf8ToLocalAsWide converts: a character broken by a
  // piece's end reads there as it does in that result.
  for (std::size_t piece = 0; piece < end;) {
    const std::size_t pieceEnd = piece + widePieceLength(utf8.substr(piece));
    const std::size_t from = std::max(begin, piece);
    const std::size_t to = std::min(end, pieceEnd);
    if (from < to) {
      local += platform::convertMultiByte(CodePage::kGbk, CodePage::kUtf8,
                                          utf8.substr(from, to - from));
    }
    piece = pieceEnd;
  }
  return local;
}

bool mayChangeAsciiInLocal(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  const BytesToDecode& bytes = bytesToDecode();
  const CodePointBlock* block = nullptr;
  std::size_t blockIndex = kBlocks;
  for (std::size_t i = skipPlainBytes(p, 0, n, bytes); i < n;
       i = skipPlainBytes(p, i, n, bytes)) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(p + i, n - i, &cp);
    if (length == 0) {
      ++i;  // a substitute "?"
      continue;
    }
    // A page's characters come from a few blocks: the one at hand is
    // asked for again only when a character leaves it.
    const std::size_t index = cp >> kBlockBits;
    if (index != blockIndex) {
      block = &blockAt(index);
      blockIndex = index;
    }
    if (block->changing[cp & (kBlockSize - 1)]) return true;
    i += length;
  }
  return false;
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
