#include "engine/frame_path.h"

#include "engine/engine_core.h"
#include "media/frame_exchange.h"

namespace engine {

struct FramePath::Impl {
  explicit Impl(EngineCore& c) : core(c) {}
  EngineCore& core;
  FrameExchange exchange;
};

FramePath::FramePath(EngineCore& core) : impl_(std::make_unique<Impl>(core)) {}
FramePath::~FramePath() = default;

FrameExchange& FramePath::exchange() { return impl_->exchange; }
void FramePath::clear() { impl_->exchange.clear(); }
void FramePath::attach(CameraService&) {}
void FramePath::detach() {}
void FramePath::onPacket(float) {}
void FramePath::onFrame(bool, float) {}

}  // namespace engine
