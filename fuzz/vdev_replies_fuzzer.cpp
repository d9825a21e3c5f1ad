// The camera output against a virtual device whose answers the input gives: status and frame
// replies of any length and content, microphone answers, and (when the first byte says so) a
// camera side's section with any requested format. The output is set up, pumped with and without
// blank pictures and a phone's stream, and torn down; nothing it does may fault or hang.
//
// Input: flags byte (bit 0 section path, bit 1 blank), then 24 bytes of section fields (requested
// width, height, rate, layout, control switch, control value), then the replies: each is
// {ok byte, length byte, bytes}, taken in turn by whichever call comes next.

#include <cstring>
#include <mutex>
#include <string>

#include "byte_reader.h"
#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/device_server.h"
#include "common/platform/ipc/shared_section.h"
#include "fuzz_support.h"
#include "output/camera_output.h"
#include "output/device_contract.h"

using namespace engine;

namespace {

std::mutex scriptLock;
fuzz::ByteReader script(nullptr, 0);
DeviceServer camera, microphone;

bool answer(const DeviceServer::Call& c, uint32_t& returned) {
  std::lock_guard<std::mutex> g(scriptLock);
  if (c.code == kControlStart || c.code == kControlStop) return true;
  if (script.empty()) return false;  // the device stops answering
  bool ok = script.byte() & 1;
  std::string reply = script.bytes(script.byte());
  returned = uint32_t(std::min<size_t>(reply.size(), c.outCapacity));
  std::memcpy(c.out, reply.data(), returned);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("vdev");
  if (!camera.start(devicePathFor(kSlotNames[0].cameraName), answer) ||
      !microphone.start(devicePathFor(kSlotNames[0].microphoneName), answer))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25) return 0;
  const uint8_t flags = data[0];
  SharedSection cameraSide;
  if (flags & 1) {
    if (!cameraSide.open(kSlotNames[0].section, kSectionBytes)) std::abort();
    FrameSectionView view(cameraSide.data());
    int32_t w, h, layout, sw, value;
    float rate;
    std::memcpy(&w, data + 1, 4);
    std::memcpy(&h, data + 5, 4);
    std::memcpy(&rate, data + 9, 4);
    std::memcpy(&layout, data + 13, 4);
    std::memcpy(&sw, data + 17, 4);
    std::memcpy(&value, data + 21, 4);
    view.setRequested(w, h, rate, layout);
    view.setControlSwitch(sw);
    view.setControlValue(value);
    view.setFormatListSupported(flags >> 4);
    view.setFormatCount(uint32_t(value));
    view.setConsumerState(uint8_t(flags >> 2));
    view.setVersion(kSectionVersion);
  }
  {
    std::lock_guard<std::mutex> g(scriptLock);
    script = fuzz::ByteReader(data + 25, size - 25);
  }
  {
    CameraOutput out(0, nullptr);
    if (out.setUp() == 0) {
      out.setBlank(flags & 2);
      for (int i = 0; i < 3; ++i) out.pumpOnce();
      out.setBlank(false);
      out.setStreaming(true);
      out.clearBuffers();
      for (int i = 0; i < 2; ++i) {
        // A decoded picture waits, so the pump does not sit out its wait for one.
        out.localBuffer(i).setSize(uint32_t(i == 0 ? 4096 : kFramePixelBytes + 1));
        out.localBuffer(i).setReady(true);
        out.pumpOnce();
      }
      int16_t pcm[960] = {};
      out.onAudioPcm(pcm, sizeof pcm);
      out.consumerActive();
      SectionFormatEntry list[2] = {{1280, 720, 30000, 0}, {640, 360, 30000, 0}};
      out.writeFormatList(list, 100);
      const CameraFormat f = out.format();
      FUZZ_CHECK(f.width > 0 && f.height != 0 && f.height != INT32_MIN);
      FUZZ_CHECK(uint64_t(f.width) * uint64_t(f.height < 0 ? -int64_t(f.height) : f.height) * 3 <= kFramePixelBytes);
    }
    out.tearDown();
  }
  return 0;
}
