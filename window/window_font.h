// The font of both windows: a CJK font at a size that fits every text into
// its fixed control.
#ifndef LIRABEL_WINDOW_WINDOW_FONT_H_
#define LIRABEL_WINDOW_WINDOW_FONT_H_

#include <QFont>

namespace lirabel {

inline constexpr int kWindowFontPixels = 12;
// For the controls whose height leaves no room for the full line height.
inline constexpr int kSmallFontPixels = 11;
QFont windowFont(int pixelSize = kWindowFontPixels);

}  // namespace lirabel

#endif  // LIRABEL_WINDOW_WINDOW_FONT_H_
