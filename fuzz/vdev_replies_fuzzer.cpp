// The camera output against a virtual device whose answers the input gives: status and frame
// replies of any length and content, microphone answers, and (when the first byte says so) a
// camera side's section with any requested format. The output is set up, pumped with and without
// blank pictures and a phone's stream, and torn down; nothing it does may fault or hang. The
// harness pumps the output itself (no pacing thread), the idle pictures' pacer runs on a clock
// that never sleeps, and the device's end of every control call is in memory: this harness
// brings its own DeviceFile (the library's is then not linked), which answers from the input
// without a socket or a server thread.
//
// Input: flags byte (bit 0 section path, bit 1 blank), then 24 bytes of section fields (requested
// width, height, rate, layout, control switch, control value), then the replies: each is
// {ok byte, length byte, bytes}, taken in turn by whichever call comes next; bit 1 of the ok byte
// makes the reply claim more bytes than the caller can take (the connection then breaks).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "byte_reader.h"
#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/device_file.h"
#include "common/platform/ipc/device_protocol.h"
#include "common/platform/ipc/shared_section.h"
#include "fuzz_support.h"
#include "output/camera_output.h"
#include "output/device_contract.h"
#include "output/idle_pacer.h"

using namespace engine;

namespace {

// Time moves only when the pacer would wait.
struct FakeClock final : PacingClock {
  double now() override { return seconds; }
  void sleep(unsigned milliseconds) override { seconds += milliseconds / 1000.0; }
  double seconds = 0;
};
FakeClock pacingClock;
IdlePacer pacer(&pacingClock);

std::mutex scriptLock;
fuzz::ByteReader script(nullptr, 0);

// The device's answer to one call: false and nothing returned once the script has run out (the
// device stops answering); -1 for a reply longer than the caller's capacity.
int answer(uint32_t code, void* out, uint32_t outCapacity, uint32_t& returned) {
  std::lock_guard<std::mutex> g(scriptLock);
  returned = 0;
  if (code == kControlStart || code == kControlStop) return 1;
  if (script.empty()) return 0;
  const uint8_t flags = script.byte();
  std::string reply = script.bytes(script.byte());
  if ((flags & 2) && reply.size() > outCapacity) return -1;
  returned = uint32_t(std::min<size_t>(reply.size(), outCapacity));
  if (returned > 0) std::memcpy(out, reply.data(), returned);
  return flags & 1;
}

// A socket file where the device directory lists each device; nothing listens on it.
void placeDevice(const char* name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = devicePathFor(name);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
}

}  // namespace

namespace engine {

DeviceFile::~DeviceFile() { close(); }

bool DeviceFile::open(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool listed = path == devicePathFor(kSlotNames[0].cameraName) || path == devicePathFor(kSlotNames[0].microphoneName);
  fd_ = listed ? 1 : -1;
  lastError_ = listed ? 0 : ENOENT;
  return listed;
}

void DeviceFile::close() {
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = -1;
}

bool DeviceFile::breakConnection(int error) {
  lastError_ = error;
  fd_ = -1;
  return false;
}

// The real call's own checks, then the script's answer; what the caller hands in must be
// readable to its last byte.
bool DeviceFile::control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                         uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (inLength > kControlMaxInput || outCapacity > kControlMaxOutput) return false;
  if ((inLength > 0 && in == nullptr) || (outCapacity > 0 && out == nullptr)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_.load() < 0) return false;
  if (inLength > 0) {
    volatile uint8_t edge = static_cast<const uint8_t*>(in)[0];
    edge = static_cast<const uint8_t*>(in)[inLength - 1];
    (void)edge;
  }
  uint32_t got = 0;
  const int ok = answer(code, out, outCapacity, got);
  if (ok < 0) return breakConnection(EPROTO);
  if (returned != nullptr) *returned = got;
  return ok != 0;
}

}  // namespace engine

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The output's buffers and caches come and go unevenly within an input, so that a leak
  // search of the whole heap followed many inputs (a third of the time); leaks are searched for
  // once, at exit.
  fuzz::defaultFlag(argc, argv, "-detect_leaks=0");
  fuzz::makePrivateWorld("vdev");
  placeDevice(kSlotNames[0].cameraName);
  placeDevice(kSlotNames[0].microphoneName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25) return 0;
  const uint8_t flags = data[0];
  // The camera side's section stays from one input to the next (its pages stay made); without
  // the section path its version word is wrong, which the output refuses like a missing one.
  static SharedSection cameraSide;
  if (!cameraSide.data() && !cameraSide.open(kSlotNames[0].section, kSectionBytes)) std::abort();
  // Every word the output reads starts as a new section's would.
  uint8_t* words = cameraSide.data();
  std::memset(words, 0, kSectionBuffer0Offset);
  for (size_t buffer : {kSectionBuffer0Offset, kSectionBuffer1Offset})
    std::memset(words + buffer + kFrameSizeOffset, 0, kFrameBufferBytes - kFrameSizeOffset);
  std::memset(words + kSectionBuffer0Offset + kSectionBuffersBytes, 0,
              kSectionBytes - kSectionBuffer0Offset - kSectionBuffersBytes);
  FrameSectionView view(words);
  if (flags & 1) {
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
    out.useIdlePacer(pacer);
    out.withoutPacingThread();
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
