// Qt's way of letting pending window events through, installed into the
// platform hook so that the request code can pump events without knowing Qt.
#ifndef LIRABEL_WINDOW_QT_EVENT_PUMP_H_
#define LIRABEL_WINDOW_QT_EVENT_PUMP_H_

namespace lirabel {

// Installs the pump; call once after the QApplication exists. On the
// application's thread the pump dispatches every event waiting in the queue
// and returns; on any other thread, and while the application shuts down,
// it does nothing.
void installQtEventPump();

// Dispatches the pending events now, as the installed pump does.
void dispatchPendingEvents();

}  // namespace lirabel

#endif  // LIRABEL_WINDOW_QT_EVENT_PUMP_H_
