#include "platform/program_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <random>
#include <utility>

#include "platform/unique_fd.h"

namespace lirabel::platform {
namespace {

constexpr const char* kSelfExeLink = "/proc/self/exe";
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, like any file
constexpr int kTempNameAttempts = 100;
constexpr char kTempNameAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string randomSuffix() {
  // One generator per thread: the watch's thread and a test's may both
  // make temporary files.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0,
                                                  sizeof kTempNameAlphabet - 2);
  std::string suffix = ".";
  while (suffix.size() < kTempNameRandomBytes) {
    suffix += kTempNameAlphabet[pick(generator)];
  }
  suffix += kTempNameSuffix;
  return suffix;
}

bool isTempNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// Whether name ends exactly as randomSuffix() ends a stem, after at least
// one byte of stem.
bool isTemporaryName(std::string_view name) {
  const std::size_t extra = kTempNameExtraBytes;
  if (name.size() <= extra) return false;
  if (!name.ends_with(kTempNameSuffix)) return false;
  std::string_view random =
      name.substr(name.size() - extra, kTempNameRandomBytes);
  if (random.front() != '.') return false;
  for (char c : random.substr(1)) {
    if (!isTempNameCharacter(c)) return false;
  }
  return true;
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The new name must survive a crash as well as the data did.
void syncFolder(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// For file systems without an atomic no-replace rename or hard links. The
// check and the rename are two steps, so a file that another process creates
// in between could still be replaced; nothing better is offered there.
PlaceResult placeByCheckedRename(const std::string& from,
                                 const std::string& to) {
  struct stat info;
  if (::lstat(to.c_str(), &info) == 0) return PlaceResult::kNameTaken;
  if (errno != ENOENT) return PlaceResult::kFailed;
  return ::rename(from.c_str(), to.c_str()) == 0 ? PlaceResult::kPlaced
                                                 : PlaceResult::kFailed;
}

PlaceResult placeByLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return PlaceResult::kPlaced;
  }
  if (errno == EEXIST) return PlaceResult::kNameTaken;
  if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP ||
      errno == ENOSYS) {
    return placeByCheckedRename(from, to);
  }
  return PlaceResult::kFailed;
}

// Whether path (not followed if a link) is the file open as fd.
bool namesFile(const std::string& path, int fd) {
  struct stat open;
  struct stat named;
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Owns one open directory stream.
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirClose>;

// Gives the file at from the name to, never replacing a file of that name.
PlaceResult placeFile(const std::string& from, const std::string& to) {
  PlaceResult result;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    result = PlaceResult::kPlaced;
  } else if (errno == EEXIST) {
    result = PlaceResult::kNameTaken;
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ||
             errno == EOPNOTSUPP) {
    // The file system cannot rename without replacing.
    result = placeByLink(from, to);
  } else {
    result = PlaceResult::kFailed;
  }
  if (result == PlaceResult::kPlaced) syncFolder(folderOf(to));
  return result;
}

class PosixTemporaryFile final : public TemporaryFile {
 public:
  PosixTemporaryFile(UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  ~PosixTemporaryFile() override {
    if (!placed_) ::unlink(path_.c_str());
  }
  PosixTemporaryFile(const PosixTemporaryFile&) = delete;
  PosixTemporaryFile& operator=(const PosixTemporaryFile&) = delete;

  bool append(const std::uint8_t* data, std::size_t size) override {
    if (failed_ || placed_) return false;
    if (!writeAll(fd_.get(), data, size)) {
      failed_ = true;
      return false;
    }
    size_ += size;
    return true;
  }

  std::uint64_t size() const override { return size_; }

  bool readAt(std::uint64_t offset, std::uint8_t* out,
              std::size_t size) override {
    if (offset > size_ || size > size_ - offset) return false;
    while (size > 0) {
      const ssize_t got =
          ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<std::uint64_t>(got);
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool flush() override {
    if (failed_ || placed_) return false;
    if (::fsync(fd_.get()) != 0) failed_ = true;
    return !failed_;
  }

  FileIdentity identity() const override {
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) return {};
    return {static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino)};
  }

  PlaceResult placeAs(const std::string& path) override {
    if (failed_ || placed_) return PlaceResult::kFailed;
    const PlaceResult result = placeFile(path_, path);
    if (result == PlaceResult::kPlaced) {
      placed_ = true;
      // The data reached the disk in flush(); a failing close changes
      // nothing now, and the lock goes with it.
      fd_.close();
    }
    return result;
  }

 private:
  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
  bool placed_ = false;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<TemporaryFile> createTemporaryFile(
      const std::string& folder, const std::string& tempStem) override {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string path = joinPath(folder, tempStem + randomSuffix());
      UniqueFd fd(::open(path.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         kNewFileMode));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;
        return nullptr;
      }
      // Held as long as the descriptor; removeStaleTemporaryFiles skips a
      // file that is locked. Between the creation and the lock, another
      // copy's cleanup may take the lock first and remove the file: then
      // the lock fails, or it is taken on a file that has lost its name.
      // Either way the file is left to that cleanup and a new name tried.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) continue;
        if (namesFile(path, fd.get())) ::unlink(path.c_str());
        return nullptr;
      }
      if (!namesFile(path, fd.get())) continue;
      return std::make_unique<PosixTemporaryFile>(std::move(fd),
                                                  std::move(path));
    }
    return nullptr;
  }

  int removeStaleTemporaryFiles(const std::string& folder) override {
    UniqueFd folderFd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.valid()) return 0;
    // The stream takes its own descriptor, so folderFd stays usable for the
    // *at calls below.
    UniqueFd copy(::dup(folderFd.get()));
    if (!copy.valid()) return 0;
    UniqueDir dir(::fdopendir(copy.get()));
    if (!dir) return 0;
    (void)copy.release();  // the stream owns it now
    int removed = 0;
    while (dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (!isTemporaryName(name)) continue;
      // Opened without following a link, so only a regular file of the
      // folder itself is ever looked at.
      UniqueFd file(::openat(folderFd.get(), entry->d_name,
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!file.valid()) continue;
      struct stat info;
      if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      // Locked: another run of the program is writing it right now.
      if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
      // The name is removed only while it still names the file locked: it
      // may have been placed and its name taken again since it was opened.
      struct stat named;
      if (::fstatat(folderFd.get(), entry->d_name, &named,
                    AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
        continue;
      }
      if (::unlinkat(folderFd.get(), entry->d_name, 0) == 0) ++removed;
    }
    return removed;
  }

  std::optional<FolderSpace> spaceOf(const std::string& folder) override {
    struct statvfs info;
    int result;
    do {
      result = ::statvfs(folder.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    FolderSpace space;
    space.available = std::uint64_t{info.f_bavail} * info.f_frsize;
    space.total = std::uint64_t{info.f_blocks} * info.f_frsize;
    return space;
  }
};

}  // namespace

std::string programFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(kSelfExeLink, buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return buffer.substr(0, slash);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string findFileWithIdentity(
    const std::string& folder, FileIdentity file,
    const std::function<bool(std::string_view name)>& accept) {
  const UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != file.inode || !accept(entry->d_name)) continue;
    struct stat info;
    const std::string path = joinPath(folder, entry->d_name);
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_dev) == file.device &&
        static_cast<std::uint64_t>(info.st_ino) == file.inode) {
      return entry->d_name;
    }
  }
  return {};
}

void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

FileSystem& realFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace lirabel::platform
