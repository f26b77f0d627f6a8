// UniqueFd: the one owner of a file descriptor (a file, a pipe end, a
// pidfd), closed when the owner goes, on every path. Move-only; one thread
// at a time.
#ifndef LIRABEL_PLATFORM_UNIQUE_FD_H_
#define LIRABEL_PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace lirabel::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, if open.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes now and says whether the close went well: on some file systems
  // a write error only shows here.
  bool close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_UNIQUE_FD_H_
