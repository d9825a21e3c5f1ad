/*
 * Turns received bytes into checked field structs. Each reader goes through atLeast and
 * messageBytes, which bound the message, then loads its fields from fixed offsets; the two list
 * messages also pass entries, which checks the count. Spans and string views in the results point
 * into the caller's buffer and are valid only as long as it is. No state is kept.
 */
#include "link/messages.h"

#include <algorithm>

namespace engine {

// With 30 bytes held and 20 declared the result is 20 bytes; with 10 held and 20 declared it is
// 10. A declared length below the header size gives an empty span, even if more bytes are held.
std::span<const uint8_t> messageBytes(const uint8_t* message, size_t available) {
  if (message == nullptr || available < kMessageHeaderSize) return {};
  size_t declared = MessageHeader::read(message).length();
  size_t size = std::min(available, declared);
  if (size < kMessageHeaderSize) return {};
  return {message, size};
}

// The byte is returned as received, so it may match no MessageType value.
std::optional<uint8_t> messageTypeOf(const uint8_t* message, size_t available) {
  if (messageBytes(message, available).empty()) return std::nullopt;
  return MessageHeader::read(message).type();
}

namespace {

// The message when it holds at least `need` bytes, else empty.
std::span<const uint8_t> atLeast(const uint8_t* message, size_t available, size_t need) {
  // An empty result can serve as the failure sign because each reader asks for more than 0 bytes.
  auto m = messageBytes(message, available);
  if (m.size() < need) return {};
  return m;
}

// The `count` entries of `entrySize` bytes from `offset`, or nullopt when they do not fit.
std::optional<std::span<const uint8_t>> entries(std::span<const uint8_t> m, size_t offset,
                                                uint32_t count, size_t entrySize) {
  // Multiplied in 64 bits so that a huge count cannot wrap: 0x10000001 names of 256 bytes would
  // come out as 256 in 32 bits and pass the check.
  uint64_t need = uint64_t(count) * entrySize;
  // The subtraction is unsigned and needs offset <= m.size(). Both callers ensure it by passing
  // atLeast the same header size first.
  if (need > m.size() - offset) return std::nullopt;
  return m.subspan(offset, size_t(need));
}

}  // namespace

std::optional<PhoneAnnouncementFields> readPhoneAnnouncement(const uint8_t* message,
                                                            size_t available) {
  auto m = atLeast(message, available, kPhoneAnnouncementSize);
  if (m.empty()) return std::nullopt;
  PhoneAnnouncementFields f;
  f.id = PhoneId::fromBytes(&m[4]);
  f.kind = loadU16(&m[20]);
  // The field ends at 24 + 256 = 280, exactly the minimum size checked above, so subspan stays in
  // range.
  f.nameField = m.subspan(24, kPhoneNameFieldSize);
  const char* name = reinterpret_cast<const char*>(f.nameField.data());
  f.name = std::string_view(name, strnlen(name, kPhoneNameFieldSize));
  return f;
}

std::optional<AudioPacketFields> readAudioPacket(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kPacketHeaderSize);
  if (m.empty()) return std::nullopt;
  // A message of just the 8 header bytes succeeds with an empty packet.
  return AudioPacketFields{m.subspan(kPacketHeaderSize)};
}

std::optional<VideoPacketFields> readVideoPacket(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kPacketHeaderSize);
  if (m.empty()) return std::nullopt;
  return VideoPacketFields{loadF32(&m[4]), m.subspan(kPacketHeaderSize)};
}

std::optional<FormatOfferFields> readFormatOffer(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kFormatOfferHeaderSize);
  if (m.empty()) return std::nullopt;
  FormatOfferFields f;
  f.capabilities = m[6];
  f.count = loadU32(&m[8]);
  auto list = entries(m, kFormatOfferHeaderSize, f.count, kFormatEntrySize);
  // Two formats need 12 + 2 * 12 = 36 bytes; with 35 the whole offer is dropped.
  if (!list) return std::nullopt;
  f.entries = *list;
  return f;
}

std::optional<PasscodeChallengeFields> readPasscodeChallenge(const uint8_t* message,
                                                            size_t available) {
  auto m = atLeast(message, available, kPasscodeChallengeSize);
  if (m.empty()) return std::nullopt;
  return PasscodeChallengeFields{loadU32(&m[8]), loadU32(&m[12])};
}

std::optional<TextListFields> readTextList(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kTextListHeaderSize);
  if (m.empty()) return std::nullopt;
  TextListFields f;
  f.count = loadU32(&m[4]);
  f.value = loadI32(&m[8]);
  auto list = entries(m, kTextListHeaderSize, f.count, kTextListNameSize);
  if (!list) return std::nullopt;
  f.names = *list;
  return f;
}

size_t joinTextList(const TextListFields& list, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  // One byte is held back for the terminator. n never exceeds room, so room - n in append cannot
  // wrap.
  size_t room = capacity - 1;
  size_t n = 0;
  auto append = [&](const char* s, size_t len) {
    size_t take = std::min(len, room - n);
    std::memcpy(out + n, s, take);
    n += take;
  };
  size_t count = list.names.size() / kTextListNameSize;  // never past the checked span
  for (size_t i = 0; i < count && n < room; ++i) {
    const char* name = reinterpret_cast<const char*>(list.names.data() + i * kTextListNameSize);
    append(name, strnlen(name, kTextListNameSize));
    // Names a, b and c give "a/b/c"; with a capacity of 4 the text is "a/b" and 3 is returned. An
    // empty name keeps its separators, as in "a//c".
    if (i + 1 < count) append("/", 1);
  }
  out[n] = '\0';
  return n;
}

std::optional<QuadFields> readQuad(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kQuadMessageSize);
  if (m.empty()) return std::nullopt;
  QuadFields f;
  // Kept as raw bits because integer and float messages share this layout; the caller picks asInt
  // or asFloat by message type.
  for (size_t i = 0; i < 4; ++i) f.raw[i] = loadU32(&m[4 + 4 * i]);
  return f;
}

std::optional<ButtonEventFields> readButtonEvent(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kButtonEventSize);
  if (m.empty()) return std::nullopt;
  // The value is loaded as an int32 whatever the code is.
  return ButtonEventFields{loadI32(&m[4]), loadI32(&m[8])};
}

std::optional<FocusDistanceFields> readFocusDistance(const uint8_t* message, size_t available) {
  auto m = atLeast(message, available, kFocusDistanceSize);
  if (m.empty()) return std::nullopt;
  return FocusDistanceFields{loadI32(&m[4]), loadF32(&m[8])};
}

}  // namespace engine
