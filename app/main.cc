#include <QApplication>

#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "app/watch_core.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setFont(lirabel::windowFont());
  lirabel::installQtEventPump();
  lirabel::prepareWatch(lirabel::WatchEnv{});

  lirabel::MainWindow window;
  window.show();
  app.exec();
  // Closing the main window ends the run the same way in every state.
  return 0;
}
