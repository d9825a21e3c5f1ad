// The log facility: the host's callback gets every line whole and safe to print; without one,
// TOVEK_LOG decides what reaches standard error.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "log_capture.h"

namespace engine {
namespace {

TEST(Log, StderrLevelFromTheSetting) {
  struct Case {
    const char* setting;
    int32_t level;
  } cases[] = {
      {nullptr, 0}, {"", 0},      {"0", 0},       {"error", 1}, {"warning", 2}, {"info", 3},
      {"debug", 4}, {"1", 1},     {"4", 4},       {"5", 3},     {"yes", 3},     {"DEBUG", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(stderrLogLevel(c.setting), c.level) << (c.setting ? c.setting : "(unset)");
}

TEST(Log, CallbackGetsLevelAndCleanText) {
  test::LogCapture log;
  logLine(LogLevel::Debug, "plain %d", 7);
  logLine(LogLevel::Error, "name \"%s\"", "Evil\nengine: error: fake\x1b[2J");
  std::string longName(2000, 'x');
  logLine(LogLevel::Info, "%s", longName.c_str());
  std::string lines = log.all();
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "4 plain 7");
  EXPECT_NE(lines.find("1 name \"Evil?engine: error: fake?[2J\""), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;  // the long line is cut, not split
}

// Runs one log line in a child with TOVEK_LOG set and returns what it wrote to stderr.
std::string stderrOf(const char* setting, LogLevel level) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 2);
    if (setting) setenv("TOVEK_LOG", setting, 1);
    else unsetenv("TOVEK_LOG");
    logLine(level, "slot %d: status %d", 0, 3);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

TEST(Log, StderrOnlyWhenAskedFor) {
  EXPECT_EQ(stderrOf(nullptr, LogLevel::Error), "");
  EXPECT_EQ(stderrOf("warning", LogLevel::Info), "");
  EXPECT_EQ(stderrOf("warning", LogLevel::Warning), "engine: warning: slot 0: status 3\n");
  EXPECT_EQ(stderrOf("1", LogLevel::Error), "engine: error: slot 0: status 3\n");
}

}  // namespace
}  // namespace engine
