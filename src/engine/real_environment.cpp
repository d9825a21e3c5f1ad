// The environment of a shipped library: the real links, watchers, decoders and outputs.

#include <memory>

#include "common/platform/net/address_change_source.h"
#include "discovery/wifi_discovery.h"
#include "engine/engine_services.h"
#include "usb/usb_watcher.h"
#include "usb/usbmux_watcher.h"
#include "link/tcp_phone_link.h"
#include "media/audio_decoder.h"
#include "media/video_decoder.h"
#include "output/camera_output.h"
#include "output/idle_picture.h"

namespace engine {
namespace {

// Owns the decoder and forwards to it without a null test, so it must be built with a real one;
// makeVideoDecoder sees to that.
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
    // The cast below cannot hold a length above INT32_MAX, so such a packet yields 0 samples and
    // never reaches the decoder.
    if (length > size_t(INT32_MAX)) return 0;
    return decoder_.decode(packet, int32_t(length), pcm, maxSamples);
  }
  // makeAudioDecoder asks this once, right after construction, and discards an object that is not
  // valid; decode therefore does not ask again.
  bool valid() const { return decoder_.valid(); }

 private:
  AudioDecoder decoder_;
};

// Owns the camera output and translates between the engine's types and the output's own. Nothing
// is cached here: the width, height and rate getters each ask the output afresh, so a caller sees
// a changed format at its next call.
class RealCamera final : public CameraService {
 public:
  explicit RealCamera(std::unique_ptr<CameraOutputApi> output) : output_(std::move(output)) {}
  int setUp() override { return output_->setUp(); }
  void tearDown() override { output_->tearDown(); }
  void setStreaming(bool on) override { output_->setStreaming(on); }
  void setBlank(bool on) override { output_->setBlank(on); }
  void clearBuffers() override { output_->clearBuffers(); }
  bool consumerActive() override { return output_->consumerActive(); }
  int32_t formatWidth() override { return output_->format().width; }
  int32_t formatHeight() override { return output_->format().height; }
  float formatRate() override { return output_->format().rate; }
  bool formatListSupported() override { return output_->formatListSupported() != 0; }
  bool writeFormatList(const std::vector<VideoFormat>& formats) override {
    std::vector<SectionFormatEntry> entries;
    // Entries keep the order of the given list. The rate is stored as a whole number of
    // thousandths, so 30 frames per second become 30000, and any fraction left after the
    // multiplication is cut off. An empty list is passed on as an empty list.
    for (const VideoFormat& f : formats)
      entries.push_back({f.width, f.height, uint32_t(double(f.fps) * 1000.0), 0});
    return output_->writeFormatList(entries, 1000);
  }
  void writeMicrophone(const int16_t* samples, int byteCount) override {
    output_->onAudioPcm(samples, byteCount);
  }
  // The output itself is the target. Ownership stays here, so the pointer must not be used after
  // this object is gone.
  CameraTarget* frameTarget() override { return output_.get(); }

 private:
  std::unique_ptr<CameraOutputApi> output_;
};

// Discovery gets its listener only through start, which is why makeDiscovery takes none, unlike
// the makers of the two USB watchers.
class RealDiscovery final : public DiscoveryService {
 public:
  void start(WifiPhoneListener* listener) override { discovery_.start(listener); }
  void stop() override { discovery_.stop(); }
  void setRebrowseBudget(int) override { discovery_.resetRebrowseBudget(); }

 private:
  WifiDiscovery discovery_;
};

class RealUsbmuxWatcher final : public IosWatcherService {
 public:
  // The listener is handed over at construction, so it must be ready to take reports by then.
  // PhoneReceiver therefore makes its watchers in createWatchers and not in its constructor.
  explicit RealUsbmuxWatcher(IosPhoneListener* listener) : watcher_(listener) {}
  void attach(IosPhoneListener* listener) override { watcher_.attach(listener); }
  // The new link belongs to the caller, not to the watcher.
  std::unique_ptr<PhoneLink> connect(const PhoneId& id, uint32_t handle, LinkListener* listener) override {
    return watcher_.connectLink(id, handle, listener);
  }

 private:
  UsbmuxWatcher watcher_;
};

class RealUsbWatcher final : public AndroidWatcherService {
 public:
  explicit RealUsbWatcher(AndroidPhoneListener* listener) : watcher_(listener) {}
  void attach(AndroidPhoneListener* listener) override { watcher_.attach(listener); }

 private:
  UsbWatcher watcher_;
};

// Keeps no state of its own: each maker builds a new object and gives it to the caller. Most are
// wrapped in the adapters above, while a TCP link is returned as it is, since it already is a
// PhoneLink.
class RealEnvironment final : public EngineEnvironment {
 public:
  std::unique_ptr<DiscoveryService> makeDiscovery() override {
    return std::make_unique<RealDiscovery>();
  }
  std::unique_ptr<IosWatcherService> makeUsbmuxWatcher(IosPhoneListener* listener) override {
    return std::make_unique<RealUsbmuxWatcher>(listener);
  }
  std::unique_ptr<AndroidWatcherService> makeUsbWatcher(AndroidPhoneListener* listener) override {
    return std::make_unique<RealUsbWatcher>(listener);
  }
  std::unique_ptr<AddressChangeEvent> makeAddressChangeEvent() override {
    return AddressChangeSource::create();
  }

  std::unique_ptr<PhoneLink> makeTcpLink(LinkListener* listener) override {
    return std::make_unique<TcpPhoneLink>(10.0, listener);
  }
  bool startTcpLink(PhoneLink& link, const sockaddr* address, const PhoneId& id) override {
    // The cast is unchecked, so the link must come from makeTcpLink of this environment; a link
    // made by usbmuxd or by another environment would be undefined behaviour here.
    return static_cast<TcpPhoneLink&>(link).start(address, &id);
  }

  std::unique_ptr<VideoDecoderService> makeVideoDecoder(FrameExchange& exchange, FrameSink& sink,
                                                        bool hevc) override {
    auto d = VideoDecoder::create(exchange, sink, hevc);
    // Failure is passed on as null instead of a wrapper around nothing, so callers have a single
    // pointer to test.
    if (!d) return nullptr;
    return std::make_unique<RealVideoDecoder>(std::move(d));
  }
  std::unique_ptr<AudioDecoderService> makeAudioDecoder() override {
    auto d = std::make_unique<RealAudioDecoder>();
    if (!d->valid()) return nullptr;  // no decoder: audio packets are dropped
    return d;
  }
  std::unique_ptr<CameraService> makeCameraOutput(int slot, CameraControlListener* listener) override {
    // This only builds the output, together with its idle picture. Setting it up is a separate
    // call on the result, because setUp returns a code that a constructor could not.
    return std::make_unique<RealCamera>(std::make_unique<CameraOutput>(slot, listener, IdlePicture::create()));
  }
};

}  // namespace

EngineEnvironment& realEngineEnvironment() {
  // Built at the first call and kept until the process exits, so its address can be given to
  // setEngineEnvironment, which stores only the pointer.
  static RealEnvironment environment;
  return environment;
}

}  // namespace engine
