#pragma once
// Small helpers shared by the harnesses.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace engine::fuzz {

// A broken promise of the code under test: report it as a crash so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::engine::fuzz::fail(#cond))

// True when [inner, inner + innerLength) lies within [outer, outer + outerLength).
inline bool within(const void* inner, size_t innerLength, const void* outer, size_t outerLength) {
  auto i = reinterpret_cast<uintptr_t>(inner), o = reinterpret_cast<uintptr_t>(outer);
  return innerLength == 0 || (i >= o && i - o <= outerLength && innerLength <= outerLength - (i - o));
}

// Cuts a byte string into messages the way a phone's stream is framed: each piece is as long as
// its header says (bits 0..23 of the little-endian first word); a piece whose length is below 4 or
// beyond what is left takes the rest.
inline void forEachMessage(const uint8_t* data, size_t size, const std::function<void(const uint8_t*, size_t)>& f) {
  while (size > 0) {
    size_t length = size;
    if (size >= 4) {
      uint32_t word = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
      size_t announced = word & 0xFFFFFF;
      if (announced >= 4 && announced <= size) length = announced;
    }
    f(data, length);
    data += length;
    size -= length;
  }
}

// A private folder for settings and devices, and a tag for shared-memory names, for this process.
// Made below $ENGINE_FUZZ_WORLDS when set (scripts/fuzz.sh removes that folder afterwards).
inline std::string makePrivateWorld(const char* what) {
  const char* base = std::getenv("ENGINE_FUZZ_WORLDS");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/engine-fuzz-" + what + "-XXXXXX";
  std::string root = mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  std::string settings = root + "/settings", devices = root + "/devices";
  mkdir(settings.c_str(), 0700);
  mkdir(devices.c_str(), 0700);
  setenv("TOVEK_SETTINGS_DIR", settings.c_str(), 1);
  setenv("TOVEK_DEVICE_DIR", devices.c_str(), 1);
  std::string tag = "fz" + std::to_string(getpid());
  setenv("TOVEK_IPC_TAG", tag.c_str(), 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  return root;
}

// Puts a libFuzzer flag in front of the command line's own (which still win), from
// LLVMFuzzerInitialize, before libFuzzer reads its flags.
inline void defaultFlag(int* argc, char*** argv, const char* flag) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), const_cast<char*>(flag));
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
}

}  // namespace engine::fuzz
