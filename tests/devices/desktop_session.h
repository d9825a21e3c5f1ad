#pragma once
// Small helpers of the tests that run real desktop programs against the device daemon.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// The program's full path on PATH, or "" when it is not installed.
inline std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t colon = all.find(':', start);
    if (colon == std::string::npos) colon = all.size();
    std::string candidate = all.substr(start, colon - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

// Runs a program to its end within a bound; its exit status, or -1 when it had to be killed.
inline int runToEnd(std::vector<std::string> argv, double seconds) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  for (int i = 0; i < int(seconds * 20); ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` until it holds or the time is up; its last answer.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
  for (int i = 0; i < int(seconds * 20); ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Writes a session bus configuration into `dir` for a bus at `socket` that starts no service by
// itself (a session manager would otherwise have it start the portal's permission store, say):
// every service on it is one the test started. Returns the file's path.
inline std::filesystem::path writeSessionBusConfig(const std::filesystem::path& dir, const std::filesystem::path& socket) {
  const auto services = dir / "bus-services";
  std::filesystem::create_directories(services);
  const auto config = dir / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string() << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
                        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  return config;
}

}  // namespace e2e
