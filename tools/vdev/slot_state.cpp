/*
 * Keeps what one slot's camera and microphone share, in three groups with a lock each: the
 * requested settings, the latest picture with its counters, and the audio queue with its
 * recording. onPicture stores and counts what arrives, and snapshot and printStats read it later;
 * onAudio feeds the queue and, while one is open, the WAV file. No method holds two of the locks
 * at once, so sound never waits for a picture being encoded.
 */
#include "slot_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "output/device_contract.h"
#include "output_log.h"
#include "png_writer.h"

namespace engine::vdev {

// The picture buffer starts uninitialised; hasPicture_ keeps snapshot from reading it before the
// first picture.
SlotState::SlotState(int slot, const VdevOptions& o)
    : slot_(slot), verbose_(o.verbose), latest_(new uint8_t[kFramePixelBytes]), queue_(o.micDrainHz) {
  reader_.setSource(o.sourceWidth, o.sourceHeight);
  settings_.width = o.width;
  settings_.height = o.height;
  settings_.fps = o.fps;
  settings_.layout = o.layout;
  settings_.consumer = o.consumer;
  settings_.controlValue = o.controlValue;
  settings_.controlSwitch = o.controlSwitch;
}

// Returns a copy made under the lock, so a width is never paired with the height of another
// setSize call.
CameraSettings SlotState::settings() const {
  std::lock_guard<std::mutex> hold(settingsLock_);
  return settings_;
}

void SlotState::setConsumer(bool on) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  settings_.consumer = on;
}

void SlotState::setSize(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  settings_.width = width;
  settings_.height = height;
}

void SlotState::setLayout(int32_t layout) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  settings_.layout = layout;
}

void SlotState::setFps(float fps) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  settings_.fps = fps;
}

void SlotState::setControl(int32_t value, int32_t controlSwitch) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  settings_.controlValue = value;
  settings_.controlSwitch = controlSwitch;
}

void SlotState::onPicture(const uint8_t* data, size_t length, const PictureFormat& format,
                          std::optional<float> pictureTime, const Recheck* recheck) {
  // Taken before the lock, so time spent waiting for a running snapshot does not count as picture
  // delay.
  const double arrival = monotonicSeconds();
  std::lock_guard<std::mutex> hold(pictureLock_);
  const size_t need = pictureBytes(format);
  // Bounded by what was sent, by the buffer and by what the format needs; a format of size 0 falls
  // back to the sent length. With need 1000, a length of 1200 copies 1000 and counts a mismatch,
  // while 800 copies 800 and counts as both short and mismatched.
  const size_t copy = std::min({length, kFramePixelBytes, need ? need : length});
  if (copy) std::memcpy(latest_.get(), data, copy);
  // Must stay after the memcpy: a word that no longer has the expected value means the source
  // changed meanwhile. The picture is counted as torn but still kept.
  bool torn = recheck && layout::loadWord(recheck->word) != recheck->expected;
  latestLength_ = copy;
  latestFormat_ = format;
  hasPicture_ = true;
  std::optional<uint32_t> number = reader_.read(latest_.get(), copy, format);
  std::optional<double> delay;
  if (pictureTime) delay = arrival - double(*pictureTime);
  stats_.add(arrival, number, delay, need == 0 || length < need, torn);
  if (length != need) ++mismatches_;
  if (verbose_) {
    logLine("picture slot=%d n=%llu bytes=%zu width=%d height=%d layout=%d frame=%lld torn=%d", slot_,
            (unsigned long long)stats_.counts().pictures, length, format.width,
            format.bottomUp ? -format.rows : format.rows, format.layout, number ? (long long)*number : -1LL,
            torn ? 1 : 0);
  }
}

bool SlotState::snapshot(const std::string& path) {
  // Held through conversion and writing, so onPicture cannot overwrite latest_ halfway.
  std::lock_guard<std::mutex> hold(pictureLock_);
  const PictureFormat f = latestFormat_;
  bool ok = false;
  const char* reason = "none";
  if (!hasPicture_) {
    reason = "nopicture";
  } else if (pictureBytes(f) == 0) {
    // Tested before width and rows are used to size the RGB buffer.
    reason = "format";
  } else {
    std::vector<uint8_t> rgb(size_t(f.width) * size_t(f.rows) * 3);
    ok = pictureToRgb(latest_.get(), latestLength_, f, rgb.data()) && png::writePngRgb(path, rgb.data(), f.width, f.rows);
    if (!ok) reason = "write";
  }
  if (ok) {
    logLine("snapshot slot=%d path=%s ok=1 width=%d height=%d layout=%d", slot_, path.c_str(), f.width, f.rows,
            f.layout);
  } else {
    logLine("snapshot slot=%d path=%s ok=0 reason=%s", slot_, path.c_str(), reason);
  }
  return ok;
}

uint32_t SlotState::onAudio(const uint8_t* samples, size_t bytes) {
  std::lock_guard<std::mutex> hold(audioLock_);
  ++audioWrites_;
  // Two bytes make one sample, so an odd last byte is not counted: 5 bytes add 2.
  audioSamples_ += bytes / 2;
  if (wav_.isOpen()) wav_.write(samples, bytes);
  return queue_.write(bytes, monotonicSeconds());
}

bool SlotState::startWav(const std::string& path) {
  std::lock_guard<std::mutex> hold(audioLock_);
  if (wav_.isOpen()) wav_.close();
  wavPath_ = path;
  // The header rate is fixed and does not follow the drain rate given to the queue.
  bool ok = wav_.open(path, 48000);
  if (!ok) logLine("wav slot=%d path=%s ok=0 reason=open", slot_, path.c_str());
  return ok;
}

void SlotState::finishWav() {
  std::lock_guard<std::mutex> hold(audioLock_);
  if (!wav_.isOpen()) return;
  uint64_t samples = wav_.samplesWritten();
  bool ok = wav_.close();
  logLine("wav slot=%d path=%s ok=%d samples=%llu", slot_, wavPath_.c_str(), ok ? 1 : 0, (unsigned long long)samples);
}

void SlotState::printStats() {
  // Each group is copied under its own lock and printed after all are released, so logging holds
  // up no device call. The figures may therefore stem from slightly different moments.
  const CameraSettings s = settings();
  PictureCounts c;
  PictureStats::Tick t;
  uint64_t mismatches;
  {
    std::lock_guard<std::mutex> hold(pictureLock_);
    c = stats_.counts();
    t = stats_.tick(monotonicSeconds());
    mismatches = mismatches_;
  }
  uint64_t samples, writes, queued;
  {
    std::lock_guard<std::mutex> hold(audioLock_);
    samples = audioSamples_;
    writes = audioWrites_;
    queued = queue_.queued(monotonicSeconds());
  }
  logLine(
      "stats slot=%d pictures=%llu numbered=%llu inorder=%llu missing=%llu outoforder=%llu repeated=%llu "
      "short=%llu torn=%llu mismatch=%llu last_frame=%lld rate=%.1f latency_ms=%.2f audio_writes=%llu "
      "audio_samples=%llu audio_queued=%llu consumer=%d width=%d height=%d layout=%d",
      slot_, (unsigned long long)c.pictures, (unsigned long long)c.numbered, (unsigned long long)c.inOrder,
      (unsigned long long)c.missing, (unsigned long long)c.outOfOrder, (unsigned long long)c.repeated,
      (unsigned long long)c.shortPictures, (unsigned long long)c.torn, (unsigned long long)mismatches,
      c.lastNumber ? (long long)*c.lastNumber : -1LL, t.rate, t.latencyMs, (unsigned long long)writes,
      (unsigned long long)samples, (unsigned long long)queued, s.consumer ? 1 : 0, s.width, s.height, s.layout);
}

}  // namespace engine::vdev
