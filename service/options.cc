/*
 * Turns the command line and the watch-list file into options and watch entries, reporting the
 * first problem as an error text instead of stopping. parseCommandLine reads options and
 * addresses, then checks every address with isWatchAddress. readWatchList reads the file with a
 * size cap and passes its bytes to parseWatchList, which checks each line with the same function.
 * mergeEntries joins the two sources in order, command line first, keeping the first of any
 * repeated address.
 */
#include "service/options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace lirabel {
namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";
// Skipped only at the very start of the content.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kCommentMark = '#';
constexpr char kNoteSeparator = '\t';
// A list longer than this is not a list of singers.
constexpr std::size_t kMaxListBytes = std::size_t{16} << 20;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Only space, tab and carriage return count as blanks.
std::string_view trimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of an option given as "--name=value" or "--name value".
struct OptionValue {
  bool matched = false;
  std::optional<std::string> value;
};

// For the spaced form, i is moved onto the value so the caller's loop skips it, and whatever
// follows is taken, even "--once". "--folder=" matches with an empty value, while "--folderx" does
// not match. A bare name at the end matches with no value.
OptionValue takeValue(const std::vector<std::string>& arguments, std::size_t& i,
                      std::string_view name) {
  const std::string& argument = arguments[i];
  if (argument == name) {
    if (i + 1 >= arguments.size()) return {true, std::nullopt};
    return {true, arguments[++i]};
  }
  if (argument.size() > name.size() && argument.starts_with(name) &&
      argument[name.size()] == '=') {
    return {true, argument.substr(name.size() + 1)};
  }
  return {};
}

}  // namespace

std::string usageText() {
  return "usage: lirabel-watch [--folder DIR] [--list FILE] [--note TEXT] "
         "[--once]\n"
         "                     [--period SECONDS] [--quiet] [ADDRESS...]\n"
         "Watches singer homepages and saves every new work into DIR.\n"
         "  --folder DIR      where works are saved (default: the current "
         "folder)\n"
         "  --list FILE       addresses, one a line, each optionally "
         "followed by\n"
         "                    a TAB and the singer note; read again on "
         "SIGHUP\n"
         "  --note TEXT       the singer note, when exactly one address is "
         "given\n"
         "  --once            check every address once, then exit (0: all "
         "saved)\n"
         "  --period SECONDS  seconds between two checks of an address "
         "(default 30,\n"
         "                    at least 10)\n"
         "  --quiet           print only saved works, failures, give-ups,\n"
         "                    works that may be missing, removed works and "
         "errors\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  WatchCliOptions& options = result.options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Anything not starting with '-' is an address; a lone "-" falls through and is reported as an
    // unknown option.
    if (optionsEnded || !argument.starts_with("-")) {
      options.addresses.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "--once") {
      options.once = true;
      continue;
    }
    if (argument == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    bool matched = false;
    // The first name that matches ends this loop; i may already point past the value. A repeated
    // option overrides the earlier one.
    for (std::string_view name : {"--folder", "--list", "--note", "--period"}) {
      OptionValue found = takeValue(arguments, i, name);
      if (!found.matched) continue;
      matched = true;
      if (!found.value) {
        result.error = std::string(name) + " needs a value";
        return result;
      }
      const std::string& value = *found.value;
      if (name == "--folder") {
        options.folder = value;
      } else if (name == "--list") {
        options.listFile = value;
      } else if (name == "--note") {
        options.note = value;
      } else {
        long long seconds = 0;
        const char* end = value.data() + value.size();
        // from_chars takes no sign, spaces or unit, so "+30", " 30" and "30s" are refused. An
        // overflow sets error, so a huge number is refused too.
        const auto [stop, error] = std::from_chars(value.data(), end, seconds);
        if (error != std::errc() || stop != end ||
            seconds < kShortestCheckPeriod.count() ||
            seconds > kLongestCheckPeriod.count()) {
          result.error = "--period must be a whole number of seconds from " +
                         std::to_string(kShortestCheckPeriod.count()) + " to " +
                         std::to_string(kLongestCheckPeriod.count()) +
                         ", not \"" + value + "\"";
          return result;
        }
        options.period = std::chrono::seconds(seconds);
      }
      break;
    }
    if (!matched) {
      result.error = "unknown option " + argument;
      return result;
    }
  }
  // Addresses are checked only after every option is read, so an option error is reported first.
  for (std::size_t k = 0; k < options.addresses.size(); ++k) {
    if (!isWatchAddress(options.addresses[k])) {
      result.error = "not a homepage address: \"" + options.addresses[k] +
                     "\" (an address starts with http:// or https://)";
      return result;
    }
  }
  return result;
}

bool isWatchAddress(std::string_view text) {
  if (text.size() > kMaxAddressBytes) return false;
  std::size_t hostAt = 0;
  if (startsWithNoCase(text, kHttpScheme)) {
    hostAt = kHttpScheme.size();
  } else if (startsWithNoCase(text, kHttpsScheme)) {
    hostAt = kHttpsScheme.size();
  } else {
    return false;
  }
  if (hostAt >= text.size()) return false;
  const char first = text[hostAt];
  if (first == '/' || first == '?' || first == '#') return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Any bad line clears every entry and returns only the error. lineNumber counts blank and comment
// lines too, so the error points at the line in the file.
WatchList parseWatchList(std::string_view content, std::string_view fileName) {
  WatchList list;
  if (content.starts_with(kByteOrderMark)) {
    content.remove_prefix(kByteOrderMark.size());
  }
  int lineNumber = 0;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size()
                                                        : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment needs '#' as the very first byte. " #x" is not one and fails as an address.
    if (trimBlanks(line).empty() || line.front() == kCommentMark) continue;
    const std::size_t tab = line.find(kNoteSeparator);
    const std::string_view address = trimBlanks(line.substr(0, tab));
    if (!isWatchAddress(address)) {
      list.entries.clear();
      list.error = std::string(fileName) + ":" + std::to_string(lineNumber) +
                   ": not a homepage address: \"" + std::string(line) + "\"";
      return list;
    }
    WatchEntry entry{std::string(address), {}};
    if (tab != std::string_view::npos) {
      // The note is everything after the first tab, untrimmed and possibly with more tabs; a tab
      // at the end gives an empty note.
      entry.note = std::string(line.substr(tab + 1));
    }
    list.entries.push_back(std::move(entry));
  }
  return list;
}

WatchList readWatchList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  WatchList list;
  if (!in) {
    list.error = "cannot read the list " + path + ": " + std::strerror(errno);
    return list;
  }
  std::string content;
  char chunk[65536];
  // The last, short read fails the stream but still has a gcount, so it is appended before the
  // loop ends. The cap is checked after each chunk, so at most one chunk past it is read.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxListBytes) {
      list.error = "the list " + path + " is too large to be a list";
      return list;
    }
  }
  if (in.bad()) {
    list.error = "cannot read the list " + path;
    return list;
  }
  return parseWatchList(content, path);
}

// Repeats are found by exact text, with no case folding. A listed entry whose address was also
// given on the command line is dropped with its note, and command-line addresses all get
// options.note or an empty note.
std::vector<WatchEntry> mergeEntries(const WatchCliOptions& options,
                                     const std::vector<WatchEntry>& listed) {
  std::vector<WatchEntry> merged;
  std::set<std::string> seen;
  for (const std::string& address : options.addresses) {
    if (seen.insert(address).second) {
      merged.push_back({address, options.note.value_or("")});
    }
  }
  for (const WatchEntry& entry : listed) {
    if (seen.insert(entry.address).second) merged.push_back(entry);
  }
  return merged;
}

}  // namespace lirabel
