// FileDescriptor: the one owner of an open POSIX descriptor. It closes the
// descriptor when it goes, on every path, unless release() handed it on.
// Move-only; one thread at a time.
#ifndef LIRABEL_PLATFORM_FILE_DESCRIPTOR_H_
#define LIRABEL_PLATFORM_FILE_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

namespace lirabel::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes fd; a negative one stands for none.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held. Linux frees the descriptor even when close() reports
  // an error, so there is nothing to retry.
  void reset() {
    if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_FILE_DESCRIPTOR_H_
