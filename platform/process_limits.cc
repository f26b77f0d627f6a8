#include "platform/process_limits.h"

#include <sys/resource.h>

#include <fstream>

namespace lirabel::platform {
namespace {

// The kernel's ceiling for any one process's descriptors; a hard limit of
// "unlimited" cannot be given to the soft limit, this can.
rlim_t kernelOpenFileCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (!(file >> ceiling) || ceiling == 0) return 0;
  return static_cast<rlim_t>(ceiling);
}

}  // namespace

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  const rlim_t ceiling = kernelOpenFileCeiling();
  if (ceiling > limit.rlim_cur &&
      (limit.rlim_max == RLIM_INFINITY || ceiling < limit.rlim_max)) {
    raised.rlim_cur = ceiling;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

}  // namespace lirabel::platform
