/*
 * Turns the reports of links and watchers into phone directory changes, and refreshes all slots
 * when the directory answers that a report matters. Link messages go to the dispatcher, which gets
 * this object as its target. On teardown each link is first moved out of its member and then
 * destroyed.
 */
#include "engine/phone_receiver.h"

#include "common/clock.h"
#include "directory/phone_directory.h"
#include "link/dispatcher.h"

namespace engine {

PhoneReceiver::PhoneReceiver(int slotIndex) : slotIndex_(slotIndex) {
  // Asked at construction, so the environment must be installed before a slot is built.
  EngineEnvironment& env = engineEnvironment();
  audioDecoder_ = env.makeAudioDecoder();
}

void PhoneReceiver::createWatchers() {
  if (slotIndex_ != 0) return;
  EngineEnvironment& env = engineEnvironment();
  discovery_ = env.makeDiscovery();
  usbmuxWatcher_ = env.makeUsbmuxWatcher(this);
  usbWatcher_ = env.makeUsbWatcher(this);
}

PhoneReceiver::~PhoneReceiver() { destroyWatchers(); }

// The caller must have taken the link out of reach of new senders first, otherwise they could keep
// the count above zero and this wait going.
void PhoneReceiver::destroyLink(std::unique_ptr<PhoneLink>& link) {
  if (!link) return;
  while (link->sendsInProgress.load() != 0) sleepMilliseconds(1);
  link.reset();
}

// Runs again from the destructor after the outermost layer has called it, so each step accepts a
// member that is already null.
void PhoneReceiver::destroyWatchers() {
  usbmuxWatcher_.reset();
  std::unique_ptr<PhoneLink> ios;
  {
    std::lock_guard lock(linkLock_);
    ios = std::move(iosLink_);
  }
  destroyLink(ios);
  usbWatcher_.reset();
  if (discovery_) discovery_->stop();
  discovery_.reset();
  std::unique_ptr<PhoneLink> tcp;
  {
    std::lock_guard lock(linkLock_);
    tcp = std::move(tcpLink_);
  }
  destroyLink(tcp);
}

void PhoneReceiver::linkConnectFailed(PhoneLink& link) {
  stopStreaming();
  recordLinkState(link, LinkState::Failed);
}

void PhoneReceiver::linkClosed(PhoneLink& link) {
  const PhoneId& id = link.phoneId;
  bool tail = true;
  for (int i = 1; i < 16; ++i) tail = tail && id.bytes[i] == 0;
  // A first byte of 0 to 4 followed by fifteen zero bytes counts as a failure: 3, 0, ... 0 is
  // recorded as Failed, while 5, 0, ... 0 goes on to the next test.
  if (tail && id.bytes[0] <= 4) {
    recordLinkState(link, LinkState::Failed);
  } else if (phoneDirectory().linkStateOf(id) != LinkState::PasscodeRequired) {
    // A phone in PasscodeRequired keeps that state, which Idle would otherwise overwrite when the
    // link closes.
    recordLinkState(link, LinkState::Idle);
  }
  stopStreaming();
}

void PhoneReceiver::linkMessage(PhoneLink& link, const uint8_t* message, size_t length) {
  dispatchMessage(*this, link, message, length);
}

void PhoneReceiver::recordLinkState(PhoneLink& link, LinkState state) {
  LinkStateChange r = phoneDirectory().recordLinkState(link, state);
  // Purged and changed are tested apart, so one call can refresh twice. A change to Connecting is
  // reported but brings no refresh of its own.
  if (r.purged) refreshAllSlots();
  if (r.changed) {
    if (state != LinkState::Connecting) refreshAllSlots();
    reportStatus(&link.phoneId, int32_t(state));
  }
}

void PhoneReceiver::phoneFound(const PhoneId& id, int32_t kind, const char* name,
                               const sockaddr* address, uint16_t portNetworkOrder) {
  if (phoneDirectory().phoneFound(id, kind, name, address, portNetworkOrder)) refreshAllSlots();
}

void PhoneReceiver::iosDeviceAttached(const PhoneId& id, int32_t kind, uint32_t handle,
                                      bool byCable, const char* name) {
  if (phoneDirectory().iosDeviceAttached(id, kind, handle, byCable, name)) refreshAllSlots();
}

void PhoneReceiver::iosDeviceDetached(uint32_t handle) {
  if (phoneDirectory().iosDeviceDetached(handle)) refreshAllSlots();
}

void PhoneReceiver::androidPhoneAttached(const PhoneId& id, int32_t kind, const char* name,
                                         uint16_t port) {
  if (phoneDirectory().androidPhoneAttached(id, kind, name, port)) refreshAllSlots();
}

void PhoneReceiver::androidPhoneDetached(const PhoneId& id) {
  if (phoneDirectory().androidPhoneDetached(id)) refreshAllSlots();
}

void PhoneReceiver::onAudioPacket(const uint8_t* packet, size_t length) {
  if (!audioDecoder_ || length == 0) return;  // no decoder: audio is dropped
  int n = audioDecoder_->decode(packet, length, pcm_, kPcmSamples);
  // The count is in 16-bit samples and the receiver wants bytes: 960 samples give 1920. The next
  // packet reuses pcm_.
  onAudioPcm(pcm_, 2 * n);
}

}  // namespace engine
