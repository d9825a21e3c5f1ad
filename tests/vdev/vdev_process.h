#pragma once
// Runs the vdev tool as a child process: its stdout is read line by line, its stdin takes
// commands, and it is stopped by its pid.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace engine::vdev::test {

class VdevProcess {
 public:
  VdevProcess() = default;
  ~VdevProcess();
  VdevProcess(const VdevProcess&) = delete;
  VdevProcess& operator=(const VdevProcess&) = delete;

  bool start(const std::vector<std::string>& args);
  // The next line, after those already returned, that starts with prefix.
  std::optional<std::string> waitLine(const std::string& prefix, int timeoutMs = 30000);
  void send(const std::string& line);
  // Closes stdin after "quit" (or sends SIGTERM) and returns the exit status, -1 on a
  // time-out or a crash.
  int quit(int timeoutMs = 10000);
  int terminate(int timeoutMs = 10000);
  pid_t pid() const { return pid_; }

 private:
  bool readSome(int timeoutMs);
  int waitExit(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
};

// A fresh temporary folder, used as the device folder; also sets a private IPC tag.
std::string makeTestEnvironment();

// Field "name=value" of a line, as text; empty when absent.
std::string field(const std::string& line, const std::string& name);
long long numberField(const std::string& line, const std::string& name);

}  // namespace engine::vdev::test
