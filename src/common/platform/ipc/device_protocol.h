#pragma once
// One control call on a device socket: request {u32 code, u32 inLength, u32 outCapacity}
// followed by inLength bytes; reply {u32 ok, u32 returned} followed by returned bytes.
// All words little-endian.

#include <cstdint>

#include "common/byte_order.h"

namespace engine {

inline constexpr uint32_t kControlRequestHeaderSize = 12;
inline constexpr uint32_t kControlReplyHeaderSize = 8;
// Bounds both sides keep to: the largest input is one picture, the largest reply 32 bytes.
inline constexpr uint32_t kControlMaxInput = 32u * 1024u * 1024u;
inline constexpr uint32_t kControlMaxOutput = 64u * 1024u;
// A call that makes no progress for this long fails.
inline constexpr int kControlStepTimeoutMs = 2000;

struct ControlRequestHeader {
  uint32_t code = 0;
  uint32_t inLength = 0;
  uint32_t outCapacity = 0;
};

struct ControlReplyHeader {
  uint32_t ok = 0;
  uint32_t returned = 0;
};

inline void encodeRequestHeader(const ControlRequestHeader& h, uint8_t* p) {
  storeU32(p, h.code);
  storeU32(p + 4, h.inLength);
  storeU32(p + 8, h.outCapacity);
}
inline ControlRequestHeader decodeRequestHeader(const uint8_t* p) {
  return {loadU32(p), loadU32(p + 4), loadU32(p + 8)};
}
inline void encodeReplyHeader(const ControlReplyHeader& h, uint8_t* p) {
  storeU32(p, h.ok);
  storeU32(p + 4, h.returned);
}
inline ControlReplyHeader decodeReplyHeader(const uint8_t* p) { return {loadU32(p), loadU32(p + 4)}; }

}  // namespace engine
