// Conversions between UTF-8, UTF-16 and the local code page 936 (GBK).
// UTF-16 is a std::u16string of code units, without a terminating unit.
//
// None of them fails: bad input gives the converter's substitutes. Pure
// functions, callable from any thread.
#ifndef LIRABEL_TEXT_CODEPAGE_H_
#define LIRABEL_TEXT_CODEPAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.h"

namespace lirabel {

// UTF-8 bytes to local text, cut at the first zero byte.
Text utf8ToLocal(const Bytes& data);
Text utf8ToLocal(const std::uint8_t* data, std::size_t size);

// localToWide(utf8ToLocal(data)): what a search of the local text sees.
// Made a piece at a time, so that a large body is never held as local text
// as well; the result is the same as converting it whole.
std::u16string utf8ToLocalAsWide(const Bytes& data);

// The local text of the characters of data[begin, end) as they stand in
// utf8ToLocalAsWide(data), turned back into local text; the same bytes as
// wideToMultiByte of that stretch of the wide result. begin and end must
// each be at an ASCII byte or at an end of data, and before its first zero
// byte.
Text utf8RangeToLocal(const Bytes& data, std::size_t begin, std::size_t end);

// True when some character of utf8 that is not ASCII could become, in
// utf8ToLocalAsWide's result, anything but one character that is either not
// ASCII or "?": a look-alike ('a' for U+00E2, '<' for U+FFE9), nothing at
// all (a zero-width space, a byte-order mark, a variation selector), or a
// character that matches an ASCII letter when case is ignored. When false,
// that result holds the ASCII characters of utf8 in their order and, in
// place of each run of other bytes, a run of one or more characters that
// are not ASCII or are "?". Callable from any thread; the first look at a
// block of code points asks ICU about the whole block once per process.
bool mayChangeAsciiInLocal(std::string_view utf8);

// Local text to UTF-8, cut at the first zero byte; what file names are made
// of.
std::string localToUtf8(std::string_view text);

// Local text to UTF-16, up to its first zero byte.
std::u16string localToWide(std::string_view text);

// UTF-16 to local text, up to the first NUL unit; a base character followed
// by a combining mark is precomposed.
Text wideToLocal(std::u16string_view wide);

}  // namespace lirabel

#endif  // LIRABEL_TEXT_CODEPAGE_H_
