/*
 * Turns a fixed-form object name into a POSIX name built from the effective user id, an optional
 * environment tag and the 32 hex digits. The prefix is checked and then dropped, so the Global and
 * Local forms of one GUID lead to the same object, while the digits keep their case.
 */
#include "common/platform/ipc/ipc_name.h"

#include <unistd.h>

#include <cstdlib>

namespace engine {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string_view guidPart(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  }
  return {};
}

bool validTag(const char* tag) {
  size_t n = 0;
  for (; tag[n] != '\0'; ++n) {
    char c = tag[n];
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // A 17th character fails here, so 16 pass and a longer tag is not scanned further.
    if (!ok || n >= 16) return false;
  }
  return n > 0;
}

}  // namespace

bool isFixedObjectName(std::string_view name) {
  std::string_view guid = guidPart(name);
  if (guid.size() != 32) return false;
  for (char c : guid)
    if (!isHex(c)) return false;
  return true;
}

std::optional<std::string> posixObjectName(std::string_view name) {
  if (!isFixedObjectName(name)) return std::nullopt;
  std::string out = "/tovek-" + std::to_string(geteuid()) + "-";
  const char* tag = std::getenv("TOVEK_IPC_TAG");
  if (tag != nullptr && validTag(tag)) {
    out += tag;
    out += '-';
  }
  out.append(guidPart(name));
  return out;
}

}  // namespace engine
