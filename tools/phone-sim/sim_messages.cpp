/*
 * Builds the binary messages the simulated phone sends and turns the engine's messages into log
 * text. The builders start from a zero-filled buffer, so bytes they do not set go out as zero, and
 * they put a four-byte header with type and length in front. buildReport does the same from
 * command-line text, using the small parsers here, and gives nullopt for text it cannot use.
 * describeEngineMessage goes the other way, checking the length before it reads the fields of a
 * known type. Nothing here keeps state between calls.
 */
#include "sim_messages.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/message_header.h"

namespace engine::sim {

void putHeader(uint8_t* p, uint8_t type, uint32_t length) { storeU32(p, MessageHeader::make(type, length).word); }

// Layout: header at 0, id at 4..19, kind at 20..21 with the low byte first, name at 24..279. Kind
// 0x0102 is stored as 02 01. A name of 300 characters is cut to 255, and the last byte stays zero
// from the initial fill.
std::array<uint8_t, kAnnouncementSize> buildAnnouncement(const Identity& who, uint8_t type) {
  std::array<uint8_t, kAnnouncementSize> m{};
  putHeader(m.data(), type, kAnnouncementSize);
  std::memcpy(m.data() + 4, who.id.data(), 16);
  m[20] = uint8_t(who.kind);
  m[21] = uint8_t(who.kind >> 8);
  // The name field is 256 bytes; keep a terminating zero.
  std::memcpy(m.data() + 24, who.name.data(), std::min<size_t>(who.name.size(), 255));
  return m;
}

// A 12-byte head with the format count at offset 8, then 12 bytes per format: two formats give 12
// + 24 = 36 bytes. An empty list gives the head alone with count 0.
std::vector<uint8_t> buildFormatOffer(bool hevc, const std::vector<OfferedFormat>& formats) {
  std::vector<uint8_t> m(12 + 12 * formats.size(), 0);
  putHeader(m.data(), kFormatOffer, uint32_t(m.size()));
  m[6] = hevc ? 1 : 0;
  storeU32(m.data() + 8, uint32_t(formats.size()));
  for (size_t i = 0; i < formats.size(); ++i) {
    uint8_t* e = m.data() + 12 + 12 * i;
    storeU32(e, formats[i].width);
    storeU32(e + 4, formats[i].height);
    storeF32(e + 8, formats[i].fps);
  }
  return m;
}

std::array<uint8_t, 4> buildHeaderOnly(uint8_t type) {
  std::array<uint8_t, 4> m{};
  putHeader(m.data(), type, 4);
  return m;
}

std::array<uint8_t, 16> buildPasscodeChallenge(uint64_t challenge) {
  std::array<uint8_t, 16> m{};
  putHeader(m.data(), kPasscode, 16);
  // The low half goes first: 0x1122334455667788 puts 0x55667788 at offset 8 and 0x11223344 at
  // offset 12. PasscodeAnswer is read in the same order.
  storeU32(m.data() + 8, uint32_t(challenge));
  storeU32(m.data() + 12, uint32_t(challenge >> 32));
  return m;
}

uint64_t passcodeKey(const std::string& passcode) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : passcode) {
    if (c == 0) break;
    // The int8_t cast fixes the sign whatever the platform's plain char is: byte 0xE9 enters as
    // 0xFFFFFFFFFFFFFFE9 and so flips the upper 56 bits as well. Using an unsigned byte would
    // change the key of any non-ASCII passcode.
    h ^= uint64_t(int64_t(int8_t(c)));
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

// Keeps empty parts, so "a,,b" gives three parts and an empty string gives one empty part; the
// result is never empty.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Base 0 takes decimal, 0x hex and octal with a leading zero, so "010" is 8. The range covers both
// signed and unsigned 32-bit spellings: 4294967295 and -1 store the same bits. Text too large for
// strtoll is clamped by it and then fails the range test.
bool parseI32(const std::string& s, int32_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long x = std::strtoll(s.c_str(), &end, 0);
  if (*end != 0 || x < INT32_MIN || x > UINT32_MAX) return false;
  v = int32_t(uint32_t(x));
  return true;
}

bool parseF32(const std::string& s, float& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtof(s.c_str(), &end);
  return *end == 0;
}

// Four (or `count`) numbers after the colon; `isFloat` says which are f32.
std::optional<std::vector<uint8_t>> numbers(uint8_t type, uint32_t length, const std::string& args,
                                            std::initializer_list<bool> isFloat) {
  std::vector<std::string> parts = split(args, ',');
  // The count must match exactly. Callers must also pass `length` as 4 + 4 * count (20 for four
  // values, 12 for two), because the writes below rely on it.
  if (parts.size() != isFloat.size()) return std::nullopt;
  std::vector<uint8_t> m(length, 0);
  putHeader(m.data(), type, length);
  size_t i = 0;
  for (bool f : isFloat) {
    uint8_t* at = m.data() + 4 + 4 * i;
    if (f) {
      float v;
      if (!parseF32(parts[i], v)) return std::nullopt;
      storeF32(at, v);
    } else {
      int32_t v;
      if (!parseI32(parts[i], v)) return std::nullopt;
      storeI32(at, v);
    }
    ++i;
  }
  return m;
}

}  // namespace

// Splits at the first colon only, so the colon inside a textlist stays in `args`. A form without a
// colon, such as "ping", is all `kind` with empty `args`.
std::optional<std::vector<uint8_t>> buildReport(const std::string& form) {
  size_t colon = form.find(':');
  std::string kind = form.substr(0, colon);
  std::string args = colon == std::string::npos ? std::string() : form.substr(colon + 1);
  // A bare header written out by hand: length 4 with the low byte first, and the type in byte 3,
  // where describeEngineMessage reads it too.
  if (kind == "stop") return std::vector<uint8_t>{0x04, 0, 0, kStreamStop};
  if (kind == "ping") return std::vector<uint8_t>{0x04, 0, 0, kPing};
  if (kind == "active") return std::vector<uint8_t>{0x04, 0, 0, kStreamActive};
  if (kind == "intquada") return numbers(kIntQuadA, 20, args, {false, false, false, false});
  if (kind == "floattriple") return numbers(kFloatTriple, 20, args, {true, true, true, false});
  if (kind == "floatquad") return numbers(kFloatQuad, 20, args, {true, true, true, true});
  if (kind == "intquadb") return numbers(kIntQuadB, 20, args, {false, false, false, false});
  if (kind == "button") return numbers(kButtonEvent, 12, args, {false, false});
  if (kind == "focusdistance") return numbers(kFocusDistance, 12, args, {false, true});
  if (kind == "textlist") {
    size_t sep = args.find(':');
    if (sep == std::string::npos) return std::nullopt;
    int32_t value;
    if (!parseI32(args.substr(0, sep), value)) return std::nullopt;
    std::string joined = args.substr(sep + 1);
    // split() would turn empty text into one empty name, so "textlist:7:" is handled apart and
    // gives count 0 in a 12-byte message. "textlist:7:a/b" gives 12 + 512 = 524 bytes, with count
    // 2 at offset 4 and value 7 at offset 8.
    std::vector<std::string> names = joined.empty() ? std::vector<std::string>{} : split(joined, '/');
    std::vector<uint8_t> m(12 + 256 * names.size(), 0);
    putHeader(m.data(), kTextList, uint32_t(m.size()));
    storeU32(m.data() + 4, uint32_t(names.size()));
    storeI32(m.data() + 8, value);
    for (size_t i = 0; i < names.size(); ++i)
      std::memcpy(m.data() + 12 + 256 * i, names[i].data(), std::min<size_t>(names[i].size(), 255));
    return m;
  }
  // No header is added, so the digits must include one if it is wanted: "raw:04000003" sends the
  // same four bytes as "ping".
  if (kind == "raw") {
    if (args.size() % 2 != 0 || args.empty()) return std::nullopt;
    std::vector<uint8_t> m;
    for (size_t i = 0; i < args.size(); i += 2) {
      char pair[3] = {args[i], args[i + 1], 0};
      char* end = nullptr;
      unsigned long b = std::strtoul(pair, &end, 16);
      if (*end != 0) return std::nullopt;
      m.push_back(uint8_t(b));
    }
    return m;
  }
  return std::nullopt;
}

namespace {

// Text field up to its first zero byte, never past `limit`; unprintable bytes shown as '?'.
std::string text(const uint8_t* p, size_t limit) {
  std::string s;
  for (size_t i = 0; i < limit && p[i] != 0; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7f ? char(p[i]) : '?');
  return s;
}

// Declared separately because GCC does not accept the attribute after the parameter list of a
// definition. Text beyond 511 characters is cut.
std::string lineOf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string lineOf(const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return line;
}

}  // namespace

// The type is read before any length test, so the caller must pass at least the four header bytes.
// A known type that is too short gives a "short" line instead of its fields, and an unknown type
// gives its number and length.
std::optional<std::string> describeEngineMessage(const uint8_t* m, uint32_t length, bool timingDetail) {
  uint8_t type = m[3];
  auto need = [&](uint32_t n) { return length >= n; };
  auto shortLine = [&](const char* name) { return lineOf("recv %s short length=%u", name, length); };
  switch (type) {
    case kPingReply: return lineOf("recv PingReply length=%u", length);
    case kFrameTiming:
      if (!timingDetail) return std::nullopt;
      if (!need(16)) return shortLine("FrameTiming");
      return lineOf("recv FrameTiming ts=%.4f decode=%.5f output=%.5f", loadF32(m + 4), loadF32(m + 8),
                    loadF32(m + 12));
    case kFormatChoice:
      if (!need(24)) return shortLine("FormatChoice");
      return lineOf("recv FormatChoice codec=%u %ux%u@%.1f%s", loadU32(m + 8), loadU32(m + 12), loadU32(m + 16),
                    loadF32(m + 20), loadU32(m + 4) == 1 ? "" : " fixed-field-not-1");
    case kErrorReport:
      // The text field starts at 12 and is 256 bytes wide, hence 268. The other minimums likewise
      // end at the last field read.
      if (!need(268)) return shortLine("ErrorReport");
      return lineOf("recv ErrorReport %s", text(m + 12, 256).c_str());
    case kButtonEvent:
      if (!need(12)) return shortLine("ButtonEvent");
      return lineOf("recv ButtonEvent code=%d value=%d", loadI32(m + 4), loadI32(m + 8));
    case kEngineInfo:
      if (!need(12)) return shortLine("EngineInfo");
      return lineOf("recv EngineInfo %u %u", loadU32(m + 4), loadU32(m + 8));
    case kFocus:
      if (!need(16)) return shortLine("Focus");
      return lineOf("recv Focus x=%.3f y=%.3f flag=%u", loadF32(m + 4), loadF32(m + 8), loadU32(m + 12));
    case kPasscode:
      if (!need(16)) return shortLine("PasscodeAnswer");
      return lineOf("recv PasscodeAnswer fixed=%u low=%08x high=%08x", loadU32(m + 4), loadU32(m + 8),
                    loadU32(m + 12));
    case kFocusDistance:
      if (!need(12)) return shortLine("FocusDistance");
      return lineOf("recv FocusDistance a=%d b=%.3f", loadI32(m + 4), loadF32(m + 8));
    case kCameraStatus:
      if (!need(16)) return shortLine("CameraStatus");
      return lineOf("recv CameraStatus slotCount=%u slot=%u use=%u", loadU32(m + 4), loadU32(m + 8), loadU32(m + 12));
    default: return lineOf("recv type=%u length=%u", type, length);
  }
}

}  // namespace engine::sim
