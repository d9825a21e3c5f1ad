#pragma once
// Fakes of everything an engine creates, so its lifecycle runs without devices or network.

#include <atomic>
#include <condition_variable>
#include "common/platform/net/sockets.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_services.h"
#include "link/link_listener.h"
#include "link/tcp_phone_link.h"
#include "link/phone_link.h"

namespace engine::testing {

using Bytes = std::vector<uint8_t>;

// A link without a socket: records what is sent, and can feed messages to its listener from
// its own thread.
class FakeLink final : public PhoneLink {
 public:
  explicit FakeLink(LinkListener* listener) : listener_(listener) {}
  ~FakeLink() override {
    stopFeeding_ = true;
    if (feeder_.joinable()) feeder_.join();
    if (onDestroy) onDestroy(this);
  }
  std::function<void(FakeLink*)> onDestroy;
  // Runs at the start of every send, on the sender's thread (set before the link is used).
  std::function<void(const uint8_t* data, size_t length)> beforeSend;
  bool send(const uint8_t* data, size_t length) override {
    if (beforeSend) beforeSend(data, length);
    std::lock_guard lock(mutex_);
    sent_.emplace_back(data, data + length);
    return true;
  }
  void close() override {}
  std::vector<Bytes> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<uint8_t> sentTypes() {
    std::vector<uint8_t> types;
    for (auto& m : sent()) types.push_back(m.size() >= 4 ? m[3] : 0);
    return types;
  }
  void clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  void deliver(const Bytes& message) { listener_->linkMessage(*this, message.data(), message.size()); }
  // Delivers message once on the link's own thread.
  void deliverOnOwnThread(Bytes message) {
    feeder_ = std::thread([this, m = std::move(message)] { listener_->linkMessage(*this, m.data(), m.size()); });
  }
  // Delivers message again and again on the link's own thread until the link is destroyed.
  void feedRepeatedly(Bytes message) {
    feeder_ = std::thread([this, m = std::move(message)] {
      while (!stopFeeding_) listener_->linkMessage(*this, m.data(), m.size());
    });
  }
  LinkListener* listener() { return listener_; }

 private:
  LinkListener* listener_;
  std::mutex mutex_;
  std::vector<Bytes> sent_;
  std::thread feeder_;
  std::atomic<bool> stopFeeding_{false};
};

class FakeCamera final : public CameraService {
 public:
  int setUpResult = 0;
  std::atomic<bool> streaming{false}, blank{false}, consumer{false};
  std::atomic<int32_t> width{640}, height{360};
  std::atomic<float> rate{30.0f};
  bool listSupported = false;
  std::vector<std::vector<VideoFormat>> formatLists;
  std::atomic<int> micBytes{0};
  std::atomic<int> tornDown{0};

  int setUp() override { return setUpResult; }
  void tearDown() override { tornDown++; }
  void setStreaming(bool s) override { streaming = s; }
  void setBlank(bool b) override { blank = b; }
  void clearBuffers() override {}
  std::atomic<int> consumerQueries{0};  // once in every housekeeping pass of the engine thread
  bool consumerActive() override {
    consumerQueries++;
    return consumer;
  }
  int32_t formatWidth() override { return width; }
  int32_t formatHeight() override { return height; }
  float formatRate() override { return rate; }
  bool formatListSupported() override { return listSupported; }
  bool writeFormatList(const std::vector<VideoFormat>& f) override {
    formatLists.push_back(f);
    return true;
  }
  void writeMicrophone(const int16_t*, int byteCount) override { micBytes += byteCount; }
  CameraTarget* frameTarget() override { return nullptr; }
};

class FakeDecoder final : public VideoDecoderService {
 public:
  explicit FakeDecoder(uint32_t codec, std::atomic<int>* pushes) : codec_(codec), pushes_(pushes) {}
  void push(float, const uint8_t*, size_t) override { (*pushes_)++; }
  uint32_t wireCodec() const override { return codec_; }

 private:
  uint32_t codec_;
  std::atomic<int>* pushes_;
};

class FakeAudioDecoder final : public AudioDecoderService {
 public:
  int decode(const uint8_t*, size_t, int16_t*, int) override { return 960; }
};

// A usbmuxd watcher whose connects fail (or give a fake link), counting them.
class FakeIosWatcher final : public IosWatcherService {
 public:
  explicit FakeIosWatcher(std::atomic<int>* connects) : connects_(connects) {}
  void attach(IosPhoneListener*) override {}
  std::unique_ptr<PhoneLink> connect(const PhoneId&, uint32_t, LinkListener*) override {
    (*connects_)++;
    return nullptr;
  }

 private:
  std::atomic<int>* connects_;
};

class FakeAddressChange final : public AddressChangeEvent {
 public:
  bool signalled() override { return false; }
  void reset() override {}
  void rearm() override {}
};

class FakeEnvironment final : public EngineEnvironment {
 public:
  // Set by the test before the engines are built.
  int cameraSetUpResult = 0;
  bool hevcDecoderWorks = false;
  bool h264DecoderWorks = true;
  bool linksStart = true;
  bool realLinks = false;  // real TCP links instead of fake ones
  bool usbmuxWatcher = false;  // slot 0 gets a FakeIosWatcher
  // Runs on the connecting thread right after a fake link was started.
  std::function<void(FakeLink&)> afterStart;

  std::mutex mutex;
  std::vector<FakeLink*> links;       // the links alive, in order (owned by the engines)
  size_t linksMade = 0;
  std::vector<uint16_t> startedPorts;  // the port of every link started
  std::vector<FakeCamera*> cameras;   // by creation order
  std::atomic<int> videoPushes{0};
  std::atomic<int> decodersMade{0};
  std::atomic<int> usbmuxConnects{0};

  std::unique_ptr<DiscoveryService> makeDiscovery() override { return nullptr; }
  std::unique_ptr<IosWatcherService> makeUsbmuxWatcher(IosPhoneListener*) override {
    if (!usbmuxWatcher) return nullptr;
    return std::make_unique<FakeIosWatcher>(&usbmuxConnects);
  }
  std::unique_ptr<AndroidWatcherService> makeUsbWatcher(AndroidPhoneListener*) override { return nullptr; }
  std::unique_ptr<AddressChangeEvent> makeAddressChangeEvent() override {
    return std::make_unique<FakeAddressChange>();
  }
  std::unique_ptr<PhoneLink> makeTcpLink(LinkListener* listener) override {
    if (realLinks) return std::make_unique<TcpPhoneLink>(10.0, listener);
    auto link = std::make_unique<FakeLink>(listener);
    link->onDestroy = [this](FakeLink* l) {
      std::lock_guard lock(mutex);
      std::erase(links, l);
    };
    std::lock_guard lock(mutex);
    links.push_back(link.get());
    linksMade++;
    return link;
  }
  bool startTcpLink(PhoneLink& link, const sockaddr* address, const PhoneId& id) override {
    if (realLinks) return static_cast<TcpPhoneLink&>(link).start(address, &id);
    link.phoneId = id;
    std::memcpy(&link.remoteAddress, address,
                address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    {
      std::lock_guard lock(mutex);
      startedPorts.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
    }
    if (linksStart && afterStart) afterStart(static_cast<FakeLink&>(link));
    return linksStart;
  }
  std::unique_ptr<VideoDecoderService> makeVideoDecoder(FrameExchange&, FrameSink&, bool hevc) override {
    if (hevc ? !hevcDecoderWorks : !h264DecoderWorks) return nullptr;
    decodersMade++;
    return std::make_unique<FakeDecoder>(hevc ? 2 : 1, &videoPushes);
  }
  std::unique_ptr<AudioDecoderService> makeAudioDecoder() override {
    return std::make_unique<FakeAudioDecoder>();
  }
  std::unique_ptr<CameraService> makeCameraOutput(int, CameraControlListener*) override {
    auto c = std::make_unique<FakeCamera>();
    c->setUpResult = cameraSetUpResult;
    std::lock_guard lock(mutex);
    cameras.push_back(c.get());
    return c;
  }
  FakeLink* lastLink() {
    std::lock_guard lock(mutex);
    return links.empty() ? nullptr : links.back();
  }
};

}  // namespace engine::testing
