/*
 * Feeds Opus packets from a test encoder to AudioDecoder and judges the 16-bit samples that come
 * back. One test measures the loudness of a steady tone; the other passes unusable arguments and
 * tells a zero result from a negative one. The decoder carries state from packet to packet, so
 * packets are decoded in the order the stream yields them.
 */
#include "media/audio_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testmedia/opus_encoder_stream.h"

namespace engine {
namespace {

TEST(AudioDecoderTest, DecodesTwentyMillisecondPacketsIntoTheTone) {
  AudioDecoder decoder;
  ASSERT_TRUE(decoder.valid());
  testmedia::OpusEncoderStream tone(440.0, 0.5);
  std::vector<int16_t> pcm(AudioDecoder::kPcmSamples);
  double energy = 0;
  for (int i = 0; i < 20; ++i) {
    const auto packet = tone.next();
    ASSERT_FALSE(packet.empty());
    const int n = decoder.decode(packet.data(), int32_t(packet.size()), pcm.data(),
                                 AudioDecoder::kPcmSamples);
    ASSERT_EQ(n, 960);
    // The first ten packets are decoded but not measured, which keeps the decoder's start-up out
    // of the result. Packets 10 to 19 supply the 10 * 960 samples that the sum is divided by.
    if (i >= 10) {
      for (int k = 0; k < n; ++k) energy += double(pcm[k]) * pcm[k];
    }
  }
  // An amplitude-0.5 sine has an RMS near 0.35 of full scale.
  const double rms = std::sqrt(energy / (10 * 960)) / 32768.0;
  EXPECT_NEAR(rms, 0.35, 0.08);
}

TEST(AudioDecoderTest, RejectsWhatItCannotDecode) {
  AudioDecoder decoder;
  testmedia::OpusEncoderStream tone;
  const auto packet = tone.next();
  std::vector<int16_t> pcm(AudioDecoder::kPcmSamples);
  const uint8_t junk[3] = {0xff, 0xff, 0xff};  // code-3 frame count beyond the limit
  struct Case {
    const uint8_t* data;
    int32_t length;
    int32_t room;
    bool negative;  // libopus error rather than "nothing decoded"
  };
  const Case cases[] = {
      {packet.data(), 0, AudioDecoder::kPcmSamples, false},
      {packet.data(), -5, AudioDecoder::kPcmSamples, false},
      {nullptr, 10, AudioDecoder::kPcmSamples, false},
      {packet.data(), int32_t(packet.size()), 0, false},
      {packet.data(), int32_t(packet.size()), 480, true},  // no room for 960 samples
      {junk, 3, AudioDecoder::kPcmSamples, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const int n = decoder.decode(c.data, c.length, pcm.data(), c.room);
    if (c.negative) {
      EXPECT_LT(n, 0);
    } else {
      EXPECT_EQ(n, 0);
    }
  }
  // The state survives rejected packets.
  const auto next = tone.next();
  EXPECT_EQ(decoder.decode(next.data(), int32_t(next.size()), pcm.data(), AudioDecoder::kPcmSamples), 960);
}

}  // namespace
}  // namespace engine
