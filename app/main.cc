#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "app/watch_core.h"
#include "platform/watch_archive.h"

namespace {

// An archive problem goes to standard error and, once the event loop runs,
// into a message box over the window.
void tellArchiveProblem(QWidget* window, const std::string& problem) {
  std::fprintf(stderr, "lirabel-monitor: %s\n", problem.c_str());
  QPointer<QWidget> owner(window);
  QMetaObject::invokeMethod(
      window,
      [owner, text = QString::fromStdString(problem)] {
        if (owner) lirabel::showArchiveProblemBox(owner, text);
      },
      Qt::QueuedConnection);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setFont(lirabel::windowFont());
  lirabel::installQtEventPump();

  lirabel::WatchController::Options options =
      lirabel::MainWindow::defaultWatchOptions();
  lirabel::prepareWatch(options.env);
  lirabel::platform::WatchArchive::Opened archive;
  if (!options.env.outputFolder.empty()) {
    archive = lirabel::platform::WatchArchive::open(options.env.outputFolder);
  }
  options.env.archive = archive.archive;

  lirabel::MainWindow window(std::move(options));
  window.show();
  if (!archive.problem.empty()) tellArchiveProblem(&window, archive.problem);
  if (archive.archive) {
    // Told from the watch's thread; the box comes on the window's.
    archive.archive->setProblemHandler([&window](const std::string& problem) {
      tellArchiveProblem(&window, problem);
    });
  }
  app.exec();
  // Closing the main window ends the run the same way in every state.
  return 0;
}
