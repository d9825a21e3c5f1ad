/*
 * Holds the process-wide choice of environment and hands it to whoever builds engine objects.
 * Until one is installed, callers get a stateless fallback whose makers return null, so they must
 * cope with absent objects.
 */
#include <atomic>

#include "engine/engine_services.h"
#include "link/phone_link.h"

namespace engine {
namespace {

class EmptyEnvironment final : public EngineEnvironment {
 public:
  std::unique_ptr<DiscoveryService> makeDiscovery() override { return nullptr; }
  std::unique_ptr<IosWatcherService> makeUsbmuxWatcher(IosPhoneListener*) override { return nullptr; }
  std::unique_ptr<AndroidWatcherService> makeUsbWatcher(AndroidPhoneListener*) override { return nullptr; }
  std::unique_ptr<AddressChangeEvent> makeAddressChangeEvent() override { return nullptr; }
  std::unique_ptr<PhoneLink> makeTcpLink(LinkListener*) override { return nullptr; }
  bool startTcpLink(PhoneLink&, const sockaddr*, const PhoneId&) override { return false; }
  std::unique_ptr<VideoDecoderService> makeVideoDecoder(FrameExchange&, FrameSink&, bool) override {
    return nullptr;
  }
  std::unique_ptr<AudioDecoderService> makeAudioDecoder() override { return nullptr; }
  std::unique_ptr<CameraService> makeCameraOutput(int, CameraControlListener*) override { return nullptr; }
};

std::atomic<EngineEnvironment*> installed{nullptr};

}  // namespace

EngineEnvironment& engineEnvironment() {
  static EmptyEnvironment empty;
  // Read once, so that the test and the dereference use the same pointer even if another thread
  // installs one meanwhile.
  EngineEnvironment* e = installed.load();
  return e ? *e : empty;
}

// The pointer is borrowed and must outlive its users; null brings the empty environment back.
void setEngineEnvironment(EngineEnvironment* environment) { installed = environment; }

}  // namespace engine
