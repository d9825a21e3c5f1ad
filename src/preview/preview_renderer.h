#pragma once
// The process-wide preview presenter behind the preview exports: one device per display adapter,
// render targets of the host's size and format, and the adapter the host chose.

#include <cstdint>
#include <memory>

#include "preview/adapter_renderer.h"
#include "preview/d3d9_device.h"
#include "preview/hresult.h"

namespace engine {

class PreviewRenderer {
 public:
  PreviewRenderer() = default;
  ~PreviewRenderer();  // releases the devices, destroys the window and unregisters its class
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Settings only mark the render targets for remaking at the next getBackBuffer.
  HResult setSize(uint32_t width, uint32_t height);
  HResult setAlpha(bool useAlpha);
  HResult setDesiredSamples(uint32_t samples);
  HResult setAdapter(int32_t x, int32_t y);
  // The current render target without a reference, or null.
  HResult getBackBuffer(EngineSurface** surface);
  HResult render();

  uint32_t targetWidth() const { return targetWidth_; }
  uint32_t targetHeight() const { return targetHeight_; }
  uint32_t desiredSamples() const { return desiredSamples_; }
  bool useAlpha() const { return useAlpha_; }
  bool settingsDirty() const { return settingsDirty_; }
  bool hasDevices() const { return renderers_ != nullptr; }
  uint32_t adapterCount() const { return adapterCount_; }
  AdapterRenderer* currentRenderer() const { return currentRenderer_; }
  AdapterRenderer* renderer(uint32_t adapter) const {
    return renderers_ && adapter < adapterCount_ ? renderers_[adapter].get() : nullptr;
  }

 private:
  void checkDevices();
  void releaseDevices();
  HResult createDirect3D();
  HResult createWindow();
  HResult createRenderers();
  HResult remakeRenderTargets();

  std::shared_ptr<SoftDirect3D> d3d_;
  std::shared_ptr<SoftDirect3DEx> d3dEx_;
  uint32_t adapterCount_ = 0;
  std::unique_ptr<std::unique_ptr<AdapterRenderer>[]> renderers_;
  AdapterRenderer* currentRenderer_ = nullptr;
  SoftWindow* window_ = nullptr;
  bool classRegistered_ = false;
  uint32_t targetWidth_ = 1024;
  uint32_t targetHeight_ = 1024;
  uint32_t desiredSamples_ = 0;
  bool useAlpha_ = false;
  bool settingsDirty_ = true;
};

// The one presenter: existing() is null until the first obtain(); destroy() ends it.
PreviewRenderer* existingPreviewRenderer();
PreviewRenderer& obtainPreviewRenderer();
void destroyPreviewRenderer();

}  // namespace engine
