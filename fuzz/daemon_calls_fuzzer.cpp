// The control calls an engine (or any program of the user) makes on the daemon's camera and
// microphone sockets, handed to the daemon's handlers as its device server hands them over:
// any code, any input length, any reply capacity, in any order. A reply never exceeds the
// capacity, a picture handed on lies within what came, and converting it reads nothing beyond.
//
// Input: protocol byte (bit 0: protocol 2), reply-bytes byte, slot byte, then the settings an
// application asked for (width, height: two bytes each; layout byte; fps byte; control value
// and switch bytes), then calls of {device and code byte, input length (two bytes, in units of
// 64 when the code byte's top bit is set), capacity (two bytes)}, the input bytes following
// from the script (zero past its end).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_reader.h"
#include "common/platform/ipc/device_protocol.h"
#include "device_handlers.h"
#include "fuzz_support.h"
#include "output/device_contract.h"
#include "picture_format.h"

using namespace engine;
using namespace engine::devices;

namespace {

struct Port final : SlotPort {
  int slot() const override { return slotIndex; }
  CameraSettings settings() const override { return current; }
  void onPicture(const uint8_t* data, size_t length, const PictureFormat& format, std::optional<float>,
                 const Recheck*) override {
    FUZZ_CHECK(fuzz::within(data, length, callIn, callLength));
    // A picture shown small enough is converted, as the daemon's writers do.
    if (knownLayout(format.layout) && format.width > 0 && format.rows > 0 &&
        int64_t(format.width) * format.rows <= 128 * 128) {
      std::vector<uint8_t> rgb(size_t(format.width) * size_t(format.rows) * 3);
      pictureToRgb(data, length, format, rgb.data());
    }
  }
  uint32_t onAudio(const uint8_t* samples, size_t bytes) override {
    FUZZ_CHECK(fuzz::within(samples, bytes, callIn, callLength));
    return uint32_t(bytes);
  }
  int slotIndex = 0;
  CameraSettings current;
  const uint8_t* callIn = nullptr;
  size_t callLength = 0;
};

constexpr uint32_t kCodes[] = {kControlStart, kControlStop, kControlStatus, kControlFrame};
constexpr size_t kLongestInput = size_t(UINT16_MAX) * 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One line per call would be most of the time spent.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  DeviceAnswers answers;
  const uint8_t protocol = in.byte();
  answers.protocol = (protocol & 1) ? kCameraProtocol2 : 100;
  answers.cameraStatusFails = protocol & 2;
  answers.micStatusFails = protocol & 4;
  answers.verbose = protocol & 8;
  answers.frameReplyBytes = in.byte();
  Port port;
  port.slotIndex = in.byte() % 4;
  port.current.width = int16_t(in.u16());
  port.current.height = int16_t(in.u16());
  port.current.layout = int8_t(in.byte());
  port.current.fps = float(in.byte());
  port.current.controlValue = int8_t(in.byte());
  port.current.controlSwitch = in.byte() & 1;
  CameraDevice camera(port, answers);
  MicrophoneDevice microphone(port, answers);

  for (int calls = 0; !in.empty() && calls < 64; ++calls) {
    const uint8_t what = in.byte();
    uint32_t code = kCodes[what & 3];
    if (code == kControlFrame && (what & 4)) code = cameraFrameCode(port.slotIndex, answers.protocol == kCameraProtocol2);
    if ((what & 0x30) == 0x30) code = in.u32();  // any code at all
    uint32_t inLength = in.u16();
    if (what & 0x80) inLength *= 64;
    const uint32_t capacity = std::min<uint32_t>(in.u16(), kControlMaxOutput);
    // Exactly as long as stated, so that a read beyond either end is caught. A long input sits
    // at the end of one block kept for the process (a fresh block of megabytes costs the
    // sanitizer a millisecond), so a read beyond its end is still caught.
    static uint8_t* const longInputs = static_cast<uint8_t*>(std::malloc(kLongestInput));
    std::unique_ptr<uint8_t[]> small;
    uint8_t* input;
    if (inLength <= 4096) {
      small.reset(new uint8_t[inLength ? inLength : 1]);
      input = small.get();
    } else {
      input = longInputs + (kLongestInput - inLength);
    }
    std::string given = in.bytes(inLength);
    std::memcpy(input, given.data(), given.size());
    std::memset(input + given.size(), 0, inLength - given.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity ? capacity : 1]());
    port.callIn = input;
    port.callLength = inLength;
    DeviceServer::Call call{code, inLength ? input : nullptr, inLength, capacity ? out.get() : nullptr, capacity};
    uint32_t returned = 0;
    if (what & 0x40) microphone.handle(call, returned);
    else camera.handle(call, returned);
    FUZZ_CHECK(returned <= capacity);
  }
  return 0;
}
