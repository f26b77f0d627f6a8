#include "window/qt_text.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "text/codepage.h"

namespace lirabel {

QString toQString(std::string_view localText) {
  const std::u16string wide = localToWide(localText);
  if (wide.empty()) return QString();
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

Text toLocalText(const QString& text) {
  // QString holds UTF-16 code units, so its data is the text as it stands.
  return wideToLocal(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                          static_cast<std::size_t>(text.size())));
}

QString windowText(std::string_view utf8) {
  QString text =
      QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace lirabel
