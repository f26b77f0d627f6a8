// The works' archive as the window program opens it, and how the user
// hears that it cannot be used: once at start-up and once if it fails later,
// each time on standard error and in a message box over the main window.
// The watch goes on from memory either way.
//
// Window's thread only, but for the problem handler the archive is given,
// which may be told on the watch's thread.
#ifndef LIRABEL_WINDOW_ARCHIVE_NOTICE_H_
#define LIRABEL_WINDOW_ARCHIVE_NOTICE_H_

#include <QString>
#include <QWidget>
#include <string>

#include "watch/core.h"

namespace lirabel {

// Opens the archive of env.outputFolder into env.archive (null when it
// cannot be used) and returns the problem for the user, or "".
std::string openWorksArchive(WatchEnv& env);

// Tells problemAtStart (when not empty) and, from now on, a failure of
// env.archive during the run, over window. The window must outlive the
// watch that uses the archive.
void noticeArchiveProblems(QWidget* window, const std::string& problemAtStart,
                           const WatchEnv& env);

// The box itself: caption "信息：", a warning, OK only, modal over parent.
void showArchiveProblemBox(QWidget* parent, const QString& text);

}  // namespace lirabel

#endif  // LIRABEL_WINDOW_ARCHIVE_NOTICE_H_
