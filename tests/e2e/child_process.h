#pragma once
// A program the test starts: its output is read line by line, its input written, and it is
// stopped by its pid when the test ends.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

class ChildProcess {
 public:
  // With ownGroup the program leads a process group of its own and stop() ends the whole group
  // (a browser's helper processes with it).
  explicit ChildProcess(std::vector<std::string> argv, bool ownGroup = false) : ownGroup_(ownGroup) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup_) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    name_ = argv[0];
  }
  ~ChildProcess() { stop(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write(const std::string& line) {
    std::string l = line + "\n";
    if (input_ >= 0) (void)!::write(input_, l.data(), l.size());
  }

  // Waits until some line satisfies match; returns it, or "" on time-out.
  std::string waitForLine(const std::function<bool(const std::string&)>& match, double seconds,
                          size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      return ended_;
    });
    return found;
  }
  std::string waitForText(const std::string& text, double seconds, size_t from = 0) {
    return waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, seconds, from);
  }
  size_t lineCount() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string transcript() {
    std::string all;
    for (auto& l : lines()) all += name_ + ": " + l + "\n";
    return all;
  }

  // Waits up to `seconds` for the process to end by itself: its exit code, or -1 when it is
  // still running or was ended by a signal (after stop(): how it ended there).
  int waitForExit(double seconds) {
    for (int i = 0; pid_ > 0 && i <= int(seconds * 20); ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid_ > 0 ? -1 : exitCode_;
  }

  // Closes its input and gives it graceSeconds to end by itself; then SIGTERM, then SIGKILL
  // if it has not ended after a few seconds. Always reaped.
  void stop(double graceSeconds = 0) {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    int status = 0;
    const pid_t group = ownGroup_ ? pid_ : -1;
    for (int i = 0; pid_ > 0 && i < int(graceSeconds * 10); ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (pid_ > 0) {
      kill(group > 0 ? -group : pid_, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (pid_ > 0) {
        kill(group > 0 ? -group : pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    // What is left of the group once its leader has gone (the group's id stays taken while
    // any member lives).
    if (group > 0) kill(-group, SIGKILL);
    if (reader_.joinable()) reader_.join();
  }

 private:
  void readLines(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, size_t(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int exitCode_ = -1;
  bool ownGroup_ = false;
  int input_ = -1;
  std::string name_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// The value of "key=" in a line of key=value words; -1 when absent.
inline long long field(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return -1;
  return std::atoll(line.c_str() + p + key.size() + 2);
}

}  // namespace e2e
