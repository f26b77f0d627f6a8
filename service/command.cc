#include "service/command.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/program_files.h"
#include "service/log.h"
#include "service/options.h"
#include "service/watches.h"
#include "watch/core.h"

namespace lirabel {
namespace {

// The stem of the file that proves the folder can be written. It is removed
// at once, and named like every temporary file, so that a kill in between
// leaves nothing that the next start does not remove.
constexpr char kFolderProbeStem[] = ".lirabel-watch-probe";

int usageError(const std::string& message) {
  std::fprintf(stderr, "lirabel-watch: %s\n%s", message.c_str(),
               usageText().c_str());
  return kExitUsage;
}

int startError(const std::string& message) {
  std::fprintf(stderr, "lirabel-watch: %s\n", message.c_str());
  return kExitUsage;
}

}  // namespace

CheckedFolder checkWatchFolder(const std::string& folder) {
  const std::string given = folder.empty() ? "." : folder;
  CheckedFolder checked;
  struct stat info {};
  if (::stat(given.c_str(), &info) != 0) {
    checked.error =
        "the folder " + given + " cannot be used: " + std::strerror(errno);
    return checked;
  }
  if (!S_ISDIR(info.st_mode)) {
    checked.error = given + " is not a folder";
    return checked;
  }
  std::unique_ptr<char, decltype(&::free)> absolute(
      ::realpath(given.c_str(), nullptr), &::free);
  if (!absolute) {
    checked.error =
        "the folder " + given + " cannot be used: " + std::strerror(errno);
    return checked;
  }
  // Only a file really made shows that works can be saved there; the
  // permission bits do not tell it for a read-only mount or for root.
  if (!platform::realFileSystem().createTemporaryFile(absolute.get(),
                                                      kFolderProbeStem)) {
    checked.error = "the folder " + given + " cannot be written";
    return checked;
  }
  checked.path = absolute.get();
  return checked;
}

int runWatchCommand(const std::vector<std::string>& arguments) {
  const CommandLine commandLine = parseCommandLine(arguments);
  if (!commandLine.error.empty()) return usageError(commandLine.error);
  const WatchCliOptions& options = commandLine.options;
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return kExitDone;
  }

  std::vector<WatchEntry> listed;
  if (!options.listFile.empty()) {
    WatchList list = readWatchList(options.listFile);
    if (!list.error.empty()) return startError(list.error);
    listed = std::move(list.entries);
  }
  std::vector<WatchEntry> entries = mergeEntries(options, listed);
  if (entries.empty()) {
    return usageError("no address to watch: give ADDRESS or --list FILE");
  }
  if (options.note) {
    if (entries.size() != 1) {
      return usageError("--note names the singer of exactly one address");
    }
    if (entries.front().note.empty()) entries.front().note = *options.note;
  }
  const CheckedFolder folder = checkWatchFolder(options.folder);
  if (!folder.error.empty()) return startError(folder.error);

  // The signals are taken through a descriptor by the main loop, so they
  // are blocked before any thread exists: every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // A journal or a pipe that goes away must not end the watch mid-save; the
  // write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    return startError("cannot block the signals");
  }
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    return startError(std::string("cannot take the signals: ") +
                      std::strerror(errno));
  }

  WatchServiceOptions serviceOptions;
  serviceOptions.entries = std::move(entries);
  serviceOptions.listFile = options.listFile;
  serviceOptions.commandLine = options;
  serviceOptions.period = options.period;
  serviceOptions.once = options.once;
  serviceOptions.env.outputFolder = folder.path;
  prepareWatch(serviceOptions.env);

  WatchLog log(stdout, stderr, options.quiet, ::isatty(STDOUT_FILENO) == 1);
  openArchiveFor(serviceOptions.env, log);
  int code = kExitDone;
  {
    WatchService service(std::move(serviceOptions), log);
    code = service.run(signalFd);
  }
  ::close(signalFd);
  return code;
}

}  // namespace lirabel
