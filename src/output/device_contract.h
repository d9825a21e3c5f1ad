/*
 * Fixes the byte-level agreement between a slot and its virtual devices and checks the buffer
 * arithmetic at compile time. A mapped section is wrapped in FrameSectionView, which hands out
 * FrameBufferFields for its two picture buffers; both are bare pointers to shared bytes, so copies
 * see the same state and neither frees it. Their field accessors go through the layout functions,
 * whose loads acquire and stores release by default. Order therefore matters: a writer fills in
 * pixels, size and time before raising ready, and a reader checks ready before touching them. The
 * control codes and reply offsets serve calls made to the devices themselves.
 */
#pragma once
// What passes between a slot and its virtual camera and microphone: names, the shared
// section layout and the control codes. Layout fields are reached through offset
// constants and accessors only (no structs), so the byte positions never depend on padding.
//
// Fields that two sides poll concurrently (ready, size, time, the section's flags) are read
// and written as aligned 32-bit atomics or atomic bytes; pixels are plain memory.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

// Words are loaded and stored in the machine's own byte order without swapping, so a big-endian
// build would read and write the shared fields reversed.
static_assert(std::endian::native == std::endian::little, "layouts are little-endian");

inline constexpr int kSlotCount = 4;

struct SlotNames {
  const char* cameraName;
  const char* microphoneName;
  const char* section;
  const char* mutex;
  const char* event;
};

// Indexed by slot, 0 to 3, with each row in the field order of SlotNames. Raising kSlotCount
// without adding a row still compiles, because std::array fills the missing rows with null
// pointers. Both sides must open an object by the identical string to meet in it.
inline constexpr std::array<SlotNames, kSlotCount> kSlotNames = {{
    {"Tovek Webcam", "Tovek Webcam Audio", "Global\\242C35CFE1974E5AB3C65625F6B417DD",
     "Local\\877A906B2F5F43268C9E6D05A19783C9", "Global\\86A5E7A53B494A4AB6DFCF3422E84227"},
    {"Tovek Webcam #2", "Tovek Webcam Audio #2", "Global\\1E12F143DCC74A56B08BAF02F2916D56",
     "Local\\D0FFE94BCFE84304AB2864C45D3E4F73", "Global\\66745621CA3B44C9B2CE53E2F723DB75"},
    {"Tovek Webcam #3", "Tovek Webcam Audio #3", "Global\\A5B4E22091324790839F8988BAD6A329",
     "Local\\7E6EC30702974F539FBD718F4AB67FC1", "Global\\20C7C78A21BB4053AF929B37EA9B5B6A"},
    {"Tovek Webcam #4", "Tovek Webcam Audio #4", "Global\\A553BC49BCF64EBD82B611BF1732EFCA",
     "Local\\11B7EAD53EBA4EADA85E09247EACE933", "Global\\B37069356A2441CDB1C88A40072BE542"},
}};

// The numbers are written out because a layout crosses to the camera side as a plain 32-bit value;
// renumbering would change the meaning of values already agreed on.
enum class PixelLayout : int32_t { Bgr24 = 0, Yuy2 = 1, I420 = 2, Argb = 3 };

// ---- FrameBuffer ----
inline constexpr size_t kFramePixelBytes = 24'883'232;  // 3840 * 2160 * 3 + 32
inline constexpr size_t kFrameSizeOffset = 24'883'232;
inline constexpr size_t kFrameTimeOffset = 24'883'236;
inline constexpr size_t kFrameReadyOffset = 24'883'240;
inline constexpr size_t kFrameBufferBytes = 24'883'264;
// Keeping within both limits is not enough for every layout: 3840 x 2160 at 3 bytes a pixel takes
// 24,883,200 bytes and fits, while 4 bytes a pixel would take 33,177,600 and exceed
// kFramePixelBytes. The byte size has to be checked as well.
inline constexpr size_t kMaxPictureWidth = 3840;
inline constexpr size_t kMaxPictureHeight = 2160;

// ---- SharedFrameSection ----
inline constexpr size_t kSectionBytes = 49'865'088;
inline constexpr uint32_t kSectionVersion = 6;
inline constexpr size_t kSectionVersionOffset = 0;
inline constexpr size_t kSectionConsumerStateOffset = 8;  // one byte; 2 = streaming
inline constexpr uint8_t kConsumerStreaming = 2;
inline constexpr size_t kSectionBuffer0Offset = 32;
inline constexpr size_t kSectionBuffer1Offset = 24'883'296;
inline constexpr size_t kSectionBuffersBytes = 49'766'528;  // both buffers, from offset 32
inline constexpr size_t kSectionProducerAttachedOffset = 49'862'564;  // one byte
inline constexpr size_t kSectionRequestedWidthOffset = 49'864'172;
inline constexpr size_t kSectionRequestedHeightOffset = 49'864'176;
inline constexpr size_t kSectionRequestedRateOffset = 49'864'180;
inline constexpr size_t kSectionRequestedLayoutOffset = 49'864'184;
inline constexpr size_t kSectionControlSwitchOffset = 49'864'572;
inline constexpr size_t kSectionControlValueOffset = 49'864'576;
inline constexpr size_t kSectionFormatListSupportedOffset = 49'864'580;
inline constexpr size_t kSectionFormatCountOffset = 49'864'584;
inline constexpr size_t kSectionFormatsOffset = 49'864'588;
inline constexpr size_t kSectionFormatEntryBytes = 16;
// The division rounds down: 49,865,088 - 49,864,588 leaves 500 bytes, which is 31 entries of 16
// bytes (496) and 4 bytes unused at the end.
inline constexpr uint32_t kSectionMaxFormats =
    uint32_t((kSectionBytes - kSectionFormatsOffset) / kSectionFormatEntryBytes);  // 31

static_assert(kFrameReadyOffset + 4 + 20 == kFrameBufferBytes);  // then 20 reserved bytes
static_assert(kSectionBuffer0Offset + kFrameBufferBytes == kSectionBuffer1Offset);
static_assert(kSectionBuffer1Offset + kFrameBufferBytes - kSectionBuffer0Offset == kSectionBuffersBytes);
static_assert(kSectionMaxFormats == 31);

// ---- control codes ----
inline constexpr uint32_t kControlStart = 0x222000;
inline constexpr uint32_t kControlStop = 0x222004;
inline constexpr uint32_t kControlStatus = 0x222008;
inline constexpr uint32_t kControlFrame = 0x222010;  // camera: + 4 * slot, except for protocol 2
inline constexpr uint32_t kCameraProtocol = 100;
inline constexpr uint32_t kCameraProtocol2 = 2;
inline constexpr uint32_t kMicrophoneProtocol = 1;

// Slot 0 gives 0x222010, slot 1 gives 0x222014 and slot 3 gives 0x22201C; with protocol 2 the slot
// is ignored and the code is 0x222010. The slot is not range-checked here.
inline constexpr uint32_t cameraFrameCode(int slot, bool protocol2) {
  return protocol2 ? kControlFrame : kControlFrame + 4u * uint32_t(slot);
}

// Camera status reply, 32 bytes.
inline constexpr uint32_t kCameraStatusBytes = 32;
inline constexpr size_t kStatusProtocolOffset = 0;
inline constexpr size_t kStatusWidthOffset = 4;
inline constexpr size_t kStatusHeightOffset = 8;
inline constexpr size_t kStatusActiveOffset = 12;
inline constexpr size_t kStatusLayoutOffset = 16;
// Rate is 10,000,000 divided by this value, so 400,000 means 25 pictures per second; test for 0
// before dividing.
inline constexpr size_t kStatusIntervalOffset = 20;  // unsigned, 100 ns units; 0 = 30 per second

// Camera frame reply, 28 bytes.
inline constexpr uint32_t kFrameReplyBytes = 28;
inline constexpr size_t kFrameReplyWidthOffset = 0;
inline constexpr size_t kFrameReplyHeightOffset = 4;
inline constexpr size_t kFrameReplyValidOffset = 8;
inline constexpr size_t kFrameReplyLayoutOffset = 12;
inline constexpr size_t kFrameReplyIntervalOffset = 16;
// Here the value comes before the switch, whereas in the section the switch comes first, so the
// two places cannot share one pair of relative offsets.
inline constexpr size_t kFrameReplyControlValueOffset = 20;
inline constexpr size_t kFrameReplyControlSwitchOffset = 24;

// Microphone replies.
inline constexpr uint32_t kMicrophoneStatusBytes = 4;
inline constexpr uint32_t kMicrophoneWriteReplyBytes = 8;
// Lies in the second word of the 8-byte write reply; the 4-byte status reply ends before it.
inline constexpr size_t kMicrophoneQueuedOffset = 4;
inline constexpr uint32_t kMicrophoneBlockSamples = 1920;

// ---- accessors ----
namespace layout {

// The address must be 4-byte aligned, as std::atomic_ref requires. The const_cast is there because
// the reference is formed to a non-const word; the function itself only reads.
inline uint32_t loadWord(const uint8_t* p, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(p))).load(order);
}
// With the default release order, whatever this thread wrote earlier, plain pixel memory included,
// is visible to a reader whose acquiring load sees this value. A relaxed store would lose that
// guarantee.
inline void storeWord(uint8_t* p, uint32_t v, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, order);
}
inline uint8_t loadByte(const uint8_t* p) {
  return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(p)).load(std::memory_order_acquire);
}
inline void storeByte(uint8_t* p, uint8_t v) {
  std::atomic_ref<uint8_t>(*p).store(v, std::memory_order_release);
}
// Floats travel as their bit pattern, not converted to an integer: 30.0f is held as 0x41F00000.
inline float loadFloat(const uint8_t* p) { return std::bit_cast<float>(loadWord(p)); }
inline void storeFloat(uint8_t* p, float v) { storeWord(p, std::bit_cast<uint32_t>(v)); }

}  // namespace layout

// One FrameBuffer at a 4-byte aligned address (a section buffer or a local buffer).
// (The frame sink has its own view of the same layout for the engine's side.)
class FrameBufferFields {
 public:
  // A default-made view is null and may only be tested, copied or asked for pixels(); the field
  // accessors add an offset to the base without checking it.
  explicit FrameBufferFields(uint8_t* base = nullptr) : base_(base) {}
  uint8_t* pixels() const { return base_; }
  uint32_t size() const { return layout::loadWord(base_ + kFrameSizeOffset); }
  void setSize(uint32_t v) const { layout::storeWord(base_ + kFrameSizeOffset, v); }
  float time() const { return layout::loadFloat(base_ + kFrameTimeOffset); }
  void setTime(float v) const { layout::storeFloat(base_ + kFrameTimeOffset, v); }
  bool ready() const { return layout::loadWord(base_ + kFrameReadyOffset) != 0; }
  // Raise this last, after pixels, size and time, since its release store is what publishes them.
  // Readers treat a non-zero word as ready, not just 1.
  void setReady(bool v) const { layout::storeWord(base_ + kFrameReadyOffset, v ? 1u : 0u); }
  explicit operator bool() const { return base_ != nullptr; }

 private:
  uint8_t* base_;
};

// An in-process copy of one list entry. FrameSectionView moves it word by word, so the order in
// the section is set by the offsets there and not by this struct.
struct SectionFormatEntry {
  uint32_t width;
  uint32_t height;
  uint32_t rateMilli;
  uint32_t reserved;
};

// A mapped SharedFrameSection of kSectionBytes.
class FrameSectionView {
 public:
  // The base must be 4-byte aligned and stay mapped for kSectionBytes while the view or a buffer
  // obtained from it is in use.
  explicit FrameSectionView(uint8_t* base = nullptr) : base_(base) {}
  uint8_t* base() const { return base_; }
  explicit operator bool() const { return base_ != nullptr; }

  uint32_t version() const { return layout::loadWord(base_ + kSectionVersionOffset); }
  void setVersion(uint32_t v) const { layout::storeWord(base_ + kSectionVersionOffset, v); }
  uint8_t consumerState() const { return layout::loadByte(base_ + kSectionConsumerStateOffset); }
  void setConsumerState(uint8_t v) const { layout::storeByte(base_ + kSectionConsumerStateOffset, v); }
  // An index other than 0 selects buffer 1, so a wrong index such as 2 is not noticed.
  uint8_t* bufferBase(int index) const {
    return base_ + (index == 0 ? kSectionBuffer0Offset : kSectionBuffer1Offset);
  }
  FrameBufferFields buffer(int index) const { return FrameBufferFields(bufferBase(index)); }
  bool producerAttached() const { return layout::loadByte(base_ + kSectionProducerAttachedOffset) != 0; }
  void setProducerAttached(bool v) const {
    layout::storeByte(base_ + kSectionProducerAttachedOffset, v ? 1 : 0);
  }

  int32_t requestedWidth() const { return int32_t(layout::loadWord(base_ + kSectionRequestedWidthOffset)); }
  int32_t requestedHeight() const { return int32_t(layout::loadWord(base_ + kSectionRequestedHeightOffset)); }
  float requestedRate() const { return layout::loadFloat(base_ + kSectionRequestedRateOffset); }
  int32_t requestedLayout() const { return int32_t(layout::loadWord(base_ + kSectionRequestedLayoutOffset)); }
  // Width is stored last on purpose: a reader that loads the width first and sees the new one is
  // then sure to see the height, rate and layout written before it. Moving the width store up
  // would let such a reader combine a new width with old values.
  void setRequested(int32_t width, int32_t height, float rate, int32_t layoutValue) const {
    layout::storeWord(base_ + kSectionRequestedHeightOffset, uint32_t(height));
    layout::storeFloat(base_ + kSectionRequestedRateOffset, rate);
    layout::storeWord(base_ + kSectionRequestedLayoutOffset, uint32_t(layoutValue));
    layout::storeWord(base_ + kSectionRequestedWidthOffset, uint32_t(width));
  }

  int32_t controlSwitch() const { return int32_t(layout::loadWord(base_ + kSectionControlSwitchOffset)); }
  void setControlSwitch(int32_t v) const { layout::storeWord(base_ + kSectionControlSwitchOffset, uint32_t(v)); }
  int32_t controlValue() const { return int32_t(layout::loadWord(base_ + kSectionControlValueOffset)); }
  void setControlValue(int32_t v) const { layout::storeWord(base_ + kSectionControlValueOffset, uint32_t(v)); }
  uint32_t formatListSupported() const { return layout::loadWord(base_ + kSectionFormatListSupportedOffset); }
  void setFormatListSupported(uint32_t v) const { layout::storeWord(base_ + kSectionFormatListSupportedOffset, v); }
  // Returned as stored, without a limit. If it exceeds 31, format() yields zero entries for the
  // surplus indexes.
  uint32_t formatCount() const { return layout::loadWord(base_ + kSectionFormatCountOffset); }
  void setFormatCount(uint32_t v) const { layout::storeWord(base_ + kSectionFormatCountOffset, v); }

  // Entries beyond kSectionMaxFormats do not exist: reads give zeros, writes are ignored.
  SectionFormatEntry format(uint32_t index) const {
    // The last valid index, 30, covers bytes 49,865,068 to 49,865,083, still inside the section.
    // Being unsigned, a negative index passed in becomes huge and is caught too.
    if (index >= kSectionMaxFormats) return {0, 0, 0, 0};
    const uint8_t* p = base_ + kSectionFormatsOffset + index * kSectionFormatEntryBytes;
    return {layout::loadWord(p), layout::loadWord(p + 4), layout::loadWord(p + 8), layout::loadWord(p + 12)};
  }
  void setFormat(uint32_t index, const SectionFormatEntry& e) const {
    if (index >= kSectionMaxFormats) return;
    uint8_t* p = base_ + kSectionFormatsOffset + index * kSectionFormatEntryBytes;
    // Four separate stores, so each word is whole but the entry is not; a reader running alongside
    // could see a mixture unless both sides hold the slot's format lock.
    layout::storeWord(p, e.width);
    layout::storeWord(p + 4, e.height);
    layout::storeWord(p + 8, e.rateMilli);
    layout::storeWord(p + 12, e.reserved);
  }

 private:
  uint8_t* base_;
};

}  // namespace engine
