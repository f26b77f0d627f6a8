// A folder of a test's own under /tmp, the file-level helpers that go with
// it, and the real file system wrapped so that a fake can make one step
// fail. The folder and everything in it is removed when the object goes.
#ifndef LIRABEL_TESTS_SUPPORT_SCRATCH_FOLDER_H_
#define LIRABEL_TESTS_SUPPORT_SCRATCH_FOLDER_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/program_files.h"

namespace lirabel::testing {

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The names in a folder, sorted, hidden ones included.
inline std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> found;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A folder under the temporary folder (or under parent), removed with
// everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& parent = "/tmp") {
    std::string pattern = parent + "/lirabel-watch-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~ScratchFolder() {
    if (!path_.empty()) removeTree(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

  // The names in the folder, sorted, hidden ones included.
  std::vector<std::string> names() const { return namesIn(path_); }

  std::string read(const std::string& name) const {
    return readFile(path_ + "/" + name);
  }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << content;
  }

 private:
  static void removeTree(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        struct stat info;
        if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
          removeTree(child);
        } else {
          ::unlink(child.c_str());
        }
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  }

  std::string path_;
};

// A real temporary file; a fake overrides the one step it makes fail.
class ForwardingTemporaryFile : public platform::TemporaryFile {
 public:
  explicit ForwardingTemporaryFile(
      std::unique_ptr<platform::TemporaryFile> real)
      : real_(std::move(real)) {}
  bool append(const std::uint8_t* data, std::size_t size) override {
    return real_->append(data, size);
  }
  std::uint64_t size() const override { return real_->size(); }
  bool readAt(std::uint64_t offset, std::uint8_t* out,
              std::size_t size) override {
    return real_->readAt(offset, out, size);
  }
  bool flush() override { return real_->flush(); }
  platform::PlaceResult placeAs(const std::string& path) override {
    return real_->placeAs(path);
  }
  platform::FileIdentity identity() const override { return real_->identity(); }

 private:
  std::unique_ptr<platform::TemporaryFile> real_;
};

// The real file system; a fake overrides the one step it makes fail.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  std::unique_ptr<platform::TemporaryFile> createTemporaryFile(
      const std::string& folder, const std::string& stem) override {
    return real().createTemporaryFile(folder, stem);
  }
  int removeStaleTemporaryFiles(const std::string& folder) override {
    return real().removeStaleTemporaryFiles(folder);
  }
  std::optional<platform::FolderSpace> spaceOf(
      const std::string& folder) override {
    return real().spaceOf(folder);
  }

 protected:
  static platform::FileSystem& real() { return platform::realFileSystem(); }
};

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_SCRATCH_FOLDER_H_
