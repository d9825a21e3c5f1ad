#include "media/audio_decoder.h"

#include <opus.h>

namespace engine {

AudioDecoder::AudioDecoder() {
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(kSampleRate, 1, &error);
  if (error != OPUS_OK && decoder_ != nullptr) {
    opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
  }
}

AudioDecoder::~AudioDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

int AudioDecoder::decode(const uint8_t* packet, int32_t length, int16_t* pcm,
                         int32_t maxSamples) {
  // Never called without data: a null packet would make libopus conceal a lost one.
  if (decoder_ == nullptr || packet == nullptr || length <= 0 || pcm == nullptr ||
      maxSamples <= 0) {
    return 0;
  }
  return opus_decode(decoder_, packet, length, pcm, maxSamples, 0);
}

}  // namespace engine
