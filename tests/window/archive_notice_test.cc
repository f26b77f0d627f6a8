// The user hears of an archive the window program cannot use: in a message
// box over the main window, once, whether at start-up or during the run.
#include "window/archive_notice.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QMessageBox>
#include <QPushButton>
#include <thread>

#include "tests/support/scratch_folder.h"
#include "tests/window/window_test_util.h"

namespace lirabel::testing {
namespace {

// Runs noticeArchiveProblems over window and returns the text of the box it
// shows, closing it; "" when no box came.
std::string boxTextFrom(QWidget& window, const std::function<void()>& cause) {
  std::string text;
  bool closed = false;
  whileModal(
      [&] {
        cause();
        waitUntil([&] { return closed; }, 5000);
      },
      [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(utf8(box->windowTitle()), "信息：");
        EXPECT_EQ(box->parentWidget(), &window);
        text = utf8(box->text());
      },
      [&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
          box->button(QMessageBox::Ok)->click();
        }
        closed = true;
      });
  return text;
}

TEST(ArchiveNoticeTest, ADamagedArchiveIsToldAtStartAndTheWatchRunsWithout) {
  ScratchFolder folder;
  folder.write(".lirabel-archive.sqlite3", "this is not a database");
  WatchEnv env;
  env.outputFolder = folder.path();
  const std::string problem = openWorksArchive(env);
  EXPECT_EQ(env.archive, nullptr);
  ASSERT_NE(problem.find("损坏"), std::string::npos) << problem;

  QWidget window;
  window.show();
  EXPECT_EQ(boxTextFrom(window,
                        [&] { noticeArchiveProblems(&window, problem, env); }),
            problem);
}

TEST(ArchiveNoticeTest, AWriteThatFailsDuringTheRunIsToldOnce) {
  ScratchFolder folder;
  WatchEnv env;
  env.outputFolder = folder.path();
  ASSERT_EQ(openWorksArchive(env), "");
  ASSERT_NE(env.archive, nullptr);
  QWidget window;
  window.show();
  noticeArchiveProblems(&window, "", env);
  // Another tool makes the archive refuse writes.
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open((folder.path() + "/.lirabel-archive.sqlite3").c_str(), &db),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER no_writes BEFORE INSERT ON homepages "
                         "BEGIN SELECT RAISE(ABORT, 'no'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The watch writes on its own thread.
  const auto writeFromTheWatch = [&] {
    std::thread([&] { env.archive->setLastSeenTime("http://a", 1); }).join();
  };
  const std::string told = boxTextFrom(window, writeFromTheWatch);
  EXPECT_NE(told.find("无法写入"), std::string::npos) << told;
  writeFromTheWatch();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "told only once";
}

}  // namespace
}  // namespace lirabel::testing
