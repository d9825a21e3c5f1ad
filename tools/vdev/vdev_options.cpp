/*
 * Turns the command line into VdevOptions and provides the value parsers and path naming that the
 * stdin commands share. parseVdevOptions walks the arguments with getopt_long; each case checks
 * its value before storing it, and the first error ends the scan with a message. Options ahead of
 * the bad one are already stored by then, so the result is incomplete after a false return. Fields
 * that no option mentions keep their previous values.
 */
#include "vdev_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <getopt.h>

namespace engine::vdev {

// The whole text has to be consumed, so "30fps" is refused, and so is "+30", because from_chars
// takes no plus sign. The isfinite test is needed since from_chars accepts "nan", which would pass
// both range comparisons. On failure out keeps its value.
bool parseNumber(const std::string& text, double lo, double hi, double& out) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty() || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Only these exact spellings count; "On" or "true" is refused and leaves out unchanged.
bool parseOnOff(const std::string& text, bool& out) {
  if (text == "on" || text == "1") {
    out = true;
    return true;
  }
  if (text == "off" || text == "0") {
    out = false;
    return true;
  }
  return false;
}

namespace {

bool parseSlots(const std::string& text, std::vector<int>& out) { return devices::parseSlotNumbers(text, out); }

// Splits at the first 'x': "1280x720" gives 1280 and 720, while "1280x720x2" fails because "720x2"
// is not a whole number. Both halves are parsed before either is stored, so a failure leaves w and
// h as they were.
bool parseSize(const std::string& text, int32_t& w, int32_t& h) {
  size_t x = text.find('x');
  int64_t a = 0, b = 0;
  if (x == std::string::npos || !parseInteger(text.substr(0, x), 1, 7680, a) ||
      !parseInteger(text.substr(x + 1), 1, 7680, b))
    return false;
  w = int32_t(a);
  h = int32_t(b);
  return true;
}

}  // namespace

// The defaults and ranges quoted here are plain text, so a change to VdevOptions or to a range in
// parseVdevOptions has to be repeated by hand.
const char* vdevUsage() {
  return "usage: vdev [options]\n"
         "The virtual camera and microphone of every served slot, for tests and demos: it serves the\n"
         "engine's device contract and keeps the latest picture and the sound it receives.\n"
         "  --mode section|device     section: shared section; device: pictures by control calls\n"
         "  --slots 0,1,..            slots to serve (default 0,1,2,3)\n"
         "  --width W --height H      size the application asks for (section: negative H = bottom-up)\n"
         "  --fps F                   rate the application asks for (default 30)\n"
         "  --layout 0..3             pixel layout: 0 BGR24, 1 YUY2 (default), 2 I420, 3 ARGB\n"
         "  --consumer on|off         an application streams from the camera (default on)\n"
         "  --control-value V --control-switch S   camera controls offered to the engine\n"
         "  --protocol N              camera status protocol (default 100; also --camera-protocol)\n"
         "  --camera-status ok|fail   fail: the camera status call fails\n"
         "  --no-camera --no-mic      do not create the camera / microphone devices\n"
         "  --frame-valid N           valid word of the picture reply (default 1)\n"
         "  --frame-reply-bytes N     bytes of the 28-byte picture reply returned (default 28)\n"
         "  --mic-status N|fail       microphone status word (default 1) or a failing call\n"
         "  --mic-drain HZ            samples per second the microphone plays (default 48000)\n"
         "  --section-version N       version word written into the section (default 6)\n"
         "  --format-list on|off      formatListSupported of the section (default on)\n"
         "  --source WxH              size of the phone's pictures, to find letterboxed frame numbers\n"
         "  --png PATH --wav PATH     latest picture and received sound, written at exit\n"
         "  --stats SECONDS           stats line period (default 1; 0 = only on request)\n"
         "  --verbose                 one line per picture and per status call\n"
         "  -h, --help                this text\n"
         "Commands on stdin (a trailing slot number applies one to that slot only):\n"
         "  consumer on|off [slot]    an application starts or stops streaming\n"
         "  size W H [slot]           the size the application asks for\n"
         "  layout 0..3 [slot]        the pixel layout the application asks for\n"
         "  fps F [slot]              the rate the application asks for\n"
         "  control V S [slot]        the camera control value and switch\n"
         "  snapshot PATH [slot]      write the latest picture as PNG\n"
         "  stats                     print the stats lines now\n"
         "  quit                      stop (the end of a piped stdin, SIGTERM and SIGINT too)\n"
         "Every command is answered by \"ok <command>\" or an \"error command=...\" line.\n"
         "Exit status: 0 after a clean stop, 1 when the devices cannot be made, 2 for bad options.\n";
}

bool parseVdevOptions(int argc, const char* const* argv, VdevOptions& o, std::string& error, bool& help) {
  help = false;
  // Codes start at 256, above any character value, so they cannot collide with the 'h', ':' and
  // '?' that getopt_long also returns.
  enum : int {
    kMode = 256, kSlots, kWidth, kHeight, kFps, kLayout, kConsumer, kControlValue, kControlSwitch, kProtocol,
    kCameraStatus, kNoCamera, kNoMic, kFrameValid, kFrameReplyBytes, kMicStatus, kMicDrain, kSectionVersion,
    kFormatList, kSource, kPng, kWav, kStats, kVerbose,
  };
  // Both protocol spellings share one code, so the later one on the command line wins. The
  // all-zero entry must stay last, as getopt_long finds the end of the table by it.
  static const option longOptions[] = {
      {"mode", required_argument, nullptr, kMode},
      {"slots", required_argument, nullptr, kSlots},
      {"width", required_argument, nullptr, kWidth},
      {"height", required_argument, nullptr, kHeight},
      {"fps", required_argument, nullptr, kFps},
      {"layout", required_argument, nullptr, kLayout},
      {"consumer", required_argument, nullptr, kConsumer},
      {"control-value", required_argument, nullptr, kControlValue},
      {"control-switch", required_argument, nullptr, kControlSwitch},
      {"protocol", required_argument, nullptr, kProtocol},
      {"camera-protocol", required_argument, nullptr, kProtocol},
      {"camera-status", required_argument, nullptr, kCameraStatus},
      {"no-camera", no_argument, nullptr, kNoCamera},
      {"no-mic", no_argument, nullptr, kNoMic},
      {"frame-valid", required_argument, nullptr, kFrameValid},
      {"frame-reply-bytes", required_argument, nullptr, kFrameReplyBytes},
      {"mic-status", required_argument, nullptr, kMicStatus},
      {"mic-drain", required_argument, nullptr, kMicDrain},
      {"section-version", required_argument, nullptr, kSectionVersion},
      {"format-list", required_argument, nullptr, kFormatList},
      {"source", required_argument, nullptr, kSource},
      {"png", required_argument, nullptr, kPng},
      {"wav", required_argument, nullptr, kWav},
      {"stats", required_argument, nullptr, kStats},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt may reorder its argv: it works on a copy.
  std::vector<std::string> words(argv, argv + argc);
  // Holds pointers into the strings of words, which must not be resized or reassigned while the
  // scan runs. The closing null mirrors argv[argc].
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  optind = 0;  // a fresh scan each call
  // Silences getopt's own messages; the caller gets the reason through error instead.
  opterr = 0;
  for (;;) {
    // Reset on each pass because getopt_long sets it only for long options. For -h it stays -1,
    // and the name below is then left empty instead of reading the table out of bounds.
    int index = -1;
    // The '+' stops the scan at the first word that is not an option, and the ':' makes a missing
    // value come back as ':' rather than '?'.
    const int c = getopt_long(argc, args.data(), "+:h", longOptions, &index);
    if (c == -1) break;
    const std::string name = index >= 0 ? std::string("--") + longOptions[index].name : "";
    const std::string v = optarg != nullptr ? optarg : "";
    // Lets a case report and leave in one statement. The name comes from the table, so the
    // accepted abbreviation "--lay 9" is reported as "bad value for --layout: 9".
    auto bad = [&] {
      error = "bad value for " + name + ": " + v;
      return false;
    };
    int64_t n = 0;
    double d = 0;
    switch (c) {
      case 'h':
        // Ends the scan successfully, so mistakes after the help option are not reported.
        help = true;
        return true;
      case ':':
        // optind already points past the option: a final "--fps" yields "--fps needs a value".
        error = std::string(args[optind - 1]) + " needs a value";
        return false;
      case '?':
        error = "unknown option: " + std::string(args[optind - 1]);
        return false;
      case kVerbose: o.verbose = true; break;
      case kNoCamera: o.cameraMissing = true; break;
      case kNoMic: o.micMissing = true; break;
      case kMode:
        if (v == "section") o.mode = Mode::Section;
        else if (v == "device") o.mode = Mode::Device;
        else return bad();
        break;
      case kSlots:
        if (!parseSlots(v, o.slots)) return bad();
        break;
      case kWidth:
        if (!parseInteger(v, 0, 7680, n)) return bad();
        o.width = int32_t(n);
        break;
      case kHeight:
        // Unlike the width, the height may be negative, the sign giving the row order: -360 means
        // 360 rows, bottom-up.
        if (!parseInteger(v, -7680, 7680, n)) return bad();
        o.height = int32_t(n);
        break;
      case kFps:
        if (!parseNumber(v, 0, 1000, d)) return bad();
        o.fps = float(d);
        break;
      case kLayout:
        if (!parseInteger(v, 0, 3, n)) return bad();
        o.layout = int32_t(n);
        break;
      case kConsumer:
        if (!parseOnOff(v, o.consumer)) return bad();
        break;
      case kControlValue:
        if (!parseInteger(v, INT32_MIN, INT32_MAX, n)) return bad();
        o.controlValue = int32_t(n);
        break;
      case kControlSwitch:
        if (!parseInteger(v, INT32_MIN, INT32_MAX, n)) return bad();
        o.controlSwitch = int32_t(n);
        break;
      case kProtocol:
        // n has 64 bits, so the full unsigned 32-bit range can be checked before the cast narrows
        // it.
        if (!parseInteger(v, 0, UINT32_MAX, n)) return bad();
        o.protocol = uint32_t(n);
        break;
      case kCameraStatus:
        if (v == "ok") o.cameraStatusFails = false;
        else if (v == "fail") o.cameraStatusFails = true;
        else return bad();
        break;
      case kFrameValid:
        if (!parseInteger(v, 0, UINT32_MAX, n)) return bad();
        o.frameValid = uint32_t(n);
        break;
      case kFrameReplyBytes:
        // The upper limit is the full size of the reply; smaller values make it deliberately
        // short.
        if (!parseInteger(v, 0, 28, n)) return bad();
        o.frameReplyBytes = uint32_t(n);
        break;
      case kMicStatus:
        if (v == "fail") {
          o.micStatusFails = true;
        } else {
          // Takes the 32-bit word in signed or unsigned form: -1 and 4294967295 both store
          // 0xFFFFFFFF.
          if (!parseInteger(v, INT32_MIN, UINT32_MAX, n)) return bad();
          o.micStatus = uint32_t(n);
          // A number cancels an earlier "fail", so the last --mic-status decides.
          o.micStatusFails = false;
        }
        break;
      case kMicDrain:
        if (!parseNumber(v, 0, 10'000'000, d)) return bad();
        o.micDrainHz = d;
        break;
      case kSectionVersion:
        if (!parseInteger(v, 0, UINT32_MAX, n)) return bad();
        o.sectionVersion = uint32_t(n);
        break;
      case kFormatList:
        if (!parseOnOff(v, o.formatList)) return bad();
        break;
      case kSource:
        if (!parseSize(v, o.sourceWidth, o.sourceHeight)) return bad();
        break;
      // Any text is accepted here; an empty path simply means that no picture is written at exit.
      case kPng: o.pngPath = v; break;
      case kWav: o.wavPath = v; break;
      case kStats:
        if (!parseNumber(v, 0, 3600, d)) return bad();
        o.statsInterval = d;
        break;
      default:
        error = "unknown option";
        return false;
    }
  }
  // Catches the word that stopped the scan: "vdev extra --fps 10" reports "extra", and --fps is
  // never looked at.
  if (optind < argc) {
    error = "unexpected argument: " + std::string(args[optind]);
    return false;
  }
  return true;
}

// A "{slot}" token is replaced wherever it occurs, even with one slot: "cam{slot}/{slot}.png"
// becomes "cam2/2.png" for slot 2. Without a token, the number is added only when several slots
// would otherwise share one file.
std::string slotPath(const std::string& path, int slot, bool severalSlots) {
  const std::string token = "{slot}";
  size_t at = path.find(token);
  if (at != std::string::npos) {
    std::string out = path;
    while ((at = out.find(token)) != std::string::npos) out.replace(at, token.size(), std::to_string(slot));
    return out;
  }
  if (!severalSlots) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot counts as an extension only inside the file name and not as its first character. For
  // slot 2, "out/a.png" gives "out/a-2.png", "out.d/a" gives "out.d/a-2" and "out/.cfg" gives
  // "out/.cfg-2". With no slash, npos + 1 wraps to 0, so a bare ".cfg" is treated the same way.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return path + "-" + std::to_string(slot);
  return path.substr(0, dot) + "-" + std::to_string(slot) + path.substr(dot);
}

}  // namespace engine::vdev
