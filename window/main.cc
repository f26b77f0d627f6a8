/*
 * Sets the font and event pump, prepares the watch and opens its archive, then shows the main
 * window and runs the event loop.
 */
#include <QApplication>

#include "watch/core.h"
#include "window/archive_notice.h"
#include "window/main_window.h"
#include "window/qt_event_pump.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setFont(lirabel::windowFont());
  lirabel::installQtEventPump();

  lirabel::WatchController::Options options =
      lirabel::MainWindow::defaultWatchOptions();
  lirabel::prepareWatch(options.env);
  const std::string problem = lirabel::openWorksArchive(options.env);
  // Copied before options is moved into the window.
  const lirabel::WatchEnv env = options.env;

  lirabel::MainWindow window(std::move(options));
  window.show();
  // Any problem box is queued and appears once app.exec runs the loop.
  lirabel::noticeArchiveProblems(&window, problem, env);
  app.exec();
  // Closing the main window ends the run the same way in every state.
  return 0;
}
