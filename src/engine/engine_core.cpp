/*
 * Runs one phone slot from choosing a phone to feeding the camera output. Requests go through a
 * queue to the engine thread, which refreshes the choice, takes a phone over from other slots,
 * connects by usbmuxd or TCP and does periodic upkeep. When the link delivers a stream offer,
 * onStreamConfig makes the decoder and answers with a format, and later packets go to that
 * decoder. Slots meet in the shared registry and phone directory; where both locks are needed, the
 * directory's is taken before the registry's. Links and decoders are moved out under their locks
 * and destroyed after the locks are released.
 */
#include "engine/engine_core.h"

#include "common/platform/net/sockets.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "directory/format_choice.h"
#include "directory/phone_directory.h"
#include "directory/phone_selection.h"
#include "engine/address_probe.h"
#include "engine/engine_registry.h"
#include "engine/frame_path.h"
#include "link/error_record.h"
#include "link/messages.h"

namespace engine {
namespace {

// Stands for a link that could not be made, so that its failure can be recorded.
class LinkRecord final : public PhoneLink {
 public:
  LinkRecord(const PhoneId& id, bool usb) {
    phoneId = id;
    viaUsb = usb;
  }
  bool send(const uint8_t*, size_t) override { return false; }
  void close() override {}
};

// Returns false when no link is active; the senders below ignore that, so such a message is simply
// dropped.
template <typename Message>
bool sendVia(EngineCore& core, const Message& m) {
  return core.sendOnActiveLink(m.data(), m.size());
}

}  // namespace

EngineRegistry& engineRegistry() {
  static EngineRegistry registry;
  return registry;
}

// The frame path is made before the slot enters the registry, where other slots can find it. Only
// slot 0 watches for network address changes, since it restarts discovery for them.
EngineCore::EngineCore(int slotCount, int slotIndex, HostSink* host)
    : PhoneReceiver(slotIndex), host_(host), slotCount_(slotCount) {
  framePath_ = std::make_unique<FramePath>(*this);
  {
    std::lock_guard lock(engineRegistry().lock);
    engineRegistry().entries[slotIndex] = this;
  }
  if (slotIndex == 0) {
    addressChange_ = engineEnvironment().makeAddressChangeEvent();
    if (!addressChange_) writeErrorRecord("qc", 75);
  }
}

EngineCore::~EngineCore() { tearDownCore(); }

// Runs once, though both destructors call it. The order matters: probes and the engine thread end
// first, then other slots are kept out and waited for, and only then do the watchers and the
// output go.
void EngineCore::tearDownCore() {
  if (tornDown_) return;
  tornDown_ = true;
  {
    std::lock_guard lock(probesLock_);
    probes_.clear();  // joins them: their reports go to this slot
  }
  stop();
  {
    // Other slots raise usesByOtherSlots_ only while they hold this lock and see the entry, so
    // once it is null the count can only fall. An entry that already belongs to another engine is
    // left alone.
    std::lock_guard lock(engineRegistry().lock);
    if (engineRegistry().entries[slotIndex_] == this) engineRegistry().entries[slotIndex_] = nullptr;
  }
  while (usesByOtherSlots_.load() != 0) sleepMilliseconds(1);
  // Only after the wait: another slot may have been connecting through slot 0's usbmuxWatcher_.
  destroyWatchers();
  // The thread is already joined and the earlier links are gone, so this takes only what was set
  // up since the first stop.
  stop();
  // The frame path lets go of the output before the output is torn down.
  framePath_->detach();
  if (output_) {
    output_->tearDown();
    output_.reset();
  }
  addressChange_.reset();
  if (slotIndex_ == 0) phoneDirectory().clear();
  framePath_.reset();
}

// Returns 0, or the output's error code, or -1 when no output could be made. The 640x480 entry at
// 30 frames per second gives chooseFormat something to pick from before a phone has offered its
// formats.
int EngineCore::open() {
  output_ = engineEnvironment().makeCameraOutput(slotIndex_, this);
  {
    std::lock_guard lock(formatsLock_);
    supportedFormats_.push_back({640, 480, 30.0f});
  }
  int r = output_ ? output_->setUp() : -1;
  if (r != 0) {
    stop();
    return r;
  }
  framePath_->attach(*output_);
  if (discovery_) discovery_->start(this);
  if (usbmuxWatcher_) usbmuxWatcher_->attach(this);
  if (usbWatcher_) usbWatcher_->attach(this);
  // Set before the thread starts, because threadBody returns as soon as it sees false.
  running_ = true;
  thread_ = std::thread([this] { threadBody(); });
  return 0;
}

void EngineCore::stop() {
  {
    // Changed under pauseLock_ so that pause cannot test running_, miss the notification and then
    // sleep out its full time.
    std::lock_guard lock(pauseLock_);
    running_ = false;
  }
  stopped_.notify_all();
  // Joined before discovery stops: housekeeping on that thread could otherwise start discovery
  // again.
  if (thread_.joinable()) thread_.join();
  std::unique_ptr<PhoneLink> tcp, ios;
  {
    std::lock_guard lock(linkLock_);
    // From here sendOnActiveLink finds no link. destroyLink waits for sends already under way, so
    // it is called below without linkLock_.
    activeLink_ = nullptr;
    tcp = std::move(tcpLink_);
    ios = std::move(iosLink_);
  }
  if (discovery_) discovery_->stop();
  if (usbWatcher_) usbWatcher_->attach(nullptr);
  if (usbmuxWatcher_) usbmuxWatcher_->attach(nullptr);
  destroyLink(ios);
  destroyLink(tcp);
  phoneDirectory().clear();
  // Declared outside the block, so the decoder is destroyed after decoderLock_ is released.
  std::unique_ptr<VideoDecoderService> decoder;
  {
    std::lock_guard lock(decoderLock_);
    decoder = std::move(decoder_);
  }
}

// An all-zero id means that the slot holds no phone.
PhoneId EngineCore::currentPhone() const {
  std::lock_guard lock(phoneLock_);
  return currentPhone_;
}

void EngineCore::setCurrentPhone(const PhoneId& id) {
  std::lock_guard lock(phoneLock_);
  currentPhone_ = id;
}

// ---- engine thread ----

void EngineCore::threadBody() {
  // Requests are first looked at after 20 pauses of 100 ms, about two seconds; those posted
  // earlier wait in the queue. A stop cuts the wait short.
  for (int i = 0; i < 20; ++i) {
    if (!running_) return;
    pause(100);
  }
  if (!running_) return;
  double refreshDueTime = 0;
  while (running_) {
    // Ten idle passes of 100 ms bring housekeeping round about once a second. A handled request
    // skips its pause, and a slow connect delays the round.
    for (int pass = 0; pass < 10 && running_; ++pass) {
      if (auto request = requestQueue_.take()) {
        handle(*request, refreshDueTime);
      } else {
        pause(100);
      }
      // A due time of 0 means no refresh is pending. It is cleared first, so the next request can
      // set a new one.
      if (refreshDueTime != 0 && monotonicSeconds() > refreshDueTime) {
        refreshDueTime = 0;
        refresh();
      }
    }
    housekeeping();
  }
}

void EngineCore::pause(unsigned milliseconds) {
  std::unique_lock lock(pauseLock_);
  stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running_; });
}

void EngineCore::handle(const SlotRequest& request, double& refreshDueTime) {
  // Refresh requests merge into the pending one: with a due time of 11.5 set, a request at 10.2
  // with delay 0 still leaves it at 11.5.
  if (request.kind == int32_t(SlotRequestKind::Refresh)) {
    if (refreshDueTime == 0) refreshDueTime = monotonicSeconds() + request.delay;
    return;
  }
  if (request.kind != int32_t(SlotRequestKind::Connect)) return;

  // A phone is never streamed by two slots: the slot holding it lets it go first. Its links
  // are taken under the registry lock (so the slot cannot be torn down meanwhile) and
  // destroyed here, outside every lock.
  struct Taken {
    EngineCore* from;
    std::unique_ptr<PhoneLink> tcp, ios;
    PhoneId id;
    bool streamed;
  };
  std::vector<Taken> taken;
  {
    std::lock_guard lock(engineRegistry().lock);
    for (EngineCore* other : engineRegistry().entries) {
      // The scan stops at the first empty entry, so a slot above a gap is not looked at.
      if (other == nullptr) break;
      if (other == this || other->currentPhone() != request.phone) continue;
      Taken t{other, nullptr, nullptr, {}, false};
      t.streamed = other->detachLinks(t.tcp, t.ios, t.id);
      // Raised under the registry lock, this keeps the other slot from finishing its teardown
      // while its links are destroyed and its stream is ended below.
      other->usesByOtherSlots_++;
      taken.push_back(std::move(t));
    }
  }
  for (Taken& t : taken) {
    destroyLink(t.ios);
    destroyLink(t.tcp);
    // Follows the links, since a link still owned and delivering an offer could switch the output
    // back on.
    if (t.streamed) t.from->endStream();
    phoneDirectory().reset(t.id);
    // The last touch of that slot: once the count falls, it may be torn down.
    t.from->usesByOtherSlots_--;
  }
  // This slot's own links go as well, so asking for the phone it already holds makes a fresh
  // connection.
  disconnect();
  // The phone is this slot's before its link can report: a link that fails at once then
  // clears it again and the slot chooses anew. Set under directoryLock, like a choice.
  {
    std::lock_guard lock(phoneDirectory().lock());
    setCurrentPhone(request.phone);
  }
  // Cleared on failure so that a later refresh chooses again instead of treating the phone as
  // held.
  if (!connect(request.phone)) setCurrentPhone({});
}

void EngineCore::housekeeping() {
  uint32_t use = output_ && output_->consumerActive() ? 2 : 1;
  // The phone is told 2 while something consumes the camera and 1 otherwise, on change only.
  // onStreamConfig sets the remembered value to 0, which equals neither, so a new stream is told
  // on the next round.
  if (use != lastDeviceState_) {
    lastDeviceState_ = use;
    sendCameraStatus(use);
  }
  if (slotIndex_ == 0 && addressChange_ && addressChange_->signalled()) {
    // Reset comes before rearm, so a change signalled after rearming is not wiped out.
    addressChange_->reset();
    addressChange_->rearm();
    if (discovery_) discovery_->start(this);
    if (usbmuxWatcher_) usbmuxWatcher_->attach(this);
  }
  bool streaming;
  {
    std::lock_guard lock(linkLock_);
    streaming = activeLink_ != nullptr;
  }
  // Skipped without a link, because followFormat would record a format as current though no phone
  // was told.
  if (streaming) followFormat(false);
}

// Callers leave their wish in formatRequests_ and one thread at a time serves it: bit 1 asks for a
// check, bit 2 for sending in either case. If a second thread calls with true while the first is
// sending, it sets bit 2, fails to get the turn and returns; the first then picks the bit up.
// Choices thus go out one after another, and a caller does not wait for another's send.
void EngineCore::followFormat(bool always) {
  formatRequests_.fetch_or(always ? 2 : 1);
  std::unique_lock turn(formatTurn_, std::try_to_lock);
  while (turn.owns_lock()) {
    for (int requests; (requests = formatRequests_.exchange(0)) != 0;) {
      VideoFormat f = chooseFormatNow();
      bool send;
      {
        std::lock_guard lock(formatsLock_);
        // Rates within 0.5 count as equal: 29.97 against 30 sends nothing, 60 against 30 does. The
        // comparison is with the last format recorded for sending, so small drifts add up until
        // they pass the limit.
        bool changed = f.width != currentFormat_.width || f.height != currentFormat_.height ||
                       std::fabs(f.fps - currentFormat_.fps) > 0.5f;
        send = changed || (requests & 2) != 0;
        if (send) currentFormat_ = f;
      }
      if (send) sendFormatChoice(f);
    }
    turn.unlock();
    // A request made between the last look and the unlock found the turn taken: take it up.
    if (formatRequests_.load() == 0 || !turn.try_lock()) break;
  }
}

// ---- phone choice and connection ----

void EngineCore::selectPhoneByText(const char* text) {
  if (text == nullptr) return;
  std::optional<PhoneId> id;
  {
    PhoneDirectory& dir = phoneDirectory();
    std::lock_guard lock(dir.lock());
    // The id is copied out under the lock, as the entry may change later. An unknown text does
    // nothing.
    id = findPhoneByIdText(dir.entriesLocked(), text);
  }
  if (id) postConnect(*id);
}

// With a phone held, this reports the list and may ask for a reconnect by cable; without one, it
// tries to choose. The host is called and the connect posted after the directory lock is released.
void EngineCore::refresh() {
  PhoneDirectory& dir = phoneDirectory();
  PhoneId current = currentPhone();
  if (!current.isZero()) {
    PhoneList list;
    {
      std::lock_guard lock(dir.lock());
      list = buildPhoneList(dir.entriesLocked(), current, viaUsb_);
    }
    if (list.reconnectByCable) postConnect(current);
    if (host_) host_->reportPhoneList(list.items);
    return;
  }

  // The phones other slots hold are read, and the choice made and kept, all under
  // directoryLock: two slots choosing at once cannot take the same phone.
  std::optional<PhoneId> best;
  {
    std::lock_guard lock(dir.lock());
    std::vector<PhoneId> taken;
    {
      std::lock_guard registryLock(engineRegistry().lock);
      // Phones fill the slots in slot order: choose only when every lower slot has one.
      for (int i = 0; i < slotIndex_; ++i) {
        EngineCore* lower = engineRegistry().entries[i];
        if (lower == nullptr || lower->currentPhone().isZero()) return;
      }
      for (EngineCore* e : engineRegistry().entries) {
        if (e == nullptr) break;
        // Empty slots add zero ids here, this slot's own included.
        taken.push_back(e->currentPhone());
      }
    }
    if (const PhoneEntry* e = selectBestPhone(dir.entriesLocked(), taken)) {
      best = e->id;
      setCurrentPhone(e->id);
    }
  }
  if (best) postConnect(*best);
}

// True means that an attempt was started or a usbmuxd link made, not that the phone is streaming.
// The order of preference is usbmuxd by cable, usbmuxd over the network, the adb address, then the
// IPv4 or IPv6 address.
bool EngineCore::connect(const PhoneId& id) {
  viaUsb_ = false;
  sockaddr_storage address{};
  uint32_t handle = 0;
  bool usbmux = false;
  {
    PhoneDirectory& dir = phoneDirectory();
    std::lock_guard lock(dir.lock());
    PhoneEntry* e = dir.findLocked(id);
    // A phone that is unknown or already being connected is refused.
    if (e == nullptr || (e->linkState != LinkState::Idle && e->linkState != LinkState::Failed))
      return false;
    if (e->address4.sin_family != 0)
      std::memcpy(&address, &e->address4, sizeof e->address4);
    else if (e->address6.sin6_family != 0)
      std::memcpy(&address, &e->address6, sizeof e->address6);
    // The network address stays filled in beside the handle, so a failed usbmuxd connect can go on
    // to TCP.
    if (e->iosUsbHandle != 0) {
      handle = e->iosUsbHandle;
      viaUsb_ = true;
      usbmux = true;
    } else if (e->iosNetworkHandle != 0) {
      handle = e->iosNetworkHandle;
      usbmux = true;
    } else if (e->adbAddress.sin_family != 0) {
      // Replaces the network address altogether, so a phone with an adb address is tried on that
      // one only.
      address = {};
      std::memcpy(&address, &e->adbAddress, sizeof e->adbAddress);
      viaUsb_ = true;
    }
  }

  if (usbmux) {
    std::unique_ptr<PhoneLink> old;
    {
      std::lock_guard lock(linkLock_);
      // Cleared only when it points at the link being replaced; an active TCP link stays active.
      if (activeLink_ != nullptr && activeLink_ == iosLink_.get()) activeLink_ = nullptr;
      old = std::move(iosLink_);
    }
    destroyLink(old);
    // Slot 0 owns the watcher; it is kept from going while the connect, which may take
    // seconds, runs outside the registry lock.
    EngineCore* slot0;
    {
      std::lock_guard lock(engineRegistry().lock);
      slot0 = engineRegistry().entries[0];
      // This slot does not count itself: its teardown joins the engine thread before anything is
      // destroyed.
      if (slot0 != nullptr && slot0 != this) slot0->usesByOtherSlots_++;
    }
    std::unique_ptr<PhoneLink> link;
    if (slot0 != nullptr && slot0->usbmuxWatcher_) link = slot0->usbmuxWatcher_->connect(id, handle, this);
    if (slot0 != nullptr && slot0 != this) slot0->usesByOtherSlots_--;
    if (link) {
      PhoneLink& l = *link;
      {
        std::lock_guard lock(linkLock_);
        iosLink_ = std::move(link);
        linkPhone_ = id;
        l.inUse++;  // another slot may take it from now on; it waits for this
      }
      recordLinkState(l, LinkState::Connecting);
      l.inUse--;
      return true;
    }
    // The score of the usbmuxd path drops once, here. The failure is recorded for a link
    // that never came up, so not one by cable; viaUsb_ keeps the path this connect chose.
    phoneDirectory().lowerUsbScoreOfHandle(handle);
    // With no address to fall back on, the failure is final and is recorded here; otherwise the
    // TCP attempt below records its own result.
    if (address.ss_family == 0) {
      LinkRecord record(id, false);
      recordLinkState(record, LinkState::Failed);
    }
  }

  if (address.ss_family == 0) return false;
  std::unique_ptr<PhoneLink> old;
  {
    std::lock_guard lock(linkLock_);
    if (activeLink_ != nullptr && activeLink_ == tcpLink_.get()) activeLink_ = nullptr;
    old = std::move(tcpLink_);
  }
  destroyLink(old);
  EngineEnvironment& env = engineEnvironment();
  std::unique_ptr<PhoneLink> link = env.makeTcpLink(this);
  if (!link) return false;
  link->phoneId = id;
  link->remoteAddress = address;
  PhoneLink& l = *link;
  {
    std::lock_guard lock(linkLock_);
    tcpLink_ = std::move(link);
    linkPhone_ = id;
    l.inUse++;  // another slot may take it from now on; it waits for this
  }
  // Recorded before the start, so that a quick result from the link is not overwritten by
  // Connecting.
  recordLinkState(l, LinkState::Connecting);
  bool started = env.startTcpLink(l, reinterpret_cast<const sockaddr*>(&address), id);
  if (!started) recordLinkState(l, LinkState::Failed);
  l.inUse--;
  return started;
}

// Hands over the links and forgets the phone in one step under linkLock_, after which
// onStreamConfig refuses those links. The caller must destroy them and, when true is returned,
// call endStream. The id is written only if a link existed, so callers pass in a zero one.
bool EngineCore::detachLinks(std::unique_ptr<PhoneLink>& tcp, std::unique_ptr<PhoneLink>& ios,
                             PhoneId& id) {
  std::lock_guard lock(linkLock_);
  bool streamed = activeLink_ != nullptr;
  activeLink_ = nullptr;
  setCurrentPhone({});
  if (tcpLink_ || iosLink_) id = linkPhone_;
  tcp = std::move(tcpLink_);
  ios = std::move(iosLink_);
  return streamed;
}

void EngineCore::disconnect() {
  std::unique_ptr<PhoneLink> tcp, ios;
  PhoneId id{};
  bool streamed = detachLinks(tcp, ios, id);
  destroyLink(tcp);
  destroyLink(ios);
  if (streamed) endStream();
  phoneDirectory().reset(id);
}

// Also called from another slot's engine thread, when that slot takes the phone over.
void EngineCore::endStream() {
  std::unique_ptr<VideoDecoderService> decoder;
  {
    std::lock_guard lock(decoderLock_);
    decoder = std::move(decoder_);
  }
  decoder.reset();
  if (output_) {
    output_->setStreaming(false);
    output_->clearBuffers();
  }
}

// ---- slots, streams and reports ----

void EngineCore::refreshAllSlots() {
  std::lock_guard lock(engineRegistry().lock);
  // The delays are 0, 0.5, 1.0 seconds and so on, which favours the order refresh needs: a slot
  // chooses only after the lower ones hold phones.
  for (int i = 0; i < kMaxSlots; ++i)
    if (EngineCore* e = engineRegistry().entries[i]) e->postRefresh(0.5 * i);
}

// The link is only made inactive and stays owned until a later connect, disconnect or stop
// destroys it. The phone is cleared before the refresh is posted, so that refresh chooses anew.
void EngineCore::stopStreaming() {
  {
    std::lock_guard lock(linkLock_);
    activeLink_ = nullptr;
  }
  setCurrentPhone({});
  if (output_) {
    output_->setStreaming(false);
    output_->clearBuffers();
  }
  postRefresh(0);
}

bool EngineCore::sendOnActiveLink(const uint8_t* data, size_t length) {
  // The send itself may block for seconds: it runs outside linkLock_, and the count keeps the
  // link from being destroyed meanwhile (destroyLink waits for it).
  PhoneLink* link;
  {
    std::lock_guard lock(linkLock_);
    link = activeLink_;
    if (link == nullptr) return false;
    link->inUse++;
  }
  bool sent = link->send(data, length);
  // After this the link may be destroyed and must not be touched.
  link->inUse--;
  return sent;
}

FormatWish EngineCore::formatWish() {
  FormatWish w;
  if (output_) {
    w.consumerActive = output_->consumerActive();
    w.cameraWidth = output_->formatWidth();
    w.cameraHeight = output_->formatHeight();
    w.cameraRate = output_->formatRate();
  }
  w.isActiveSlot = isActiveSlot_;
  w.formatIndex = formatIndex_;
  return w;
}

VideoFormat EngineCore::chooseFormatNow() {
  // Gathered before formatsLock_ is taken, so the output is not queried under that lock.
  FormatWish wish = formatWish();
  std::lock_guard lock(formatsLock_);
  return chooseFormat(supportedFormats_, wish);
}

std::string EngineCore::resolutionListText() {
  bool portrait = false;
  if (output_ && output_->formatListSupported()) {
    std::lock_guard lock(formatsLock_);
    portrait = hasPortraitFormat(supportedFormats_);
  }
  // The qualification is needed: the member of the same name hides the free function.
  return engine::resolutionListText(portrait);
}

void EngineCore::sendFormatChoice(const VideoFormat& f) {
  uint32_t codec;
  {
    // The codec is read from the decoder actually made, which may be the one without HEVC. The
    // lock is dropped before sending, since a slow send would hold up onVideoPacket.
    std::lock_guard lock(decoderLock_);
    if (!decoder_) return;
    codec = decoder_->wireCodec();
  }
  sendVia(*this, buildFormatChoice(VideoCodec(codec), f.width, f.height, f.fps));
}

void EngineCore::sendCameraStatus(uint32_t cameraUse) {
  sendVia(*this, buildCameraStatus(uint32_t(slotCount_), uint32_t(slotIndex_), cameraUse));
}

// Sets up a stream for a link's offer; an unreadable offer leaves the current one running. The
// formats must be stored before the host is asked, and the decoder installed before the format is
// sent.
void EngineCore::onStreamConfig(PhoneLink& link, const uint8_t* message, size_t length) {
  auto offer = readFormatOffer(message, length);
  if (!offer) return;
  {
    std::lock_guard lock(linkLock_);
    // Only a link the slot still owns becomes active; one being let go (its owner detached
    // it and waits to destroy it) sets nothing up.
    if (&link != tcpLink_.get() && &link != iosLink_.get()) return;
    activeLink_ = &link;
  }
  lastDeviceState_ = 0;
  {
    std::lock_guard lock(formatsLock_);
    supportedFormats_.clear();
    for (uint32_t i = 0; i < offer->count; ++i) {
      OfferedFormat f = offer->format(i);
      supportedFormats_.push_back({f.width, f.height, f.fps});
    }
    if (supportedFormats_.empty()) supportedFormats_.push_back({640, 480, 30.0f});
    sortByArea(supportedFormats_);
  }
  // Asked with no lock held, because building the host's list takes formatsLock_ again.
  formatIndex_ = host_ ? host_->chooseResolution() : 0;

  std::unique_ptr<VideoDecoderService> old;
  {
    std::lock_guard lock(decoderLock_);
    old = std::move(decoder_);
  }
  // The old decoder ends before the frame path is cleared, so its last frames cannot land there
  // afterwards.
  old.reset();
  framePath_->clear();
  EngineEnvironment& env = engineEnvironment();
  auto decoder = env.makeVideoDecoder(framePath_->exchange(), *this, offer->hevcOffered());
  // Second try without HEVC. If this fails too, decoder_ stays null, packets are dropped and no
  // format choice is sent.
  if (!decoder && offer->hevcOffered()) decoder = env.makeVideoDecoder(framePath_->exchange(), *this, false);
  {
    std::lock_guard lock(decoderLock_);
    decoder_ = std::move(decoder);
  }
  // Forced, because this link has not been told a format even when the choice equals the previous
  // one.
  followFormat(true);
  sendCameraStatus(0);
  if (output_) {
    output_->setStreaming(true);
    output_->clearBuffers();
  }
}

void EngineCore::onVideoPacket(const uint8_t* data, size_t length, float timestamp) {
  // Held through the push, so the decoder cannot be moved out and destroyed under it.
  std::lock_guard lock(decoderLock_);
  if (decoder_) decoder_->push(timestamp, data, length);
}

void EngineCore::onAudioPcm(const int16_t* samples, int byteCount) {
  // The length is in bytes, not samples; zero and negative lengths are dropped.
  if (output_ && byteCount > 0) output_->writeMicrophone(samples, byteCount);
}

void EngineCore::onTextList(const char* text, int32_t value) {
  if (host_) host_->reportTextList(text, value);
}
void EngineCore::onButtonEvent(int32_t code, int32_t value) {
  if (host_) host_->reportButtonEvent(code, value);
}
void EngineCore::onIntQuadA(int32_t a, int32_t b, int32_t c, int32_t d) {
  if (host_) host_->reportIntQuadA(a, b, c, d);
}
void EngineCore::onFloatTriple(float x, float y, float z, int32_t n) {
  if (host_) host_->reportFloatTriple(x, y, z, n);
}
void EngineCore::onFloatQuad(float a, float b, float c, float d) {
  if (host_) host_->reportFloatQuad(a, b, c, d);
}
void EngineCore::onIntQuadB(int32_t a, int32_t b, int32_t c, int32_t d) {
  if (host_) host_->reportIntQuadB(a, b, c, d);
}
void EngineCore::onFocusDistance(int32_t n, float x) {
  if (host_) host_->reportFocusDistance(n, x);
}
uint64_t EngineCore::passcodeHashFor(const PhoneId& id) { return host_ ? host_->passcodeHash(id) : 0; }

void EngineCore::onPacket(float timestamp) { framePath_->onPacket(timestamp); }
void EngineCore::onFrame(bool noFrame, float timestamp) { framePath_->onFrame(noFrame, timestamp); }

// Control changes travel back to the phone as raw button events and are lost when no link is
// active.
void EngineCore::onControlValue(int32_t value) { sendVia(*this, buildRawButtonEvent(4, value)); }
void EngineCore::onControlSwitch(bool on) { sendVia(*this, buildRawButtonEvent(2, on ? 1 : 0)); }

// ---- host controls ----

void EngineCore::setBlank(bool blank) {
  if (output_) output_->setBlank(blank);
}

void EngineCore::setRebrowseBudget(int budget) {
  if (discovery_) discovery_->setRebrowseBudget(budget);
}

// Bad text is reported as Failed at once on the caller's thread; otherwise a probe reports later
// from its own. At most 256 bytes of the text reach the log label.
void EngineCore::connectAddress(const char* text) {
  std::optional<PhoneAddress> target = parsePhoneAddress(text);
  std::string label = "slot " + std::to_string(slotIndex_) + ": connect to \"" +
                      (text ? std::string(text, strnlen(text, 256)) : std::string()) + "\"";
  if (!target) {
    logLine(LogLevel::Warning, "%s: not an address (host[:streamport[/infoport]])", label.c_str());
    reportStatus(nullptr, int32_t(LinkState::Failed));
    return;
  }
  std::lock_guard lock(probesLock_);
  // Probes that have reported are removed here; those still running go on beside the new one.
  std::erase_if(probes_, [](const auto& p) { return p->finished(); });
  PhoneAddress t = *target;
  // The reply must not take probesLock_: teardown joins the probes while holding it. That join is
  // also what keeps the captured slot alive.
  probes_.push_back(std::make_unique<AddressProbe>(t, 2.0, label, [this, t](const std::optional<ProbedPhone>& phone) {
    if (!phone) {
      reportStatus(nullptr, int32_t(LinkState::Failed));
      return;
    }
    // Entered without refreshing the slots: a refresh would let this slot choose the phone by
    // itself and connect twice.
    phoneDirectory().phoneFound(phone->id, phone->kind, phone->name.c_str(),
                                reinterpret_cast<const sockaddr*>(&phone->address), htons(t.streamPort));
    // Posted after the phone is entered, because connect looks it up in the directory.
    postConnect(phone->id);
  }));
}

void EngineCore::setVideoFormat(int32_t index) {
  // Stored first, since formatWish reads it when followFormat chooses. An output without list
  // support is given an empty list.
  formatIndex_ = index;
  if (output_) {
    std::vector<VideoFormat> list;
    if (output_->formatListSupported()) list = cameraFormatList(index);
    output_->writeFormatList(list);
  }
  followFormat(true);
}

}  // namespace engine
