#pragma once
// The phone's side of the wire format, built from the message layouts directly (not from the
// engine's own builders) so that the simulator checks the engine independently.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::sim {

inline constexpr size_t kAnnouncementSize = 280;

enum MessageType : uint8_t {
  kPhoneAnnouncement = 1,
  kStreamStop = 2,
  kPing = 3,
  kPingReply = 4,
  kStreamActive = 5,
  kAudioPacket = 7,
  kVideoPacket = 8,
  kFrameTiming = 9,
  kFormatOffer = 10,
  kFormatChoice = 11,
  kErrorReport = 12,
  kButtonEvent = 16,
  kEngineInfo = 17,
  kFocus = 18,
  kIntQuadA = 19,
  kFloatTriple = 20,
  kFloatQuad = 21,
  kIntQuadB = 22,
  kPasscode = 23,  // challenge from the phone, answer from the engine
  kTextList = 24,
  kFocusDistance = 25,
  kCameraStatus = 26,
};

struct Identity {
  std::array<uint8_t, 16> id{};
  uint16_t kind = 2;
  std::string name = "Sim Phone";
};

struct OfferedFormat {
  uint32_t width;
  uint32_t height;
  float fps;
};

void putHeader(uint8_t* p, uint8_t type, uint32_t length);

// 280 bytes; `type` other than 1 makes a deliberately wrong answer for probe tests.
std::array<uint8_t, kAnnouncementSize> buildAnnouncement(const Identity& who, uint8_t type = kPhoneAnnouncement);
std::vector<uint8_t> buildFormatOffer(bool hevc, const std::vector<OfferedFormat>& formats);
std::array<uint8_t, 4> buildHeaderOnly(uint8_t type);
std::array<uint8_t, 16> buildPasscodeChallenge(uint64_t challenge);

// A report message from a command-line form such as "intquada:1,2,3,4", "floattriple:1.5,2,3,4",
// "floatquad:1,2,3,4", "intquadb:1,2,3,4", "button:code,value", "focusdistance:a,b",
// "textlist:value:a/b/c", "stop", "ping", "active", or "raw:<hex>" (bytes sent as given).
// nullopt when the text is not understood.
std::optional<std::vector<uint8_t>> buildReport(const std::string& form);

// The key a host derives from a passcode text: 64-bit FNV-1a over the bytes, each byte
// sign-extended before it is combined.
uint64_t passcodeKey(const std::string& passcode);

// One line describing a message from the engine, or nullopt for FrameTiming when
// `timingDetail` is false (those are only counted). Reads only within `length` bytes.
std::optional<std::string> describeEngineMessage(const uint8_t* message, uint32_t length, bool timingDetail);

}  // namespace engine::sim
