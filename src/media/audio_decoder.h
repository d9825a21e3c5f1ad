#pragma once
// The engine's Opus decoder: 48000 Hz, one channel, state kept for the engine's whole life.

#include <cstddef>
#include <cstdint>

struct OpusDecoder;

namespace engine {

class AudioDecoder {
 public:
  static constexpr int32_t kSampleRate = 48000;
  // 480 ms at 48000 Hz: the PCM buffer the engine decodes into.
  static constexpr int32_t kPcmSamples = 23040;

  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // False when libopus could not make its state; every packet is then dropped.
  bool valid() const { return decoder_ != nullptr; }

  // Decodes one Opus packet (forward error correction off) into at most maxSamples samples.
  // Returns the samples decoded, 0 when nothing was decoded (no decoder, empty packet or no
  // room), or libopus's negative error for a packet it rejects.
  int decode(const uint8_t* packet, int32_t length, int16_t* pcm, int32_t maxSamples);

 private:
  OpusDecoder* decoder_ = nullptr;
};

}  // namespace engine
