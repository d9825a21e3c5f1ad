/*
 * Turns the command line into a DaemonOptions and supplies the help text. parseDaemonOptions walks
 * the words with getopt_long, checks values as they come and writes accepted ones straight into
 * the caller's struct, so defaults survive where no option was given and a failed parse can leave
 * earlier options applied. Rules that relate one option to another are checked after the loop,
 * since the words may come in either order. The scan uses getopt's global variables, so two parses
 * must not run at the same time.
 */
#include "daemon_options.h"

#include "option_values.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace engine::devices {

namespace {

// A refused list leaves out as it was, because parseSlotNumbers assigns it after the whole text
// has passed.
bool parseSlotList(const std::string& text, std::vector<int>& out) {
  if (text == "all") {
    out = {0, 1, 2, 3};
    return true;
  }
  return parseSlotNumbers(text, out);
}

}  // namespace

// The defaults quoted here repeat the initialisers of DaemonOptions, and the ranges repeat the
// checks in parseDaemonOptions; change them together.
const char* daemonUsage() {
  return "usage: tovek-devices [options]\n"
         "Serves the virtual cameras and microphones (\"Tovek Webcam\", \"Tovek Webcam #2\", ...) that the\n"
         "engine library feeds, and hands their pictures and sound to the desktop: a PipeWire\n"
         "Video/Source node \"tovek-webcam\" (\"tovek-webcam-2\", ...) and an Audio/Source node\n"
         "\"tovek-webcam-audio\" (...-2, ...) per slot, and optionally a v4l2loopback device.\n"
         "Without options it serves every slot and feeds PipeWire whenever PipeWire is reachable.\n"
         "While it is not running, the library finds no virtual camera.\n"
         "\n"
         "  --slots LIST           slots to serve: 0,1,.. or all (default all)\n"
         "  --size WxH             size asked of the engine until an application asks for another\n"
         "                         (default 1280x720)\n"
         "  --fps F                rate asked of the engine (default 30)\n"
         "  --layout 0..3          pixel layout asked of the engine: 0 BGR24, 1 YUY2 (default), 2 I420,\n"
         "                         3 ARGB\n"
         "  --no-pipewire          do not feed PipeWire\n"
         "  --v4l2 [SLOT:]DEVICE   also write the slot's pictures (default slot 0) to a v4l2loopback\n"
         "                         device, given by path (/dev/video10) or card label; may be repeated.\n"
         "                         While a slot writes there its camera counts as in use.\n"
         "                         Tested only on machines where the v4l2loopback module exists.\n"
         "  --device-path          take pictures by control calls instead of the shared section\n"
         "                         (only BGR24 and YUY2 then)\n"
         "  --verbose              one line per status call as well\n"
         "  -h, --help             this text\n"
         "\n"
         "Devices are published in $TOVEK_DEVICE_DIR (else $XDG_RUNTIME_DIR/tovek/devices). One log\n"
         "line on stdout per change: engine attached or gone, application came or went, size or\n"
         "layout asked, pictures flowing or stopped, and every input refused with its reason.\n"
         "SIGTERM or SIGINT stop it cleanly. Exit status: 0 after a clean stop, 1 when the devices\n"
         "cannot be made, 2 for bad options.\n";
}

bool parseDaemonOptions(int argc, const char* const* argv, DaemonOptions& o, std::string& error, bool& help) {
  help = false;
  // Values from 256 up cannot collide with the characters getopt_long returns itself: 'h', ':' and
  // '?'.
  enum : int { kSlots = 256, kSize, kFps, kLayout, kNoPipeWire, kV4l2, kDevicePath, kVerbose };
  static const option longOptions[] = {
      {"slots", required_argument, nullptr, kSlots},
      {"size", required_argument, nullptr, kSize},
      {"fps", required_argument, nullptr, kFps},
      {"layout", required_argument, nullptr, kLayout},
      {"no-pipewire", no_argument, nullptr, kNoPipeWire},
      {"v4l2", required_argument, nullptr, kV4l2},
      {"device-path", no_argument, nullptr, kDevicePath},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long wants writable char pointers, so it gets copies. args points into words, which
  // must not grow or change once the pointers are taken.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  // Zero makes glibc start a fresh scan, so the function can be called more than once in a
  // process.
  optind = 0;
  // Keeps getopt from printing its own messages; the reason goes back through error instead.
  opterr = 0;
  for (;;) {
    int index = -1;
    // The '+' stops the scan at the first word that is not an option, which is then refused after
    // the loop. The ':' makes a missing value come back as ':' instead of '?', so the two get
    // different messages.
    const int c = getopt_long(argc, args.data(), "+:h", longOptions, &index);
    if (c == -1) break;
    const std::string name = index >= 0 ? std::string("--") + longOptions[index].name : "";
    const std::string v = optarg != nullptr ? optarg : "";
    // Returns false so that a case can report and leave in one statement.
    auto bad = [&] {
      error = "bad value for " + name + ": " + v;
      return false;
    };
    int64_t n = 0;
    switch (c) {
      case 'h':
        // Help ends the parse at once: later words are not looked at, but a bad option before it
        // has already failed.
        help = true;
        return true;
      case ':':
        // getopt has stepped past the option by now, so optind - 1 is the word that lacks its
        // value.
        error = std::string(args[optind - 1]) + " needs a value";
        return false;
      case '?':
        error = "unknown option: " + std::string(args[optind - 1]);
        return false;
      case kSlots:
        if (!parseSlotList(v, o.slots)) return bad();
        break;
      case kSize: {
        // Splits at the first x: 1280x720 gives 1280 and 720. A second x ends up in the height
        // text and is refused there as not a number.
        size_t x = v.find('x');
        int64_t w = 0, h = 0;
        // Even sizes: YUY2 and I420 pair their pixels.
        if (x == std::string::npos || !parseInteger(v.substr(0, x), 2, 3840, w) || !parseInteger(v.substr(x + 1), 2, 2160, h) ||
            w % 2 != 0 || h % 2 != 0)
          return bad();
        o.width = int32_t(w);
        o.height = int32_t(h);
        break;
      }
      case kFps: {
        double d = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        // The end test refuses trailing text such as 30fps. The range is written as a negated
        // "inside" test because from_chars accepts nan, which would slip through a test for d < 1
        // or d > 120.
        if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !(d >= 1 && d <= 120)) return bad();
        o.fps = float(d);
        break;
      }
      case kLayout:
        if (!parseInteger(v, 0, 3, n)) return bad();
        o.layout = int32_t(n);
        break;
      case kNoPipeWire:
        o.pipewire = false;
        break;
      case kV4l2: {
        V4l2Target t;
        t.target = v;
        // A digit 0 to 3 and a colon in front name the slot: 2:/dev/video10 is slot 2 with target
        // /dev/video10. Other text is kept whole for slot 0, so 7:cam is the target 7:cam.
        if (v.size() > 2 && v[1] == ':' && v[0] >= '0' && v[0] <= '3') {
          t.slot = v[0] - '0';
          t.target = v.substr(2);
        }
        if (t.target.empty()) return bad();
        o.v4l2.push_back(t);
        break;
      }
      case kDevicePath:
        o.sectionPath = false;
        break;
      case kVerbose:
        o.answers.verbose = true;
        break;
      default:
        error = "unknown option";
        return false;
    }
  }
  if (optind < argc) {
    error = "unexpected argument: " + std::string(args[optind]);
    return false;
  }
  // Runs after the loop so that --v4l2 1:cam may stand before the --slots that includes 1. The
  // default slot counts too: --slots 1 with --v4l2 cam is refused, because slot 0 is not served.
  for (const V4l2Target& t : o.v4l2)
    if (std::find(o.slots.begin(), o.slots.end(), t.slot) == o.slots.end()) {
      error = "--v4l2 names slot " + std::to_string(t.slot) + ", which is not served";
      return false;
    }
  return true;
}

}  // namespace engine::devices
