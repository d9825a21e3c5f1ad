#include "sim_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine::sim {
namespace {

const char kUsage[] =
    "usage: phone-sim [options]\n"
    "  --id <32 hex>            phone id (16 bytes)\n"
    "  --name <text>            display name\n"
    "  --kind <n>               kind (default 2)\n"
    "  --bind <addr>            listen address, IPv4 or IPv6 literal (default 127.0.0.1)\n"
    "  --info-port <n>          info port (default 4697, 0 = free port, -1 = none)\n"
    "  --stream-port <n>        stream port (default 4699, 0 = free port)\n"
    "  --info-type <n>          message type of the info answer (default 1)\n"
    "  --info-bytes <n>         send only the first n bytes of the info answer\n"
    "  --formats <WxH@fps,...>  offered formats (empty for none)\n"
    "  --hevc                   offer HEVC\n"
    "  --width/--height/--fps   stream this instead of what the engine chose\n"
    "  --frames <n>             stop streaming after n pictures\n"
    "  --gop <n>                pictures per keyframe (default 30)\n"
    "  --no-audio               no audio packets\n"
    "  --tone <hz>              audio tone (default 440)\n"
    "  --ping-interval <s>      send Ping every s seconds\n"
    "  --passcode-challenge <hex64>  ask for the passcode before offering formats\n"
    "  --passcode <text> | --passcode-key <hex64>  expected answer key\n"
    "  --send <report>          extra message (repeatable): intquada:1,2,3,4 floattriple:f,f,f,i\n"
    "                           floatquad:f,f,f,f intquadb:... button:c,v focusdistance:i,f\n"
    "                           textlist:value:a/b/c stop ping active raw:<hex>\n"
    "  --send-delay <s>         send the --send messages s seconds after connecting\n"
    "  --announce-multicast <ifname>  announcement datagrams on that interface, once a second\n"
    "  --announce-once          only one datagram per family\n"
    "  --exit-after <s>         exit after s seconds\n"
    "  --timing-detail          print every FrameTiming (otherwise counted)\n";

bool parseHex(const char* s, uint8_t* out, size_t bytes) {
  if (std::strlen(s) != 2 * bytes) return false;
  for (size_t i = 0; i < bytes; ++i) {
    char pair[3] = {s[2 * i], s[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long v = std::strtoul(pair, &end, 16);
    if (*end != 0) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

bool parseU64Hex(const char* s, uint64_t& v) {
  if (!*s) return false;
  char* end = nullptr;
  v = std::strtoull(s, &end, 16);
  return *end == 0;
}

bool parseLong(const char* s, long long lo, long long hi, long long& v) {
  if (!*s) return false;
  char* end = nullptr;
  v = std::strtoll(s, &end, 10);
  return *end == 0 && v >= lo && v <= hi;
}

bool parseDouble(const char* s, double lo, double hi, double& v) {
  if (!*s) return false;
  char* end = nullptr;
  v = std::strtod(s, &end);
  return *end == 0 && v >= lo && v <= hi;
}

bool parseFormats(const char* s, std::vector<OfferedFormat>& out) {
  out.clear();
  std::string all(s);
  size_t start = 0;
  while (start < all.size()) {
    size_t comma = all.find(',', start);
    std::string one = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned w = 0, h = 0;
    float fps = 0;
    char tail = 0;
    if (std::sscanf(one.c_str(), "%ux%u@%f%c", &w, &h, &fps, &tail) != 3) return false;
    out.push_back({w, h, fps});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

std::optional<SimOptions> parseSimOptions(int argc, char** argv) {
  SimOptions o;
  // A fixed default id, so repeated runs are the same phone.
  const uint8_t defaultId[16] = {0x5a, 0x17, 0xc0, 0x1e, 0x0b, 0xad, 0xf0, 0x0d,
                                 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  std::memcpy(o.identity.id.data(), defaultId, 16);
  auto bad = [&](const char* what, const char* value) -> std::optional<SimOptions> {
    std::fprintf(stderr, "phone-sim: bad %s%s%s\n%s", what, value ? ": " : "", value ? value : "", kUsage);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto flag = [&](const char* name) { return a == name; };
    const char* v = nullptr;
    auto value = [&](const char* name) {
      if (a != name) return false;
      v = i + 1 < argc ? argv[++i] : nullptr;
      return true;
    };
    long long n;
    double d;
    uint64_t u;
    if (flag("--help") || flag("-h")) {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (flag("--hevc")) {
      o.hevc = true;
    } else if (flag("--no-audio")) {
      o.audio = false;
    } else if (flag("--announce-once")) {
      o.announceOnce = true;
    } else if (flag("--timing-detail")) {
      o.timingDetail = true;
    } else if (value("--id")) {
      if (!v || !parseHex(v, o.identity.id.data(), 16)) return bad("--id", v);
    } else if (value("--name")) {
      if (!v) return bad("--name", v);
      o.identity.name = v;
    } else if (value("--kind")) {
      if (!v || !parseLong(v, 0, 65535, n)) return bad("--kind", v);
      o.identity.kind = uint16_t(n);
    } else if (value("--bind")) {
      if (!v) return bad("--bind", v);
      o.bind = v;
    } else if (value("--info-port")) {
      if (!v || !parseLong(v, -1, 65535, n)) return bad("--info-port", v);
      o.infoPort = int(n);
    } else if (value("--stream-port")) {
      if (!v || !parseLong(v, 0, 65535, n)) return bad("--stream-port", v);
      o.streamPort = int(n);
    } else if (value("--info-type")) {
      if (!v || !parseLong(v, 0, 255, n)) return bad("--info-type", v);
      o.infoType = uint8_t(n);
    } else if (value("--info-bytes")) {
      if (!v || !parseLong(v, 0, kAnnouncementSize, n)) return bad("--info-bytes", v);
      o.infoBytes = size_t(n);
    } else if (value("--formats")) {
      if (!v || !parseFormats(v, o.formats)) return bad("--formats", v);
    } else if (value("--width")) {
      if (!v || !parseLong(v, 16, 3840, n)) return bad("--width", v);
      o.width = uint32_t(n);
    } else if (value("--height")) {
      if (!v || !parseLong(v, 16, 2160, n)) return bad("--height", v);
      o.height = uint32_t(n);
    } else if (value("--fps")) {
      if (!v || !parseDouble(v, 1, 240, d)) return bad("--fps", v);
      o.fps = float(d);
    } else if (value("--frames")) {
      if (!v || !parseLong(v, 0, INT64_MAX, n)) return bad("--frames", v);
      o.frames = uint64_t(n);
    } else if (value("--gop")) {
      if (!v || !parseLong(v, 1, 10000, n)) return bad("--gop", v);
      o.gop = int(n);
    } else if (value("--tone")) {
      if (!v || !parseDouble(v, 1, 20000, d)) return bad("--tone", v);
      o.toneHz = d;
    } else if (value("--ping-interval")) {
      if (!v || !parseDouble(v, 0, 3600, d)) return bad("--ping-interval", v);
      o.pingInterval = d;
    } else if (value("--passcode-challenge")) {
      if (!v || !parseU64Hex(v, u)) return bad("--passcode-challenge", v);
      o.passcodeChallenge = u;
    } else if (value("--passcode-key")) {
      if (!v || !parseU64Hex(v, u)) return bad("--passcode-key", v);
      o.passcodeKey = u;
    } else if (value("--passcode")) {
      if (!v) return bad("--passcode", v);
      o.passcodeKey = passcodeKey(v);
    } else if (value("--send")) {
      std::optional<std::vector<uint8_t>> m = v ? buildReport(v) : std::nullopt;
      if (!m) return bad("--send", v);
      o.reports.push_back(std::move(*m));
    } else if (value("--send-delay")) {
      if (!v || !parseDouble(v, 0, 3600, d)) return bad("--send-delay", v);
      o.reportDelay = d;
    } else if (value("--announce-multicast")) {
      if (!v || !*v) return bad("--announce-multicast", v);
      o.announceInterface = v;
    } else if (value("--exit-after")) {
      if (!v || !parseDouble(v, 0, 1e7, d)) return bad("--exit-after", v);
      o.exitAfter = d;
    } else {
      return bad("option", argv[i]);
    }
  }
  return o;
}

}  // namespace engine::sim
