// The daemon's side of a slot's shared section as a hostile writer leaves it: any word of the
// section overwritten (the version, the buffers' size, time and ready words, the format count
// and list, the requested format, anywhere at all), between the steps of the camera's loop,
// which runs here one step at a time without its thread. A picture handed on lies within its
// buffer and is as long as the asked format says, converting it reads nothing beyond, the
// version word is set right again, and nothing faults.
//
// Input: flags byte (bit 0 newest only, bit 1 format list), the application's settings (width,
// height: two bytes each; layout byte, consumer byte), then operations: a byte naming one,
// followed by its operands.

#include <cstring>
#include <vector>

#include "byte_reader.h"
#include "fuzz_support.h"
#include "output/device_contract.h"
#include "picture_format.h"
#include "section_camera.h"

using namespace engine;
using namespace engine::devices;

namespace engine::devices {
struct SectionCameraSteps {
  static uint8_t* base(SectionCamera& c) { return c.view_.base(); }
  static void publish(SectionCamera& c, const CameraSettings& s) {
    c.publish(s);
    c.published_ = s;
  }
  static void takePictures(SectionCamera& c) { c.takePictures(); }
  static void watchFormats(SectionCamera& c) { c.watchFormats(); }
  static void watchProducer(SectionCamera& c) { c.watchProducer(); }
  static void watchVersion(SectionCamera& c) { c.watchVersion(); }
  static PictureFormat format(SectionCamera& c) { return c.format_; }
};
}  // namespace engine::devices

namespace {

using Steps = SectionCameraSteps;

struct Port final : SlotPort {
  int slot() const override { return 0; }
  CameraSettings settings() const override { return current; }
  void onPicture(const uint8_t* data, size_t length, const PictureFormat& format, std::optional<float>,
                 const Recheck* recheck) override {
    FUZZ_CHECK(fuzz::within(data, length, section + kSectionBuffer0Offset, kFramePixelBytes) ||
               fuzz::within(data, length, section + kSectionBuffer1Offset, kFramePixelBytes));
    const size_t expected = pictureBytes(format);
    FUZZ_CHECK(length == expected || (expected == 0 || expected > kFramePixelBytes ? length == kFramePixelBytes : false));
    FUZZ_CHECK(recheck == nullptr || recheck->word == data + kFrameTimeOffset);
    if (knownLayout(format.layout) && format.width > 0 && format.rows > 0 &&
        int64_t(format.width) * format.rows <= 128 * 128) {
      rgb.resize(size_t(format.width) * size_t(format.rows) * 3);
      pictureToRgb(data, length, format, rgb.data());
    }
    ++pictures;
  }
  uint32_t onAudio(const uint8_t*, size_t) override { return 0; }
  CameraSettings current;
  const uint8_t* section = nullptr;
  std::vector<uint8_t> rgb;
  int pictures = 0;
};

// The words a writer that knows the layout goes for.
constexpr size_t kFields[] = {
    kSectionVersionOffset, kSectionConsumerStateOffset,
    kSectionBuffer0Offset + kFrameSizeOffset, kSectionBuffer0Offset + kFrameTimeOffset,
    kSectionBuffer0Offset + kFrameReadyOffset, kSectionBuffer1Offset + kFrameSizeOffset,
    kSectionBuffer1Offset + kFrameTimeOffset, kSectionBuffer1Offset + kFrameReadyOffset,
    kSectionProducerAttachedOffset, kSectionRequestedWidthOffset, kSectionRequestedHeightOffset,
    kSectionRequestedRateOffset, kSectionRequestedLayoutOffset, kSectionControlSwitchOffset,
    kSectionControlValueOffset, kSectionFormatListSupportedOffset, kSectionFormatCountOffset,
    kSectionFormatsOffset, kSectionFormatsOffset + 4, kSectionFormatsOffset + 8,
    kSectionFormatsOffset + 30 * kSectionFormatEntryBytes + 12, kSectionBytes - 4};

void store(uint8_t* base, size_t offset, uint32_t value) { std::memcpy(base + offset, &value, 4); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("section");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  const uint8_t flags = in.byte();
  DeviceAnswers answers;
  answers.formatList = flags & 2;
  Port port;
  port.current.width = int16_t(in.u16());
  port.current.height = int16_t(in.u16());
  port.current.layout = int8_t(in.byte());
  port.current.consumer = in.byte() & 1;
  SectionCamera camera(port, answers, flags & 1);
  FUZZ_CHECK(camera.open());
  uint8_t* base = Steps::base(camera);
  port.section = base;

  for (int ops = 0; !in.empty() && ops < 200; ++ops) {
    const uint8_t op = in.byte();
    switch (op % 9) {
      case 0: store(base, kFields[in.byte() % std::size(kFields)], in.u32()); break;
      case 1: store(base, in.u32() % (kSectionBytes - 3), in.u32()); break;
      case 2: {  // a picture put in: pixels, size word, time, ready
        const size_t buffer = (op & 0x10) ? kSectionBuffer1Offset : kSectionBuffer0Offset;
        std::string pixels = in.bytes(in.byte());
        std::memcpy(base + buffer, pixels.data(), pixels.size());
        store(base, buffer + kFrameSizeOffset, (op & 0x20) ? in.u32() : uint32_t(pictureBytes(Steps::format(camera))));
        store(base, buffer + kFrameTimeOffset, in.u32());
        store(base, buffer + kFrameReadyOffset, 1);
        break;
      }
      case 3: Steps::takePictures(camera); break;
      case 4: Steps::watchFormats(camera); break;
      case 5: Steps::watchProducer(camera); break;
      case 6:
        Steps::watchVersion(camera);
        FUZZ_CHECK(FrameSectionView(base).version() == answers.sectionVersion);
        break;
      case 7: {  // the application asks for something else
        CameraSettings s = port.current;
        s.width = int16_t(in.u16());
        s.height = int16_t(in.u16());
        s.layout = int8_t(in.byte());
        s.consumer = op & 0x10;
        port.current = s;
        Steps::publish(camera, s);
        break;
      }
      default: {  // a whole format list
        const uint32_t count = in.byte();
        for (uint32_t i = 0; i < std::min(count, kSectionMaxFormats); ++i)
          FrameSectionView(base).setFormat(i, {in.u16(), in.u16(), in.u16(), 0});
        FrameSectionView(base).setFormatCount((op & 0x10) ? in.u32() : count);
        break;
      }
    }
  }
  Steps::takePictures(camera);
  camera.stop();
  return 0;
}
