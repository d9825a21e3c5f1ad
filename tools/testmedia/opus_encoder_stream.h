#pragma once
// A continuous sine tone as 20 ms Opus packets, 48 kHz mono.

#include <array>
#include <cstdint>
#include <span>

struct OpusEncoder;

namespace engine::testmedia {

class OpusEncoderStream {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kFrameSamples = 960;  // 20 ms
  static constexpr int kMaxPacket = 1276;

  // Throws std::runtime_error when libopus refuses the settings.
  explicit OpusEncoderStream(double frequencyHz = 440.0, double amplitude = 0.5, int bitRate = 32000);
  ~OpusEncoderStream();
  OpusEncoderStream(const OpusEncoderStream&) = delete;
  OpusEncoderStream& operator=(const OpusEncoderStream&) = delete;

  // The next 20 ms of the tone; valid until the next call. Empty if encoding failed.
  std::span<const uint8_t> next();
  // The PCM of the packet that next() returned last.
  std::span<const int16_t> lastPcm() const { return pcm_; }

 private:
  OpusEncoder* encoder_ = nullptr;
  double phase_ = 0;
  double step_;
  double amplitude_;
  std::array<int16_t, kFrameSamples> pcm_{};
  std::array<uint8_t, kMaxPacket> packet_{};
};

}  // namespace engine::testmedia
