// lirabel-watch: the watch without a window (service/command.h).
#include <string>
#include <vector>

// After a standard header, which says whether this is glibc.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "service/command.h"

namespace {

// The watches spend their time waiting on the network, so one heap serves
// all their threads without contention; a heap of each thread's own would
// keep that thread's last page around, a megabyte or more a watch.
constexpr int kHeaps = 1;

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kHeaps);
#endif
  return lirabel::runWatchCommand(
      std::vector<std::string>(argv + 1, argv + argc));
}
