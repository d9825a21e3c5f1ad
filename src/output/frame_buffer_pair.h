#pragma once
// The two FrameBuffers of a camera output and who may touch each of them.
//
// The decoder writes pictures into them, the pacing thread sends or fills them, and the engine
// clears them when a stream starts or ends. A party first claims a buffer; while it holds the
// claim nobody else writes that buffer's pixels or words. Clearing a claimed buffer is left to
// its holder, which does it when it hands the buffer back (the picture it made is then dropped),
// so a picture is never torn by a clear and `ready` is never set on a cleared buffer.
// The lock only guards the claims: no pixel is copied and no device is called under it.

#include <cstdint>
#include <mutex>

#include "output/frame_sink_output.h"

namespace engine {

class FrameBufferPair {
 public:
  // Which buffer a writer gets.
  enum class Pick {
    UnreadOrOlder,  // an unread one (0 before 1), else the one with the older picture
    Older,          // the one with the older time (1 only when its time is smaller)
    Unread,         // an unread one (0 before 1), else none
  };

  FrameBufferPair() = default;
  FrameBufferPair(uint8_t* base0, uint8_t* base1) { attach(base0, base1); }
  FrameBufferPair(const FrameBufferPair&) = delete;
  FrameBufferPair& operator=(const FrameBufferPair&) = delete;

  // Points the pair at other storage; only while nobody holds a claim.
  void attach(uint8_t* base0, uint8_t* base1);
  FrameBufferView view(int index) const { return views_[index == 0 ? 0 : 1]; }

  // A buffer for a new picture, claimed by the caller; -1 when none may be written.
  int claimForWriting(Pick pick);
  // A buffer holding an unsent picture (the older one first), claimed by the caller; -1: none.
  int claimForSending();
  // Claims this buffer whatever it holds (its unsent picture is given up); false while another
  // party holds it.
  bool claim(int index);
  // Hands a claimed buffer back. publish: the caller has written its pixels, size and time and
  // the buffer becomes ready; otherwise it is marked unread. A clear asked for meanwhile is
  // done here instead, and then nothing is published. True when the buffer became ready.
  bool release(int index, bool publish);

  // Empties both buffers: size, time and ready 0, the first `bytes` of pixels (the current
  // format's picture) black for the layout; pages beyond it are left untouched. A buffer that
  // another party holds is cleared when it is released.
  void clear(uint32_t layout, size_t bytes = FrameBufferView::kPixelBytes);

  // How often the buffer was claimed or emptied so far: a writer that finds it one above the
  // count it saw at its own last claim knows that the pixels are still the ones it wrote.
  uint64_t writeCount(int index);

 private:
  enum class Holder : uint8_t { Nobody, Claimed, Clearing };

  // Called with guard_ held by a caller that may clear buffer i itself; wipes it outside the
  // lock and returns with the lock held again.
  void wipe(std::unique_lock<std::mutex>& lock, int index);
  bool claimable(int index) const { return holder_[index] == Holder::Nobody; }

  FrameBufferView views_[2];
  std::mutex guard_;
  Holder holder_[2] = {Holder::Nobody, Holder::Nobody};
  bool clearPending_[2] = {false, false};
  uint32_t clearLayout_[2] = {0, 0};
  size_t clearBytes_[2] = {0, 0};
  uint64_t writes_[2] = {0, 0};
};

// Writes the empty picture of a layout into the first `bytes` of a buffer's pixels (at most the
// largest picture of the layout): YUY2 black for layout 1, zero bytes otherwise.
void fillEmptyPicture(FrameBufferView buffer, uint32_t layout,
                      size_t bytes = FrameBufferView::kPixelBytes);

}  // namespace engine
