#pragma once
// A kept copy of the first 280 bytes of a phone's PhoneAnnouncement, read at fixed offsets:
// id at 4, kind at 20, name from 24 up to its first zero byte (at most 256 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "common/phone_id.h"

namespace engine {

struct StoredAnnouncement {
  static constexpr size_t kSize = 280;
  std::array<uint8_t, kSize> bytes{};

  // The first 280 bytes of data; zero where it is shorter.
  void copyFrom(const uint8_t* data, size_t length) {
    size_t n = length < kSize ? length : kSize;
    std::memcpy(bytes.data(), data, n);
    std::memset(bytes.data() + n, 0, kSize - n);
  }
  PhoneId id() const { return PhoneId::fromBytes(&bytes[4]); }
  uint16_t kind() const { return loadU16(&bytes[20]); }
  std::string name() const {
    const char* p = reinterpret_cast<const char*>(&bytes[24]);
    return std::string(p, strnlen(p, kSize - 24));
  }
};

}  // namespace engine
