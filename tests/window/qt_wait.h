// Waiting in a Qt test or helper process: the event loop runs while the
// condition is awaited, so that queued reports of the watch's thread arrive.
#ifndef LIRABEL_TESTS_WINDOW_QT_WAIT_H_
#define LIRABEL_TESTS_WINDOW_QT_WAIT_H_

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace lirabel::testing {

// Runs the event loop until done() holds or limitMs pass; says whether it
// holds.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > limitMs) return false;
    QApplication::processEvents();
    QThread::msleep(1);
  }
  return true;
}

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_WINDOW_QT_WAIT_H_
