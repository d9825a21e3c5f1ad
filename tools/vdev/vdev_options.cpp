#include "vdev_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace engine::vdev {

bool parseInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseNumber(const std::string& text, double lo, double hi, double& out) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty() || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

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

bool parseSlots(const std::string& text, std::vector<int>& out) {
  std::vector<int> slots;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    int64_t v = 0;
    if (!parseInteger(text.substr(start, comma - start), 0, 3, v)) return false;
    if (std::find(slots.begin(), slots.end(), int(v)) == slots.end()) slots.push_back(int(v));
    start = comma + 1;
  }
  std::sort(slots.begin(), slots.end());
  out = slots;
  return !out.empty();
}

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

const char* vdevUsage() {
  return "usage: vdev [options]\n"
         "  --mode section|device     section: shared section (version 6); device: pictures by write calls\n"
         "  --slots 0,1,..            slots to serve (default 0,1,2,3)\n"
         "  --width W --height H      size the application asks for (section: negative H = bottom-up)\n"
         "  --fps F --layout N        rate and pixel layout (0 BGR24, 1 YUY2, 2 I420, 3 ARGB)\n"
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
         "stdin: consumer on|off [slot], size W H [slot], layout N [slot], fps F [slot],\n"
         "       control V S [slot], snapshot PATH [slot], stats, quit\n"
         "       (the end of a piped stdin quits too; SIGTERM and SIGINT quit cleanly)\n";
}

bool parseVdevOptions(int argc, const char* const* argv, VdevOptions& o, std::string& error, bool& help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 && name != "-h") {
      error = "unknown argument: " + name;
      return false;
    }
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    auto bad = [&](const std::string& v) {
      error = "bad value for " + name + ": " + v;
      return false;
    };
    std::string v;
    int64_t n = 0;
    double d = 0;
    if (name == "--help" || name == "-h") {
      help = true;
      return true;
    } else if (name == "--verbose") {
      o.verbose = true;
    } else if (name == "--no-camera") {
      o.cameraMissing = true;
    } else if (name == "--no-mic") {
      o.micMissing = true;
    } else if (!value(v)) {
      return false;
    } else if (name == "--mode") {
      if (v == "section")
        o.mode = Mode::Section;
      else if (v == "device")
        o.mode = Mode::Device;
      else
        return bad(v);
    } else if (name == "--slots") {
      if (!parseSlots(v, o.slots)) return bad(v);
    } else if (name == "--width") {
      if (!parseInteger(v, 0, 7680, n)) return bad(v);
      o.width = int32_t(n);
    } else if (name == "--height") {
      if (!parseInteger(v, -7680, 7680, n)) return bad(v);
      o.height = int32_t(n);
    } else if (name == "--fps") {
      if (!parseNumber(v, 0, 1000, d)) return bad(v);
      o.fps = float(d);
    } else if (name == "--layout") {
      if (!parseInteger(v, INT32_MIN, INT32_MAX, n)) return bad(v);
      o.layout = int32_t(n);
    } else if (name == "--consumer") {
      if (!parseOnOff(v, o.consumer)) return bad(v);
    } else if (name == "--control-value") {
      if (!parseInteger(v, INT32_MIN, INT32_MAX, n)) return bad(v);
      o.controlValue = int32_t(n);
    } else if (name == "--control-switch") {
      if (!parseInteger(v, INT32_MIN, INT32_MAX, n)) return bad(v);
      o.controlSwitch = int32_t(n);
    } else if (name == "--protocol" || name == "--camera-protocol") {
      if (!parseInteger(v, 0, UINT32_MAX, n)) return bad(v);
      o.protocol = uint32_t(n);
    } else if (name == "--camera-status") {
      if (v == "ok")
        o.cameraStatusFails = false;
      else if (v == "fail")
        o.cameraStatusFails = true;
      else
        return bad(v);
    } else if (name == "--frame-valid") {
      if (!parseInteger(v, 0, UINT32_MAX, n)) return bad(v);
      o.frameValid = uint32_t(n);
    } else if (name == "--frame-reply-bytes") {
      if (!parseInteger(v, 0, 28, n)) return bad(v);
      o.frameReplyBytes = uint32_t(n);
    } else if (name == "--mic-status") {
      if (v == "fail") {
        o.micStatusFails = true;
      } else {
        if (!parseInteger(v, INT32_MIN, UINT32_MAX, n)) return bad(v);
        o.micStatus = uint32_t(n);
        o.micStatusFails = false;
      }
    } else if (name == "--mic-drain") {
      if (!parseNumber(v, 0, 10'000'000, d)) return bad(v);
      o.micDrainHz = d;
    } else if (name == "--section-version") {
      if (!parseInteger(v, 0, UINT32_MAX, n)) return bad(v);
      o.sectionVersion = uint32_t(n);
    } else if (name == "--format-list") {
      if (!parseOnOff(v, o.formatList)) return bad(v);
    } else if (name == "--source") {
      if (!parseSize(v, o.sourceWidth, o.sourceHeight)) return bad(v);
    } else if (name == "--png") {
      o.pngPath = v;
    } else if (name == "--wav") {
      o.wavPath = v;
    } else if (name == "--stats") {
      if (!parseNumber(v, 0, 3600, d)) return bad(v);
      o.statsInterval = d;
    } else {
      error = "unknown option: " + name;
      return false;
    }
  }
  return true;
}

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
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return path + "-" + std::to_string(slot);
  return path.substr(0, dot) + "-" + std::to_string(slot) + path.substr(dot);
}

}  // namespace engine::vdev
