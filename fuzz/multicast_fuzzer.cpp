// Announcement datagrams as they come off the multicast socket: at most the receive buffer's
// bytes are kept, the datagram's real length comes beside them.

#include <algorithm>
#include <vector>

#include "discovery/announcement_datagram.h"
#include "fuzz_support.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says now and then that the datagram was longer than the buffer.
  const bool cut = data[0] >= 0xF0;
  data += 1;
  size -= 1;
  size_t length = cut ? kDatagramBufferSize + 1 + size : std::min(size, kDatagramBufferSize);
  std::vector<uint8_t> kept(data, data + std::min(size, kDatagramBufferSize));
  if (cut) kept.resize(kDatagramBufferSize);
  if (auto d = readAnnouncementDatagram(kept.data(), length)) {
    FUZZ_CHECK(!cut && length >= kAnnouncementMinSize);
    FUZZ_CHECK(fuzz::within(d->name.data(), d->name.size(), kept.data(), kept.size()));
    FUZZ_CHECK(d->name.find('\0') == std::string_view::npos);
  }
  return 0;
}
