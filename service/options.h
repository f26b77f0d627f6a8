// What lirabel-watch is told to do: its command line and the list file of
// addresses, read into plain values before any request is made. Every
// routine here is pure but readWatchList, which reads one file; any thread.
#ifndef LIRABEL_SERVICE_OPTIONS_H_
#define LIRABEL_SERVICE_OPTIONS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirabel {

// The period of the checks: the window's by default; a shorter one would
// ask the site more often than a person watching it ever does.
inline constexpr std::chrono::seconds kDefaultCheckPeriod{30};
inline constexpr std::chrono::seconds kShortestCheckPeriod{10};
inline constexpr std::chrono::seconds kLongestCheckPeriod{24 * 60 * 60};
// No homepage address comes near this; a longer line is a mistake.
inline constexpr std::size_t kMaxAddressBytes = 4096;

// One homepage to watch, as the user wrote it (UTF-8), and the singer note
// that names its files (empty: the nickname on the work page).
struct WatchEntry {
  std::string address;
  std::string note;
  bool operator==(const WatchEntry&) const = default;
};

struct WatchCliOptions {
  std::string folder;    // empty: the current folder
  std::string listFile;  // empty: no list
  std::optional<std::string> note;
  bool once = false;
  std::chrono::seconds period = kDefaultCheckPeriod;
  bool quiet = false;
  bool help = false;
  std::vector<std::string> addresses;  // from the command line, in order
};

// The parsed options, or error (not empty) saying what is wrong.
struct CommandLine {
  WatchCliOptions options;
  std::string error;
};

// The arguments after the program's name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The usage text for --help and for mistakes on the command line.
std::string usageText();

// Whether text is a homepage address the watch can fetch: http:// or
// https:// (either case), a host, and no blank or control character.
bool isWatchAddress(std::string_view text);

// The entries of a list, or error naming "fileName:line" of the first line
// that is not one.
struct WatchList {
  std::vector<WatchEntry> entries;
  std::string error;
};

// A list is UTF-8, one address a line, optionally followed by a TAB and the
// singer note; blank lines and lines starting with "#" are skipped. A byte
// order mark and CR line ends are taken as they come from editors.
WatchList parseWatchList(std::string_view content, std::string_view fileName);

// Reads and parses the list at path; error when it cannot be read.
WatchList readWatchList(const std::string& path);

// The command line's addresses (with note, when given) followed by the
// list's; an address given twice is watched once, with its first note.
std::vector<WatchEntry> mergeEntries(const WatchCliOptions& options,
                                     const std::vector<WatchEntry>& listed);

}  // namespace lirabel

#endif  // LIRABEL_SERVICE_OPTIONS_H_
