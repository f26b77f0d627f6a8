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
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/watch_fakes.h"
#include "tests/window/window_test_util.h"
#include "window/archive_notice.h"
#include "window/main_window.h"
#include "window/qt_event_pump.h"

namespace lirabel::testing {
namespace {

// Short enough for a test; the real period is 30 s.
constexpr int kTestPeriodMs = 200;

FixtureResponse page(const std::string& body, const std::string& type) {
  FixtureResponse response;
  response.headers = {{"Content-Type", type}};
  response.body = body;
  return response;
}

std::string workPage(const std::string& media, const std::string& song) {
  return "<html><head><meta charset=\"utf-8\"></head><script>{\"playurl\":\"" +
         media + "\",\"song_name\":\"" + song +
         "\",\"nick\":\"demo\"}</script></html>";
}

TEST(WatchWindowTest, StartTickAndStopSaveTheNewWork) {
  FixtureServer site;
  ScratchFolder folder;
  auto homepage =
      [&](const std::vector<std::pair<std::string, std::string>>& works) {
        site.route("/singer", page(homepageFor(works), "text/html"));
      };
  std::vector<std::pair<std::string, std::string>> works = {
      {site.url("/work/4"), "1004"},
      {site.url("/work/3"), "1003"},
      {site.url("/work/2"), "1002"},
      {site.url("/work/1"), "1001"}};
  homepage(works);

  WatchController::Options options = MainWindow::defaultWatchOptions();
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
  works.insert(works.begin(), {site.url("/work/5"), "1005"});
  homepage(works);

  const std::string file = "demo - new song.m4a";
  ASSERT_TRUE(waitUntil([&] { return !folder.names().empty(); }))
      << "no tick saved the work";
  ASSERT_TRUE(waitUntil(
      [&] { return utf8(status->text()) == "下载成功，继续监控中"; }));
  EXPECT_EQ(folder.names(), std::vector<std::string>{file});
  EXPECT_EQ(folder.read(file), mediaBody("the new work's bytes"));

  std::string summary;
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

// One run of the window program on folder: its archive opened as the
// program opens it, Start pressed on the singer, every box that comes
// closed and its text kept.
class WindowRun {
 public:
  WindowRun(const ScratchFolder& folder, const std::string& address) {
    WatchController::Options options = MainWindow::defaultWatchOptions();
    options.watchPeriodMs = kTestPeriodMs;
    options.env.outputFolder = folder.path();
    EXPECT_EQ(openWorksArchive(options.env), "");
    env_ = options.env;
    window_ = std::make_unique<MainWindow>(options);
    window_->show();
    // A box runs an event loop of its own inside the watch's report, so it
    // is looked for from a timer, which fires inside that loop too.
    boxes_.setInterval(10);
    QObject::connect(&boxes_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      shown_.push_back({utf8(box->objectName()), utf8(box->text())});
      box->close();
    });
    boxes_.start();
    control<QLineEdit>(window_.get(), "编辑框1")
        ->setText(QString::fromStdString(address));
    control<QPushButton>(window_.get(), "按钮1")->click();
    EXPECT_TRUE(waitUntil([&] { return window_->controller().isWatching(); }));
  }
  ~WindowRun() {
    control<QPushButton>(window_.get(), "按钮2")->click();
    waitUntil([&] { return !window_->controller().workerBusy(); });
    boxes_.stop();
  }

  // Waits for one check after now to end.
  void waitForACheck() {
    QElapsedTimer waited;
    waited.start();
    waitUntil([&] { return waited.elapsed() > 3 * kTestPeriodMs; });
    waitUntil([&] { return !window_->controller().workerBusy(); });
  }

  std::vector<std::pair<std::string, std::string>> boxesNamed(
      const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& box : shown_) {
      if (box.first == name) found.push_back(box);
    }
    return found;
  }
  const WatchEnv& env() const { return env_; }

 private:
  WatchEnv env_;
  std::unique_ptr<MainWindow> window_;
  QTimer boxes_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

TEST(WatchWindowTest, ARestartSavesEveryWorkPublishedMeanwhileAndTellsAGap) {
  FixtureServer site;
  ScratchFolder folder;
  const std::string address = site.url("/singer");
  // Works from down to to, newest first; work n published at 1000 + n.
  const auto list = [&](int from, int to) {
    std::vector<std::pair<std::string, std::string>> works;
    for (int n = from; n >= to; --n) {
      const std::string id = std::to_string(n);
      works.emplace_back(site.url("/work/" + id), std::to_string(1000 + n));
      site.route(
          "/work/" + id,
          page(workPage(site.url("/media/" + id), "song" + id), "text/html"));
      site.route("/media/" + id, page(mediaBody("media " + id), "audio/mp4"));
    }
    site.route("/singer", page(homepageFor(works), "text/html"));
  };
  const auto saved = [&] {
    std::size_t count = 0;
    for (const std::string& name : folder.names()) {
      if (name.ends_with(".m4a")) ++count;
    }
    return count;
  };

  list(12, 1);
  { WindowRun first(folder, address); }
  // Six works while the program was closed: all saved at the first check.
  list(18, 7);
  {
    WindowRun second(folder, address);
    ASSERT_TRUE(waitUntil([&] { return saved() == 6; }));
    second.waitForACheck();
    EXPECT_EQ(saved(), 6u);
    EXPECT_TRUE(second.boxesNamed("gapBox").empty());
  }
  // Twenty-two more, of which the page lists twelve: those are saved, and
  // a box says that works may be missing.
  list(40, 29);
  {
    WindowRun third(folder, address);
    ASSERT_TRUE(waitUntil([&] { return saved() == 18; }));
    ASSERT_TRUE(waitUntil([&] { return !third.boxesNamed("gapBox").empty(); }));
    const std::string text = third.boxesNamed("gapBox")[0].second;
    EXPECT_NE(text.find("可能有作品漏下了"), std::string::npos) << text;
    EXPECT_NE(text.find(address), std::string::npos) << text;
    ASSERT_TRUE(waitUntil([&] {
      return !third.env().archive->loadHomepage(address).untoldGap.has_value();
    })) << "told, so no longer kept";
  }
  {
    WindowRun fourth(folder, address);
    fourth.waitForACheck();
    EXPECT_TRUE(fourth.boxesNamed("gapBox").empty()) << "told once";
  }
}

}  // namespace
}  // namespace lirabel::testing

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  lirabel::installQtEventPump();
  return RUN_ALL_TESTS();
}
