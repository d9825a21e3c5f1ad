// The preview exports. The host calls them from its rendering thread only.

#include "api/engine_api.h"
#include "preview/preview_renderer.h"

using engine::HResult;
using engine::obtainPreviewRenderer;

namespace {

// Nothing may unwind into the host.
template <typename F>
HResult guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return engine::kFail;
  }
}

}  // namespace

extern "C" {

int32_t _SetSize(uint32_t width, uint32_t height) {
  return guarded([&] { return obtainPreviewRenderer().setSize(width, height); });
}

int32_t _SetAlpha(int32_t useAlpha) {
  return guarded([&] { return obtainPreviewRenderer().setAlpha(useAlpha != 0); });
}

int32_t _SetNumDesiredSamples(uint32_t samples) {
  return guarded([&] { return obtainPreviewRenderer().setDesiredSamples(samples); });
}

int32_t _SetAdapter(EnginePoint screenPoint) {
  return guarded([&] { return obtainPreviewRenderer().setAdapter(screenPoint.x, screenPoint.y); });
}

int32_t _GetBackBufferNoRef(EngineSurface** surface) {
  if (surface != nullptr) *surface = nullptr;
  return guarded([&] { return obtainPreviewRenderer().getBackBuffer(surface); });
}

// Before any other export there is nothing to draw on: S_OK, and nothing is created.
int32_t _Render(void) {
  return guarded([] {
    engine::PreviewRenderer* p = engine::existingPreviewRenderer();
    return p != nullptr ? p->render() : engine::kOk;
  });
}

void _Destroy(void) {
  guarded([] {
    engine::destroyPreviewRenderer();
    return engine::kOk;
  });
}

}  // extern "C"
