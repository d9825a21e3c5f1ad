// AudioPacket messages through the packet reader into libopus, into the engine's PCM buffer.

#include "fuzz_support.h"
#include "link/messages.h"
#include "media/audio_decoder.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AudioDecoder decoder;
  static int16_t pcm[AudioDecoder::kPcmSamples];
  fuzz::forEachMessage(data, size, [&](const uint8_t* m, size_t n) {
    auto p = readAudioPacket(m, n);
    if (!p || p->packet.empty()) return;
    int samples = decoder.decode(p->packet.data(), int32_t(p->packet.size()), pcm, AudioDecoder::kPcmSamples);
    FUZZ_CHECK(samples <= AudioDecoder::kPcmSamples);
  });
  return 0;
}
