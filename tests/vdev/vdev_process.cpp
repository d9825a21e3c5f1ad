/*
 * Starts vdev with pipes on its stdin and stdout, sends it commands and collects its output as
 * lines. start() must come first; then send() writes a command and waitLine() looks for the
 * answer, searching forward through the lines readSome() has split off. quit() and terminate() end
 * in waitExit(), which goes on collecting output, so lines printed while stopping can still be
 * read afterwards. makeTestEnvironment() must run before start(), as the child takes a copy of the
 * environment.
 */
#include "vdev_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace engine::vdev::test {

VdevProcess::~VdevProcess() {
  // pid_ is -1 before a start and after the child was reaped; kill(-1) would signal every process
  // it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// The pipe ends are close-on-exec, and dup2 clears that on descriptors 0 and 1 only. The child
// thus holds no spare end that would keep end-of-file from showing.
bool VdevProcess::start(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<std::string> words = {VDEV_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, which must not change until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, VDEV_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool VdevProcess::readSome(int timeoutMs) {
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  pending_.append(chunk, size_t(n));
  for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::string> VdevProcess::waitLine(const std::string& prefix, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Lines passed over are not looked at again, so callers ask in the order of the output.
    while (cursor_ < lines_.size()) {
      const std::string& line = lines_[cursor_++];
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!readSome(int(left.count())) && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

void VdevProcess::send(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(in_, text.data(), text.size());
}

int VdevProcess::waitExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Keep the pipe drained so a chatty child never blocks on a full stdout.
    readSome(10);
    // After a time-out pid_ stays set, so the destructor still kills the child.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
  }
  return -1;
}

int VdevProcess::quit(int timeoutMs) {
  send("quit");
  return waitExit(timeoutMs);
}

int VdevProcess::terminate(int timeoutMs) {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return waitExit(timeoutMs);
}

std::string makeTestEnvironment() {
  char dir[] = "/tmp/vdev-test-XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string devices = std::string(dir) + "/devices";
  setenv("TOVEK_DEVICE_DIR", devices.c_str(), 1);
  // The pid keeps test programs that run side by side apart.
  setenv("TOVEK_IPC_TAG", ("vdevt" + std::to_string(getpid())).c_str(), 1);
  return dir;
}

std::string field(const std::string& line, const std::string& name) {
  // The leading space keeps frame= from matching inside last_frame=42.
  std::string key = " " + name + "=";
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

long long numberField(const std::string& line, const std::string& name) {
  std::string v = field(line, name);
  return v.empty() ? -999999 : std::strtoll(v.c_str(), nullptr, 10);
}

}  // namespace engine::vdev::test
