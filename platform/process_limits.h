// Limits the kernel sets on the whole process, raised where a facility of the
// program needs more than the default allows.
//
// Any thread may call these, but they change the whole process: call them
// once at start-up, before other threads open descriptors.
#ifndef LIRABEL_PLATFORM_PROCESS_LIMITS_H_
#define LIRABEL_PLATFORM_PROCESS_LIMITS_H_

#include <cstdint>

namespace lirabel::platform {

// Raises the soft limit on open descriptors to the hard limit, so that the
// web page can hold its thousand connections (a fresh login's soft limit is
// 1,024, its hard limit far higher). Nothing in the program uses select(),
// which is what the low soft limit protects. Returns the soft limit in force
// afterwards: the old one when it cannot be raised, 0 when it cannot be read.
std::uint64_t raiseOpenFileLimit();

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_PROCESS_LIMITS_H_
