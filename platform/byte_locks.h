// ByteLockFile: a file of one-byte locks by which programs, and the threads
// of one program, say "mine, for now" about things named by an offset.
// They are open file description locks: the kernel drops them when the
// program ends however it ends, and no close elsewhere in the program drops
// them. Within one object a byte is one owner's: locking it again succeeds,
// so telling the program's own holders apart is the caller's business.
//
// Ownership: the object owns its descriptor. Thread safety: any thread may
// call tryLock and unlock.
#ifndef LIRABEL_PLATFORM_BYTE_LOCKS_H_
#define LIRABEL_PLATFORM_BYTE_LOCKS_H_

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace lirabel::platform {

class ByteLockFile {
 public:
  ByteLockFile() = default;

  // Opens path, making it when there is none; a symbolic link there is
  // refused. False when it cannot be opened.
  bool open(const std::string& path);
  explicit operator bool() const { return fd_.valid(); }

  // Takes the byte at offset without waiting; false when another program
  // holds it.
  bool tryLock(std::uint64_t offset);
  void unlock(std::uint64_t offset);

 private:
  UniqueFd fd_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_BYTE_LOCKS_H_
