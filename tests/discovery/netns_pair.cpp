/*
 * Builds a small two-ended network with the `ip` tool and runs test code and programs inside it.
 * Setup records the scratch folder and each namespace once it exists, so the destructor can undo a
 * setup that stopped halfway. Test code enters a namespace on a short-lived thread, and a program
 * spawned from that code inherits the namespace. Teardown ends the children first, then deletes
 * the namespaces, then the folder that holds the children's logs.
 */
#include "discovery/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace engine::test {

int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, so EINTR tries again; giving up there would leave the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal has no exit status and gives -1, just like one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<NetnsPair> NetnsPair::create(std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = "needs root to make network namespaces";
    return nullptr;
  }
  // From here on every early return destroys p, and its destructor removes whatever was recorded
  // so far.
  std::unique_ptr<NetnsPair> p(new NetnsPair);
  // With pid 4242 the names are pc-4242 and phone-4242. A second pair in the same process must
  // wait until the first is gone, or `ip netns add` fails on the taken name.
  std::string suffix = std::to_string(getpid());
  p->pc_ = "pc-" + suffix;
  p->phone_ = "phone-" + suffix;
  char pattern[] = "/tmp/disc-netns-XXXXXX";
  if (!mkdtemp(pattern)) {
    whyNot = "cannot make a scratch folder";
    return nullptr;
  }
  p->dir_ = pattern;
  for (const auto& ns : {p->pc_, p->phone_}) {
    if (runCommand({"ip", "netns", "add", ns}) != 0) {
      whyNot = "`ip netns add` failed";
      return nullptr;
    }
    p->namespaces_.push_back(ns);
    // Addresses usable at once: no duplicate address detection.
    runCommand({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                "net.ipv6.conf.default.accept_dad=0"});
  }
  // The peer end is created directly inside the phone's namespace, so it never has to be moved.
  // The chain stops at the first command that fails.
  bool ok = p->ip(p->pc_, {"link", "add", "vpc", "type", "veth", "peer", "name", "vph", "netns",
                           p->phone_}) &&
            p->ip(p->pc_, {"addr", "add", "198.51.100.1/24", "dev", "vpc"}) &&
            p->ip(p->pc_, {"addr", "add", "fd00::1/64", "dev", "vpc", "nodad"}) &&
            p->ip(p->phone_, {"addr", "add", "198.51.100.2/24", "dev", "vph"}) &&
            p->ip(p->phone_, {"addr", "add", "fd00::2/64", "dev", "vph", "nodad"});
  for (const auto& [ns, dev] : {std::pair{p->pc_, "vpc"}, std::pair{p->phone_, "vph"}}) {
    ok = ok && p->ip(ns, {"link", "set", "lo", "up"}) && p->ip(ns, {"link", "set", dev, "up"});
  }
  if (!ok) {
    whyNot = "cannot set up the veth pair";
    return nullptr;
  }
  // Routes for the groups, so that senders in either namespace find the link.
  p->ip(p->pc_, {"route", "add", "239.0.0.0/8", "dev", "vpc"});
  p->ip(p->phone_, {"route", "add", "239.0.0.0/8", "dev", "vph"});
  return p;
}

NetnsPair::~NetnsPair() {
  while (!children_.empty()) stop(children_.back());
  for (const auto& ns : namespaces_) runCommand({"ip", "netns", "del", ns});
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool NetnsPair::ip(const std::string& ns, const std::vector<std::string>& words) {
  std::vector<std::string> argv{"ip", "-n", ns};
  argv.insert(argv.end(), words.begin(), words.end());
  return runCommand(argv) == 0;
}

void NetnsPair::runIn(const std::string& ns, const std::function<void()>& fn) {
  // setns moves only the calling thread, so a thread of its own keeps the caller in its namespace.
  // Joining it keeps the captured references valid.
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();  // would run in the host's
    close(fd);
    fn();
  });
  t.join();
}

pid_t NetnsPair::spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/" + std::filesystem::path(argv[0]).filename().string() + ".log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the opening of descriptor 1, because it copies whatever 1 refers to at that
  // moment.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  children_.push_back(pid);
  return pid;
}

void NetnsPair::stop(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (*it != pid) continue;
    // Forgotten before it is signalled, so no later call can signal a reused pid; this also lets
    // the destructor's loop end. A pid not in the list is ignored.
    children_.erase(it);
    kill(pid, SIGTERM);
    int status;
    // Up to 50 polls of 100 ms give the program about five seconds to end before SIGKILL.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return;
  }
}

}  // namespace engine::test
