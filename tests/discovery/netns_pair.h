#pragma once
// Two network namespaces joined by a veth pair, for tests that send multicast or run DNS-SD:
//   pc:    vpc 198.51.100.1/24, fd00::1/64      phone: vph 198.51.100.2/24, fd00::2/64
// The names carry the test's pid so that parallel tests do not meet. Everything made or
// started here is removed or stopped (by pid) by the destructor.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine::test {

class NetnsPair {
 public:
  // Null, with the reason, when this process cannot make namespaces (not root, no ip).
  static std::unique_ptr<NetnsPair> create(std::string& whyNot);
  ~NetnsPair();

  const std::string& pc() const { return pc_; }
  const std::string& phone() const { return phone_; }
  const std::string& dir() const { return dir_; }  // scratch folder, removed afterwards

  // `ip -n <ns> <words...>`; true on success.
  bool ip(const std::string& ns, const std::vector<std::string>& words);
  // Runs fn on a thread that has entered ns, and waits for it. Threads and sockets that
  // fn creates belong to ns.
  void runIn(const std::string& ns, const std::function<void()>& fn);

  // Starts a program (argv[0] looked up on PATH); stopped by stop() or the destructor.
  pid_t spawn(const std::vector<std::string>& argv);
  void stop(pid_t pid);

 private:
  NetnsPair() = default;
  std::string pc_, phone_, dir_;
  std::vector<pid_t> children_;
  std::vector<std::string> namespaces_;
};

// Runs a program to its end; its exit status, or -1.
int runCommand(const std::vector<std::string>& argv);

}  // namespace engine::test
