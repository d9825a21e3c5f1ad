/*
 * Builds phone messages as byte vectors of exact length. Each builder asks phoneMessage for a
 * zeroed buffer with the header filled in, then stores its own fields at fixed offsets. Gaps and
 * the zero after a name come from that zero fill.
 */
#pragma once
// Messages as a phone sends them, built byte by byte for the tests.

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/phone_id.h"

namespace engine::testing {

inline std::vector<uint8_t> phoneMessage(uint8_t type, size_t length) {
  std::vector<uint8_t> m(length, 0);
  // The type takes the top byte and the whole length, header included, the lower 24 bits, so
  // length must be at least 4 and below 2^24.
  storeU32(m.data(), uint32_t(type) << 24 | uint32_t(length));
  return m;
}

inline PhoneId makeId(uint8_t first, uint8_t second = 0x55) {
  PhoneId id;
  id.bytes[0] = first;
  id.bytes[1] = second;
  id.bytes[15] = 0xAA;
  return id;
}

struct Offer {
  uint32_t w, h;
  float fps;
};
inline std::vector<uint8_t> formatOffer(const std::vector<Offer>& formats, bool hevc = false) {
  auto m = phoneMessage(10, 12 + 12 * formats.size());
  m[6] = hevc ? 1 : 0;
  storeU32(&m[8], uint32_t(formats.size()));
  for (size_t i = 0; i < formats.size(); ++i) {
    storeU32(&m[12 + 12 * i], formats[i].w);
    storeU32(&m[16 + 12 * i], formats[i].h);
    storeF32(&m[20 + 12 * i], formats[i].fps);
  }
  return m;
}

inline std::vector<uint8_t> announcement(const PhoneId& id, uint16_t kind, const std::string& name) {
  auto m = phoneMessage(1, 280);
  std::memcpy(&m[4], id.bytes.data(), 16);
  m[20] = uint8_t(kind);
  m[21] = uint8_t(kind >> 8);
  // The name field has 256 bytes; copying at most 255 keeps its closing zero.
  std::memcpy(&m[24], name.data(), std::min<size_t>(name.size(), 255));
  return m;
}

inline std::vector<uint8_t> textList(const std::vector<std::string>& names, int32_t value) {
  auto m = phoneMessage(24, 12 + 256 * names.size());
  storeU32(&m[4], uint32_t(names.size()));
  storeI32(&m[8], value);
  // Names are not cut here: keep each to 255 bytes so that its 256-byte slot still ends in zero.
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(&m[12 + 256 * i], names[i].data(), names[i].size());
  return m;
}

}  // namespace engine::testing
