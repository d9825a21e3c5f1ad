#pragma once
// The 32-bit word that opens every wire message: type in bits 24..31, total length in bits 0..23.

#include <cstdint>

#include "common/byte_order.h"

namespace engine {

inline constexpr uint32_t kMaxMessageLength = 4'000'000;
inline constexpr uint32_t kMessageHeaderSize = 4;

struct MessageHeader {
  uint32_t word = 0;

  static constexpr MessageHeader make(uint8_t type, uint32_t length) {
    return MessageHeader{uint32_t(type) << 24 | (length & 0xFFFFFF)};
  }
  static MessageHeader read(const uint8_t* p) { return MessageHeader{loadU32(p)}; }
  constexpr uint8_t type() const { return uint8_t(word >> 24); }
  constexpr uint32_t length() const { return word & 0xFFFFFF; }
};

}  // namespace engine
