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

std::string logged(const std::string& text) {
  test::LogCapture log;
  logLine(LogLevel::Info, "%s", text.c_str());
  std::string all = log.all();
  return all.size() >= 3 ? all.substr(2, all.size() - 3) : "(no line)";
}

// Printable characters of any script pass; whatever breaks or fakes a line in a journal or a
// terminal becomes '?', and so does every byte that is not well-formed UTF-8.
TEST(Log, TextCleaning) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"UTF-8 phone name", "Zo\xC3\xAB's \xE6\x9D\xB1\xE4\xBA\xAC phone \xF0\x9F\x93\xB1",
       "Zo\xC3\xAB's \xE6\x9D\xB1\xE4\xBA\xAC phone \xF0\x9F\x93\xB1"},
      {"highest character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"C0 controls and DEL", "a\nb\rc\td\x1b[2J\x7f" "e", "a?b?c?d?[2J?e"},
      {"next line U+0085", "a\xC2\x85" "b", "a?b"},
      {"first and last C1 control", "\xC2\x80\xC2\x9F", "??"},
      {"no-break space after the C1 range", "\xC2\xA0", "\xC2\xA0"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a?b?c"},
      {"stray continuation byte", "a\x80" "b", "a?b"},
      {"lead bytes no character has", "\xC0\xC1\xF5\xFF" "a", "????a"},
      {"overlong form", "\xE0\x80\xAF" "a", "?a"},
      {"surrogate", "\xED\xA0\x80" "a", "?a"},
      {"above U+10FFFF", "\xF4\x90\x80\x80" "a", "?a"},
      {"lead cut short by ASCII", "\xE6\x9D" "x", "?x"},
      {"lead at the end of a line that was not cut", "ab\xE6\x9D", "ab?"},
  };
  for (const Case& c : cases) EXPECT_EQ(logged(c.in), c.out) << c.what;
}

// A line longer than the buffer is cut between characters: a character the cut would split
// goes whole, one that fits stays.
TEST(Log, LongLineIsCutOnACharacterBoundary) {
  const std::string characters[] = {"\xC3\xAB", "\xE6\x9D\xB1", "\xF0\x9F\x93\xB1"};
  constexpr size_t kKept = 511;  // bytes of a line before its terminating zero
  for (const std::string& ch : characters) {
    for (size_t inside = 0; inside < ch.size(); ++inside) {
      // The cut falls "inside" bytes into the character (0: right after it).
      std::string prefix(kKept - (inside == 0 ? ch.size() : inside), 'x');
      std::string out = logged(prefix + ch + std::string(40, 'y'));
      EXPECT_EQ(out, inside == 0 ? prefix + ch : prefix) << ch.size() << "-byte character, cut after " << inside;
    }
  }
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
