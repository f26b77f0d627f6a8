// The whole watch through the real main window on Qt's offscreen platform:
// Start against a fixture singer on 127.0.0.1, a new work appears, a tick
// saves it, Stop shows the summary.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <functional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "tests/app/window_test_util.h"
#include "tests/support/fixture_server.h"
#include "tests/support/watch_fakes.h"

namespace lirabel::testing {
namespace {

// Short enough for a test; the real period is 30 s.
constexpr int kTestPeriodMs = 200;

// Builds a fixture reply that carries body under the given Content-Type, the only header it sets.
FixtureResponse page(const std::string& body, const std::string& type) {
  FixtureResponse response;
  response.headers = {{"Content-Type", type}};
  response.body = body;
  return response;
}

// A work page as the reader takes it: JSON in a script block with the media link in playurl, the
// title in song_name and the nickname "demo", which the saved file name "demo - new song.m4a"
// below is made from.
std::string workPage(const std::string& media, const std::string& song) {
  return "<html><head><meta charset=\"utf-8\"></head><script>{\"playurl\":\"" +
         media + "\",\"song_name\":\"" + song +
         "\",\"nick\":\"demo\"}</script></html>";
}

TEST(WatchWindowTest, StartTickAndStopSaveTheNewWork) {
  FixtureServer site;
  ScratchFolder folder;
  // Serves /singer again with the given works; calling it a second time is how the test publishes
  // a new work.
  auto homepage =
      [&](const std::vector<std::pair<std::string, std::string>>& works) {
        site.route("/singer", page(homepageFor(works), "text/html"));
      };
  // Newest first, each link with its time; 1004 is the latest, so the baseline taken at Start must
  // record it as the last seen time.
  std::vector<std::pair<std::string, std::string>> works = {
      {site.url("/work/4"), "1004"},
      {site.url("/work/3"), "1003"},
      {site.url("/work/2"), "1002"},
      {site.url("/work/1"), "1001"}};
  homepage(works);

  WatchController::Options options = MainWindow::defaultWatchOptions();
  // With 200 ms ticks, several checks fall inside the test's waits instead of one every 30 s.
  options.watchPeriodMs = kTestPeriodMs;
  options.env.outputFolder = folder.path();
  MainWindow window(options);
  window.show();

  control<QLineEdit>(&window, "编辑框1")
      ->setText(QString::fromStdString(site.url("/singer")));
  control<QPushButton>(&window, "按钮1")->click();
  QLabel* status = control<QLabel>(&window, "标签2");
  ASSERT_TRUE(waitUntil([&] { return window.controller().isWatching(); }));
  EXPECT_EQ(utf8(status->text()), "已启动，请保持网络畅通");
  EXPECT_EQ(window.controller().state().lastSeenTime, 1004);

  // The singer publishes a work after Start.
  site.route("/work/5",
             page(workPage(site.url("/media/5"), "new song"), "text/html"));
  site.route("/media/5", page(mediaBody("the new work's bytes"), "audio/mp4"));
  // Put at the front so the list stays newest first; its time 1005 is past the baseline's 1004, so
  // the next tick sees it as new.
  works.insert(works.begin(), {site.url("/work/5"), "1005"});
  homepage(works);

  const std::string file = "demo - new song.m4a";
  // Waits for a file first, then for the status shown after a save, so the checks below see a
  // finished download.
  ASSERT_TRUE(waitUntil([&] { return !folder.names().empty(); }))
      << "no tick saved the work";
  ASSERT_TRUE(waitUntil(
      [&] { return utf8(status->text()) == "下载成功，继续监控中"; }));
  EXPECT_EQ(folder.names(), std::vector<std::string>{file});
  EXPECT_EQ(folder.read(file), mediaBody("the new work's bytes"));

  std::string summary;
  // Stop shows the summary modally; the second callback reads the box's text and the third closes
  // it, so the click can return.
  whileModal([&] { control<QPushButton>(&window, "按钮2")->click(); },
             [&](QWidget* modal) {
               if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                 summary = utf8(box->text());
               }
             },
             [](QWidget* modal) { modal->close(); });
  EXPECT_EQ(summary, "本次一共下载了1首作品");
  EXPECT_EQ(utf8(status->text()), "已停止");
  EXPECT_FALSE(window.controller().isWatching());

  // After Stop no tick comes, and nothing more is written.
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 3 * kTestPeriodMs) QApplication::processEvents();
  EXPECT_EQ(folder.names(), std::vector<std::string>{file});
  EXPECT_EQ(utf8(status->text()), "已停止");
}

}  // namespace
}  // namespace lirabel::testing

int main(int argc, char** argv) {
  // Offscreen by default, so no display is needed; a platform already set in the environment is
  // kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  lirabel::installQtEventPump();
  return RUN_ALL_TESTS();
}
