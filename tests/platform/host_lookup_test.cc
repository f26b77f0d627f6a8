// Name lookups against a name server that never answers. The probe
// (host_lookup_probe.cc) runs in a private mount and network namespace of
// its own, where /etc/resolv.conf names a server on the namespace's own
// 127.0.0.1 that swallows every query; the machine's resolver and network
// are never touched. Needs root (for the namespaces); skipped without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

// The probe's answer when the namespaces cannot be had.
constexpr int kExitCannotIsolate = 77;

constexpr char kResolvConf[] =
    "nameserver 127.0.0.1\n"
    "options timeout:30 attempts:1\n";
// Without the probe's dead name, so that its lookup goes to the server.
constexpr char kHosts[] = "127.0.0.1 localhost\n";
constexpr char kNsswitch[] = "hosts: files dns\n";

// A folder under /tmp with the files laid over /etc in the namespace;
// removed when it goes.
class OverlayFiles {
 public:
  OverlayFiles() {
    char pattern[] = "/tmp/lirabel-lookup-XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder_ = pattern;
    write("resolv.conf", kResolvConf);
    write("hosts", kHosts);
    write("nsswitch.conf", kNsswitch);
  }
  ~OverlayFiles() {
    for (const char* name : kNames) unlink(path(name).c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  OverlayFiles(const OverlayFiles&) = delete;
  OverlayFiles& operator=(const OverlayFiles&) = delete;

  bool ok() const { return ok_; }
  std::string path(const char* name) const { return folder_ + "/" + name; }

  static constexpr const char* kNames[] = {"resolv.conf", "hosts",
                                           "nsswitch.conf"};

 private:
  void write(const char* name, const char* text) {
    std::ofstream out(path(name));
    out << text;
    ok_ = ok_ && !folder_.empty() && out.good();
  }

  std::string folder_;
  bool ok_ = true;
};

// Runs in the child, between fork and exec: system calls only.
[[noreturn]] void isolateAndRunProbe(const std::string (&paths)[3]) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(kExitCannotIsolate);
  // Mounts made here must not reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    _exit(kExitCannotIsolate);
  }
  const char* targets[] = {"/etc/resolv.conf", "/etc/hosts",
                           "/etc/nsswitch.conf"};
  for (int i = 0; i < 3; ++i) {
    if (mount(paths[i].c_str(), targets[i], nullptr, MS_BIND, nullptr) != 0) {
      _exit(kExitCannotIsolate);
    }
  }
  // A new network namespace starts with its loopback down.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback = {};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &loopback) != 0) {
    _exit(kExitCannotIsolate);
  }
  loopback.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &loopback) != 0) _exit(kExitCannotIsolate);
  close(fd);
  char* const argv[] = {const_cast<char*>(LIRABEL_HOST_LOOKUP_PROBE), nullptr};
  execv(LIRABEL_HOST_LOOKUP_PROBE, argv);
  _exit(kExitCannotIsolate);
}

TEST(HostLookupTest, DeadNameServerHoldsNoFetch) {
  if (geteuid() != 0) GTEST_SKIP() << "private namespaces need root";
  const OverlayFiles files;
  ASSERT_TRUE(files.ok());
  const std::string paths[3] = {files.path("resolv.conf"), files.path("hosts"),
                                files.path("nsswitch.conf")};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) isolateAndRunProbe(paths);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "probe status " << status;
  if (WEXITSTATUS(status) == kExitCannotIsolate) {
    GTEST_SKIP() << "no private mount and network namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the probe's failures are above";
}

}  // namespace
