/*
 * Maps a method code onto kMethodNames by index and turns a count of seconds into milliseconds.
 */
#include "web/request_conventions.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace lirabel {

namespace {

constexpr std::string_view kMethodNames[] = {
    "GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};
constexpr std::int64_t kMillisecondsPerSecond = 1000;

}  // namespace

std::string_view methodName(int methodCode) {
  if (methodCode < 0 ||
      methodCode >= static_cast<int>(std::size(kMethodNames))) {
    return kMethodNames[0];
  }
  return kMethodNames[methodCode];
}

int timeoutMilliseconds(std::int32_t timeoutSeconds, int defaultMs) {
  if (timeoutSeconds < 1) return defaultMs;
  // The int32 times the int64 constant is computed in 64 bits, so 3,000,000 s gives 3,000,000,000
  // ms, which is capped to INT_MAX.
  return static_cast<int>(
      std::min<std::int64_t>(timeoutSeconds * kMillisecondsPerSecond, INT_MAX));
}

}  // namespace lirabel
