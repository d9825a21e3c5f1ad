// Who may write which camera buffer: the picks of each writer, and clears that meet a buffer
// somebody holds.

#include "output/frame_buffer_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/byte_order.h"

namespace engine {
namespace {

using Pick = FrameBufferPair::Pick;

// Zeroed memory for two buffers laid end to end, so both start with all their words at zero. It
// must outlive the pair built on it.
struct Storage {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[2 * FrameBufferView::kBytes]()};
  uint8_t* base(int i) { return bytes.get() + size_t(i) * FrameBufferView::kBytes; }
};

// Each row sets the ready flags, times and holders of both buffers, then makes one claim and
// compares the index picked, or -1 when no buffer qualifies. For example, with both ready and
// times 2 and 1, a write picks buffer 1 as the older; if buffer 1 is held, it falls back to 0.
// Pick::Unread has no such fallback to a ready buffer and gives -1.
TEST(FrameBufferPairTest, ClaimsSkipBuffersOthersHold) {
  enum Claim { Write, Send };
  struct Case {
    const char* what;
    Claim claim;
    Pick pick;
    bool ready0, ready1;
    float time0, time1;
    bool held0, held1;
    int expected;
  } cases[] = {
      {"unread first", Write, Pick::UnreadOrOlder, false, false, 0, 0, false, false, 0},
      {"the older of two unread", Write, Pick::UnreadOrOlder, true, true, 2, 1, false, false, 1},
      {"older one held: the other", Write, Pick::UnreadOrOlder, true, true, 2, 1, false, true, 0},
      {"both held", Write, Pick::UnreadOrOlder, false, false, 0, 0, true, true, -1},
      {"older time", Write, Pick::Older, true, false, 5, 4, false, false, 1},
      {"older time held", Write, Pick::Older, false, false, 5, 4, false, true, 0},
      {"unread only: both unsent", Write, Pick::Unread, true, true, 1, 2, false, false, -1},
      {"unread only: the free one held", Write, Pick::Unread, false, true, 0, 2, true, false, -1},
      {"send the older", Send, Pick::Unread, true, true, 5, 4, false, false, 1},
      {"send skips a held one", Send, Pick::Unread, true, true, 5, 4, false, true, 0},
      {"nothing to send", Send, Pick::Unread, false, false, 0, 0, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage s;
    FrameBufferPair pair(s.base(0), s.base(1));
    // Another party holds a buffer by claiming it; its words are set afterwards.
    if (c.held0) {
      ASSERT_TRUE(pair.claim(0));
    }
    if (c.held1) {
      ASSERT_TRUE(pair.claim(1));
    }
    pair.view(0).setReady(c.ready0);
    pair.view(1).setReady(c.ready1);
    pair.view(0).setTime(c.time0);
    pair.view(1).setTime(c.time1);
    // Sending takes no pick, so the pick in the Send rows has no effect.
    int got = c.claim == Write ? pair.claimForWriting(c.pick) : pair.claimForSending();
    EXPECT_EQ(got, c.expected);
    // -1 is no index, so the state of the claimed buffer is checked only after a successful claim.
    if (got >= 0) {
      EXPECT_FALSE(pair.claim(got));  // held now
      if (c.claim == Write) {
        EXPECT_FALSE(pair.view(got).ready());  // not read while rewritten
      }
    }
  }
}

// Buffer 0 is held and buffer 1 is free when the clears come, so one pair shows both the deferred
// clear and the immediate one. The outcome must be the same whether or not the holder asks to
// publish.
TEST(FrameBufferPairTest, ClearOfAHeldBufferWaitsForItsRelease) {
  struct Case {
    const char* what;
    bool publish;
  } cases[] = {{"a picture being written is dropped", true}, {"a picture being sent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage s;
    FrameBufferPair pair(s.base(0), s.base(1));
    // Gives the free buffer a flag and a size that the clear has to reset.
    pair.view(1).setReady(true);
    pair.view(1).setSize(5);
    ASSERT_TRUE(pair.claim(0));
    // A fill unlike the cleared pattern shows whether a clear has touched the pixels.
    std::memset(pair.view(0).pixels(), 0x33, 64);
    std::memset(pair.view(1).pixels(), 0x33, 64);
    pair.view(0).setSize(64);

    pair.clear(0);
    pair.clear(1);  // the later layout wins for the deferred clear
    EXPECT_EQ(pair.view(0).pixels()[63], 0x33);  // the holder's pixels are left alone
    EXPECT_FALSE(pair.view(1).ready());
    EXPECT_EQ(pair.view(1).size(), 0u);
    EXPECT_EQ(loadU32(pair.view(1).pixels()), 0x80008000u);

    // The pending clear runs here and overrides publish: release() returns false and the buffer
    // ends up not ready, with size 0.
    EXPECT_FALSE(pair.release(0, c.publish));
    EXPECT_FALSE(pair.view(0).ready());
    EXPECT_EQ(pair.view(0).size(), 0u);
    // The last word of the 64 filled bytes, so the clear has to reach beyond the start of the
    // buffer.
    EXPECT_EQ(loadU32(pair.view(0).pixels() + 60), 0x80008000u);
    // The next picture is published as usual.
    ASSERT_TRUE(pair.claim(0));
    pair.view(0).setSize(64);
    // The deferred clear applies once: this release publishes, and the size of 64 survives.
    EXPECT_TRUE(pair.release(0, true));
    EXPECT_TRUE(pair.view(0).ready());
    EXPECT_EQ(pair.view(0).size(), 64u);
  }
}

}  // namespace
}  // namespace engine
