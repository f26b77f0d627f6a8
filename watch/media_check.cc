#include "watch/media_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace lirabel {
namespace {

constexpr int kFirstSuccessStatus = 200;
constexpr int kLastSuccessStatus = 299;
// The program never asks for a range, so a part of the work is no work.
constexpr int kPartialContentStatus = 206;

// Where a markup page may begin after leading white space.
constexpr std::string_view kMarkupStarts = "<{";
constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
// White space is read in pieces of this size until something else shows.
constexpr std::size_t kScanPieceBytes = 4096;

// The ISO base media (MP4) container: a file is a row of boxes, each headed
// by a 32-bit big-endian size and a four-letter type, the first of them the
// file type box.
constexpr std::size_t kBoxHeaderBytes = 8;
constexpr std::size_t kLargeBoxHeaderBytes = 16;  // size 1: 64-bit size after
constexpr std::uint32_t kSizeToEnd = 0;           // the box runs to the end
constexpr std::uint32_t kSizeIsLarge = 1;
constexpr std::string_view kFileTypeBox = "ftyp";
// A real file has a handful of top-level boxes; a body of millions of tiny
// ones is not judged rather than read box by box.
constexpr int kMaxBoxesWalked = 10000;

// Byte-order marks, and the controls that text may hold.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigEndianMark = "\xFE\xFF";
constexpr std::string_view kTextControls = "\t\n\f\r";
constexpr char32_t kFirstPrintable = 0x20;
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kLastC1Control = 0x9F;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kFirstLowSurrogate = 0xDC00;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kFirstNonCharacter16 = 0xFFFE;  // FFFE and FFFF
// A GBK double-byte character: a lead byte and a trail byte in these ranges.
constexpr unsigned char kFirstGbkLead = 0x81;
constexpr unsigned char kLastGbkLead = 0xFE;
constexpr unsigned char kFirstGbkTrail = 0x40;
constexpr unsigned char kLastGbkTrail = 0xFE;

std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

enum class Scan { kNo, kYes, kUnreadable };

// Whether the first byte other than white space opens a markup page.
Scan startsAsMarkup(std::uint64_t size, const BodyReader& read) {
  std::array<std::uint8_t, kScanPieceBytes> piece;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece.size(), size - offset));
    if (!read(offset, piece.data(), count)) return Scan::kUnreadable;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = static_cast<char>(piece[i]);
      if (kWhiteSpace.find(c) != std::string_view::npos) continue;
      return kMarkupStarts.find(c) != std::string_view::npos ? Scan::kYes
                                                             : Scan::kNo;
    }
    offset += count;
  }
  return Scan::kNo;
}

// A character that text does not hold: a control other than the four of
// kTextControls (C1 controls included), or a code point no text has.
bool isForeignToText(char32_t c) {
  if (c < kFirstPrintable) {
    return kTextControls.find(static_cast<char>(c)) == std::string_view::npos;
  }
  return (c >= kDelete && c <= kLastC1Control) || c >= kFirstNonCharacter16;
}

// Whether bytes are well-formed UTF-8 text. When cut, the last character may
// be cut through: the bytes that are there must fit it.
bool isUtf8Text(std::string_view bytes, bool cut) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == bytes.size()) return cut;
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) {
        return false;
      }
      c = (c << 6) | (next & 0x3F);
    }
    if (isForeignToText(c)) return false;
    i += length;
  }
  return true;
}

// Whether bytes are UTF-16 text in the given byte order. Without a mark, at
// least half of the code units must have a zero high byte: markup and
// Latin text do, while binary that merely decodes does not.
bool isUtf16Text(std::string_view bytes, bool bigEndianOrder, bool marked,
                 bool cut) {
  if (bytes.size() % 2 != 0 && !cut) return false;
  const std::size_t units = bytes.size() / 2;
  std::size_t narrow = 0;
  for (std::size_t k = 0; k < units; ++k) {
    const auto first = static_cast<unsigned char>(bytes[2 * k]);
    const auto second = static_cast<unsigned char>(bytes[2 * k + 1]);
    const char32_t unit = bigEndianOrder ? char32_t{first} << 8 | second
                                         : char32_t{second} << 8 | first;
    if (unit < 0x100) ++narrow;
    if (unit >= kFirstSurrogate && unit <= kLastSurrogate) {
      if (unit >= kFirstLowSurrogate) return false;  // no high one before
      if (k + 1 == units) return cut;
      const auto a = static_cast<unsigned char>(bytes[2 * k + 2]);
      const auto b = static_cast<unsigned char>(bytes[2 * k + 3]);
      const char32_t low =
          bigEndianOrder ? char32_t{a} << 8 | b : char32_t{b} << 8 | a;
      if (low < kFirstLowSurrogate || low > kLastSurrogate) return false;
      ++k;
      continue;
    }
    if (isForeignToText(unit)) return false;
  }
  return marked || (units > 0 && narrow * 2 >= units);
}

// Whether bytes are GBK text, the site's own charset: ASCII and well-formed
// double-byte characters.
bool isGbkText(std::string_view bytes, bool cut) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      if (isForeignToText(byte)) return false;
      continue;
    }
    if (byte < kFirstGbkLead || byte > kLastGbkLead) return false;
    if (++i == bytes.size()) return cut;
    const auto trail = static_cast<unsigned char>(bytes[i]);
    if (trail < kFirstGbkTrail || trail > kLastGbkTrail || trail == kDelete) {
      return false;
    }
  }
  return true;
}

// Whether the beginning of a body reads as text. cut: the body goes on
// after these bytes.
bool isText(std::string_view bytes, bool cut) {
  if (bytes.starts_with(kUtf8Mark)) {
    return isUtf8Text(bytes.substr(kUtf8Mark.size()), cut);
  }
  if (bytes.starts_with(kUtf16LittleEndianMark)) {
    return isUtf16Text(bytes.substr(2), false, true, cut);
  }
  if (bytes.starts_with(kUtf16BigEndianMark)) {
    return isUtf16Text(bytes.substr(2), true, true, cut);
  }
  return isUtf8Text(bytes, cut) || isGbkText(bytes, cut) ||
         isUtf16Text(bytes, false, false, cut) ||
         isUtf16Text(bytes, true, false, cut);
}

Scan beginsAsText(std::uint64_t size, const BodyReader& read) {
  std::array<std::uint8_t, kTextProbeBytes> probe;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(probe.size(), size));
  if (!read(0, probe.data(), count)) return Scan::kUnreadable;
  const std::string_view bytes(reinterpret_cast<const char*>(probe.data()),
                               count);
  return isText(bytes, size > count) ? Scan::kYes : Scan::kNo;
}

// Whether an MP4 body claims more bytes than it has: a box whose size runs
// past the end, or a box header that the end cuts through. A body in any
// other format, or with sizes too small to be real, is not judged.
Scan mp4CutShort(std::uint64_t size, const BodyReader& read) {
  std::array<std::uint8_t, kLargeBoxHeaderBytes> header;
  if (size < kBoxHeaderBytes) return Scan::kNo;
  if (!read(0, header.data(), kBoxHeaderBytes)) return Scan::kUnreadable;
  if (std::memcmp(header.data() + 4, kFileTypeBox.data(), 4) != 0) {
    return Scan::kNo;
  }
  int boxes = 0;
  for (std::uint64_t offset = 0; offset < size; ++boxes) {
    if (boxes == kMaxBoxesWalked) return Scan::kNo;
    const std::uint64_t left = size - offset;
    if (left < kBoxHeaderBytes) return Scan::kYes;
    if (!read(offset, header.data(), kBoxHeaderBytes)) {
      return Scan::kUnreadable;
    }
    const std::uint64_t declared = bigEndian(header.data(), 4);
    std::uint64_t boxSize = declared;
    std::size_t headerSize = kBoxHeaderBytes;
    if (declared == kSizeToEnd) return Scan::kNo;
    if (declared == kSizeIsLarge) {
      headerSize = kLargeBoxHeaderBytes;
      if (left < headerSize) return Scan::kYes;
      if (!read(offset + kBoxHeaderBytes, header.data() + kBoxHeaderBytes,
                kLargeBoxHeaderBytes - kBoxHeaderBytes)) {
        return Scan::kUnreadable;
      }
      boxSize = bigEndian(header.data() + kBoxHeaderBytes, 8);
    }
    if (boxSize < headerSize) return Scan::kNo;  // not a size a writer makes
    if (boxSize > left) return Scan::kYes;
    offset += boxSize;
  }
  return Scan::kNo;
}

}  // namespace

MediaVerdict checkMedia(int status, BodyFraming framing, std::uint64_t bodySize,
                        const BodyReader& read) {
  if (status < kFirstSuccessStatus || status > kLastSuccessStatus ||
      status == kPartialContentStatus) {
    return MediaVerdict::kNotSuccess;
  }
  if (bodySize == 0) return MediaVerdict::kEmpty;
  switch (startsAsMarkup(bodySize, read)) {
    case Scan::kYes:
      return MediaVerdict::kMarkupPage;
    case Scan::kUnreadable:
      return MediaVerdict::kUnreadable;
    case Scan::kNo:
      break;
  }
  switch (beginsAsText(bodySize, read)) {
    case Scan::kYes:
      return MediaVerdict::kTextPage;
    case Scan::kUnreadable:
      return MediaVerdict::kUnreadable;
    case Scan::kNo:
      break;
  }
  // A body framed by Content-Length or chunks that came short has already
  // failed as a transfer.
  if (framing != BodyFraming::kConnectionClose) return MediaVerdict::kWhole;
  switch (mp4CutShort(bodySize, read)) {
    case Scan::kYes:
      return MediaVerdict::kCutShort;
    case Scan::kUnreadable:
      return MediaVerdict::kUnreadable;
    case Scan::kNo:
      break;
  }
  return MediaVerdict::kWhole;
}

}  // namespace lirabel
