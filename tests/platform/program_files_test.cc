// The program folder and the no-replace write, against the real file system.
#include "platform/program_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace lirabel::testing {
namespace {

using platform::PlaceResult;
using platform::realFileSystem;

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(ProgramFilesTest, ProgramFolderHoldsTheRunningExecutable) {
  // The comparison is on exact strings, so a trailing slash or another spelling of the same folder
  // would make this fail.
  EXPECT_EQ(platform::programFolder(), LIRABEL_TEST_BINARY_DIR);
}

// A temporary file in folder holding data, or null.
std::unique_ptr<platform::TemporaryFile> temporaryWith(
    const std::string& folder, const std::string& data) {
  // Null when the file cannot be created or when the first append fails, so callers cannot tell
  // the two cases apart.
  auto file = realFileSystem().createTemporaryFile(folder, ".t");
  if (file && !file->append(reinterpret_cast<const std::uint8_t*>(data.data()),
                            data.size())) {
    return nullptr;
  }
  return file;
}

TEST(ProgramFilesTest, TemporaryFileTakesPiecesAndIsNamedAfterTheStem) {
  ScratchFolder folder;
  auto file = realFileSystem().createTemporaryFile(folder.path(), ".stem");
  ASSERT_TRUE(file);
  std::string written;
  // Pieces of 2000 to 2049 bytes, each of one letter, total 50 × 2000 + (0 + … + 49) = 101225
  // bytes, so every append lands at an uneven offset.
  for (int piece = 0; piece < 50; ++piece) {
    const std::string bytes(2000 + piece, static_cast<char>('a' + piece % 26));
    ASSERT_TRUE(file->append(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    written += bytes;
  }
  EXPECT_EQ(file->size(), written.size());
  // Offset 2000 is the first byte of piece 1, so the ten bytes read back are all 'b', just past
  // the 2000 'a's of piece 0.
  std::string back(10, '\0');
  ASSERT_TRUE(file->readAt(2000, reinterpret_cast<std::uint8_t*>(back.data()),
                           back.size()));
  EXPECT_EQ(back, written.substr(2000, 10));
  // Asking for 10 bytes at size − 5 runs 5 past the end; this must be a failure, not a short read.
  EXPECT_FALSE(file->readAt(written.size() - 5,
                            reinterpret_cast<std::uint8_t*>(back.data()),
                            back.size()))
      << "nothing past the end";
  EXPECT_TRUE(file->flush());

  std::vector<std::string> names = folder.names();
  ASSERT_EQ(names.size(), 1u);
  // rfind at position 0 is a starts-with test: the name begins with the stem followed by a dot.
  EXPECT_EQ(names[0].rfind(".stem.", 0), 0u) << names[0];
  // The stem ".stem" is 5 bytes, so everything the file system adds to the name has the fixed
  // length kTempNameExtraBytes.
  EXPECT_EQ(names[0].size(), 5 + platform::kTempNameExtraBytes);
  EXPECT_TRUE(names[0].ends_with(".lirabel-part")) << names[0];
  EXPECT_EQ(folder.read(names[0]), written);
}

TEST(ProgramFilesTest, TemporaryFileGoesWithItsOwnerUnlessPlaced) {
  ScratchFolder folder;
  // Destroying an unplaced file must delete it from the folder.
  temporaryWith(folder.path(), "dropped").reset();
  EXPECT_TRUE(folder.names().empty());

  auto file = temporaryWith(folder.path(), "kept");
  ASSERT_TRUE(file && file->flush());
  // Placing gives the temporary file its final name; afterwards the object is closed to writing,
  // and destroying it leaves the placed file.
  ASSERT_EQ(file->placeAs(folder.path() + "/kept"), PlaceResult::kPlaced);
  EXPECT_FALSE(file->append(reinterpret_cast<const std::uint8_t*>("x"), 1))
      << "a placed file takes no more bytes";
  file.reset();
  EXPECT_EQ(folder.names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(folder.read("kept"), "kept");
}

TEST(ProgramFilesTest, TemporaryFileInAMissingFolderFails) {
  ScratchFolder folder;
  // A missing folder yields null, and nothing is made in the parent folder.
  EXPECT_EQ(
      realFileSystem().createTemporaryFile(folder.path() + "/missing", ".stem"),
      nullptr);
  EXPECT_TRUE(folder.names().empty());
}

TEST(ProgramFilesTest, PlacingNeverReplacesAFile) {
  ScratchFolder folder;
  folder.write("taken", "the earlier file");
  auto file = temporaryWith(folder.path(), "new");
  ASSERT_TRUE(file && file->flush());
  // kNameTaken leaves the existing file's bytes as they were, and the temporary file stays so the
  // same object can be placed again.
  EXPECT_EQ(file->placeAs(folder.path() + "/taken"), PlaceResult::kNameTaken);
  EXPECT_EQ(folder.read("taken"), "the earlier file");
  EXPECT_EQ(folder.names().size(), 2u) << "the new bytes are kept";

  // A second placement under a free name succeeds after the refused one; the listing then holds
  // only the two final names.
  EXPECT_EQ(file->placeAs(folder.path() + "/free"), PlaceResult::kPlaced);
  file.reset();
  EXPECT_EQ(folder.read("free"), "new");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"free", "taken"}));
}

TEST(ProgramFilesTest, PlacingIntoAMissingFolderFails) {
  ScratchFolder folder;
  auto file = temporaryWith(folder.path(), "new");
  ASSERT_TRUE(file && file->flush());
  // kFailed, and destroying the object afterwards still removes its temporary file.
  EXPECT_EQ(file->placeAs(folder.path() + "/no/such"), PlaceResult::kFailed);
  file.reset();
  EXPECT_TRUE(folder.names().empty());
}

TEST(ProgramFilesTest, StaleTemporaryFilesAndNothingElseAreRemoved) {
  struct Case {
    const char* name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".a - b.m4a.Ab3xY9.lirabel-part", true},  // what a killed run leaves
      {".x.000000.lirabel-part", true},
      {"a - b.m4a", false},                       // a saved work
      {".a - b.m4a.Ab3xY9", false},               // no suffix: not ours
      {".a - b.m4a.Ab3xY.lirabel-part", false},   // five random characters
      {".a - b.m4a.Ab3x-9.lirabel-part", false},  // a character we never make
      {".a - b.m4a_Ab3xY9.lirabel-part", false},  // no dot before them
      {".Ab3xY9.lirabel-part", false},            // no stem at all
      {".a.Ab3xY9.lirabel-part.m4a", false},      // something after the suffix
      {"notes.txt", false},
  };
  ScratchFolder folder;
  // Each case name is written as a plain file holding "x".
  for (const Case& c : cases) folder.write(c.name, "x");
  // A folder and a link with a temporary name are not files of ours.
  ASSERT_EQ(::mkdir((folder.path() + "/.d.Ab3xY9.lirabel-part").c_str(), 0755),
            0);
  ASSERT_EQ(::symlink("notes.txt",
                      (folder.path() + "/.l.Ab3xY9.lirabel-part").c_str()),
            0);
  // Nor is anything in a subfolder.
  ASSERT_EQ(::mkdir((folder.path() + "/sub").c_str(), 0755), 0);
  folder.write("sub/.s.Ab3xY9.lirabel-part", "x");

  // The count is exactly the two cases marked true; the folder, the symbolic link and the file in
  // the subfolder are not counted or touched.
  EXPECT_EQ(realFileSystem().removeStaleTemporaryFiles(folder.path()), 2);
  for (const Case& c : cases) {
    EXPECT_EQ(exists(folder.path() + "/" + c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(exists(folder.path() + "/.d.Ab3xY9.lirabel-part"));
  EXPECT_TRUE(exists(folder.path() + "/.l.Ab3xY9.lirabel-part"));
  EXPECT_TRUE(exists(folder.path() + "/sub/.s.Ab3xY9.lirabel-part"));
}

// Two sources of a held file: one of our own TemporaryFile objects still open, and a hand-made
// file with the right name under an exclusive flock.
TEST(ProgramFilesTest, TemporaryFileBeingWrittenIsNotRemoved) {
  {
    // One of ours, still open.
    ScratchFolder folder;
    auto file = temporaryWith(folder.path(), "in flight");
    ASSERT_TRUE(file);
    // Our own open file is skipped although its name matches the stale pattern.
    EXPECT_EQ(realFileSystem().removeStaleTemporaryFiles(folder.path()), 0);
    EXPECT_EQ(folder.names().size(), 1u);
  }
  ScratchFolder folder;
  const std::string path = folder.path() + "/.w.Ab3xY9.lirabel-part";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // What another run of the program holds while it writes.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(realFileSystem().removeStaleTemporaryFiles(folder.path()), 0);
  EXPECT_TRUE(exists(path));
  ::close(fd);
  // Closing the descriptor releases the flock, so the same file now counts as stale and is
  // removed.
  EXPECT_EQ(realFileSystem().removeStaleTemporaryFiles(folder.path()), 1);
  EXPECT_FALSE(exists(path));
}

TEST(ProgramFilesTest, SavesAreNeverDisturbedByAnotherCopysCleanup) {
  // One process saves as the watch does, a second one starting in the same
  // folder runs its cleanup over and over meanwhile. At most kSaves saves,
  // or as many as fit in kStressTime. In memory where there is such a file
  // system, so that flushing costs nothing and the saves come thick.
  constexpr int kSaves = 100000;
  constexpr auto kStressTime = std::chrono::seconds(15);
  struct stat shm;
  // /dev/shm is used only when it exists and is a directory; otherwise /tmp.
  ScratchFolder folder(::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)
                           ? "/dev/shm"
                           : "/tmp");
  ASSERT_FALSE(folder.path().empty());
  // The pipe is only a stop signal: the child polls its read end without blocking and ends once
  // the parent closes the write end.
  int stopPipe[2];
  ASSERT_EQ(::pipe(stopPipe), 0);
  const pid_t cleaner = ::fork();
  ASSERT_GE(cleaner, 0);
  if (cleaner == 0) {
    ::close(stopPipe[1]);
    ::fcntl(stopPipe[0], F_SETFL, O_NONBLOCK);
    char byte;
    // read gives −1 with EAGAIN while the write end is open and empty, and 0 at end of file once
    // the parent closes it, which ends the loop.
    while (::read(stopPipe[0], &byte, 1) < 0 && errno == EAGAIN) {
      realFileSystem().removeStaleTemporaryFiles(folder.path());
    }
    ::_exit(0);
  }
  ::close(stopPipe[0]);

  const std::string data(4096, 'd');
  const auto until = std::chrono::steady_clock::now() + kStressTime;
  int saves = 0;
  std::vector<std::string> failures;
  // The loop stops at kSaves saves or after kStressTime, whichever comes first.
  for (; saves < kSaves && std::chrono::steady_clock::now() < until; ++saves) {
    const std::string step = "save " + std::to_string(saves) + ": ";
    auto file = realFileSystem().createTemporaryFile(folder.path(), ".s");
    if (!file) {
      failures.push_back(step + "not created");
      continue;
    }
    if (!file->append(reinterpret_cast<const std::uint8_t*>(data.data()),
                      data.size()) ||
        !file->flush()) {
      failures.push_back(step + "not written");
      continue;
    }
    // Odd saves are dropped without placing, so the destructor's removal also races with the
    // cleaner.
    if (saves % 2 == 1) continue;  // destroyed unplaced
    const std::string placed = folder.path() + "/work";
    // Every placed save uses the same name "work", so it is unlinked at once; a leftover would
    // make the next placement report kNameTaken.
    if (file->placeAs(placed) != PlaceResult::kPlaced) {
      failures.push_back(step + "not placed");
      continue;
    }
    ::unlink(placed.c_str());
  }
  ::close(stopPipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(cleaner, &status, 0), cleaner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // gtest streams the message only when the check fails, so failures.front() is read only when the
  // vector is not empty.
  EXPECT_TRUE(failures.empty())
      << failures.size() << " of " << saves
      << " saves failed, the first: " << failures.front();
  // An empty folder shows that no temporary or placed file outlived the race.
  EXPECT_TRUE(folder.names().empty()) << "nothing left behind";
  std::printf("%d saves against the cleanup\n", saves);
}

// Runs body in a child process under a file-size limit and says how the
// child ended: its exit code, or 128 + the signal that killed it.
int underFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  // The limit is set only in the child, both soft and hard, so the test process keeps its own;
  // exit code 90 reports that setrlimit failed.
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit bound = {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  // −1 when fork or waitpid fails, which no case expects.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(ProgramFilesTest, WriteBeyondTheFileSizeLimitFailsCleanly) {
  struct Case {
    const char* name;
    bool ignoreSignal;
    int expected;
  };
  const std::vector<Case> cases = {
      // What the program does at start-up: the write fails, nothing is left.
      {"signal ignored", true, 0},
      // Left alone, the signal kills the process in the middle of the write.
      {"signal left alone", false, 128 + SIGXFSZ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    // The limit is 4096 bytes and the append is 64 KiB, so the write must cross it.
    const int ended = underFileSizeLimit(4096, [&] {
      if (c.ignoreSignal) platform::ignoreFileSizeLimitSignal();
      auto file = realFileSystem().createTemporaryFile(folder.path(), ".big");
      const Bytes data(64 * 1024, 'x');
      // The child exits 1 only when the append claims success, so an expected 0 means append
      // reported the failure.
      const bool written = file && file->append(data.data(), data.size());
      // Destroying the file inside the child must remove the partly written temporary file.
      file.reset();
      return written ? 1 : 0;
    });
    EXPECT_EQ(ended, c.expected);
    if (c.ignoreSignal) {
      // Emptiness is checked only when the signal is ignored; a process killed mid-write cannot
      // clean up.
      EXPECT_TRUE(folder.names().empty());
    }
  }
}

TEST(ProgramFilesTest, SpaceOfAFolderIsItsFileSystemsRoom) {
  ScratchFolder folder;
  const auto space = realFileSystem().spaceOf(folder.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  // A path that does not exist yields an empty optional instead of numbers.
  EXPECT_FALSE(realFileSystem().spaceOf(folder.path() + "/missing"))
      << "a folder that is not there has no room to tell";
}

TEST(ProgramFilesTest, JoinPathUsesOneSlash) {
  // Exactly one slash joins the parts, whether or not the folder ends in one, including the root
  // "/".
  EXPECT_EQ(platform::joinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(platform::joinPath("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(platform::joinPath("/", "c"), "/c");
}

}  // namespace
}  // namespace lirabel::testing
