/*
 * Takes and releases write locks on single bytes of one file without waiting; open must succeed
 * first, or tryLock fails and unlock does nothing.
 */
#include "platform/byte_locks.h"

#include <fcntl.h>
#include <unistd.h>

namespace lirabel::platform {
namespace {

constexpr mode_t kNewFileMode = 0666;

bool setLock(int fd, std::uint64_t offset, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  // A length of 1 covers exactly the byte at offset, so offset 7 locks byte 7 only.
  lock.l_len = 1;
  // F_OFD_SETLK fails at once instead of waiting when the byte is held.
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

bool ByteLockFile::open(const std::string& path) {
  fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        kNewFileMode));
  return fd_.valid();
}

bool ByteLockFile::tryLock(std::uint64_t offset) {
  return fd_.valid() && setLock(fd_.get(), offset, F_WRLCK);
}

void ByteLockFile::unlock(std::uint64_t offset) {
  if (fd_.valid()) setLock(fd_.get(), offset, F_UNLCK);
}

}  // namespace lirabel::platform
