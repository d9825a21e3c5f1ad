#pragma once
// A camera output in memory for the frame sink: two FrameBuffers, a format, a lock that can be
// made to fail, and counters of what the sink asked for.

#include <atomic>
#include <memory>
#include <mutex>

#include "output/frame_buffer_pair.h"
#include "output/frame_sink_output.h"

namespace engine::testing {

class FakeCamera final : public CameraTarget {
 public:
  explicit FakeCamera(bool section = true)
      : section_(section),
        storage_(new uint8_t[2 * FrameBufferView::kBytes]),
        buffers_(storage_.get(), storage_.get() + FrameBufferView::kBytes) {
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
  FrameBufferPair& buffers() override { return buffers_; }
  FrameBufferView frameBuffer(int index) const { return buffers_.view(index); }
  bool lockFormat(unsigned) override {
    if (lockFails) return false;
    lockMutex_.lock();
    return true;
  }
  void unlockFormat() override { lockMutex_.unlock(); }
  void setFrameEvent() override { frameEvents.fetch_add(1); }
  void clearBuffers() override {
    clears.fetch_add(1);
    buffers_.clear(format().layout);
  }

  std::atomic<bool> lockFails{false};
  std::atomic<int> frameEvents{0};
  std::atomic<int> clears{0};

 private:
  bool section_;
  std::unique_ptr<uint8_t[]> storage_;
  FrameBufferPair buffers_;
  mutable std::mutex formatMutex_;
  std::mutex lockMutex_;
  CameraFormat format_{640, 360, 30.0f, 0};
};

}  // namespace engine::testing
