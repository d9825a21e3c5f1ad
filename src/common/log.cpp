#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine {
namespace {

std::atomic<LogCallback> installed{nullptr};

int32_t stderrLevelFromEnvironment() {
  static const int32_t level = stderrLogLevel(std::getenv("TOVEK_LOG"));
  return level;
}

}  // namespace

void setLogCallback(LogCallback callback) { installed = callback; }

int32_t stderrLogLevel(const char* setting) {
  if (setting == nullptr || setting[0] == '\0') return 0;
  static constexpr const char* names[] = {"error", "warning", "info", "debug"};
  for (int32_t i = 0; i < 4; ++i)
    if (std::strcmp(setting, names[i]) == 0) return i + 1;
  if (setting[0] >= '1' && setting[0] <= '4' && setting[1] == '\0') return setting[0] - '0';
  if (std::strcmp(setting, "0") == 0) return 0;
  return int32_t(LogLevel::Info);
}

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
  }
  return "?";
}

void logLine(LogLevel level, const char* format, ...) {
  LogCallback callback = installed.load();
  if (callback == nullptr && int32_t(level) > stderrLevelFromEnvironment()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Texts from phones end up here: no control character may break or fake a line.
  for (char* c = text; *c != '\0'; ++c)
    if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';
  if (callback != nullptr) {
    callback(int32_t(level), text);
    return;
  }
  // One write per line keeps lines from several threads whole.
  std::fprintf(stderr, "engine: %s: %s\n", logLevelName(level), text);
}

}  // namespace engine
