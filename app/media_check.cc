#include "app/media_check.h"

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
