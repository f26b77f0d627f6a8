#include "platform/byte_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace lirabel::platform {
namespace {

constexpr mode_t kNewFileMode = 0666;

bool setLock(int fd, std::uint64_t offset, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

ByteLockFile::~ByteLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

ByteLockFile::ByteLockFile(ByteLockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ByteLockFile& ByteLockFile::operator=(ByteLockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool ByteLockFile::open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
               kNewFileMode);
  return fd_ >= 0;
}

bool ByteLockFile::tryLock(std::uint64_t offset) {
  return fd_ >= 0 && setLock(fd_, offset, F_WRLCK);
}

void ByteLockFile::unlock(std::uint64_t offset) {
  if (fd_ >= 0) setLock(fd_, offset, F_UNLCK);
}

}  // namespace lirabel::platform
