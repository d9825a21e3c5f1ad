/*
 * Hands out two picture buffers through claims kept in holder_ under guard_, while pixels are
 * written with the lock released. A claim ends in release, which either publishes the picture or,
 * if a clear came in meanwhile, wipes the buffer. clear marks both buffers pending and wipes those
 * that nobody holds; the others are left to their holder. Both paths meet in wipe, which depends
 * on the holder being set to Clearing before it drops the lock.
 */
#include "output/frame_buffer_pair.h"

#include <cstring>

#include "common/byte_order.h"

namespace engine {

namespace {

constexpr uint32_t kYuy2Black = 0x80008000;
constexpr size_t kYuy2ClearBytes = 16'588'800;  // 3840 * 2160 * 2

}  // namespace

void fillEmptyPicture(FrameBufferView buffer, uint32_t layout, size_t bytes) {
  uint8_t* p = buffer.pixels();
  if (layout != 1) {
    std::memset(p, 0, bytes < FrameBufferView::kPixelBytes ? bytes : FrameBufferView::kPixelBytes);
    return;
  }
  // Rounds down to whole 4-byte words: 10 bytes become 8. Fewer than 4 give 0 and must return
  // before the first word is stored.
  const size_t total = (bytes < kYuy2ClearBytes ? bytes : kYuy2ClearBytes) & ~size_t(3);
  if (total == 0) return;
  uint8_t word[4];
  storeU32(word, kYuy2Black);
  std::memcpy(p, word, 4);
  // Doubling copies: a handful of large memcpy calls instead of four million small ones.
  for (size_t done = 4; done < total;) {
    // For a total of 20 the filled part grows 4, 8, 16, 20. Because n never exceeds done, source
    // and target do not overlap, as memcpy requires.
    size_t n = done < total - done ? done : total - done;
    std::memcpy(p + done, p, n);
    done += n;
  }
}

void FrameBufferPair::attach(uint8_t* base0, uint8_t* base1) {
  std::lock_guard<std::mutex> guard(guard_);
  views_[0] = FrameBufferView(base0);
  views_[1] = FrameBufferView(base1);
  // Counts as a write, so a writer does not mistake the new storage for pixels it wrote itself.
  ++writes_[0];
  ++writes_[1];
}

int FrameBufferPair::claimForWriting(Pick pick) {
  std::lock_guard<std::mutex> guard(guard_);
  if (!views_[0].valid()) return -1;
  const FrameBufferView& b0 = views_[0];
  const FrameBufferView& b1 = views_[1];
  int chosen = -1;
  switch (pick) {
    case Pick::Unread:
      if (!b0.ready() && claimable(0)) chosen = 0;
      else if (!b1.ready() && claimable(1)) chosen = 1;
      break;
    case Pick::UnreadOrOlder:
    case Pick::Older: {
      // Equal times resolve differently: Older picks buffer 0, UnreadOrOlder picks buffer 1 when
      // both are ready. If the preferred buffer is held, the other is taken, even when it has the
      // newer picture.
      int preferred;
      if (pick == Pick::Older) preferred = b1.time() < b0.time() ? 1 : 0;
      else if (!b0.ready()) preferred = 0;
      else if (!b1.ready()) preferred = 1;
      else preferred = !(b1.time() > b0.time()) ? 1 : 0;
      if (claimable(preferred)) chosen = preferred;
      else if (claimable(1 - preferred)) chosen = 1 - preferred;
      break;
    }
  }
  if (chosen >= 0) {
    holder_[chosen] = Holder::Claimed;
    ++writes_[chosen];
    // Whoever reads ready pictures must not take this one while it is rewritten.
    views_[chosen].setReady(false);
  }
  return chosen;
}

int FrameBufferPair::claimForSending() {
  std::lock_guard<std::mutex> guard(guard_);
  if (!views_[0].valid()) return -1;
  const bool r0 = views_[0].ready() && claimable(0);
  const bool r1 = views_[1].ready() && claimable(1);
  int chosen = -1;
  if (r0 && r1) chosen = views_[1].time() < views_[0].time() ? 1 : 0;
  else if (r0) chosen = 0;
  else if (r1) chosen = 1;
  // Leaves ready and the write count alone, as sending does not change the pixels; the claim
  // itself keeps a second sender away.
  if (chosen >= 0) holder_[chosen] = Holder::Claimed;
  return chosen;
}

bool FrameBufferPair::claim(int index) {
  std::lock_guard<std::mutex> guard(guard_);
  if (!views_[index].valid() || !claimable(index)) return false;
  holder_[index] = Holder::Claimed;
  ++writes_[index];
  views_[index].setReady(false);
  return true;
}

bool FrameBufferPair::release(int index, bool publish) {
  std::unique_lock<std::mutex> lock(guard_);
  if (clearPending_[index]) {
    // wipe drops the lock, so the buffer must stay held until it returns.
    holder_[index] = Holder::Clearing;
    wipe(lock, index);
    holder_[index] = Holder::Nobody;
    return false;
  }
  views_[index].setReady(publish);
  holder_[index] = Holder::Nobody;
  return publish;
}

void FrameBufferPair::clear(uint32_t layout, size_t bytes) {
  std::unique_lock<std::mutex> lock(guard_);
  if (!views_[0].valid()) return;
  bool mine[2] = {false, false};
  // Both buffers are marked and taken before the first wipe releases the lock; otherwise buffer 1
  // could be claimed for sending with its old picture while buffer 0 is being wiped.
  for (int i = 0; i < 2; ++i) {
    clearLayout_[i] = layout;
    clearBytes_[i] = bytes;
    clearPending_[i] = true;
    if (claimable(i)) {
      holder_[i] = Holder::Clearing;
      mine[i] = true;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!mine[i]) continue;
    wipe(lock, i);
    holder_[i] = Holder::Nobody;
  }
}

uint64_t FrameBufferPair::writeCount(int index) {
  std::lock_guard<std::mutex> guard(guard_);
  return writes_[index == 0 ? 0 : 1];
}

void FrameBufferPair::wipe(std::unique_lock<std::mutex>& lock, int index) {
  const FrameBufferView b = views_[index];
  // A clear asked for while this one runs (perhaps for another layout) is done again.
  while (clearPending_[index]) {
    // Lowered before the lock is released, so a clear arriving during the fill raises it again and
    // causes another pass.
    clearPending_[index] = false;
    ++writes_[index];
    // Layout and size are copied under the lock, since a new clear may change them during the
    // fill.
    const uint32_t layout = clearLayout_[index];
    const size_t bytes = clearBytes_[index];
    b.setReady(false);
    b.setSize(0);
    b.setTime(0);
    lock.unlock();
    fillEmptyPicture(b, layout, bytes);
    lock.lock();
  }
}

}  // namespace engine
