// A host application for the library: loads it at run time, installs every callback, prints
// what happens as one line per event and takes commands from standard input or --run.
//
//   engine-host [--library PATH] [--slots N] [--run "cmd; cmd; ..."]
// Commands: open | connect SLOT ADDRESS | select SLOT IDTEXT | active SLOT | blank 0|1 |
//           format SLOT INDEX | focus SLOT X Y FLAG | distance SLOT A B | button SLOT CODE VALUE |
//           passcode HEX32 TEXT | refresh | sleep SECONDS | wait-status SLOT VALUE SECONDS |
//           close SLOT | preview-size W H | preview PATH.png | quit

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_api.h"
#include "engine_library.h"
#include "preview_access.h"

namespace {

struct Api {
  decltype(&EInitialize) initialize;
  decltype(&EUninitialize) uninitialize;
  decltype(&EOpen) open;
  decltype(&SetCallback) setCallback;
  decltype(&SetIdleCallback) setIdleCallback;
  decltype(&ESelectPhone) selectPhone;
  decltype(&ESetPasscode) setPasscode;
  decltype(&ESetActiveIdx) setActive;
  decltype(&ESetBlank) setBlank;
  decltype(&ESetVideoFormat) setVideoFormat;
  decltype(&ERefresh) refresh;
  decltype(&EFocus) focus;
  decltype(&EFocusDistance) focusDistance;
  decltype(&ButtonEvent) buttonEvent;
  void (*connectAddress)(uint32_t, const char*) = nullptr;  // newer libraries only
};

std::mutex outputLock;
std::mutex statusLock;
std::condition_variable statusChanged;
std::vector<std::pair<int32_t, int32_t>> statuses;
std::atomic<uint64_t> knownPasscode{0};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard lock(outputLock);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void onStatus(int32_t slot, int32_t value) {
  say("status slot=%d value=%d", slot, value);
  std::lock_guard lock(statusLock);
  statuses.push_back({slot, value});
  statusChanged.notify_all();
}
void onButton(int32_t slot, int32_t a, int32_t b) { say("button slot=%d code=%d value=%d", slot, a, b); }
void onVideoSize(int32_t slot, int32_t w, int32_t h) { say("video-size slot=%d %dx%d", slot, w, h); }
void onPhone(int32_t slot, int32_t item, const char* id, const char* name, int32_t current) {
  say("phone slot=%d item=%d id=%s name=\"%s\" current=%d", slot, item, id, name, current);
}
void onIntQuadA(int32_t s, int32_t a, int32_t b, int32_t c, int32_t d) { say("int-quad-a slot=%d %d %d %d %d", s, a, b, c, d); }
void onFloatTriple(int32_t s, float x, float y, float z, int32_t n) { say("float-triple slot=%d %g %g %g %d", s, x, y, z, n); }
void onFloatQuad(int32_t s, float a, float b, float c, float d) { say("float-quad slot=%d %g %g %g %g", s, a, b, c, d); }
void onIntQuadB(int32_t s, int32_t a, int32_t b, int32_t c, int32_t d) { say("int-quad-b slot=%d %d %d %d %d", s, a, b, c, d); }
void onFocusDistance(int32_t s, int32_t n, float x) { say("focus-distance slot=%d %d %g", s, n, x); }
void onTextList(int32_t s, const char* text, int32_t n) { say("text-list slot=%d \"%s\" %d", s, text, n); }
int32_t onChooseResolution(int32_t s, const char* list) {
  say("resolutions slot=%d \"%s\"", s, list);
  return 0;
}
uint64_t onPasscode(int32_t s, const uint8_t*, const char* name) {
  say("passcode-query slot=%d name=\"%s\"", s, name);
  return knownPasscode;
}

template <typename F>
bool load(const EngineLibrary& lib, const char* name, F& f) {
  f = lib.function<F>(name);
  if (!f) std::fprintf(stderr, "engine-host: %s missing from the library\n", name);
  return f != nullptr;
}

bool parseHexId(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

bool waitStatus(int32_t slot, int32_t value, double seconds) {
  std::unique_lock lock(statusLock);
  return statusChanged.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (auto& s : statuses)
      if (s.first == slot && s.second == value) return true;
    return false;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = ENGINE_LIBRARY_PATH;
  int slots = 1;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--library" && i + 1 < argc) library = argv[++i];
    else if (a == "--slots" && i + 1 < argc) slots = std::atoi(argv[++i]);
    else if (a == "--run" && i + 1 < argc) script = argv[++i];
    else {
      std::fprintf(stderr, "usage: engine-host [--library PATH] [--slots N] [--run \"cmd; ...\"]\n");
      return 2;
    }
  }
  std::string error;
  std::unique_ptr<EngineLibrary> loaded = EngineLibrary::open(library, error);
  if (!loaded) {
    std::fprintf(stderr, "engine-host: %s\n", error.c_str());
    return 1;
  }
  const EngineLibrary& lib = *loaded;
  Api api{};
  bool ok = load(lib, "EInitialize", api.initialize) && load(lib, "EUninitialize", api.uninitialize) &&
            load(lib, "EOpen", api.open) && load(lib, "SetCallback", api.setCallback) &&
            load(lib, "SetIdleCallback", api.setIdleCallback) && load(lib, "ESelectPhone", api.selectPhone) &&
            load(lib, "ESetPasscode", api.setPasscode) && load(lib, "ESetActiveIdx", api.setActive) &&
            load(lib, "ESetBlank", api.setBlank) && load(lib, "ESetVideoFormat", api.setVideoFormat) &&
            load(lib, "ERefresh", api.refresh) && load(lib, "EFocus", api.focus) &&
            load(lib, "EFocusDistance", api.focusDistance) && load(lib, "ButtonEvent", api.buttonEvent);
  if (!ok) return 1;
  api.connectAddress = lib.function<decltype(api.connectAddress)>("EConnectAddress");
  PreviewAccess preview(lib);

  api.initialize(slots, onStatus);
  for (int s = 0; s < slots; ++s) {
    api.setCallback(uint32_t(s), onButton, onVideoSize, onPhone, onIntQuadA, onFloatTriple, onFloatQuad,
                    onIntQuadB, onFocusDistance, onTextList, onChooseResolution);
    api.setIdleCallback(uint32_t(s), onPasscode);
  }
  say("ready slots=%d", slots);

  std::istringstream scripted(script);
  std::istream& in = script.empty() ? std::cin : scripted;
  std::string line;
  bool closed[4] = {};
  while (std::getline(in, line, script.empty() ? '\n' : ';')) {
    std::istringstream words(line);
    std::string cmd;
    if (!(words >> cmd)) continue;
    uint32_t slot = 0;
    if (cmd == "quit") break;
    if (cmd == "open") {
      int32_t r = api.open();
      say("opened %d", r);
    } else if (cmd == "connect" && words >> slot) {
      std::string address;
      words >> address;
      if (api.connectAddress) api.connectAddress(slot, address.c_str());
      else say("error connect-by-address not in this library");
    } else if (cmd == "select" && words >> slot) {
      std::string id;
      words >> id;
      api.selectPhone(slot, id.c_str());
    } else if (cmd == "active" && words >> slot) {
      api.setActive(slot);
    } else if (cmd == "blank") {
      int b = 0;
      words >> b;
      api.setBlank(uint8_t(b));
    } else if (cmd == "format" && words >> slot) {
      int32_t index = 0;
      words >> index;
      api.setVideoFormat(slot, index);
    } else if (cmd == "focus" && words >> slot) {
      float x = 0, y = 0;
      int flag = 0;
      words >> x >> y >> flag;
      api.focus(slot, x, y, uint8_t(flag));
    } else if (cmd == "distance" && words >> slot) {
      int32_t a = 0;
      float b = 0;
      words >> a >> b;
      api.focusDistance(slot, a, b);
    } else if (cmd == "button" && words >> slot) {
      int32_t code = 0, value = 0;
      words >> code >> value;
      api.buttonEvent(slot, code, value);
    } else if (cmd == "passcode") {
      std::string hex, text;
      words >> hex >> text;
      uint8_t id[16];
      if (!parseHexId(hex, id)) {
        say("error passcode needs a 32-digit hex id");
        continue;
      }
      knownPasscode = api.setPasscode(id, text.c_str());
      say("passcode-hash %016" PRIx64, knownPasscode.load());
    } else if (cmd == "refresh") {
      api.refresh();
    } else if (cmd == "sleep") {
      double seconds = 0;
      words >> seconds;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else if (cmd == "wait-status" && words >> slot) {
      int32_t value = 0;
      double seconds = 10;
      words >> value >> seconds;
      say("wait-status slot=%u value=%d %s", slot, value,
          waitStatus(int32_t(slot), value, seconds) ? "ok" : "timeout");
    } else if (cmd == "preview-size") {
      uint32_t w = 0, h = 0;
      words >> w >> h;
      if (preview.present()) preview.setSize(w, h);
      else say("error preview not in this library");
    } else if (cmd == "preview") {
      std::string path;
      if (words >> path) say("%s", preview.save(path).c_str());
      else say("error preview needs a file name");
    } else if (cmd == "close" && words >> slot) {
      if (slot < 4 && !closed[slot]) api.uninitialize(slot);
      if (slot < 4) closed[slot] = true;
    } else {
      say("error unknown command \"%s\"", line.c_str());
    }
  }
  preview.destroy();
  for (int s = slots - 1; s >= 0; --s)
    if (s >= 4 || !closed[s]) api.uninitialize(uint32_t(s));
  say("bye");
  return 0;
}
