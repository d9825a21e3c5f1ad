#include "engine/frame_path.h"

#include "engine/engine_core.h"
#include "media/frame_exchange.h"
#include "output/frame_sink_output.h"

namespace engine {
namespace {

// The sink sends its timing messages through this stand-in, which forwards them to the
// slot's active link under the slot's link lock: the real link may be destroyed at any time
// by another thread, the stand-in lives as long as the sink.
class ActiveLinkProxy final : public PhoneLink {
 public:
  explicit ActiveLinkProxy(EngineCore& core) : core_(core) {}
  bool send(const uint8_t* data, size_t length) override { return core_.sendOnActiveLink(data, length); }
  void close() override {}

 private:
  EngineCore& core_;
};

}  // namespace

struct FramePath::Impl final : FrameSinkContext {
  explicit Impl(EngineCore& c) : core(c), proxy(c) {}
  CameraTarget* camera() override { return output ? output->frameTarget() : nullptr; }
  PhoneLink* activeLink() override { return &proxy; }
  HostSink* hostSink() override { return core.hostSink(); }
  bool isActiveSlot() const override { return core.isActiveSlot(); }

  EngineCore& core;
  ActiveLinkProxy proxy;
  FrameExchange exchange;
  CameraService* output = nullptr;
  std::unique_ptr<FrameSinkOutput> sink;
};

FramePath::FramePath(EngineCore& core) : impl_(std::make_unique<Impl>(core)) {}
FramePath::~FramePath() = default;

FrameExchange& FramePath::exchange() { return impl_->exchange; }
void FramePath::clear() { impl_->exchange.clear(); }

void FramePath::attach(CameraService& output) {
  impl_->output = &output;
  impl_->sink = std::make_unique<FrameSinkOutput>(impl_->exchange, *impl_);
}

void FramePath::detach() {
  impl_->sink.reset();
  impl_->output = nullptr;
}

void FramePath::onPacket(float timestamp) {
  if (impl_->sink) impl_->sink->onPacket(timestamp);
}

void FramePath::onFrame(bool noFrame, float timestamp) {
  if (impl_->sink) {
    impl_->sink->onFrame(noFrame, timestamp);
  } else {
    // Without a sink the ready picture is given back at once.
    impl_->exchange.clear();
  }
}

}  // namespace engine
