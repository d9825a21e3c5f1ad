#pragma once
// The process-wide preview picture: the active slot's newest picture, handed from the decode
// worker to the host's rendering thread by the pending flag alone.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace engine {

struct PreviewPicture {
  static constexpr int32_t kMaxWidth = 3840;
  static constexpr int32_t kMaxHeight = 2160;
  static constexpr int64_t kMaxPixels = int64_t(kMaxWidth) * kMaxHeight;
  static constexpr size_t kBytes = size_t(kMaxPixels) * 4;

  // BGRA, rows top-down, stride previewWidth * 4.
  uint8_t* previewPixels = nullptr;
  // Written by the producer only while previewPending is 0, read by the consumer only while it
  // is 1; the flag's release/acquire pair orders them.
  int32_t previewWidth = 0;
  int32_t previewHeight = 0;
  std::atomic<uint8_t> previewPending{0};
  // The size the presenter shows the picture at (its render target), 0 x 0 while unknown. A
  // picture larger than that is converted straight to it, so that nothing is converted only to
  // be shrunk again.
  std::atomic<int32_t> shownWidth{0};
  std::atomic<int32_t> shownHeight{0};
  void setShownSize(int32_t width, int32_t height) {
    shownWidth.store(width, std::memory_order_relaxed);
    shownHeight.store(height, std::memory_order_relaxed);
  }

  // Producer side: true when the consumer has taken the previous picture.
  bool producerMayWrite() const { return previewPending.load(std::memory_order_acquire) == 0; }
  void publish() { previewPending.store(1, std::memory_order_release); }
  // Consumer side.
  bool pictureWaiting() const { return previewPending.load(std::memory_order_acquire) == 1; }
  void taken() { previewPending.store(0, std::memory_order_release); }
};

// The one instance; its pixel storage exists for the life of the process.
PreviewPicture& previewPicture();

}  // namespace engine
