#pragma once
// The two decoded-picture slots shared by the decode worker and the frame sink.

#include <cstdint>
#include <mutex>

struct AVFrame;

namespace engine {

struct DecodedFrameSlot {
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kBusy = 1;
  static constexpr uint32_t kReady = 2;

  uint32_t state = kFree;  // guarded by sinkLock
  float time = 0;          // guarded by sinkLock
  AVFrame* frame = nullptr;  // written only by the holder of a busy slot
};

class FrameExchange {
 public:
  // Allocates both pictures; a picture that cannot be allocated is noted as ("ob", 16) and the
  // exchange is then not valid() (no decoder is made on it).
  FrameExchange();
  ~FrameExchange();
  FrameExchange(const FrameExchange&) = delete;
  FrameExchange& operator=(const FrameExchange&) = delete;

  bool valid() const { return frameSlots[0].frame != nullptr && frameSlots[1].frame != nullptr; }

  // Decoder side: a slot to decode into, marked busy. Waits up to 100 x 1 ms for a free one,
  // then gives up the older unconverted picture.
  AVFrame* acquireFrame();
  // Decoder side: the picture in `frame` is complete.
  void markReady(AVFrame* frame, float time);
  // Decoder side after a packet that gave no picture: both slots free.
  void releaseAll();

  // Sink side: the ready slot with the smaller time (slot 1 when equal), marked busy; -1 if none.
  int takeReady();
  // Either side: the slot holding `frame` is free again.
  void markFree(AVFrame* frame);

  // Both slots free with time 0 (stream set-up).
  void clear() { releaseAll(); }

  std::mutex sinkLock;
  DecodedFrameSlot frameSlots[2];

 private:
  bool bothTaken();
};

}  // namespace engine
