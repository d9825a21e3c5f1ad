/*
 * Checks how the two slots of FrameExchange change hands between the side that fills pictures and
 * the sink that converts them. The tests write states and times straight into the slots and then
 * ask for one: state 0 is free, state 2 is ready for the sink, and a slot that was handed out is
 * kBusy. When both slots hold pictures, either side takes the older one, which means slot 1 unless
 * slot 0's time is strictly smaller.
 */
#include "media/frame_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace engine {
namespace {

TEST(FrameExchangeTest, AcquireTakesAFreeSlotOrGivesUpTheOlderPicture) {
  struct Case {
    uint32_t state0, state1;
    float time0, time1;
    int expected;
    bool waits;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, false},
      {2, 0, 0, 0, 1, false},
      {1, 0, 0, 0, 1, false},
      {0, 2, 0, 0, 0, false},
      {2, 2, 5, 5, 1, true},    // equal: slot 1
      {2, 2, 5, 4, 1, true},    // slot 1 older
      {2, 2, 4, 5, 0, true},    // slot 0 older
      {2, 2, NAN, 5, 1, true},  // unordered: slot 1
      {1, 2, 6, 7, 0, true},    // whatever the states
  };
  FrameExchange exchange;
  ASSERT_TRUE(exchange.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    exchange.frameSlots[0].state = c.state0;
    exchange.frameSlots[1].state = c.state1;
    exchange.frameSlots[0].time = c.time0;
    exchange.frameSlots[1].time = c.time1;
    const auto start = std::chrono::steady_clock::now();
    AVFrame* frame = exchange.acquireFrame();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(frame, exchange.frameSlots[c.expected].frame);
    EXPECT_EQ(exchange.frameSlots[c.expected].state, DecodedFrameSlot::kBusy);
    // About 100 x 1 ms when neither slot frees up: a slow machine only waits longer. (How
    // quickly a free slot is taken is left to the benchmarks.)
    if (c.waits) {
      EXPECT_GE(waited, std::chrono::milliseconds(100));
    }
  }
}

TEST(FrameExchangeTest, SinkTakesTheOlderReadySlotAndClearFreesBoth) {
  struct Case {
    uint32_t state0, state1;
    float time0, time1;
    int expected;
  };
  // In {1, 2, 0, 3} slot 0 has the smaller time but is not ready, so slot 1 is taken. With no slot
  // in state 2 the result is -1.
  const Case cases[] = {
      {2, 2, 5, 5, 1}, {2, 2, 5, 4, 1}, {2, 2, 4, 5, 0}, {2, 0, 9, 0, 0},
      {1, 2, 0, 3, 1}, {0, 0, 0, 0, -1}, {1, 1, 0, 0, -1},
  };
  FrameExchange exchange;
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    exchange.frameSlots[0].state = c.state0;
    exchange.frameSlots[1].state = c.state1;
    exchange.frameSlots[0].time = c.time0;
    exchange.frameSlots[1].time = c.time1;
    EXPECT_EQ(exchange.takeReady(), c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(exchange.frameSlots[c.expected].state, DecodedFrameSlot::kBusy);
    }
  }
  // The last case leaves both slots in state 1, so clear has something to reset. The AVFrames must
  // stay allocated for the next pictures.
  exchange.clear();
  for (const DecodedFrameSlot& slot : exchange.frameSlots) {
    EXPECT_EQ(slot.state, 0u);
    EXPECT_EQ(slot.time, 0.0f);
    EXPECT_NE(slot.frame, nullptr);
  }
}

}  // namespace
}  // namespace engine
