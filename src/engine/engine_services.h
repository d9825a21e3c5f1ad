#pragma once
// The objects an engine creates, seen through small faces, so that the engine's lifecycle
// runs unchanged with the real objects and with the fakes of its tests.

#include "common/platform/net/sockets.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/phone_id.h"
#include "common/platform/net/address_change_event.h"
#include "directory/video_format.h"

namespace engine {

class PhoneLink;
class LinkListener;
class WifiPhoneListener;
class IosPhoneListener;
class AndroidPhoneListener;
class FrameSink;
class CameraControlListener;
class CameraTarget;
class FrameExchange;

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  // Stops a running discovery thread and starts a new one reporting to listener.
  virtual void start(WifiPhoneListener* listener) = 0;
  virtual void stop() = 0;
  virtual void setRebrowseBudget(int budget) = 0;
};

class IosWatcherService {
 public:
  virtual ~IosWatcherService() = default;
  // Attaching reports every known device again; null silences the watcher.
  virtual void attach(IosPhoneListener* listener) = 0;
  // Connects to the phone's stream port through usbmuxd; null on failure.
  virtual std::unique_ptr<PhoneLink> connect(const PhoneId& id, uint32_t handle,
                                             LinkListener* listener) = 0;
};

class AndroidWatcherService {
 public:
  virtual ~AndroidWatcherService() = default;
  virtual void attach(AndroidPhoneListener* listener) = 0;
};

class VideoDecoderService {
 public:
  virtual ~VideoDecoderService() = default;
  virtual void push(float timestamp, const uint8_t* data, size_t length) = 0;
  virtual uint32_t wireCodec() const = 0;  // 1 H.264, 2 HEVC
};

class AudioDecoderService {
 public:
  virtual ~AudioDecoderService() = default;
  // Decodes one packet into pcm; returns the number of samples, negative on failure.
  virtual int decode(const uint8_t* packet, size_t length, int16_t* pcm, int maxSamples) = 0;
};

class CameraService {
 public:
  virtual ~CameraService() = default;
  virtual int setUp() = 0;  // 0 or a negative set-up result
  virtual void tearDown() = 0;
  virtual void setStreaming(bool streaming) = 0;
  virtual void setBlank(bool blank) = 0;
  virtual void clearBuffers() = 0;
  virtual bool consumerActive() = 0;
  // What the application reading the camera asked for.
  virtual int32_t formatWidth() = 0;
  virtual int32_t formatHeight() = 0;
  virtual float formatRate() = 0;
  // The shared section exists and its camera side accepts a format list.
  virtual bool formatListSupported() = 0;
  // Writes the camera's format list under its format lock; false on time-out.
  virtual bool writeFormatList(const std::vector<VideoFormat>& formats) = 0;
  virtual void writeMicrophone(const int16_t* samples, int byteCount) = 0;
  // Where the frame sink puts pictures; null when this output takes none.
  virtual CameraTarget* frameTarget() = 0;
};

class EngineEnvironment {
 public:
  virtual ~EngineEnvironment() = default;
  virtual std::unique_ptr<DiscoveryService> makeDiscovery() = 0;
  virtual std::unique_ptr<IosWatcherService> makeUsbmuxWatcher(IosPhoneListener* listener) = 0;
  virtual std::unique_ptr<AndroidWatcherService> makeUsbWatcher(AndroidPhoneListener* listener) = 0;
  // Null when no notification can be had.
  virtual std::unique_ptr<AddressChangeEvent> makeAddressChangeEvent() = 0;
  // A network link is made first and started after its Connecting state is recorded, so
  // that a connection refused at once cannot be overtaken by that record.
  virtual std::unique_ptr<PhoneLink> makeTcpLink(LinkListener* listener) = 0;
  virtual bool startTcpLink(PhoneLink& link, const sockaddr* address, const PhoneId& id) = 0;
  virtual std::unique_ptr<VideoDecoderService> makeVideoDecoder(FrameExchange& exchange,
                                                                FrameSink& sink, bool hevc) = 0;
  virtual std::unique_ptr<AudioDecoderService> makeAudioDecoder() = 0;
  virtual std::unique_ptr<CameraService> makeCameraOutput(int slot, CameraControlListener* listener) = 0;
};

// The environment engines are built with. The shipped library installs the real one; until
// something is installed, engines are built with nothing around them.
EngineEnvironment& engineEnvironment();
void setEngineEnvironment(EngineEnvironment* environment);
EngineEnvironment& realEngineEnvironment();  // in engine_environment

}  // namespace engine
