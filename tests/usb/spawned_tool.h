#pragma once
// A test tool run as a child: optional commands to its standard input, every line of its
// standard output collected. Stopped by its own pid (quit command or SIGTERM) and reaped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace engine::test {

class SpawnedTool {
 public:
  explicit SpawnedTool(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  ~SpawnedTool() { stop(); }

  bool running() const { return pid_ > 0; }
  void command(const std::string& line) {
    std::string text = line + "\n";
    if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
  }
  // Ends the tool: quitCommand on its input when given, else SIGTERM; then reaps it.
  void stop(const char* quitCommand = nullptr) {
    if (pid_ > 0) {
      if (quitCommand) command(quitCommand);
      else ::kill(pid_, SIGTERM);
      if (input_ >= 0) ::close(input_);
      input_ = -1;
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    return size_t(std::count(lines_.begin(), lines_.end(), line));
  }
  bool waitFor(const std::string& line, size_t times = 1, double seconds = 30) {
    return waitUntil([&] { return count(line) >= times; }, seconds);
  }
  // The rest of the first line that starts with prefix, waiting for it.
  std::optional<std::string> valueOf(const std::string& prefix, double seconds = 10) {
    std::optional<std::string> value;
    waitUntil([&] {
      std::lock_guard<std::mutex> g(lock_);
      for (const std::string& l : lines_)
        if (l.rfind(prefix, 0) == 0) value = l.substr(prefix.size());
      return value.has_value();
    }, seconds);
    return value;
  }

 private:
  void read() {
    std::string pending;
    char buffer[1024];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(pending.substr(0, nl));
      }
    }
  }
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// The phone simulator on free local ports; its info and stream ports once it is up.
struct SimulatedPhone {
  SpawnedTool tool;
  uint16_t infoPort = 0, streamPort = 0;
  SimulatedPhone(const std::string& program, const std::string& idHex, const std::string& name)
      : tool({program, "--id", idHex, "--name", name, "--kind", "2", "--info-port", "0",
              "--stream-port", "0", "--no-audio"}) {
    auto info = tool.valueOf("info-port "), stream = tool.valueOf("stream-port ");
    if (info && stream) {
      infoPort = uint16_t(std::stoi(*info));
      streamPort = uint16_t(std::stoi(*stream));
    }
  }
  bool up() const { return infoPort != 0 && streamPort != 0; }
};

}  // namespace engine::test
