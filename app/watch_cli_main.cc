// lirabel-watch: the watch without a window (app/watch_command.h).
#include <string>
#include <vector>

#include "app/watch_command.h"

int main(int argc, char** argv) {
  return lirabel::runWatchCommand(
      std::vector<std::string>(argv + 1, argv + argc));
}
