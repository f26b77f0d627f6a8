// The archive against real SQLite files in a folder of the test's own: what
// it keeps across a reopen, how programs share it, and what it does with a
// file it cannot use.
#include "watch/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace lirabel::testing {
namespace {

// Opens the folder's archive and fails the test if open reports any problem text; the pointer
// returned is null when the open failed, so callers still check it before use.
std::shared_ptr<WatchArchive> openIn(const ScratchFolder& folder) {
  WatchArchive::Opened opened = WatchArchive::open(folder.path());
  EXPECT_EQ(opened.problem, "");
  return opened.archive;
}

// The archive file's full path: the folder, a slash, then kArchiveFileName. Tests use it to write,
// upgrade or damage the file from outside the archive.
std::string archivePath(const ScratchFolder& folder) {
  return folder.path() + "/" + std::string(kArchiveFileName);
}

// Runs SQL on the archive file directly, as another tool would.
void runSql(const std::string& path, const std::string& sql) {
  // db starts null for sqlite3_open to fill; when the open fails, ASSERT_EQ returns from this
  // function before exec, and a failed exec still reaches sqlite3_close.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sql;
  sqlite3_close(db);
}

// rfind with a start position of 0 can only match at the very beginning, so this keeps the names
// that begin with prefix, in the order folder.names() gives.
std::vector<std::string> namesStartingWith(const ScratchFolder& folder,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& name : folder.names()) {
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Each record written by one opening must come back from a second opening of the same file, kept
// apart by homepage address.
TEST(WatchArchiveTest, KeepsEachHomepagesRecordsAcrossAReopen) {
  ScratchFolder folder;
  {
    auto archive = openIn(folder);
    ASSERT_TRUE(archive);
    EXPECT_FALSE(archive->loadHomepage("http://a").known);
    // Setting the time twice keeps only the last value, so 1200 is read back below.
    EXPECT_TRUE(archive->setLastSeenTime("http://a", 1000));
    EXPECT_TRUE(archive->setLastSeenTime("http://a", 1200));
    // A negative time is stored as given; b reads back -5.
    EXPECT_TRUE(archive->setLastSeenTime("http://b", -5));
    // The fields are link, failures, firstFailureMs, nextTryMs and givenUp, in the order the
    // checks below read them.
    EXPECT_TRUE(archive->recordRetry("http://a", {"/w1", 3, 111, 222, false}));
    EXPECT_TRUE(archive->recordRetry("http://b", {"/w9", 1, 5, 6, true}));
    EXPECT_TRUE(archive->setUntried("http://a", "/w2", true));
    EXPECT_TRUE(archive->setUntried("http://a", "/w3", true));
    // Clearing /w3 after setting it removes it, so only /w2 is left untried.
    EXPECT_TRUE(archive->setUntried("http://a", "/w3", false));
    // Links are bytes of the watch's own text, kept as they are.
    EXPECT_TRUE(archive->recordSaved("http://a", std::string("/\xB8\xE8\0x", 5),
                                     "name.m4a"));
  }
  // The inner block has ended and its archive is gone, so this opening can only see what reached
  // the file.
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  const ArchivedHomepage a = archive->loadHomepage("http://a");
  EXPECT_TRUE(a.known);
  EXPECT_EQ(a.lastSeenTime, 1200);
  ASSERT_EQ(a.retries.size(), 1u);
  EXPECT_EQ(a.retries[0].link, "/w1");
  EXPECT_EQ(a.retries[0].failures, 3);
  EXPECT_EQ(a.retries[0].firstFailureMs, 111);
  EXPECT_EQ(a.retries[0].nextTryMs, 222);
  EXPECT_FALSE(a.retries[0].givenUp);
  EXPECT_EQ(a.untriedLinks, std::vector<std::string>{"/w2"});
  const ArchivedHomepage b = archive->loadHomepage("http://b");
  EXPECT_EQ(b.lastSeenTime, -5);
  ASSERT_EQ(b.retries.size(), 1u);
  EXPECT_TRUE(b.retries[0].givenUp);
  // The link is five bytes with a NUL inside. Looking up only the bytes before the NUL finds
  // nothing, so the whole key is stored, NUL and all.
  EXPECT_TRUE(archive->isSaved(std::string("/\xB8\xE8\0x", 5)));
  EXPECT_FALSE(archive->isSaved("/\xB8\xE8"));
  // An address differing only in case or blanks is another homepage.
  EXPECT_FALSE(archive->loadHomepage("http://A").known);
  // A trailing blank is enough to make the address a different homepage.
  EXPECT_FALSE(archive->loadHomepage("http://a ").known);
}

// Saved works, missed checks, removals and gaps written by one opening must all survive a reopen.
TEST(WatchArchiveTest, KeepsSavedWorksRemovalsAndGapsOfAHomepage) {
  ScratchFolder folder;
  {
    auto archive = openIn(folder);
    ASSERT_TRUE(archive);
    // 1500 is the work's time; the next call gives none, so that work reads back nullopt.
    EXPECT_TRUE(archive->recordSaved("http://a", "/w1", "one.m4a", 1500));
    EXPECT_TRUE(archive->recordSaved("http://a", "/w2", "two.m4a"));
    EXPECT_TRUE(archive->recordSaved("http://b", "/w3", "three.m4a", 7));
    // setMissedChecks and setRemoved take only a link, with no address.
    EXPECT_TRUE(archive->setMissedChecks("/w1", 1));
    EXPECT_TRUE(archive->setRemoved("/w2", true));
    EXPECT_TRUE(archive->recordGap("http://a", 1400));
    // The first gap stays until told: it is the one the user must hear.
    EXPECT_TRUE(archive->recordGap("http://a", 1600));
    // Once b's gap is told, b reads back no untold gap, while a's untold gap is still 1400.
    EXPECT_TRUE(archive->recordGap("http://b", 5));
    EXPECT_TRUE(archive->gapTold("http://b"));
  }
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  const ArchivedHomepage a = archive->loadHomepage("http://a");
  // /w3 was saved under b, so a lists exactly its own two works.
  ASSERT_EQ(a.saved.size(), 2u);
  for (const ArchivedSavedWork& work : a.saved) {
    SCOPED_TRACE(work.link);
    if (work.link == "/w1") {
      EXPECT_EQ(work.fileName, "one.m4a");
      EXPECT_EQ(work.time, 1500);
      EXPECT_EQ(work.missedChecks, 1);
      EXPECT_FALSE(work.removed);
    } else {
      EXPECT_EQ(work.link, "/w2");
      EXPECT_EQ(work.time, std::nullopt) << "no time given";
      EXPECT_TRUE(work.removed);
    }
  }
  EXPECT_EQ(a.untoldGap, 1400);
  EXPECT_EQ(archive->loadHomepage("http://b").untoldGap, std::nullopt);
  // Listed again: neither removed nor missed any more.
  EXPECT_TRUE(archive->setRemoved("/w2", false));
  for (const auto& work : archive->loadHomepage("http://a").saved) {
    EXPECT_FALSE(work.removed) << work.link;
  }
}

// A file of schema version 1, written directly with SQL, must open, keep its rows and accept
// writes of the current kind.
TEST(WatchArchiveTest, AnArchiveOfTheFirstSchemaIsUpgradedKeepingItsWorks) {
  ScratchFolder folder;
  // What the first version wrote: its tables, one saved work, a placing
  // record a kill left.
  runSql(archivePath(folder),
         "CREATE TABLE homepages(address BLOB PRIMARY KEY,"
         "  last_seen_time INTEGER NOT NULL);"
         "CREATE TABLE saved_works(link BLOB PRIMARY KEY, address BLOB NOT "
         "  NULL, file_name TEXT NOT NULL, saved_at_ms INTEGER NOT NULL);"
         "CREATE TABLE retries(address BLOB NOT NULL, link BLOB NOT NULL,"
         "  failures INTEGER NOT NULL, first_failure_ms INTEGER NOT NULL,"
         "  next_try_ms INTEGER NOT NULL, given_up INTEGER NOT NULL,"
         "  PRIMARY KEY(address, link));"
         "CREATE TABLE untried(address BLOB NOT NULL, link BLOB NOT NULL,"
         "  PRIMARY KEY(address, link));"
         "CREATE TABLE placing(link BLOB PRIMARY KEY, address BLOB NOT NULL,"
         "  device INTEGER NOT NULL, inode INTEGER NOT NULL);"
         "INSERT INTO homepages VALUES(CAST('http://a' AS BLOB), 900);"
         "INSERT INTO saved_works VALUES(CAST('/old' AS BLOB),"
         "  CAST('http://a' AS BLOB), 'old.m4a', 1);"
         "PRAGMA user_version = 1;");
  // This open is the one that meets user_version 1 and upgrades the file.
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  const ArchivedHomepage a = archive->loadHomepage("http://a");
  EXPECT_EQ(a.lastSeenTime, 900);
  ASSERT_EQ(a.saved.size(), 1u);
  EXPECT_EQ(a.saved[0].link, "/old");
  EXPECT_EQ(a.saved[0].fileName, "old.m4a");
  // saved_at_ms is not taken as the work's time, so the old work reads back nullopt.
  EXPECT_EQ(a.saved[0].time, std::nullopt) << "a time it never knew";
  EXPECT_TRUE(archive->isSaved("/old"));
  // Writing a work time and a gap succeeds on the upgraded file.
  EXPECT_TRUE(archive->recordSaved("http://a", "/new", "new.m4a", 1000));
  EXPECT_TRUE(archive->recordGap("http://a", 900));
}

// A retry under a, an untried mark under b, then a save under c: saving the link clears what every
// address still owed it.
TEST(WatchArchiveTest, ASavedWorkIsOwedNothingUnderAnyAddress) {
  ScratchFolder folder;
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  archive->recordRetry("http://a", {"/w", 2, 1, 2, false});
  archive->setUntried("http://b", "/w", true);
  ASSERT_TRUE(archive->recordSaved("http://c", "/w", "x.m4a"));
  EXPECT_TRUE(archive->loadHomepage("http://a").retries.empty());
  EXPECT_TRUE(archive->loadHomepage("http://b").untriedLinks.empty());
  EXPECT_TRUE(archive->isSaved("/w"));
}

// Two openings of one file stand for two programs; a claim on a link shuts out both of them until
// it is released.
TEST(WatchArchiveTest, AWorkIsClaimedByOneArchiveAtATime) {
  ScratchFolder folder;
  // Two openings stand for two programs: their locks are apart.
  auto first = openIn(folder);
  auto second = openIn(folder);
  ASSERT_TRUE(first && second);
  {
    // The claim lives until the closing brace, which is where the link is released.
    WorkClaim claim = first->claimWork("/w");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(second->claimWork("/w")) << "another program holds it";
    // The opening that holds the claim cannot take it a second time.
    EXPECT_FALSE(first->claimWork("/w")) << "another watch of this program";
    // A claim covers only its own link.
    EXPECT_TRUE(second->claimWork("/other"));
  }
  EXPECT_TRUE(second->claimWork("/w")) << "released with the claim";
}

// A placing record ties a link to a file's identity, its device and inode. At the next open, a
// noted file that now stands under a work's name counts as saved.
TEST(WatchArchiveTest, ASaveCutBetweenItsTwoRecordsIsMendedAtTheNextOpen) {
  ScratchFolder folder;
  folder.write("placed.tmp", "whole work");
  folder.write(".never-placed.tmp", "work");
  // Reads st_dev and st_ino with stat, the same pair a rename keeps.
  const auto identityOf = [&](const std::string& name) {
    struct stat info;
    EXPECT_EQ(::stat((folder.path() + "/" + name).c_str(), &info), 0);
    return platform::FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                  static_cast<std::uint64_t>(info.st_ino)};
  };
  {
    auto archive = openIn(folder);
    ASSERT_TRUE(archive);
    ASSERT_TRUE(
        archive->notePlacing("http://a", "/placed", identityOf("placed.tmp")));
    ASSERT_TRUE(archive->notePlacing("http://a", "/not-placed",
                                     identityOf(".never-placed.tmp")));
    // A save that failed takes its record back; the file that stands
    // under a work's name now is someone else's.
    folder.write("other.tmp", "other");
    ASSERT_TRUE(
        archive->notePlacing("http://a", "/failed", identityOf("other.tmp")));
    // Forgetting withdraws the record, so other.tmp later taking a work's name must not make
    // /failed saved.
    ASSERT_TRUE(archive->forgetPlacing("/failed"));
    ASSERT_EQ(::rename((folder.path() + "/other.tmp").c_str(),
                       (folder.path() + "/other - song.m4a").c_str()),
              0);
    // The program is killed once the first file has its name.
    ASSERT_EQ(::rename((folder.path() + "/placed.tmp").c_str(),
                       (folder.path() + "/singer - song.m4a").c_str()),
              0);
  }
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->isSaved("/placed"));
  // .never-placed.tmp was noted but never renamed, so its link stays unsaved.
  EXPECT_FALSE(archive->isSaved("/not-placed"))
      << "a file still under its temporary name was never placed";
  EXPECT_FALSE(archive->isSaved("/failed"));
}

// What the archive does with a file it cannot use: the watch goes on from
// memory, the user is told, and nothing is lost.
TEST(WatchArchiveTest, AFileItCannotUseIsKeptAndTheUserTold) {
  struct Case {
    const char* what;
    std::function<void(const ScratchFolder&)> make;
    const char* problemHas;  // a word of the message to the user
    // When true, the open renames the bad file with the .damaged- prefix and leaves its bytes
    // untouched.
    bool movedAside;         // renamed .damaged-<date>, its bytes kept
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const ScratchFolder& folder) {
         // 5000 bytes of 'x' and a tail, which is not an SQLite file.
         folder.write(std::string(kArchiveFileName),
                      std::string(5000, 'x') + "not sqlite");
       },
       "损坏", true},
      {"cut short",
       [](const ScratchFolder& folder) {
         {
           auto archive = WatchArchive::open(folder.path()).archive;
           ASSERT_TRUE(archive);
           // 400 rows with 200-byte file names grow the file past 16384 bytes, so cutting it in
           // half loses whole pages of data.
           for (int i = 0; i < 400; ++i) {
             archive->recordSaved("http://a", "/" + std::to_string(i),
                                  std::string(200, 'n'));
           }
         }
         const std::string path = archivePath(folder);
         struct stat info;
         ASSERT_EQ(::stat(path.c_str(), &info), 0);
         ASSERT_GT(info.st_size, 16384);
         ASSERT_EQ(::truncate(path.c_str(), info.st_size / 2), 0);
       },
       "损坏", true},
      {"a newer schema",
       [](const ScratchFolder& folder) {
         // A user_version of 99 is newer than this code knows. The file is left in place, not
         // moved aside.
         runSql(archivePath(folder), "PRAGMA user_version = 99");
       },
       "更新版本", false},
      {"a folder in its place",
       [](const ScratchFolder& folder) {
         // A directory under the archive's name is not moved aside either.
         ASSERT_EQ(::mkdir(archivePath(folder).c_str(), 0755), 0);
       },
       "无法写入", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    c.make(folder);
    // The bytes before the open are kept, to prove the set-aside copy, or the unmoved file, is
    // unchanged.
    const std::string before = folder.read(std::string(kArchiveFileName));

    WatchArchive::Opened opened = WatchArchive::open(folder.path());
    EXPECT_FALSE(opened.archive);
    EXPECT_NE(opened.problem.find(c.problemHas), std::string::npos)
        << opened.problem;
    const std::vector<std::string> aside =
        namesStartingWith(folder, std::string(kArchiveFileName) + ".damaged-");
    if (c.movedAside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(folder.read(aside[0]), before);
      // The message names the set-aside file, so the user can find it.
      EXPECT_NE(opened.problem.find(aside[0]), std::string::npos)
          << "the message names the file kept";
      // The next run starts a fresh archive beside the damaged one.
      EXPECT_TRUE(WatchArchive::open(folder.path()).archive);
    } else {
      // When nothing is moved aside, no .damaged- name may appear and the file keeps its earlier
      // content.
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(folder.read(std::string(kArchiveFileName)), before);
    }
  }
}

TEST(WatchArchiveTest, AnEmptyFileBecomesAFreshArchive) {
  ScratchFolder folder;
  // A zero-length file is taken as a new archive; open does not treat it as damaged.
  folder.write(std::string(kArchiveFileName), "");
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->setLastSeenTime("http://a", 1));
}

// A write rejected under a running archive turns it off, and the problem handler hears about it
// once, however many writes fail afterwards.
TEST(WatchArchiveTest, AFailedWriteTurnsItOffAndIsToldOnce) {
  ScratchFolder folder;
  auto archive = openIn(folder);
  ASSERT_TRUE(archive);
  std::vector<std::string> told;
  archive->setProblemHandler(
      [&told](const std::string& problem) { told.push_back(problem); });
  // Another tool makes the archive read-only under the running program.
  runSql(archivePath(folder),
         "CREATE TRIGGER no_writes BEFORE INSERT ON homepages "
         "BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  EXPECT_FALSE(archive->setLastSeenTime("http://a", 1));
  EXPECT_FALSE(archive->usable());
  // This call and the recordSaved after it fail because the archive is already off, and neither
  // reaches the handler again, so it has heard exactly once.
  EXPECT_FALSE(archive->setLastSeenTime("http://a", 2));
  EXPECT_FALSE(archive->recordSaved("http://a", "/w", "n"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("无法写入"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace lirabel::testing
