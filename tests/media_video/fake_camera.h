#pragma once
// A camera output in memory for the frame sink: two FrameBuffers, a format, a lock that can be
// made to fail, and counters of what the sink asked for.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "output/frame_sink_output.h"

namespace engine::testing {

class FakeCamera final : public CameraTarget {
 public:
  explicit FakeCamera(bool section = true)
      : section_(section), storage_(new uint8_t[2 * FrameBufferView::kBytes]) {
    clearBuffers();
  }

  CameraFormat format() const override {
    std::lock_guard<std::mutex> guard(formatMutex_);
    return format_;
  }
  void setFormat(const CameraFormat& f) {
    std::lock_guard<std::mutex> guard(formatMutex_);
    format_ = f;
  }
  bool sectionPath() const override { return section_; }
  FrameBufferView frameBuffer(int index) override {
    return FrameBufferView(storage_.get() + size_t(index) * FrameBufferView::kBytes);
  }
  bool lockFormat(unsigned) override {
    if (lockFails) return false;
    lockMutex_.lock();
    return true;
  }
  void unlockFormat() override { lockMutex_.unlock(); }
  void setFrameEvent() override { frameEvents.fetch_add(1); }
  void clearBuffers() override {
    clears.fetch_add(1);
    const uint32_t layout = format().layout;
    for (int i = 0; i < 2; ++i) {
      FrameBufferView b = frameBuffer(i);
      b.setSize(0);
      b.setTime(0);
      b.setReady(false);
      if (layout == 1) {
        for (size_t o = 0; o + 4 <= 16588800; o += 4) {
          static constexpr uint8_t kBlack[4] = {0x00, 0x80, 0x00, 0x80};
          std::memcpy(b.pixels() + o, kBlack, 4);
        }
      } else {
        std::memset(b.pixels(), 0, FrameBufferView::kPixelBytes);
      }
    }
  }

  std::atomic<bool> lockFails{false};
  std::atomic<int> frameEvents{0};
  std::atomic<int> clears{0};

 private:
  bool section_;
  std::unique_ptr<uint8_t[]> storage_;
  mutable std::mutex formatMutex_;
  std::mutex lockMutex_;
  CameraFormat format_{640, 360, 30.0f, 0};
};

}  // namespace engine::testing
