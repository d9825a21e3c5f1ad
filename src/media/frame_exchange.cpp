/*
 * Hands decoded pictures from the decode worker to the sink through two preallocated frames. A
 * slot goes from free to busy when the decoder acquires it, to ready when its picture is complete,
 * to busy again when the sink takes it, and then back to free. Each call holds sinkLock only while
 * it looks at or changes the slots.
 */
#include "media/frame_exchange.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "common/clock.h"
#include "link/error_record.h"

namespace engine {

FrameExchange::FrameExchange() {
  for (DecodedFrameSlot& slot : frameSlots) {
    slot.frame = av_frame_alloc();
    if (slot.frame == nullptr) writeErrorRecord("ob", 16);
  }
}

FrameExchange::~FrameExchange() {
  for (DecodedFrameSlot& slot : frameSlots) av_frame_free(&slot.frame);
}

bool FrameExchange::bothTaken() {
  std::lock_guard<std::mutex> guard(sinkLock);
  return frameSlots[0].state != DecodedFrameSlot::kFree &&
         frameSlots[1].state != DecodedFrameSlot::kFree;
}

AVFrame* FrameExchange::acquireFrame() {
  // bothTaken drops sinkLock before each sleep, so the sink can free a slot meanwhile; the states
  // are read again below because they may change before the lock is retaken.
  for (int i = 0; i < 100 && bothTaken(); ++i) sleepMilliseconds(1);
  std::lock_guard<std::mutex> guard(sinkLock);
  int pick;
  if (frameSlots[0].state == DecodedFrameSlot::kFree) {
    pick = 0;
  } else if (frameSlots[1].state == DecodedFrameSlot::kFree) {
    pick = 1;
  } else {
    // Written as a negation so that an unordered comparison also picks slot 1.
    pick = !(frameSlots[1].time > frameSlots[0].time) ? 1 : 0;
  }
  frameSlots[pick].state = DecodedFrameSlot::kBusy;
  return frameSlots[pick].frame;
}

void FrameExchange::markReady(AVFrame* frame, float time) {
  std::lock_guard<std::mutex> guard(sinkLock);
  for (DecodedFrameSlot& slot : frameSlots) {
    if (slot.frame == frame) {
      slot.state = DecodedFrameSlot::kReady;
      slot.time = time;
    }
  }
}

void FrameExchange::releaseAll() {
  std::lock_guard<std::mutex> guard(sinkLock);
  for (DecodedFrameSlot& slot : frameSlots) {
    slot.state = DecodedFrameSlot::kFree;
    slot.time = 0;
  }
}

int FrameExchange::takeReady() {
  std::lock_guard<std::mutex> guard(sinkLock);
  const bool ready0 = frameSlots[0].state == DecodedFrameSlot::kReady;
  const bool ready1 = frameSlots[1].state == DecodedFrameSlot::kReady;
  int pick = -1;
  if (ready0) {
    // With both ready, times 1.20 and 1.24 give slot 0.
    pick = ready1 && !(frameSlots[1].time > frameSlots[0].time) ? 1 : 0;
  } else if (ready1) {
    pick = 1;
  }
  // Marked under the same lock as the choice, so a second call cannot return the same picture.
  if (pick >= 0) frameSlots[pick].state = DecodedFrameSlot::kBusy;
  return pick;
}

void FrameExchange::markFree(AVFrame* frame) {
  std::lock_guard<std::mutex> guard(sinkLock);
  for (DecodedFrameSlot& slot : frameSlots) {
    if (slot.frame == frame) slot.state = DecodedFrameSlot::kFree;
  }
}

}  // namespace engine
