#pragma once
// Counts of the pictures one camera received: frame-number order, rate and delay.

#include <cstdint>
#include <optional>
#include <string>

namespace engine::vdev {

struct PictureCounts {
  uint64_t pictures = 0;
  uint64_t numbered = 0;       // a frame number could be read
  uint64_t inOrder = 0;        // number after the last one in order
  uint64_t missing = 0;        // numbers skipped between pictures in order
  uint64_t outOfOrder = 0;     // number before the last one in order
  uint64_t repeated = 0;       // same number as the last one
  uint64_t shortPictures = 0;  // fewer bytes than the format needs
  uint64_t torn = 0;           // overwritten while it was being read
  std::optional<uint32_t> lastNumber;
};

class PictureStats {
 public:
  // frameNumber: modulo 2^24 as the test picture carries it. delay: arrival minus the
  // picture's own time when it has one (another process's clock, so only its variation
  // means something).
  void add(double arrival, std::optional<uint32_t> frameNumber, std::optional<double> delay, bool shortPicture,
           bool torn);

  const PictureCounts& counts() const { return counts_; }
  // Pictures per second since the previous call (or since the first picture), and the
  // average delay beyond the smallest ever seen over that span in ms; -1 without delays.
  struct Tick {
    double rate = 0;
    double latencyMs = -1;
  };
  Tick tick(double now);

 private:
  PictureCounts counts_;
  double tickStart_ = -1;
  uint64_t tickPictures_ = 0;
  double minDelay_ = 1e300;
  std::optional<double> lastDelay_;
  double delaySum_ = 0;
  uint64_t delayCount_ = 0;
};

}  // namespace engine::vdev
