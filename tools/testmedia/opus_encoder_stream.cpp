/*
 * Synthesizes a sine tone in fixed blocks and compresses each with libopus; next() carries the
 * phase from one call to the next, so consecutive blocks join without a jump, and it reuses the
 * same PCM and packet buffers.
 */
#include "testmedia/opus_encoder_stream.h"

#include <opus.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace engine::testmedia {

OpusEncoderStream::OpusEncoderStream(double frequencyHz, double amplitude, int bitRate)
    : step_(2 * std::numbers::pi * frequencyHz / kSampleRate), amplitude_(amplitude) {
  int error = 0;
  encoder_ = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (!encoder_ || error != OPUS_OK) throw std::runtime_error("OpusEncoderStream: cannot create encoder");
  opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitRate));
}

OpusEncoderStream::~OpusEncoderStream() { opus_encoder_destroy(encoder_); }

std::span<const uint8_t> OpusEncoderStream::next() {
  for (int16_t& s : pcm_) {
    s = int16_t(std::lround(amplitude_ * 32767.0 * std::sin(phase_)));
    phase_ += step_;
  }
  // Sine repeats every 2 pi, so wrapping leaves the tone unchanged and keeps phase_ small enough
  // to hold its precision over long runs.
  phase_ = std::fmod(phase_, 2 * std::numbers::pi);
  opus_int32 n = opus_encode(encoder_, pcm_.data(), kFrameSamples, packet_.data(), kMaxPacket);
  if (n < 0) return {};
  return std::span<const uint8_t>(packet_.data(), size_t(n));
}

}  // namespace engine::testmedia
