// The few byte-string helpers the platform layer needs for protocol text
// (header names, schemes, character-set labels): ASCII case folding and the
// trimming of header blanks. They look at ASCII only; any other byte compares
// exactly. Pure functions, callable from any thread.
#ifndef LIRABEL_PLATFORM_ASCII_TEXT_H_
#define LIRABEL_PLATFORM_ASCII_TEXT_H_

#include <algorithm>
#include <string_view>

namespace lirabel::platform {

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  constexpr auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

inline bool startsWithIgnoringAsciiCase(std::string_view text,
                                        std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Header fields are padded with spaces and tabs only.
inline bool isHeaderBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimHeaderBlanks(std::string_view text) {
  while (!text.empty() && isHeaderBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHeaderBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_ASCII_TEXT_H_
