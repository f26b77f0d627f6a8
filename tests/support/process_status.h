// What the process's own status file says of it, for tests that bound the
// memory the watch uses.
#ifndef LIRABEL_TESTS_SUPPORT_PROCESS_STATUS_H_
#define LIRABEL_TESTS_SUPPORT_PROCESS_STATUS_H_

#include <fstream>
#include <string>
#include <string_view>

namespace lirabel::testing {

// The figure of a kB field of /proc/self/status ("VmRSS:", "VmHWM:"), or
// -1 when there is none.
inline long processStatusKb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_PROCESS_STATUS_H_
