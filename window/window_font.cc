/*
 * Builds both windows' font: one fixed CJK family at a size given in pixels.
 */
#include "window/window_font.h"

#include <QString>

namespace lirabel {
namespace {

constexpr char kFontFamily[] = "Noto Sans CJK SC";

}  // namespace

QFont windowFont(int pixelSize) {
  QFont font(QString::fromUtf8(kFontFamily));
  // Pixels, not points, so the size does not follow the screen's DPI.
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace lirabel
