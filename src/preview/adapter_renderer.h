#pragma once
// One graphics device on one display adapter, with the render target the host draws.

#include <cstdint>
#include <memory>

#include "preview/d3d9_device.h"
#include "preview/hresult.h"

namespace engine {

class AdapterRenderer {
 public:
  virtual ~AdapterRenderer();
  AdapterRenderer() = default;
  AdapterRenderer(const AdapterRenderer&) = delete;
  AdapterRenderer& operator=(const AdapterRenderer&) = delete;

  virtual HResult render() = 0;
  // Makes the device on the hidden window; d3dEx is null on a system without the Ex variant.
  virtual HResult init(SoftDirect3D* d3d, SoftDirect3DEx* d3dEx, SoftWindow* window,
                       uint32_t adapter);

  // Releases the render target and makes a new one as render target 0.
  HResult remakeRenderTarget(uint32_t width, uint32_t height, uint32_t format, uint32_t samples);

  SoftDevice* device() const { return device_.get(); }
  SoftDeviceEx* deviceEx() const { return deviceEx_.get(); }
  SoftSurface* renderTarget() const { return renderTarget_.get(); }

 protected:
  std::shared_ptr<SoftDevice> device_;
  std::shared_ptr<SoftDeviceEx> deviceEx_;
  SurfacePtr renderTarget_;
};

}  // namespace engine
