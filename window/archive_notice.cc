#include "window/archive_notice.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <cstdio>

namespace lirabel {
namespace {

constexpr char kBoxCaption[] = "信息：";
constexpr char kProgramName[] = "lirabel-monitor";

// Standard error at once; the box when the window's event loop gets to it,
// so that a problem told on the watch's thread never blocks it.
void tell(QWidget* window, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", kProgramName, problem.c_str());
  QPointer<QWidget> owner(window);
  QMetaObject::invokeMethod(
      window,
      [owner, text = QString::fromStdString(problem)] {
        if (owner) showArchiveProblemBox(owner, text);
      },
      Qt::QueuedConnection);
}

}  // namespace

std::string openWorksArchive(WatchEnv& env) {
  env.archive.reset();
  if (env.outputFolder.empty()) return {};
  WatchArchive::Opened opened = WatchArchive::open(env.outputFolder);
  env.archive = std::move(opened.archive);
  return opened.problem;
}

void noticeArchiveProblems(QWidget* window, const std::string& problemAtStart,
                           const WatchEnv& env) {
  if (!problemAtStart.empty()) tell(window, problemAtStart);
  if (env.archive) {
    env.archive->setProblemHandler(
        [window](const std::string& problem) { tell(window, problem); });
  }
}

void showArchiveProblemBox(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kBoxCaption), text,
                  QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("archiveProblemBox"));
  box.exec();
}

}  // namespace lirabel
