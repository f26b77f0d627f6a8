/*
 * Support for the benchmarks. It makes a throwaway folder under /tmp, runs a private nginx on an
 * unused loopback port over a folder whose files are published whole, generates a UTF-8 homepage
 * of fixed size, spawns child processes, and reads CPU time, context switches and resident memory
 * from getrusage, clock_gettime and /proc. A Site owns its TempFolder and, once start() runs, an
 * Nginx. Files and locations are added first; start() writes the config; url() gives correct
 * addresses only after that. Destruction stops nginx with SIGQUIT, waits for it, then deletes the
 * folder.
 */
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/unused_port.h"

// Passed to posix_spawnp, so every child inherits this process's environment.
extern char** environ;

namespace lirabel::bench {
namespace {

namespace fs = std::filesystem;

// How long nginx may take to listen, probed this often.
constexpr int kStartProbes = 100;
// 100 probes at 50 ms give nginx about five seconds to accept a connection.
constexpr auto kStartProbeInterval = std::chrono::milliseconds(50);
// The threads of this process, and the lines of their status files that
// count context switches (see proc(5)).
constexpr char kOwnTasks[] = "/proc/self/task";
// Both counts are added together, over every thread.
const char* const kSwitchKeys[] = {"voluntary_ctxt_switches:",
                                   "nonvoluntary_ctxt_switches:"};
// Where and what to write to reset VmHWM (see proc(5)).
constexpr char kClearRefs[] = "/proc/self/clear_refs";
constexpr char kResetPeakResident[] = "5";
// Starts the name of a file that Site::put writes before moving it in.
constexpr char kPutPrefix[] = ".put-";

// UTF-8 Chinese fragments (song titles, a paragraph).
const char* const kTitles[] = {
    "\xe5\xa4\x9c\xe7\xa9\xba\xe4\xb8\xad\xe6\x9c\x80\xe4\xba\xae\xe7\x9a\x84"
    "\xe6\x98\x9f",  // 夜空中最亮的星
    "\xe5\x91\x8a\xe7\x99\xbd\xe6\xb0\x94\xe7\x90\x83",  // 告白气球
    "\xe6\x99\xb4\xe5\xa4\xa9",                          // 晴天
    "\xe5\x8f\x8b\xe8\xb0\x8a\xe4\xb9\x8b\xe5\x85\x89",  // 友谊之光
};
constexpr char kParagraph[] =
    "\xe8\xbf\x99\xe6\x98\xaf\xe4\xb8\x80\xe9\xa6\x96\xe5\xbe\x88\xe5\xa5\xbd"
    "\xe5\x90\xac\xe7\x9a\x84\xe6\xad\x8c\xef\xbc\x8c\xe6\xac\xa2\xe8\xbf\x8e"
    "\xe5\xa4\xa7\xe5\xae\xb6\xe6\x94\xb6\xe5\x90\xac\xe3\x80\x82";

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// Usage starts zeroed, so a failed getrusage reads as 0 seconds; RUSAGE_CHILDREN counts only
// children that have been waited for.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A "VmXXX:" line of /proc/self/status, in bytes; 0 if missing.
long statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A prefix test; the colon keeps a shorter key from matching a longer one. "VmRSS:    1234 kB"
    // gives 1234 * 1024 = 1263616, because atol skips the spaces and stops at " kB".
    if (line.rfind(key + ":", 0) == 0) {
      return std::atol(line.c_str() + key.size() + 1) * 1024L;  // kB
    }
  }
  return 0;
}

// The pointers point into args' own buffers, so args must outlive the result and stay unmodified.
// The trailing nullptr ends the list, as exec requires.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

// Cover links come first, kListedWorks of them with hrefs ending 1000, 1001 and so on. Feed rows
// follow, each with a "time" value counting up from 1571234567 and a paragraph after every fifth
// row, until the page is within 4096 bytes of kHomepageBytes. The end marker and padding come
// last. The page can run past kHomepageBytes by up to one padding line.
std::string makeHomepageUtf8() {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<title>\xe4\xb8\xbb\xe9\xa1\xb5</title></head><body>\n";
  for (int i = 0; i < kListedWorks; ++i) {
    page += "<li><a href=\"https://example.invalid/play/" +
            std::to_string(1000 + i) +
            "\" class=\"mod_playlist__cover\" title=\"" + kTitles[i % 4] +
            "\"><img src=\"/c/" + std::to_string(i) + ".jpg\"></a></li>\n";
  }
  std::size_t row = 0;
  // The subtraction is unsigned, so kHomepageBytes must be larger than 4096.
  const std::size_t bodyEnd = kHomepageBytes - 4096;
  while (page.size() < bodyEnd) {
    page += "<div class=\"feed_item\" data-id=\"" + std::to_string(row) +
            "\"><a href=\"/u/" + std::to_string(row * 7) +
            "\" class=\"user\">" + kTitles[row % 4] +
            "</a><span class=\"t\">{"
            "\"time\":" +
            std::to_string(1571234567 + row) +
            ",\"plays\":" + std::to_string(row * 3) + "}</span></div>\n";
    if (row % 5 == 0) page += std::string("<p>") + kParagraph + "</p>\n";
    ++row;
  }
  page += kEndMarker;
  page += "</div>\n";
  while (page.size() < kHomepageBytes) page += "<!-- padding -->\n";
  return page;
}

// posix_spawnp searches PATH for args[0]. The copy exists because argvOf needs writable strings.
// The result is the child's pid, which the caller must reap, or -1.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv = argvOf(copy);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) !=
      0) {
    return -1;
  }
  return pid;
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  // A failed spawn, a failed wait and a child ended by a signal all give -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TempFolder::TempFolder(const char* name) {
  // mkdtemp fills in the six X's in place, so pattern ends up as the folder's real path.
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder under /tmp");
  }
  path_ = pattern;
  // nginx's worker runs as another user when started by root.
  chmod(path_.c_str(), 0755);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

Nginx::Nginx(const fs::path& prefix, const fs::path& root, int port,
             const std::string& serverExtras)
    : prefix_(prefix), port_(port) {
  fs::create_directories(prefix / "logs");
  const fs::path conf = prefix / "nginx.conf";
  // One worker, with the pid file, logs and temp paths all under prefix, listening on loopback
  // only. serverExtras is pasted into the server block word for word.
  std::ofstream(conf) << "worker_processes 1;\n"
                      << "pid " << (prefix / "nginx.pid").string() << ";\n"
                      << "error_log " << errorLog().string() << ";\n"
                      << "events { worker_connections 64; }\n"
                      << "http {\n"
                      << "  access_log off;\n"
                      << "  sendfile on;\n"
                      << "  types { text/html html; audio/mp4 m4a; }\n"
                      << "  client_body_temp_path " << prefix.string()
                      << "/body;\n"
                      << "  proxy_temp_path " << prefix.string() << "/proxy;\n"
                      << "  server {\n"
                      << "    listen 127.0.0.1:" << port << ";\n"
                      << "    root " << root.string() << ";\n"
                      << serverExtras << "  }\n"
                      << "}\n";
  // "daemon off;" keeps nginx in the foreground, so pid_ is the master process that the destructor
  // signals and reaps.
  pid_ = spawn({"nginx", "-p", prefix.string(), "-c", conf.string(), "-e",
                errorLog().string(), "-g", "daemon off;"});
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    // SIGQUIT asks nginx to shut down gracefully; the waitpid after it reaps the process.
    kill(pid_, SIGQUIT);
    waitpid(pid_, nullptr, 0);
  }
}

bool Nginx::running() const {
  // With WNOHANG, waitpid returns 0 while the child runs. Once the child has been reaped, later
  // calls return -1, so running() stays false.
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool Nginx::waitUntilServing() {
  // The loop stops early if nginx has exited, for example on a bad config or a port it could not
  // bind.
  for (int i = 0; i < kStartProbes && running(); ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool up =
        fd >= 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (up) return true;
    std::this_thread::sleep_for(kStartProbeInterval);
  }
  return false;
}

// root_ is built from folder_.path(), so folder_ must be initialized first.
Site::Site(const char* name) : folder_(name), root_(folder_.path() / "www") {
  fs::create_directories(root_);
  // 0755 lets a worker running as another user reach the served files.
  chmod(root_.c_str(), 0755);
}

fs::path Site::pathOf(const std::string& name) const { return root_ / name; }

bool Site::put(const std::string& name, const std::string& contents) {
  const fs::path path = pathOf(name);
  // Written beside the served folder and moved in, so that no request sees
  // the file half written.
  const fs::path fresh = folder() / (kPutPrefix + path.filename().string());
  {
    std::ofstream out(fresh, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // The stream closes at the brace, so the rename moves a complete file.
    if (!out) return false;
  }
  std::error_code error;
  // Errors here are ignored; a missing parent shows up as a failed rename.
  fs::create_directories(path.parent_path(), error);
  chmod(path.parent_path().c_str(), 0755);
  if (chmod(fresh.c_str(), 0644) != 0) return false;
  // The staging file sits in the same tree as the served folder, so the rename swaps the new file
  // in at once, replacing any old one.
  fs::rename(fresh, path, error);
  return !error;
}

void Site::addLocation(const std::string& prefix,
                       const std::string& directives) {
  // Locations reach nginx only through the config that start() writes.
  locations_ += "    location " + prefix + " { " + directives + " }\n";
}

bool Site::start() {
  port_ = testing::unusedLoopbackPort();
  // A port of 0 means no free port was found.
  if (port_ == 0) return false;
  nginx_ = std::make_unique<Nginx>(folder_.path() / "nginx", root_, port_,
                                   locations_);
  return nginx_->waitUntilServing();
}

std::string Site::url(const std::string& name) const {
  // Before start(), port_ is 0.
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

double processCpuSeconds() {
  timespec t{};
  // Counts every thread of the process; threadCpuSeconds counts only the calling thread.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double childrenCpuSeconds() { return cpuSeconds(RUSAGE_CHILDREN); }

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

long contextSwitches() {
  long switches = 0;
  std::error_code error;
  // If /proc is missing, the loop never runs and the result is 0.
  for (const fs::directory_entry& task :
       fs::directory_iterator(kOwnTasks, error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* key : kSwitchKeys) {
        if (line.rfind(key, 0) == 0) {
          switches += std::atol(line.c_str() + std::strlen(key));
        }
      }
    }
  }
  return switches;
}

long residentBytes() { return statusBytes("VmRSS"); }
long peakResidentBytes() { return statusBytes("VmHWM"); }

bool resetPeakResidentBytes() {
  // "5" resets the high-water mark alone; the other values would clear the
  // pages' referenced bits or soft-dirty bits as well.
  std::ofstream clearRefs(kClearRefs);
  clearRefs << kResetPeakResident << std::flush;
  // False when the write fails, for example when /proc is missing.
  return static_cast<bool>(clearRefs);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // The vector is a sorted copy. {3,1,2} gives 2 and {4,1,3,2} gives (2+3)/2 = 2.5; an empty
  // vector gives 0.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace lirabel::bench
