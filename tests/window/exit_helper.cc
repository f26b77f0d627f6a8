// A child process for the exit tests: opens the main window, optionally
// starts a watch, then clicks Exit or closes the window. Either must end the
// process with code 0 at once; every other way out reports a code of its own.
//
//   app_exit_helper idle|watching
//   app_exit_helper media HOMEPAGE FOLDER
//       watches HOMEPAGE saving into FOLDER, waits until a work's temporary
//       file appears there, prints "exiting" and clicks Exit
//   app_exit_helper close-during-media HOMEPAGE FOLDER
//       the same, but closes the main window instead
#include <dirent.h>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/window/qt_wait.h"
#include "window/main_window.h"

namespace {
// How the helper ends when Exit did not end it: each way has its own code.
enum ExitCode : int {
  kSummaryShown = 3,
  kExitReturned,
  kBadArguments,
  kNeverReady,
  kClosedButRunning,
};
// Ticks come this often, so that the first one is soon.
constexpr int kPeriodMs = 100;

bool folderHasAFile(const char* path) {
  bool found = false;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 &&
          std::strcmp(entry->d_name, "..") != 0) {
        found = true;
      }
    }
    closedir(dir);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kBadArguments;
  const std::string mode = argv[1];
  const bool media = mode == "media" || mode == "close-during-media";
  if ((media && argc != 4) ||
      (!media && (argc != 2 || (mode != "idle" && mode != "watching")))) {
    return kBadArguments;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  }
  QApplication app(argc, argv);
  lirabel::WatchController::Options options;
  if (!media) {
    options.steps.baseline = nullptr;
    options.steps.tick = nullptr;
  } else {
    options.env.outputFolder = argv[3];
    options.watchPeriodMs = kPeriodMs;
  }
  options.summaryBox = [](const QString&) { std::_Exit(kSummaryShown); };
  lirabel::MainWindow window(std::move(options));
  window.show();
  auto* start = window.findChild<QPushButton*>(QStringLiteral("按钮1"));
  auto* exit = window.findChild<QPushButton*>(QStringLiteral("按钮7"));
  auto* address = window.findChild<QLineEdit*>(QStringLiteral("编辑框1"));
  if (start == nullptr || exit == nullptr || address == nullptr) {
    return kBadArguments;
  }
  if (media) address->setText(QString::fromLocal8Bit(argv[2]));
  if (mode != "idle") {
    start->click();
    if (!lirabel::testing::waitUntil(
            [&] { return window.controller().isWatching(); })) {
      return kNeverReady;
    }
  }
  if (media) {
    if (!lirabel::testing::waitUntil([&] { return folderHasAFile(argv[3]); }))
      return kNeverReady;
    std::printf("exiting\n");
    std::fflush(stdout);
  }
  if (mode == "close-during-media") {
    // Closed from inside the event loop, as the window manager would; closing
    // the last window ends the loop, and main then returns.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    return app.exec() == 0 ? 0 : kClosedButRunning;
  }
  exit->click();
  return kExitReturned;
}
