#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine {
namespace {

std::atomic<LogCallback> installed{nullptr};
// How deep this thread is inside the host's callback. Trivially destructible, so the library
// can still be unloaded.
thread_local int callbackDepth = 0;

// Texts from phones end up here: nothing may break or fake a line. C0 controls, DEL, C1
// controls, U+2028 and U+2029 become '?', and so does every byte that does not belong to a
// well-formed UTF-8 sequence; other characters pass unchanged. A sequence that the cut of a
// long line ("cut") split is dropped whole. Returns the new length.
size_t cleanText(char* text, size_t length, bool cut) {
  size_t out = 0;
  for (size_t i = 0; i < length;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      text[out++] = lead < 0x20 || lead == 0x7f ? '?' : char(lead);
      ++i;
      continue;
    }
    size_t need;
    uint32_t code, least;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1, code = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2, code = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3, code = lead & 0x07u, least = 0x10000;
    } else {
      text[out++] = '?';  // a stray continuation byte, or a lead no character has
      ++i;
      continue;
    }
    size_t n = 1;
    while (n <= need && i + n < length && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
      code = code << 6 | (static_cast<unsigned char>(text[i + n++]) & 0x3Fu);
    if (n <= need) {
      if (cut && i + n == length) break;
      text[out++] = '?';  // cut short by a byte that does not continue it
      i += n;
      continue;
    }
    const bool bad = code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
    const bool lineBreaking = (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029;
    if (bad || lineBreaking) {
      text[out++] = '?';
    } else {
      for (size_t k = 0; k < n; ++k) text[out++] = text[i + k];
    }
    i += n;
  }
  text[out] = '\0';
  return out;
}

int32_t stderrLevelFromEnvironment() {
  static const int32_t level = stderrLogLevel(std::getenv("TOVEK_LOG"));
  return level;
}

}  // namespace

void setLogCallback(LogCallback callback) { installed = callback; }

bool inLogCallback() { return callbackDepth != 0; }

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
  // A line raised inside the callback (by an export it called) is not handed back to it.
  LogCallback callback = callbackDepth == 0 ? installed.load() : nullptr;
  if (callback == nullptr && int32_t(level) > stderrLevelFromEnvironment()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  const int full = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (full < 0) return;
  const bool cut = size_t(full) >= sizeof text;
  cleanText(text, cut ? sizeof text - 1 : size_t(full), cut);
  if (callback != nullptr) {
    ++callbackDepth;
    callback(int32_t(level), text);
    --callbackDepth;
    return;
  }
  // One write per line keeps lines from several threads whole.
  std::fprintf(stderr, "engine: %s: %s\n", logLevelName(level), text);
}

}  // namespace engine
