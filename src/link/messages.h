#pragma once
// The wire messages exchanged with a phone: builders for what the engine sends, readers for
// what it receives.
//
// Builders fill every byte of a fixed-size array; nothing is allocated. Pass data() and size()
// of the array to PhoneLink::send in one call.
//
// Readers take one whole received message (header included) and the number of bytes the
// caller holds. The message's size is the smaller of that number and the header's length
// field, so no reader looks past either. The one rule for short messages:
//   - a message shorter than the fields its type needs is dropped whole: the reader returns
//     std::nullopt and no field of it is used;
//   - a FormatOffer or TextList whose count needs more bytes than the message holds is
//     dropped whole as well (no partial list is ever handed on).
// Bytes beyond the fields are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/byte_order.h"
#include "common/message_header.h"
#include "common/phone_id.h"

namespace engine {

enum class MessageType : uint8_t {
  PhoneAnnouncement = 1,
  StreamStop = 2,
  Ping = 3,
  PingReply = 4,
  StreamActive = 5,
  AudioPacket = 7,
  VideoPacket = 8,
  FrameTiming = 9,
  FormatOffer = 10,
  FormatChoice = 11,
  ErrorReport = 12,
  Type13 = 13,
  Type14 = 14,
  ButtonEvent = 16,
  EngineInfo = 17,
  Focus = 18,
  IntQuadA = 19,
  FloatTriple = 20,
  FloatQuad = 21,
  IntQuadB = 22,
  PasscodeChallenge = 23,  // from the phone
  PasscodeAnswer = 23,     // to the phone, same type byte
  TextList = 24,
  FocusDistance = 25,
  CameraStatus = 26,
};

inline constexpr uint32_t kEngineIdA = 12;
inline constexpr uint32_t kEngineIdB = 15;

// Sizes of the messages the engine builds.
inline constexpr size_t kPingReplySize = 4;
inline constexpr size_t kFrameTimingSize = 16;
inline constexpr size_t kFormatChoiceSize = 24;
inline constexpr size_t kErrorReportSize = 268;
inline constexpr size_t kErrorReportTextSize = 256;
inline constexpr size_t kErrorReportMaxText = 254;
inline constexpr size_t kButtonEventSize = 12;
inline constexpr size_t kEngineInfoSize = 12;
inline constexpr size_t kFocusSize = 16;
inline constexpr size_t kFocusDistanceSize = 12;
inline constexpr size_t kPasscodeAnswerSize = 16;
inline constexpr size_t kCameraStatusSize = 16;

// Minimum sizes of the messages the engine reads.
inline constexpr size_t kPhoneAnnouncementSize = 280;
inline constexpr size_t kPhoneNameFieldSize = 256;
inline constexpr size_t kPacketHeaderSize = 8;  // AudioPacket and VideoPacket
inline constexpr size_t kFormatOfferHeaderSize = 12;
inline constexpr size_t kFormatEntrySize = 12;
inline constexpr size_t kQuadMessageSize = 20;
inline constexpr size_t kPasscodeChallengeSize = 16;
inline constexpr size_t kTextListHeaderSize = 12;
inline constexpr size_t kTextListNameSize = 256;

enum class VideoCodec : uint32_t { H264 = 1, Hevc = 2 };

template <size_t N>
using WireMessage = std::array<uint8_t, N>;

namespace detail {
template <size_t N>
inline WireMessage<N> startMessage(MessageType type) {
  WireMessage<N> m{};
  storeU32(m.data(), MessageHeader::make(uint8_t(type), uint32_t(N)).word);
  return m;
}
}  // namespace detail

// ---- Builders ----

inline WireMessage<kPingReplySize> buildPingReply() {
  return detail::startMessage<kPingReplySize>(MessageType::PingReply);
}

inline WireMessage<kFrameTimingSize> buildFrameTiming(float timestamp, float decodeSeconds,
                                                      float outputSeconds) {
  auto m = detail::startMessage<kFrameTimingSize>(MessageType::FrameTiming);
  storeF32(&m[4], timestamp);
  storeF32(&m[8], decodeSeconds);
  storeF32(&m[12], outputSeconds);
  return m;
}

inline WireMessage<kFormatChoiceSize> buildFormatChoice(VideoCodec codec, uint32_t width,
                                                        uint32_t height, float fps) {
  auto m = detail::startMessage<kFormatChoiceSize>(MessageType::FormatChoice);
  storeU32(&m[4], 1);
  storeU32(&m[8], uint32_t(codec));
  storeU32(&m[12], width);
  storeU32(&m[16], height);
  storeF32(&m[20], fps);
  return m;
}

// text: up to its first zero byte and at most 254 characters; the rest of the field is zero.
inline WireMessage<kErrorReportSize> buildErrorReport(std::string_view text,
                                                      uint32_t engineIdA = kEngineIdA,
                                                      uint32_t engineIdB = kEngineIdB) {
  auto m = detail::startMessage<kErrorReportSize>(MessageType::ErrorReport);
  storeU32(&m[4], engineIdA);
  storeU32(&m[8], engineIdB);
  size_t n = 0;
  while (n < text.size() && n < kErrorReportMaxText && text[n] != '\0') ++n;
  if (n > 0) std::memcpy(&m[12], text.data(), n);
  return m;
}

// The host's ButtonEvent: the value's form depends on the code; codes without a form send
// nothing.
inline std::optional<WireMessage<kButtonEventSize>> buildButtonEvent(int32_t code,
                                                                     int32_t value) {
  auto m = detail::startMessage<kButtonEventSize>(MessageType::ButtonEvent);
  storeI32(&m[4], code);
  switch (code) {
    case 2: case 3: case 5: case 10:
      storeI32(&m[8], 0);
      break;
    case 4: case 6: case 9: case 14:
      storeI32(&m[8], value);
      break;
    case 7:
      storeF32(&m[8], value < 0 ? -1.0f : float(double(value) / 10000.0));
      break;
    case 8:
      storeF32(&m[8], float(double(value) / 10000.0));
      break;
    case 11:
      storeI32(&m[8], 2);
      break;
    default:
      return std::nullopt;
  }
  return m;
}

// A ButtonEvent with a plain int32 value (the camera output's controls).
inline WireMessage<kButtonEventSize> buildRawButtonEvent(int32_t kind, int32_t value) {
  auto m = detail::startMessage<kButtonEventSize>(MessageType::ButtonEvent);
  storeI32(&m[4], kind);
  storeI32(&m[8], value);
  return m;
}

inline WireMessage<kEngineInfoSize> buildEngineInfo(uint32_t engineIdA = kEngineIdA,
                                                    uint32_t engineIdB = kEngineIdB) {
  auto m = detail::startMessage<kEngineInfoSize>(MessageType::EngineInfo);
  storeU32(&m[4], engineIdA);
  storeU32(&m[8], engineIdB);
  return m;
}

inline WireMessage<kFocusSize> buildFocus(float x, float y, uint8_t flag) {
  auto m = detail::startMessage<kFocusSize>(MessageType::Focus);
  storeF32(&m[4], x);
  storeF32(&m[8], y);
  storeU32(&m[12], flag);
  return m;
}

inline WireMessage<kFocusDistanceSize> buildFocusDistance(int32_t a, float b) {
  auto m = detail::startMessage<kFocusDistanceSize>(MessageType::FocusDistance);
  storeI32(&m[4], a);
  storeF32(&m[8], b);
  return m;
}

// The caller sends nothing when key is 0.
inline WireMessage<kPasscodeAnswerSize> buildPasscodeAnswer(uint32_t challengeLow,
                                                            uint32_t challengeHigh,
                                                            uint64_t key) {
  auto m = detail::startMessage<kPasscodeAnswerSize>(MessageType::PasscodeAnswer);
  storeU32(&m[4], 0);
  storeU32(&m[8], challengeLow ^ uint32_t(key));
  storeU32(&m[12], challengeHigh ^ uint32_t(key >> 32));
  return m;
}

// cameraUse: 0 not yet known, 1 nobody reads the camera, 2 an application reads it.
inline WireMessage<kCameraStatusSize> buildCameraStatus(uint32_t slotCount, uint32_t slotIndex,
                                                        uint32_t cameraUse) {
  auto m = detail::startMessage<kCameraStatusSize>(MessageType::CameraStatus);
  storeU32(&m[4], slotCount);
  storeU32(&m[8], slotIndex);
  storeU32(&m[12], cameraUse);
  return m;
}

// ---- Readers ----

// The message's bytes as far as both the header and the caller's buffer reach; empty when
// not even a header is there.
std::span<const uint8_t> messageBytes(const uint8_t* message, size_t available);

// Type byte of a message of at least 4 bytes.
std::optional<uint8_t> messageTypeOf(const uint8_t* message, size_t available);

struct PhoneAnnouncementFields {
  PhoneId id;
  uint16_t kind = 0;
  std::span<const uint8_t> nameField;  // the raw 256-byte field
  std::string_view name;  // up to the first zero byte, never past the field
};
std::optional<PhoneAnnouncementFields> readPhoneAnnouncement(const uint8_t* message,
                                                            size_t available);

struct AudioPacketFields {
  std::span<const uint8_t> packet;  // one Opus packet, may be empty
};
std::optional<AudioPacketFields> readAudioPacket(const uint8_t* message, size_t available);

struct VideoPacketFields {
  float timestamp = 0;
  std::span<const uint8_t> data;
};
std::optional<VideoPacketFields> readVideoPacket(const uint8_t* message, size_t available);

struct OfferedFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0;
};
struct FormatOfferFields {
  uint8_t capabilities = 0;  // bit 0: HEVC offered
  uint32_t count = 0;
  std::span<const uint8_t> entries;  // count × 12 bytes, all inside the message
  OfferedFormat format(size_t i) const {  // i < count
    const uint8_t* p = entries.data() + i * kFormatEntrySize;
    return OfferedFormat{loadU32(p), loadU32(p + 4), loadF32(p + 8)};
  }
  bool hevcOffered() const { return (capabilities & 1) != 0; }
};
std::optional<FormatOfferFields> readFormatOffer(const uint8_t* message, size_t available);

struct PasscodeChallengeFields {
  uint32_t challengeLow = 0;
  uint32_t challengeHigh = 0;
};
std::optional<PasscodeChallengeFields> readPasscodeChallenge(const uint8_t* message,
                                                            size_t available);

struct TextListFields {
  uint32_t count = 0;
  int32_t value = 0;
  std::span<const uint8_t> names;  // count × 256 bytes, all inside the message
};
std::optional<TextListFields> readTextList(const uint8_t* message, size_t available);

// Joins the names with "/" into out (each name up to its first zero byte within its field),
// always zero-terminated; a text longer than capacity - 1 is cut. Returns the text's length.
size_t joinTextList(const TextListFields& list, char* out, size_t capacity);

// The 20-byte messages 19 to 22: four 32-bit fields at offsets 4, 8, 12, 16.
struct QuadFields {
  std::array<uint32_t, 4> raw{};
  int32_t asInt(size_t i) const { return static_cast<int32_t>(raw[i]); }
  float asFloat(size_t i) const {
    float f;
    std::memcpy(&f, &raw[i], 4);
    return f;
  }
};
std::optional<QuadFields> readQuad(const uint8_t* message, size_t available);

struct ButtonEventFields {
  int32_t code = 0;
  int32_t value = 0;
};
std::optional<ButtonEventFields> readButtonEvent(const uint8_t* message, size_t available);

struct FocusDistanceFields {
  int32_t a = 0;
  float b = 0;
};
std::optional<FocusDistanceFields> readFocusDistance(const uint8_t* message, size_t available);

}  // namespace engine
