#pragma once
// The 16 bytes a phone announces as its identity; all zero means "no phone".

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace engine {

struct PhoneId {
  std::array<uint8_t, 16> bytes{};

  static PhoneId fromBytes(const uint8_t* p) {
    PhoneId id;
    std::memcpy(id.bytes.data(), p, 16);
    return id;
  }
  bool isZero() const {
    for (uint8_t b : bytes)
      if (b != 0) return false;
    return true;
  }
  friend bool operator==(const PhoneId&, const PhoneId&) = default;

  // The host's name for the phone: the first four bytes as a little-endian int32, in decimal.
  std::string idText() const {
    uint32_t u = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                 uint32_t(bytes[3]) << 24;
    return std::to_string(static_cast<int32_t>(u));
  }
};

}  // namespace engine
