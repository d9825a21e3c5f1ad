// The environment of a shipped library: the real links, watchers, decoders and outputs.

#include <memory>

#include "engine/engine_services.h"
#include "link/tcp_phone_link.h"
#include "media/audio_decoder.h"
#include "media/video_decoder.h"

namespace engine {
namespace {

class RealVideoDecoder final : public VideoDecoderService {
 public:
  explicit RealVideoDecoder(std::unique_ptr<VideoDecoder> d) : decoder_(std::move(d)) {}
  void push(float timestamp, const uint8_t* data, size_t length) override {
    decoder_->push(timestamp, data, length);
  }
  uint32_t wireCodec() const override { return decoder_->wireCodec(); }

 private:
  std::unique_ptr<VideoDecoder> decoder_;
};

class RealAudioDecoder final : public AudioDecoderService {
 public:
  int decode(const uint8_t* packet, size_t length, int16_t* pcm, int maxSamples) override {
    if (length > size_t(INT32_MAX)) return 0;
    return decoder_.decode(packet, int32_t(length), pcm, maxSamples);
  }
  bool valid() const { return decoder_.valid(); }

 private:
  AudioDecoder decoder_;
};

class RealEnvironment final : public EngineEnvironment {
 public:
  std::unique_ptr<DiscoveryService> makeDiscovery() override { return nullptr; }
  std::unique_ptr<IosWatcherService> makeUsbmuxWatcher(IosPhoneListener*) override { return nullptr; }
  std::unique_ptr<AndroidWatcherService> makeUsbWatcher(AndroidPhoneListener*) override { return nullptr; }
  std::unique_ptr<AddressChangeEvent> makeAddressChangeEvent() override { return nullptr; }

  std::unique_ptr<PhoneLink> makeTcpLink(LinkListener* listener) override {
    return std::make_unique<TcpPhoneLink>(10.0, listener);
  }
  bool startTcpLink(PhoneLink& link, const sockaddr* address, const PhoneId& id) override {
    return static_cast<TcpPhoneLink&>(link).start(address, &id);
  }

  std::unique_ptr<VideoDecoderService> makeVideoDecoder(FrameExchange& exchange, FrameSink& sink,
                                                        bool hevc) override {
    auto d = VideoDecoder::create(exchange, sink, hevc);
    if (!d) return nullptr;
    return std::make_unique<RealVideoDecoder>(std::move(d));
  }
  std::unique_ptr<AudioDecoderService> makeAudioDecoder() override {
    auto d = std::make_unique<RealAudioDecoder>();
    if (!d->valid()) return nullptr;  // no decoder: audio packets are dropped
    return d;
  }
  std::unique_ptr<CameraService> makeCameraOutput(int, CameraControlListener*) override {
    return nullptr;
  }
};

}  // namespace

EngineEnvironment& realEngineEnvironment() {
  static RealEnvironment environment;
  return environment;
}

}  // namespace engine
