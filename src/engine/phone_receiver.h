#pragma once
// The innermost layer of a slot's engine: the listener of its links and of the watchers,
// holder of the links and the Opus decoder, and in slot 0 owner of the process-wide watchers.

#include <cstdint>
#include <memory>
#include <mutex>

#include "directory/link_state.h"
#include "discovery/wifi_phone_listener.h"
#include "engine/engine_services.h"
#include "link/dispatch_target.h"
#include "link/link_listener.h"
#include "link/phone_link.h"
#include "usb/android_phone_listener.h"
#include "usb/ios_phone_listener.h"

namespace engine {

class PhoneReceiver : public LinkListener,
                      public WifiPhoneListener,
                      public IosPhoneListener,
                      public AndroidPhoneListener,
                      public DispatchTarget {
 public:
  explicit PhoneReceiver(int slotIndex);
  ~PhoneReceiver() override;

  int slotIndex() const { return slotIndex_; }

  // LinkListener, on the link's thread.
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink& link) override;
  void linkClosed(PhoneLink& link) override;
  void linkMessage(PhoneLink& link, const uint8_t* message, size_t length) override;

  // The watchers' reports, on their threads.
  void phoneFound(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
                  uint16_t portNetworkOrder) override;
  void iosDeviceAttached(const PhoneId& id, int32_t kind, uint32_t handle, bool byCable,
                         const char* name) override;
  void iosDeviceDetached(uint32_t handle) override;
  void androidPhoneAttached(const PhoneId& id, int32_t kind, const char* name,
                            uint16_t port) override;
  void androidPhoneDetached(const PhoneId& id) override;

  // DispatchTarget; the outer layers give the operations their meaning.
  void recordLinkState(PhoneLink& link, LinkState state) override;
  void refreshAllSlots() override {}
  void stopStreaming() override = 0;
  void onPing(PhoneLink&) override {}
  void onStreamConfig(PhoneLink&, const uint8_t*, size_t) override {}
  void onTextList(const char*, int32_t) override {}
  void onButtonEvent(int32_t, int32_t) override {}
  void onIntQuadA(int32_t, int32_t, int32_t, int32_t) override {}
  void onFloatTriple(float, float, float, int32_t) override {}
  void onFloatQuad(float, float, float, float) override {}
  void onIntQuadB(int32_t, int32_t, int32_t, int32_t) override {}
  void onFocusDistance(int32_t, float) override {}
  void onVideoPacket(const uint8_t*, size_t, float) override {}
  void onAudioPacket(const uint8_t* packet, size_t length) override;
  void onFrameTiming() override {}
  void onStreamActive() override {}
  void onType14() override {}
  uint64_t passcodeHashFor(const PhoneId& id) override = 0;

  virtual void reportStatus(const PhoneId* id, int32_t value) = 0;
  virtual void onAudioPcm(const int16_t*, int) {}

 protected:
  // Slot 0's watchers report into this object's faces from their own threads, so the
  // outermost layer creates them once it is complete and ends them before it unwinds.
  void createWatchers();
  void destroyWatchers();
  // Destroys a link already taken from the slot (outside every lock) once no sender uses it;
  // each send is bounded, so this wait is too.
  static void destroyLink(std::unique_ptr<PhoneLink>& link);

  const uint32_t engineIdA_ = 12;
  const uint32_t engineIdB_ = 15;
  const int slotIndex_;

  // linkLock_ guards the link pointers and activeLink_; it is held only to read or change
  // them, never while a link sends or is destroyed (that joins the link thread, which may
  // be in a call that takes the lock).
  std::mutex linkLock_;
  std::unique_ptr<PhoneLink> tcpLink_;
  std::unique_ptr<PhoneLink> iosLink_;
  bool viaUsb_ = false;

  std::unique_ptr<AudioDecoderService> audioDecoder_;
  static constexpr int kPcmSamples = 23040;
  int16_t pcm_[kPcmSamples] = {};

  std::unique_ptr<DiscoveryService> discovery_;          // slot 0
  std::unique_ptr<IosWatcherService> usbmuxWatcher_;     // slot 0
  std::unique_ptr<AndroidWatcherService> usbWatcher_;    // slot 0
};

}  // namespace engine
