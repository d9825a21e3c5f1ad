#pragma once
// Accepting a PhoneAnnouncement that arrived as a multicast datagram.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/phone_id.h"

namespace engine {

inline constexpr size_t kAnnouncementMinSize = 280;
inline constexpr size_t kDatagramBufferSize = 560;

struct AnnouncementDatagram {
  PhoneId id;
  int32_t kind = 0;
  std::string_view name;  // up to the first zero byte, within the name field and the datagram
};

// length is the datagram's real length, even when it did not fit the receive buffer;
// data holds min(length, kDatagramBufferSize) bytes. Datagrams longer than the buffer,
// shorter than an announcement, or with another type or a short length field are refused.
std::optional<AnnouncementDatagram> readAnnouncementDatagram(const uint8_t* data, size_t length);

}  // namespace engine
