// The program's folder and the few file operations the watch needs to save a
// work without ever losing or replacing one.
//
// Paths and names here are UTF-8, the file system's own encoding; turning the
// program's local text into such a name is the caller's business. A work is
// saved in two steps: its bytes go into a new temporary file in the target
// folder as they arrive and are flushed to disk, then that file is moved
// under its final name, which fails instead of replacing a file already
// there. So an interrupted write never leaves a truncated file under a
// work's name.
//
// FileSystem is the seam: realFileSystem() talks to POSIX, tests put in
// fakes that fail at any step.
#ifndef LIRABEL_PLATFORM_PROGRAM_FILES_H_
#define LIRABEL_PLATFORM_PROGRAM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lirabel::platform {

// The longest file name (one path component) in bytes that the file systems
// in use accept.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The folder that holds the running executable, from /proc/self/exe, without
// a trailing "/"; empty when it cannot be found.
std::string programFolder();

// folder + "/" + name; folder "" stands for the current folder.
std::string joinPath(std::string_view folder, std::string_view name);

enum class PlaceResult {
  kPlaced,     // the file now has the final name
  kNameTaken,  // a file of that name exists; nothing was changed
  kFailed,     // any other failure; nothing was changed
};

// A file, as the file system tells one from another; it keeps its identity
// when it is renamed.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known() const { return inode != 0; }
};

// One temporary file that a work is written into as it arrives, read back
// for checks, flushed to disk and then given its final name. The object owns
// the open file and holds it locked, so a second run of the program that
// cleans the folder leaves it alone. Until it is placed, destroying the
// object removes the file: no way out of a failed or cancelled save leaves
// it behind. One thread at a time.
class TemporaryFile {
 public:
  virtual ~TemporaryFile() = default;

  // Appends data at the end; false once any write has failed.
  virtual bool append(const std::uint8_t* data, std::size_t size) = 0;
  // The bytes written so far.
  virtual std::uint64_t size() const = 0;
  // Copies size bytes from offset into out; false when they are not there.
  virtual bool readAt(std::uint64_t offset, std::uint8_t* out,
                      std::size_t size) = 0;
  // Flushes everything written to disk; false if that or any write failed.
  virtual bool flush() = 0;
  // Gives the file the name path, never replacing a file of that name. Once
  // placed, the file is no longer the object's to remove.
  virtual PlaceResult placeAs(const std::string& path) = 0;
  // Which file this is; unknown when the file system cannot say.
  virtual FileIdentity identity() const { return {}; }
};

// The room on the file system that holds a folder, in bytes: what an
// ordinary user may still write, and the size of the whole.
struct FolderSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates a new, empty file in folder named tempStem + "." + a few random
  // characters + kTempNameSuffix (kTempNameExtraBytes after the stem in
  // all); nullptr when it cannot be made.
  virtual std::unique_ptr<TemporaryFile> createTemporaryFile(
      const std::string& folder, const std::string& tempStem) = 0;

  // Removes the temporary files that a run which was killed mid-write left in
  // folder: regular files whose names end the way createTemporaryFile ends
  // them and that no one holds locked. Nothing else is touched, and no
  // subfolder is entered. Returns how many were removed.
  virtual int removeStaleTemporaryFiles(const std::string& folder) = 0;

  // The room on the file system of folder; nullopt when it cannot be told.
  virtual std::optional<FolderSpace> spaceOf(const std::string& folder) = 0;
};

// Ends every temporary name; no user file is named like this.
inline constexpr std::string_view kTempNameSuffix = ".lirabel-part";
// The random part between the stem and the suffix: "." and six characters.
inline constexpr std::size_t kTempNameRandomBytes = 7;
// How many bytes createTemporaryFile adds to the stem.
inline constexpr std::size_t kTempNameExtraBytes =
    kTempNameRandomBytes + kTempNameSuffix.size();

// The name in folder of a regular file (not a link) with that identity
// whose name accept takes, or "" when there is none. No subfolder is
// entered.
std::string findFileWithIdentity(
    const std::string& folder, FileIdentity file,
    const std::function<bool(std::string_view name)>& accept);

// A write past the file-size limit (ulimit -f) would kill the process with
// SIGXFSZ in the middle of a work; ignored, the write fails with EFBIG and
// the work fails cleanly. Called once at start-up.
void ignoreFileSizeLimitSignal();

FileSystem& realFileSystem();

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_PROGRAM_FILES_H_
