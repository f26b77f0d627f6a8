// What the two request routines share of their conventions: the method code
// that selects the HTTP method, and a time-out given in seconds turned into
// the milliseconds the platform layers take. Pure functions, any thread.
#ifndef LIRABEL_WEB_REQUEST_CONVENTIONS_H_
#define LIRABEL_WEB_REQUEST_CONVENTIONS_H_

#include <cstdint>
#include <string_view>

namespace lirabel {

// The method code of a POST, the one method that gets a form Content-Type
// among the default headers.
inline constexpr int kMethodCodePost = 1;

// 0 "GET", 1 "POST", 2 "HEAD", 3 "PUT", 4 "OPTIONS", 5 "DELETE", 6 "TRACE",
// 7 "CONNECT"; any other code gives "GET".
std::string_view methodName(int methodCode);

// timeoutSeconds × 1000 for 1 s or more, capped at the largest int rather
// than overflowing; defaultMs for 0 and below.
int timeoutMilliseconds(std::int32_t timeoutSeconds, int defaultMs);

}  // namespace lirabel

#endif  // LIRABEL_WEB_REQUEST_CONVENTIONS_H_
