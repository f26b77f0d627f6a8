// The whole of lirabel-watch but its entry: the command line and the list
// read and checked, the folder checked, the signals set up, then the
// service run. Everything that can be wrong with what the user gave is
// found before any request, and ends the program with kExitUsage and a
// message on standard error. Called once, from main(), before any thread.
#ifndef LIRABEL_SERVICE_COMMAND_H_
#define LIRABEL_SERVICE_COMMAND_H_

#include <string>
#include <vector>

namespace lirabel {

// The absolute path of folder ("" is the current folder), or error when it
// does not exist, is not a folder or cannot be written.
struct CheckedFolder {
  std::string path;
  std::string error;
};
CheckedFolder checkWatchFolder(const std::string& folder);

// Runs lirabel-watch with the arguments after its name; returns the exit
// code.
int runWatchCommand(const std::vector<std::string>& arguments);

}  // namespace lirabel

#endif  // LIRABEL_SERVICE_COMMAND_H_
