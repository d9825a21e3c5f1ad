/*
 * Sends decoded samples to the device in blocks and thins them out while its queue stays long. The
 * reply to each write yields a queue length, stored in a ring of recent readings, and the drop
 * step for the next block is computed from that ring.
 */
#include "output/microphone_output.h"

#include "common/byte_order.h"

namespace engine {

uint32_t backlogDropStep(const BacklogHistory& history) {
  uint32_t low = 1'000'000;
  uint32_t high = 0;
  for (uint32_t v : history) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  uint32_t spread = high - low;  // high >= low: both bound the same readings
  // Also keeps the unsigned subtraction below from wrapping. Readings between 4000 and 4800 give
  // spread 800, k = 1600 / 400 = 4 and step 240. Ring entries not yet written are 0, so nothing is
  // dropped before the ring has filled.
  if (low <= spread) return 0;
  uint32_t k = ((low - spread) / 2) / 400;
  return k == 0 ? 0 : 960 / k;
}

bool MicrophoneOutput::open(const std::string& path) { return device_.open(path); }

void MicrophoneOutput::start(int slot) {
  uint8_t in[8];
  storeU32(in, kMicrophoneProtocol);
  storeI32(in + 4, slot);
  device_.control(kControlStart, in, sizeof in, nullptr, 0, nullptr);
}

bool MicrophoneOutput::queryStatus(uint32_t& status) {
  uint8_t in[4] = {};
  uint8_t out[kMicrophoneStatusBytes] = {};
  uint32_t returned = 0;
  bool ok = device_.control(kControlStatus, in, sizeof in, out, sizeof out, &returned);
  status = loadU32(out);
  return ok;
}

void MicrophoneOutput::stop() { device_.control(kControlStop, nullptr, 0, nullptr, 0, nullptr); }

void MicrophoneOutput::onAudioPcm(const int16_t* samples, int32_t bytes) {
  if (!device_.isOpen() || bytes < 0) return;
  uint32_t count = uint32_t(bytes) / 2;
  if (count == 0) {
    writeBlock(samples, 0);  // still reports the backlog
    return;
  }
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < kMicrophoneBlockSamples ? count - done : kMicrophoneBlockSamples;
    writeBlock(samples + done, n);
    done += n;
  }
}

void MicrophoneOutput::writeBlock(const int16_t* samples, uint32_t count) {
  uint32_t step = backlogDropStep(history_);
  uint32_t kept = 0;
  for (uint32_t j = 0; j < count; ++j) {
    if (step != 0 && j != 0 && j % step == 0) continue;
    block_[kept++] = samples[j];
  }
  uint8_t reply[kMicrophoneWriteReplyBytes] = {};
  uint32_t sent = kept * 2;
  // A failed call adds no reading, so the ring keeps its earlier values.
  if (!device_.control(kControlFrame, block_, sent, reply, sizeof reply, nullptr)) return;
  // Takes off the bytes just sent, leaving what was queued besides them; negative results count as
  // 0.
  int64_t backlog = int64_t(loadI32(reply + kMicrophoneQueuedOffset)) - int64_t(sent);
  history_[writes_ % kBacklogHistorySize] = backlog > 0 ? uint32_t(backlog) : 0;
  ++writes_;
}

}  // namespace engine
