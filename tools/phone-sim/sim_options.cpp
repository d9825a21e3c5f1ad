/*
 * Turns the command line into a SimOptions, or into a one-line reason why it cannot.
 * parseSimOptions first resets the result to its defaults, then walks the arguments with
 * getopt_long, passing values through small strict parsers that refuse trailing text and, where
 * given, values out of range. The first bad option ends the parse, with its reason in `error`.
 * Reports and passcode keys are computed here through sim_messages, so the rest of the program
 * receives finished bytes and numbers. getopt's global variables are used, so two parses must not
 * run at the same time.
 */
#include "sim_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>

#include <getopt.h>

namespace engine::sim {
namespace {

// The defaults and value forms in this text are separate from the code that applies them, so a
// change to an option, its default or its form has to be made here as well.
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
    "  --width <n>              stream this width instead of what the engine chose\n"
    "  --height <n>             stream this height instead of what the engine chose\n"
    "  --fps <f>                stream this rate instead of what the engine chose\n"
    "  --frames <n>             stop streaming after n pictures\n"
    "  --gop <n>                pictures per keyframe (default 30)\n"
    "  --no-audio               no audio packets\n"
    "  --tone <hz>              audio tone (default 440)\n"
    "  --ping-interval <s>      send Ping every s seconds\n"
    "  --passcode-challenge <hex64>  ask for the passcode before offering formats\n"
    "  --passcode <text>        expected answer: the key of this passcode\n"
    "  --passcode-key <hex64>   expected answer key\n"
    "  --send <report>          extra message (repeatable): intquada:1,2,3,4 floattriple:f,f,f,i\n"
    "                           floatquad:f,f,f,f intquadb:... button:c,v focusdistance:i,f\n"
    "                           textlist:value:a/b/c stop ping active raw:<hex>\n"
    "  --send-delay <s>         send the --send messages s seconds after connecting\n"
    "  --announce-multicast <ifname>  announcement datagrams on that interface, once a second\n"
    "  --announce-once          only one datagram per family\n"
    "  --exit-after <s>         exit after s seconds\n"
    "  --timing-detail          print every FrameTiming (otherwise counted)\n"
    "  --clock-numbers          picture numbers from the system clock in milliseconds (modulo 2^24),\n"
    "                           so pictures of every simulator and connection come in one order\n"
    "faults:\n"
    "  --stop-reading-after <s> read nothing more from the engine s seconds after it connects\n"
    "                           (its sends then block once the socket buffers are full)\n"
    "  --stop-sending-after <s> send nothing more s seconds after connecting, stay connected\n"
    "  --die-in-frame <n>       exit at once halfway through sending video picture n\n"
    "  -h, --help               this text\n"
    "Values go as \"--option value\" or \"--option=value\"; bad options exit with status 2.\n";

// Needs exactly two characters per output byte, so 32 for a 16-byte id. Bytes are written as they
// are parsed, so a failure can leave `out` partly changed; parseSimOptions then returns Bad.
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
  // Needed because strtoull converts nothing from an empty string and leaves `end` on its
  // terminator, which would pass the test below as 0. The next two parsers guard against the same
  // case.
  if (!*s) return false;
  char* end = nullptr;
  v = std::strtoull(s, &end, 16);
  return *end == 0;
}

// Base 10 only, so "010" is 10 here, unlike in a report value. Both bounds are inclusive. A number
// too large for strtoll is clamped to the type's limit, which a smaller `hi` then refuses.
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
  // Written as two positive comparisons, so "nan" is refused: it compares false with both bounds.
  // "inf" fails the upper bound.
  return *end == 0 && v >= lo && v <= hi;
}

// Replaces the list rather than adding to it, so "--formats" with an empty value offers none.
// "1920x1080@30,1280x720@60" gives two entries. A comma at the very end is accepted, but an empty
// item before another one is not.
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
    // The extra %c catches trailing text: "640x480@30" converts three items, while "640x480@30x"
    // converts four and is refused.
    if (std::sscanf(one.c_str(), "%ux%u@%f%c", &w, &h, &fps, &tail) != 3) return false;
    out.push_back({w, h, fps});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

const char* simUsage() { return kUsage; }

// Options apply in the order given, so a repeated one overrides the earlier value, except --send,
// which adds to a list. After Bad or Help, `o` may hold only part of the command line and should
// not be used to run.
ParseResult parseSimOptions(int argc, char** argv, SimOptions& o, std::string& error) {
  // Swapped in rather than move-assigned from a temporary, which g++ 12 at -O3 wrongly takes
  // for a read of an uninitialised string.
  SimOptions defaults;
  std::swap(o, defaults);
  // A fixed default id, so repeated runs are the same phone.
  const uint8_t defaultId[16] = {0x5a, 0x17, 0xc0, 0x1e, 0x0b, 0xad, 0xf0, 0x0d,
                                 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  std::memcpy(o.identity.id.data(), defaultId, 16);
  enum : int {
    // Starts at 256 so that no option value collides with the characters getopt_long can return,
    // 'h', ':' and '?'. Inside this function these names hide equal ones outside it: kPasscode
    // here is the option, not the message type.
    kId = 256, kName, kKind, kBind, kInfoPort, kStreamPort, kInfoType, kInfoBytes, kFormats, kHevc, kWidth, kHeight,
    kFps, kFrames, kGop, kNoAudio, kTone, kPingInterval, kChallenge, kPasscode, kPasscodeKey, kSend, kSendDelay,
    kAnnounce, kAnnounceOnce, kExitAfter, kTimingDetail, kStopReading, kStopSending, kDieInFrame, kClockNumbers,
  };
  // With a null flag pointer, getopt_long returns the last column, which the switch below handles;
  // a new option needs an enumerator, a row here and a case there. The all-zero row ends the
  // table. Unique prefixes of long names are accepted too.
  static const option longOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"id", required_argument, nullptr, kId},
      {"name", required_argument, nullptr, kName},
      {"kind", required_argument, nullptr, kKind},
      {"bind", required_argument, nullptr, kBind},
      {"info-port", required_argument, nullptr, kInfoPort},
      {"stream-port", required_argument, nullptr, kStreamPort},
      {"info-type", required_argument, nullptr, kInfoType},
      {"info-bytes", required_argument, nullptr, kInfoBytes},
      {"formats", required_argument, nullptr, kFormats},
      {"hevc", no_argument, nullptr, kHevc},
      {"width", required_argument, nullptr, kWidth},
      {"height", required_argument, nullptr, kHeight},
      {"fps", required_argument, nullptr, kFps},
      {"frames", required_argument, nullptr, kFrames},
      {"gop", required_argument, nullptr, kGop},
      {"no-audio", no_argument, nullptr, kNoAudio},
      {"tone", required_argument, nullptr, kTone},
      {"ping-interval", required_argument, nullptr, kPingInterval},
      {"passcode-challenge", required_argument, nullptr, kChallenge},
      {"passcode", required_argument, nullptr, kPasscode},
      {"passcode-key", required_argument, nullptr, kPasscodeKey},
      {"send", required_argument, nullptr, kSend},
      {"send-delay", required_argument, nullptr, kSendDelay},
      {"announce-multicast", required_argument, nullptr, kAnnounce},
      {"announce-once", no_argument, nullptr, kAnnounceOnce},
      {"exit-after", required_argument, nullptr, kExitAfter},
      {"timing-detail", no_argument, nullptr, kTimingDetail},
      {"stop-reading-after", required_argument, nullptr, kStopReading},
      {"stop-sending-after", required_argument, nullptr, kStopSending},
      {"die-in-frame", required_argument, nullptr, kDieInFrame},
      {"clock-numbers", no_argument, nullptr, kClockNumbers},
      {nullptr, 0, nullptr, 0},
  };
  // Stores the reason and returns Bad in one expression, so each failing case can simply return
  // it.
  auto bad = [&](const std::string& why) {
    error = why;
    return ParseResult::Bad;
  };
  opterr = 0;  // the reasons are ours
  optind = 0;  // parse from the start, also when called again
  int c;
  // The leading colon in ":h" makes a missing value come back as ':' rather than '?', which lets
  // the two get different messages.
  while ((c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
    // Null for options that take no value; their cases must not use it.
    const char* v = optarg;
    // The argument getopt has just consumed, used to name an option in an error. For a missing
    // value that is the option itself. The tests keep the index inside argv.
    const std::string name = optind - 1 < argc && optind >= 1 ? argv[optind - 1] : "";
    // Builds messages such as: --fps: 1..240 expected, not "500".
    auto badValue = [&](const char* option, const char* what) {
      return bad(std::string("--") + option + ": " + what + (v ? std::string(", not \"") + v + "\"" : std::string()));
    };
    long long n;
    double d;
    uint64_t u;
    switch (c) {
      case 'h': return ParseResult::Help;
      case ':': return bad("missing value for " + name);
      case '?':
        // For an unknown short option, optopt holds its letter. For an unknown or ambiguous long
        // one it is 0, and the text from argv is shown instead.
        return bad(optopt ? std::string("unknown option -") + char(optopt) : "unknown or ambiguous option " + name);
      case kHevc: o.hevc = true; break;
      case kNoAudio: o.audio = false; break;
      case kAnnounceOnce: o.announceOnce = true; break;
      case kTimingDetail: o.timingDetail = true; break;
      case kClockNumbers: o.clockNumbers = true; break;
      case kId:
        if (!parseHex(v, o.identity.id.data(), 16)) return badValue("id", "32 hex digits expected");
        break;
      case kName: o.identity.name = v; break;
      case kKind:
        // The bounds match uint16_t, so the cast below loses nothing.
        if (!parseLong(v, 0, 65535, n)) return badValue("kind", "a number 0..65535 expected");
        o.identity.kind = uint16_t(n);
        break;
      case kBind: o.bind = v; break;
      case kInfoPort:
        // Only this port accepts -1, which makes main open no info listener; 0 asks for a free
        // port.
        if (!parseLong(v, -1, 65535, n)) return badValue("info-port", "a port 0..65535 or -1 expected");
        o.infoPort = int(n);
        break;
      case kStreamPort:
        if (!parseLong(v, 0, 65535, n)) return badValue("stream-port", "a port 0..65535 expected");
        o.streamPort = int(n);
        break;
      case kInfoType:
        if (!parseLong(v, 0, 255, n)) return badValue("info-type", "a message type 0..255 expected");
        o.infoType = uint8_t(n);
        break;
      case kInfoBytes:
        // The upper bound matters beyond the message: main sends this many bytes straight from the
        // 280-byte answer, and a larger count would read past its end.
        if (!parseLong(v, 0, kAnnouncementSize, n)) return badValue("info-bytes", "a count 0..280 expected");
        o.infoBytes = size_t(n);
        break;
      case kFormats:
        if (!parseFormats(v, o.formats)) return badValue("formats", "WxH@fps,... expected");
        break;
      case kWidth:
        if (!parseLong(v, 16, 3840, n)) return badValue("width", "16..3840 expected");
        o.width = uint32_t(n);
        break;
      case kHeight:
        if (!parseLong(v, 16, 2160, n)) return badValue("height", "16..2160 expected");
        o.height = uint32_t(n);
        break;
      case kFps:
        if (!parseDouble(v, 1, 240, d)) return badValue("fps", "1..240 expected");
        o.fps = float(d);
        break;
      case kFrames:
        if (!parseLong(v, 0, INT64_MAX, n)) return badValue("frames", "a count expected");
        o.frames = uint64_t(n);
        break;
      case kGop:
        if (!parseLong(v, 1, 10000, n)) return badValue("gop", "1..10000 expected");
        o.gop = int(n);
        break;
      case kTone:
        if (!parseDouble(v, 1, 20000, d)) return badValue("tone", "1..20000 Hz expected");
        o.toneHz = d;
        break;
      case kPingInterval:
        if (!parseDouble(v, 0, 3600, d)) return badValue("ping-interval", "0..3600 seconds expected");
        o.pingInterval = d;
        break;
      case kChallenge:
        if (!parseU64Hex(v, u)) return badValue("passcode-challenge", "up to 16 hex digits expected");
        o.passcodeChallenge = u;
        break;
      case kPasscodeKey:
        if (!parseU64Hex(v, u)) return badValue("passcode-key", "up to 16 hex digits expected");
        o.passcodeKey = u;
        break;
      // Writes the same field as --passcode-key, so whichever of the two comes last decides the
      // expected answer.
      case kPasscode: o.passcodeKey = passcodeKey(v); break;
      case kSend: {
        // Built while parsing, so a malformed report stops the program before it listens. The
        // reports keep their command-line order.
        std::optional<std::vector<uint8_t>> m = buildReport(v);
        if (!m) return badValue("send", "a report form expected (see --help)");
        o.reports.push_back(std::move(*m));
        break;
      }
      case kSendDelay:
        if (!parseDouble(v, 0, 3600, d)) return badValue("send-delay", "0..3600 seconds expected");
        o.reportDelay = d;
        break;
      case kAnnounce:
        // An empty name has to be refused here, because main takes an empty announceInterface to
        // mean that nothing is announced.
        if (!*v) return badValue("announce-multicast", "an interface name expected");
        o.announceInterface = v;
        break;
      case kExitAfter:
        // Zero is accepted and means no limit, since main compares the time only when the value is
        // above 0.
        if (!parseDouble(v, 0, 1e7, d)) return badValue("exit-after", "seconds expected");
        o.exitAfter = d;
        break;
      case kStopReading:
        if (!parseDouble(v, 0, 1e7, d)) return badValue("stop-reading-after", "seconds expected");
        o.stopReadingAfter = d;
        break;
      case kStopSending:
        if (!parseDouble(v, 0, 1e7, d)) return badValue("stop-sending-after", "seconds expected");
        o.stopSendingAfter = d;
        break;
      case kDieInFrame:
        if (!parseLong(v, 0, INT64_MAX, n)) return badValue("die-in-frame", "a picture number expected");
        o.dieInFrame = uint64_t(n);
        break;
      default: return bad("unknown option " + name);
    }
  }
  // getopt_long normally moves plain arguments behind the options, so a stray word is found here
  // wherever it stood: "foo --hevc" is refused as well as "--hevc foo".
  if (optind < argc) return bad(std::string("unexpected argument \"") + argv[optind] + "\"");
  return ParseResult::Ok;
}

}  // namespace engine::sim
