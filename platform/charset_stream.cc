#include "platform/charset_stream.h"

#include <unicode/ucnv.h>

#include <array>
#include <string>
#include <utility>

#include "platform/ascii_text.h"

namespace lirabel::platform {

namespace {

// Pages that declare one of these mean GBK, whatever the strict name says:
// GB2312 pages routinely hold characters beyond GB2312.
constexpr std::array<std::string_view, 9> kGbkLabels = {
    "chinese",    "csgb2312", "csiso58gb231280", "gb2312", "gb_2312",
    "gb_2312-80", "gbk",      "iso-ir-58",       "x-gbk"};
constexpr char16_t kByteOrderMark = 0xFEFF;

}  // namespace

CharsetStream::CharsetStream() = default;
CharsetStream::~CharsetStream() = default;
CharsetStream::CharsetStream(CharsetStream&&) noexcept = default;
CharsetStream& CharsetStream::operator=(CharsetStream&&) noexcept = default;

void CharsetStream::write(const Bytes& data) {
  content_.insert(content_.end(), data.begin(), data.end());
}

bool CharsetStream::setCharset(std::string_view name) {
  // ICU opens its default converter for an empty name; that is no choice.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  for (std::string_view label : kGbkLabels) {
    if (!equalsIgnoringAsciiCase(name, label)) continue;
    Converter gbk = openConverter(CodePage::kGbk);
    if (!gbk) return false;
    converter_ = std::move(gbk);
    return true;
  }
  std::string icuName(name);
  UErrorCode status = U_ZERO_ERROR;
  Converter opened(ucnv_open(icuName.c_str(), &status));
  if (U_FAILURE(status) || !opened) return false;
  converter_ = std::move(opened);
  return true;
}

bool CharsetStream::readText(std::u16string* text) const {
  text->clear();
  if (!converter_) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(content_.data()),
                               content_.size());
  if (!decodeWith(converter_.get(), bytes, text)) return false;
  if (!text->empty() && text->front() == kByteOrderMark) text->erase(0, 1);
  return true;
}

}  // namespace lirabel::platform
