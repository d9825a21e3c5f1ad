// The dispatcher on a stream of messages from one phone: whatever it passes on lies inside the
// message, texts are terminated, and every reply is one whole message of its own stated length.

#include <arpa/inet.h>

#include "common/message_header.h"
#include "directory/phone_directory.h"
#include "fuzz_support.h"
#include "link/dispatch_target.h"
#include "link/dispatcher.h"
#include "link/phone_link.h"

using namespace engine;

namespace {

// The message now being dispatched. The harness sets both before each dispatchMessage call, and
// Target's callbacks measure the pointers they receive against them.
const uint8_t* current = nullptr;
size_t currentLength = 0;

class ReplyCheck final : public PhoneLink {
 public:
  bool send(const uint8_t* data, size_t length) override {
    // Checked first because the next line reads four bytes.
    FUZZ_CHECK(length >= 4 && length <= kMaxMessageLength);
    uint32_t word = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    // The low 24 bits of the little-endian first word are the length, and the top byte is left out
    // of the comparison: bytes 10 00 00 07 (hex) give 0x07000010, so the reply must be 16 bytes
    // long.
    FUZZ_CHECK((word & 0xFFFFFF) == length);
    return true;
  }
  void close() override {}
};

class Target final : public DispatchTarget {
 public:
  // Passed on to the real directory, so a state change made by one message is there for the later
  // ones of the same input.
  void recordLinkState(PhoneLink& link, LinkState state) override { phoneDirectory().recordLinkState(link, state); }
  void refreshAllSlots() override {}
  void stopStreaming() override {}
  void onPing(PhoneLink&) override {}
  void onStreamConfig(PhoneLink&, const uint8_t* m, size_t n) override {
    FUZZ_CHECK(fuzz::within(m, n, current, currentLength));
  }
  // strlen has to find a terminator, so an unterminated text makes it read on past the end.
  void onTextList(const char* text, int32_t) override { FUZZ_CHECK(std::strlen(text) < 65536); }
  void onButtonEvent(int32_t, int32_t) override {}
  void onIntQuadA(int32_t, int32_t, int32_t, int32_t) override {}
  void onFloatTriple(float, float, float, int32_t) override {}
  void onFloatQuad(float, float, float, float) override {}
  void onIntQuadB(int32_t, int32_t, int32_t, int32_t) override {}
  void onFocusDistance(int32_t, float) override {}
  void onVideoPacket(const uint8_t* d, size_t n, float) override { FUZZ_CHECK(fuzz::within(d, n, current, currentLength)); }
  void onAudioPacket(const uint8_t* d, size_t n) override {
    // Unlike a video packet, an audio packet must also hold at least one byte.
    FUZZ_CHECK(n > 0 && fuzz::within(d, n, current, currentLength));
  }
  void onFrameTiming() override {}
  void onStreamActive() override {}
  void onType14() override {}
  // The same value for every phone, so a replayed input meets the same hash.
  uint64_t passcodeHashFor(const PhoneId&) override { return 0x0123456789ABCDEFull; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("dispatcher");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target target;
  ReplyCheck link;
  link.phoneId.bytes[0] = 5;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Registered under the link's own id before the first message; the port goes in as its own
  // argument, and sin_port stays zero.
  phoneDirectory().phoneFound(link.phoneId, 2, "Phone", reinterpret_cast<sockaddr*>(&a), htons(4699));
  fuzz::forEachMessage(data, size, [&](const uint8_t* m, size_t n) {
    // Set before the dispatch, since the callbacks that compare against it run inside that call.
    current = m;
    currentLength = n;
    dispatchMessage(target, phoneDirectory(), link, m, n);
  });
  // The directory outlives this call, so an entry left here would carry over into the next input.
  phoneDirectory().clear();
  return 0;
}
