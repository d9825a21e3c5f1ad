/*
 * Checks the real length and then the header before decoding fields at fixed offsets. The returned
 * name points into the caller's buffer and must not outlive it.
 */
#include "discovery/announcement_datagram.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/message_header.h"

namespace engine {
namespace {
constexpr size_t kIdOffset = 4;
constexpr size_t kKindOffset = 20;
constexpr size_t kNameOffset = 24;
constexpr size_t kNameFieldSize = 256;
constexpr uint8_t kAnnouncementType = 1;
}  // namespace

std::optional<AnnouncementDatagram> readAnnouncementDatagram(const uint8_t* data, size_t length) {
  if (length < kAnnouncementMinSize || length > kDatagramBufferSize) return std::nullopt;
  MessageHeader header = MessageHeader::read(data);
  if (header.type() != kAnnouncementType || header.length() < kAnnouncementMinSize)
    return std::nullopt;
  AnnouncementDatagram a;
  a.id = PhoneId::fromBytes(data + kIdOffset);
  a.kind = loadU16(data + kKindOffset);
  const char* name = reinterpret_cast<const char*>(data + kNameOffset);
  // The shortest accepted datagram leaves 280 - 24 = 256 bytes, the whole field. Without a zero
  // byte the name takes all 256.
  size_t limit = std::min(kNameFieldSize, length - kNameOffset);
  const void* zero = std::memchr(name, 0, limit);
  a.name = std::string_view(name, zero ? static_cast<const char*>(zero) - name : limit);
  return a;
}

}  // namespace engine
