// A host application for the library: loads it at run time, installs every callback, prints
// what happens as one line per event and takes commands from standard input or --run.
// `engine-host --help` lists the options, the commands and the output lines.

#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Options choose the library, the slots and the source of commands; main then binds the exports
// into Api, installs the callbacks and runs command lines one at a time until quit or the end of
// input. Events flow the other way: callbacks print through say(), and onStatus also records each
// status for waitStatus to search. What callbacks share with the command loop is behind a mutex or
// atomic, so they may come in on other threads. At the end the preview goes first, then the slots
// still open, then the log callback.
constexpr int kMaxSlots = 4;
constexpr int kMaxResolutionIndex = 10;

// Each pointer takes its type from the declaration in engine_api.h, so a changed signature shows
// up when the host is compiled. The lookup at run time checks the name alone.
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
  // Exports beyond the original set; null in libraries without them.
  decltype(&EConnectAddress) connectAddress = nullptr;
  // Has to be tested for null before each use, like connectAddress.
  decltype(&ESetLogCallback) setLogCallback = nullptr;
};

std::mutex outputLock;
std::mutex statusLock;
std::condition_variable statusChanged;
// Every status reported since the start, in order of arrival. Nothing is removed, so a wait can
// match a status from long ago.
std::vector<std::pair<int32_t, int32_t>> statuses;
// The result of the latest passcode command, 0 until there is one. There is a single value for all
// phones and slots, and onPasscode hands it back whichever id is asked about.
std::atomic<uint64_t> knownPasscode{0};
// 0 means --log was not given; otherwise the highest level that is printed.
std::atomic<int32_t> logLevel{0};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  // Held through the newline and the flush, so lines from different threads do not mix and a
  // reader on a pipe sees each one at once. The mutex is not recursive: calling say() while
  // holding it would hang.
  std::lock_guard lock(outputLock);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What a status value means: a link state, or one of EOpen's negative results.
const char* statusName(int32_t value) {
  // Link states and the negative open results share one switch because they arrive through the
  // same callback. Other values still print, with "?" as their name.
  switch (value) {
    case ENGINE_IDLE: return "Idle";
    case ENGINE_FAILED: return "Failed";
    case ENGINE_CONNECTING: return "Connecting";
    case ENGINE_STREAMING: return "Streaming";
    case ENGINE_PASSCODE_REQUIRED: return "PasscodeRequired";
    case ENGINE_OPEN_NO_MICROPHONE: return "NoMicrophone";
    case ENGINE_OPEN_MICROPHONE_SILENT: return "MicrophoneNotAnswering";
    case ENGINE_OPEN_NO_CAMERA: return "NoCamera";
    case ENGINE_OPEN_CAMERA_SILENT: return "CameraNotAnswering";
    case ENGINE_OPEN_DEVICE_NOT_READY: return "DeviceNotReady";
    case ENGINE_OPEN_CAMERA_TOO_OLD: return "CameraTooOld";
    default: return "?";
  }
}

const char* logLevelName(int32_t level) {
  switch (level) {
    case ENGINE_LOG_ERROR: return "error";
    case ENGINE_LOG_WARNING: return "warning";
    case ENGINE_LOG_INFO: return "info";
    case ENGINE_LOG_DEBUG: return "debug";
    default: return "?";
  }
}

std::string hexId(const uint8_t* id) {
  if (id == nullptr) return "-";
  // 32 digits and the final zero. Each snprintf writes two digits and a zero that the next one
  // overwrites; the last zero lands in text[32].
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", id[i]);
  return text;
}

void onStatus(int32_t slot, int32_t value) {
  // Printed before the status is recorded, so the "status" line always comes ahead of the
  // "wait-status ... ok" line it causes. It also keeps statusLock free during output.
  say("status slot=%d value=%d (%s)", slot, value, statusName(value));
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
  // Answers 0 whatever the list holds; a different resolution is asked for later with the format
  // command.
  return 0;
}
uint64_t onPasscode(int32_t s, const uint8_t* id, const char* name) {
  // The id is the one the passcode command takes.
  say("passcode-query slot=%d id=%s name=\"%s\"", s, hexId(id).c_str(), name);
  return knownPasscode;
}
void onLog(int32_t level, const char* text) {
  // Relies on the level numbers rising from error to debug: a limit of warning lets error and
  // warning through and drops the rest.
  if (level <= logLevel.load()) say("log %s %s", logLevelName(level), text);
}

template <typename F>
bool load(const EngineLibrary& lib, const char* name, F& f) {
  f = lib.function<F>(name);
  // Names the missing export, so a library that does not fit can be told from one that failed to
  // load.
  if (!f) std::fprintf(stderr, "engine-host: %s missing from the library\n", name);
  return f != nullptr;
}

template <typename F>
void loadOptional(const EngineLibrary& lib, const char* name, F& f) {
  // A missing export leaves null without a message; the code that uses it decides what to tell the
  // user.
  f = lib.function<F>(name);
}

// Whole-text number parsing: "12x", "" and out-of-range values are refused.
bool parseInt(const std::string& text, long min, long max, long& out) {
  // strtol would turn an empty text into 0 with nothing left over, which the check below would
  // accept.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // "12x" stops at the x and is refused, and a number too large for long sets errno. out is
  // written only on success, so callers keep their default otherwise.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool parseFloat(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod also reads "nan" and "inf"; isfinite keeps those from reaching the library.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool parseHexId(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      // Byte i comes from characters 2i and 2i + 1, high digit first: "a7" gives 10 * 16 + 7 =
      // 167. Upper and lower case are both taken. A bad digit can leave out partly filled, so it
      // must not be used after false.
      char c = hex[size_t(2 * i + k)];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      v = v * 16 + unsigned(digit);
    }
    out[i] = uint8_t(v);
  }
  return true;
}

bool waitStatus(int32_t slot, int32_t value, double seconds) {
  std::unique_lock lock(statusLock);
  // Searches the whole history each time it wakes, so a status that came before the command ends
  // the wait at once. The lock is released while waiting, which lets onStatus add to the list.
  return statusChanged.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (auto& s : statuses)
      if (s.first == slot && s.second == value) return true;
    return false;
  });
}

// ---- commands ----

struct Host {
  Api api{};
  // Not owned: it points at a local object of main and is set before the first command runs.
  PreviewAccess* preview = nullptr;
  int slots = 1;
  // Marks slots already ended, so that neither a second close nor the clean-up at exit ends one
  // twice.
  bool closed[kMaxSlots] = {};
  bool quit = false;
};

using Args = std::vector<std::string>;

// One table row drives the dispatch, the check of the argument count and both help texts. run
// returns false with the reason in error, and runLine prints it.
struct Command {
  const char* name;
  const char* arguments;
  const char* help;
  size_t minArgs;
  size_t maxArgs;
  std::function<bool(Host&, const Args&, std::string& error)> run;
};

bool slotArg(const Host& h, const std::string& text, uint32_t& slot, std::string& error) {
  long v = 0;
  // The upper limit is the number of slots initialised: with --slots 2 only 0 and 1 pass, so slot
  // numbers stay inside Host::closed.
  if (!parseInt(text, 0, h.slots - 1, v)) {
    error = "slot \"" + text + "\" is not a slot from 0 to " + std::to_string(h.slots - 1);
    return false;
  }
  slot = uint32_t(v);
  return true;
}

bool intArg(const std::string& what, const std::string& text, long min, long max, long& out, std::string& error) {
  if (parseInt(text, min, max, out)) return true;
  error = what + " \"" + text + "\" is not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  return false;
}

bool floatArg(const std::string& what, const std::string& text, double& out, std::string& error) {
  if (parseFloat(text, out)) return true;
  error = what + " \"" + text + "\" is not a number";
  return false;
}

const std::vector<Command>& commands() {
  // Built on the first call and kept. The help command calls commands() again from its body, which
  // works because it runs only after the table is complete.
  static const std::vector<Command> list = {
      {"open", "", "open the next slot (EOpen); prints \"opened N\"", 0, 0,
       [](Host& h, const Args&, std::string&) {
         // A result of -1 is printed like any other and is not treated as a command error.
         say("opened %d", h.api.open());
         return true;
       }},
      {"connect", "SLOT ADDRESS", "connect to a phone by address: HOST[:STREAMPORT[/INFOPORT]]", 2, 2,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         if (!slotArg(h, a[0], slot, e)) return false;
         if (!h.api.connectAddress) {
           e = "connect by address is not in this library";
           return false;
         }
         h.api.connectAddress(slot, a[1].c_str());
         return true;
       }},
      {"select", "SLOT ID", "stream the phone with this id (from a \"phone\" line)", 2, 2,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         if (!slotArg(h, a[0], slot, e)) return false;
         h.api.selectPhone(slot, a[1].c_str());
         return true;
       }},
      {"active", "SLOT", "make the slot the one shown in the preview", 1, 1,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         if (!slotArg(h, a[0], slot, e)) return false;
         h.api.setActive(slot);
         return true;
       }},
      {"blank", "0|1", "blank every camera's picture (1) or show it again (0)", 1, 1,
       [](Host& h, const Args& a, std::string& e) {
         long v;
         if (!intArg("blank", a[0], 0, 1, v, e)) return false;
         h.api.setBlank(uint8_t(v));
         return true;
       }},
      {"format", "SLOT INDEX", "resolution index 0 (automatic) to 10 from the \"resolutions\" list", 2, 2,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         long index;
         // The checks stop at the first failure, so the error names the first wrong argument and
         // the library is not called with half-read values.
         if (!slotArg(h, a[0], slot, e) || !intArg("resolution index", a[1], 0, kMaxResolutionIndex, index, e))
           return false;
         h.api.setVideoFormat(slot, int32_t(index));
         return true;
       }},
      {"focus", "SLOT X Y FLAG", "focus at the point X, Y (0 to 1) with FLAG 0..255", 4, 4,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         double x, y;
         long flag;
         if (!slotArg(h, a[0], slot, e) || !floatArg("x", a[1], x, e) || !floatArg("y", a[2], y, e) ||
             !intArg("flag", a[3], 0, 255, flag, e))
           return false;
         h.api.focus(slot, float(x), float(y), uint8_t(flag));
         return true;
       }},
      {"distance", "SLOT A B", "send a focus distance (A whole, B a number)", 3, 3,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         long n;
         double b;
         // long may be 64 bits wide, so the limits keep the later cast to int32_t from cutting the
         // number.
         if (!slotArg(h, a[0], slot, e) || !intArg("a", a[1], INT32_MIN, INT32_MAX, n, e) ||
             !floatArg("b", a[2], b, e))
           return false;
         h.api.focusDistance(slot, int32_t(n), float(b));
         return true;
       }},
      {"button", "SLOT CODE VALUE", "send a button event to the phone", 3, 3,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         long code, value;
         if (!slotArg(h, a[0], slot, e) || !intArg("code", a[1], INT32_MIN, INT32_MAX, code, e) ||
             !intArg("value", a[2], INT32_MIN, INT32_MAX, value, e))
           return false;
         h.api.buttonEvent(slot, int32_t(code), int32_t(value));
         return true;
       }},
      {"passcode", "ID PASSCODE", "set a phone's passcode; ID is the 32 hex digits of \"passcode-query\"", 2, 2,
       [](Host& h, const Args& a, std::string& e) {
         uint8_t id[16];
         if (!parseHexId(a[0], id)) {
           e = "id \"" + a[0] + "\" is not 32 hex digits";
           return false;
         }
         // Kept as well as printed, because the next passcode query is answered from
         // knownPasscode.
         knownPasscode = h.api.setPasscode(id, a[1].c_str());
         say("passcode-hash %016" PRIx64, knownPasscode.load());
         return true;
       }},
      {"refresh", "", "browse the network for phones again", 0, 0,
       [](Host& h, const Args&, std::string&) {
         h.api.refresh();
         return true;
       }},
      {"sleep", "SECONDS", "wait (0 to 3600 seconds)", 1, 1,
       [](Host&, const Args& a, std::string& e) {
         double s;
         if (!floatArg("seconds", a[0], s, e)) return false;
         // Checked before the sleep, which holds up the command loop for the whole time; later
         // commands wait behind it.
         if (s < 0 || s > 3600) {
           e = "seconds \"" + a[0] + "\" is not from 0 to 3600";
           return false;
         }
         std::this_thread::sleep_for(std::chrono::duration<double>(s));
         return true;
       }},
      {"wait-status", "SLOT VALUE [SECONDS]",
       "wait (default 10 s) until the slot reported VALUE; prints \"wait-status ... ok|timeout\"", 2, 3,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         long value;
         double seconds = 10;
         // The range covers both kinds of status: open results down to -6 and link states up to 4.
         if (!slotArg(h, a[0], slot, e) || !intArg("value", a[1], -6, 4, value, e)) return false;
         if (a.size() > 2 && (!floatArg("seconds", a[2], seconds, e) || seconds < 0 || seconds > 3600)) {
           // floatArg has already set a reason when the text is no number, as for "abc". For
           // "5000" the number is read but out of range, e is still empty, and the range message
           // is filled in.
           if (e.empty()) e = "seconds \"" + a[2] + "\" is not from 0 to 3600";
           return false;
         }
         // The wait is an argument, so it finishes before say() takes outputLock, and callbacks
         // can print in the meantime.
         say("wait-status slot=%u value=%ld %s", slot, value,
             waitStatus(int32_t(slot), int32_t(value), seconds) ? "ok" : "timeout");
         return true;
       }},
      {"close", "SLOT", "end the slot (EUninitialize); it cannot be opened again", 1, 1,
       [](Host& h, const Args& a, std::string& e) {
         uint32_t slot;
         if (!slotArg(h, a[0], slot, e)) return false;
         // Closing a slot again is accepted and does nothing, since uninitialize must run once per
         // slot.
         if (!h.closed[slot]) h.api.uninitialize(slot);
         h.closed[slot] = true;
         return true;
       }},
      {"preview-size", "WIDTH HEIGHT", "size of the preview surface (1 to 8192)", 2, 2,
       [](Host& h, const Args& a, std::string& e) {
         long w, hgt;
         if (!intArg("width", a[0], 1, 8192, w, e) || !intArg("height", a[1], 1, 8192, hgt, e)) return false;
         if (!h.preview->present()) {
           e = "the preview is not in this library";
           return false;
         }
         h.preview->setSize(uint32_t(w), uint32_t(hgt));
         return true;
       }},
      {"preview", "FILE.png", "render the preview of the active slot and save it as PNG", 1, 1,
       [](Host& h, const Args& a, std::string&) {
         // save() hands back finished output lines, so success and failure are both printed here
         // and the command itself reports no error.
         for (const std::string& line : h.preview->save(a[0])) say("%s", line.c_str());
         return true;
       }},
      {"help", "", "list the commands", 0, 0,
       [](Host&, const Args&, std::string&) {
         for (const Command& c : commands())
           say("help %s%s%s: %s", c.name, c.arguments[0] ? " " : "", c.arguments, c.help);
         return true;
       }},
      {"quit", "", "end every slot and exit", 0, 0,
       [](Host& h, const Args&, std::string&) {
         // Only sets a flag. The main loop tests it before reading another line, and main then
         // does the same clean-up as at the end of input.
         h.quit = true;
         return true;
       }},
  };
  return list;
}

void runLine(Host& h, const std::string& line) {
  std::istringstream words(line);
  std::string name;
  // Blank lines and empty parts of a script, as in "open;;quit", are skipped without a message.
  if (!(words >> name)) return;
  Args args;
  // Words are split at white space with no quoting, so an argument cannot contain a blank.
  for (std::string w; words >> w;) args.push_back(w);
  for (const Command& c : commands()) {
    if (name != c.name) continue;
    // Checked before the command runs, which is what lets each one index its required arguments
    // without a test of its own.
    if (args.size() < c.minArgs || args.size() > c.maxArgs) {
      say("error %s: needs %s%s", c.name, c.arguments[0] ? c.arguments : "no arguments",
          args.size() > c.maxArgs ? " (too many arguments)" : "");
      return;
    }
    std::string error;
    if (!c.run(h, args, error)) say("error %s: %s", c.name, error.c_str());
    return;
  }
  say("error unknown command \"%s\" (try \"help\")", name.c_str());
}

void printHelp(const std::string& library) {
  std::printf(
      "usage: engine-host [OPTIONS]\n"
      "Loads the library, installs every callback, prints one line per event and runs commands\n"
      "read from standard input (one per line) or given with --run (separated by ';').\n"
      "\n"
      "Options:\n"
      "  -l, --library PATH   the library to load (default %s)\n"
      "  -s, --slots N        slots to initialise, 1 to 4 (default 1)\n"
      "  -r, --run COMMANDS   run these commands, then end as \"quit\" does\n"
      "  -v, --log[=LEVEL]    print the library's log lines up to LEVEL: error, warning, info\n"
      "                       (the default) or debug\n"
      "  -h, --help           show this text\n"
      "\n"
      "Commands:\n",
      library.c_str());
  // Taken from the command table, so a new command appears here by itself; the output lines below
  // are plain text and have to be kept in step by hand.
  for (const Command& c : commands()) {
    std::string left = std::string(c.name) + (c.arguments[0] ? " " : "") + c.arguments;
    std::printf("  %-33s %s\n", left.c_str(), c.help);
  }
  std::printf(
      "\n"
      "Output lines:\n"
      "  library PATH                           the library that was loaded\n"
      "  ready slots=N                          slots initialised, commands are taken\n"
      "  opened N                               EOpen's result: the slot opened, -1 none\n"
      "  status slot=S value=V (NAME)           a link state (0 Idle, 1 Failed, 2 Connecting,\n"
      "                                         3 Streaming, 4 PasscodeRequired) or an open\n"
      "                                         result (0 ok, -1 NoMicrophone, -2\n"
      "                                         MicrophoneNotAnswering, -3 NoCamera, -4\n"
      "                                         CameraNotAnswering, -5 DeviceNotReady,\n"
      "                                         -6 CameraTooOld)\n"
      "  phone slot=S item=I id=ID name=\"N\" current=0|1   a phone the slot can stream\n"
      "  passcode-query slot=S id=ID name=\"N\"   the phone wants its passcode: run\n"
      "                                         \"passcode ID PASSCODE\"\n"
      "  passcode-hash H                        the hash handed back at the next query\n"
      "  resolutions slot=S \"LIST\"              the phone's formats; the index goes to \"format\"\n"
      "  video-size slot=S WxH                  the size of decoded pictures\n"
      "  button|int-quad-a|int-quad-b|float-triple|float-quad|focus-distance|text-list slot=S ...\n"
      "                                         reports relayed from the phone\n"
      "  wait-status slot=S value=V ok|timeout  the end of a wait-status command\n"
      "  preview FILE WxH                       the preview was saved\n"
      "  preview-render hr=0xH                  drawing the preview failed (the older picture stays)\n"
      "  log LEVEL TEXT                         a library log line (with --log)\n"
      "  error COMMAND: REASON                  a command was refused\n"
      "  bye                                    every slot ended\n"
      "\n"
      "Exit status: 0 after quit or end of input, 1 when the library cannot be loaded, 2 for bad\n"
      "options.\n");
}

int usageError(const std::string& reason) {
  std::fprintf(stderr, "engine-host: %s (see engine-host --help)\n", reason.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = EngineLibrary::defaultPath();
  Host h;
  std::string script;
  bool scripted = false;
  static const option longOptions[] = {
      {"library", required_argument, nullptr, 'l'}, {"slots", required_argument, nullptr, 's'},
      {"run", required_argument, nullptr, 'r'},     {"log", optional_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // one line of our own instead of getopt's
  for (;;) {
    int previous = optind;
    // The leading colon makes a missing argument come back as ':' instead of '?', which gives it
    // its own message. The two colons after v make the level optional, so it must be attached, as
    // in -vdebug; in "-v debug" the second word is left over and refused below.
    int c = getopt_long(argc, argv, ":l:s:r:v::h", longOptions, nullptr);
    if (c == -1) break;
    std::string given = previous < argc ? argv[previous] : "";
    switch (c) {
      case 'l':
        library = optarg;
        break;
      case 's': {
        long n = 0;
        if (!parseInt(optarg, 1, kMaxSlots, n))
          return usageError(std::string("--slots: \"") + optarg + "\" is not a number from 1 to 4");
        h.slots = int(n);
        break;
      }
      case 'r':
        script = optarg;
        scripted = true;
        break;
      case 'v': {
        std::string level = optarg ? optarg : "info";
        int32_t l = level == "error" ? ENGINE_LOG_ERROR : level == "warning" ? ENGINE_LOG_WARNING
                    : level == "info"  ? ENGINE_LOG_INFO : level == "debug" ? ENGINE_LOG_DEBUG : 0;
        // 0 stands for a word that is no level, and it is also the value that means logging is
        // off.
        if (l == 0) return usageError("--log: \"" + level + "\" is not error, warning, info or debug");
        logLevel = l;
        break;
      }
      case 'h':
        printHelp(library);
        return 0;
      case ':':
        return usageError(given + " needs an argument");
      default:
        return usageError("unknown option " + given);
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument \"") + argv[optind] + "\"");

  std::string error;
  std::unique_ptr<EngineLibrary> loaded = EngineLibrary::open(library, error);
  if (!loaded) {
    std::fprintf(stderr, "engine-host: %s\n", error.c_str());
    return 1;
  }
  const EngineLibrary& lib = *loaded;
  Api& api = h.api;
  // The chain stops at the first missing export, so one message is printed. Nothing in the library
  // has been called through these pointers yet.
  bool ok = load(lib, "EInitialize", api.initialize) && load(lib, "EUninitialize", api.uninitialize) &&
            load(lib, "EOpen", api.open) && load(lib, "SetCallback", api.setCallback) &&
            load(lib, "SetIdleCallback", api.setIdleCallback) && load(lib, "ESelectPhone", api.selectPhone) &&
            load(lib, "ESetPasscode", api.setPasscode) && load(lib, "ESetActiveIdx", api.setActive) &&
            load(lib, "ESetBlank", api.setBlank) && load(lib, "ESetVideoFormat", api.setVideoFormat) &&
            load(lib, "ERefresh", api.refresh) && load(lib, "EFocus", api.focus) &&
            load(lib, "EFocusDistance", api.focusDistance) && load(lib, "ButtonEvent", api.buttonEvent);
  if (!ok) return 1;
  loadOptional(lib, "EConnectAddress", api.connectAddress);
  loadOptional(lib, "ESetLogCallback", api.setLogCallback);
  PreviewAccess preview(lib);
  h.preview = &preview;
  // Installed ahead of initialize, so that log lines from the library's start are caught too.
  if (logLevel != 0) {
    if (api.setLogCallback) api.setLogCallback(onLog);
    else std::fprintf(stderr, "engine-host: this library has no log; --log ignored\n");
  }

  // The status callback goes in here, once for all slots; the other callbacks are set for each
  // slot in the loop below.
  api.initialize(h.slots, onStatus);
  for (int s = 0; s < h.slots; ++s) {
    api.setCallback(uint32_t(s), onButton, onVideoSize, onPhone, onIntQuadA, onFloatTriple, onFloatQuad,
                    onIntQuadB, onFocusDistance, onTextList, onChooseResolution);
    api.setIdleCallback(uint32_t(s), onPasscode);
  }
  say("library %s", library.c_str());
  // Printed once every callback is in place, so a program driving this one can wait for the line
  // before it sends commands.
  say("ready slots=%d", h.slots);

  std::istringstream scriptStream(script);
  // Both sources go through the same loop. With --run the end of the script counts as the end of
  // input and standard input is not read; a newline inside the script is just white space between
  // words.
  std::istream& in = scripted ? static_cast<std::istream&>(scriptStream) : std::cin;
  std::string line;
  while (!h.quit && std::getline(in, line, scripted ? ';' : '\n')) runLine(h, line);

  // Ended while the slots that are still open have not been uninitialised.
  preview.destroy();
  // Goes from the highest slot down to 0 and leaves out those the close command has already ended.
  for (int s = h.slots - 1; s >= 0; --s)
    if (!h.closed[s]) api.uninitialize(uint32_t(s));
  // Removed only after the slots have ended, so log lines written while they shut down are still
  // printed.
  if (logLevel != 0 && api.setLogCallback) api.setLogCallback(nullptr);
  say("bye");
  return 0;
}
