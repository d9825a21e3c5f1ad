/*
 * Spawns the simulator with its standard output on a pipe, while a reader thread turns what it
 * prints into a growing list of lines. Callers search that list through waitFor, which moves a
 * cursor forward and sleeps on a condition variable until the reader adds a line or meets the end
 * of the output. One mutex guards the list, the cursor and the end flag; it does not cover the
 * process id or the exit status.
 */
#pragma once
// Runs phone-sim as a child process and collects its event lines.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), PHONE_SIM_PATH);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, PHONE_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the reader can see end of file once the child is gone.
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
  }
  ~SimProcess() {
    // The child must be stopped first, since the reader returns only when the pipe ends.
    stop();
    reader_.join();
  }

  // SIGTERM, then the exit status (0 on a clean exit).
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      // Clearing the id makes a second stop() return the stored status instead of signalling
      // again.
      pid_ = -1;
      // Death by a signal becomes 128 plus its number, so SIGTERM (15) gives 143.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exitStatus_;
  }

  // Waits for a line starting with `prefix`, returns it or "" on time-out. Lines are consumed
  // in order, so repeated calls walk forward through the output.
  std::string waitFor(const std::string& prefix, double seconds = 5.0) {
    std::unique_lock<std::mutex> hold(lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      // Lines that do not match are passed over for good; a later call cannot find them.
      for (; next_ < lines_.size(); ++next_)
        if (lines_[next_].rfind(prefix, 0) == 0) return lines_[next_++];
      if (eof_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout) return "";
    }
  }
  int portFrom(const std::string& prefix) {
    // For "port 5060" and the prefix "port" this gives 5060; time-out or end of output gives -1.
    std::string line = waitFor(prefix + " ");
    return line.empty() ? -1 : std::stoi(line.substr(prefix.size() + 1));
  }
  std::string allLines() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  void readLines(int fd) {
    FILE* in = fdopen(fd, "r");
    char line[2048];
    while (in && std::fgets(line, sizeof line, in)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(s);
      changed_.notify_all();
    }
    if (in) std::fclose(in);
    std::lock_guard<std::mutex> hold(lock_);
    eof_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool eof_ = false;
  std::thread reader_;
};
