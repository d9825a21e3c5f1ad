#pragma once
// PhoneAnnouncement datagrams for tests, well-formed or not.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/message_header.h"

namespace engine::test {

// The id's bytes are firstIdByte, firstIdByte + 1, ...; "zeroAfterName" false fills the
// whole rest of the datagram with 'n'.
struct Datagram {
  size_t size;
  uint8_t type = 1;
  uint32_t lengthField = 280;
  uint16_t kind = 2;
  std::string name = "Pixel";
  bool zeroAfterName = true;
  uint8_t firstIdByte = 0xA0;
};

inline std::vector<uint8_t> build(const Datagram& d) {
  std::vector<uint8_t> b(d.size, 0);
  if (d.size < 280) b.resize(280);  // build in full, then cut
  storeU32(b.data(), MessageHeader::make(d.type, d.lengthField).word);
  for (int i = 0; i < 16; ++i) b[4 + i] = uint8_t(d.firstIdByte + i);
  b[20] = uint8_t(d.kind);
  b[21] = uint8_t(d.kind >> 8);
  if (d.zeroAfterName) {
    std::memcpy(b.data() + 24, d.name.data(), d.name.size());
  } else {
    std::fill(b.begin() + 24, b.end(), uint8_t('n'));
  }
  b.resize(d.size);
  return b;
}

}  // namespace engine::test
