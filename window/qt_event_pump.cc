#include "window/qt_event_pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include "platform/event_pump.h"

namespace lirabel {

namespace {

// Events that keep posting new events (a zero-period timer, say) would
// otherwise hold a request in the pump forever.
constexpr int kMaxDispatchRounds = 100;

}  // namespace

void dispatchPendingEvents() {
  // The watch runs on a thread of its own, whose events are not the
  // window's to dispatch.
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) return;
  for (int round = 0; round < kMaxDispatchRounds; ++round) {
    if (QCoreApplication::closingDown()) return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr) return;
    // False: nothing was waiting, the queue is empty.
    if (!dispatcher->processEvents(QEventLoop::AllEvents)) return;
  }
}

void installQtEventPump() { platform::setEventPump(&dispatchPendingEvents); }

}  // namespace lirabel
