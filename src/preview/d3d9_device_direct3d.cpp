// The layer's devices on Windows: each forwards to a Direct3D 9 (Ex) device.

#include "preview/d3d9_direct3d.h"

namespace engine {

namespace {

// A null rectangle stays null, which Direct3D reads as the whole surface. Otherwise the result
// points at *out, so that storage must live until the call using it returns.
const RECT* toRect(const EngineRect* in, RECT* out) {
  if (in == nullptr) return nullptr;
  *out = RECT{in->left, in->top, in->right, in->bottom};
  return out;
}

}  // namespace

NativeDevice::~NativeDevice() {
  // Each non-null pointer owns one reference, even when both name the same device, so each is
  // released once.
  if (ex) ex->Release();
  device->Release();
}

SoftDevice::SoftDevice(uint32_t adapter, uint32_t behaviour, uint64_t generation)
    : adapter_(adapter), behaviour_(behaviour), generation_(generation) {}

// Any failing code counts as lost, including the one for a device that could be reset but has not
// been.
bool SoftDevice::lost() const { return failed(testCooperativeLevel()); }

HResult SoftDevice::testCooperativeLevel() const {
  return native(this).device->TestCooperativeLevel();
}

HResult SoftDeviceEx::checkDeviceState(SoftWindow* window) const {
  const NativeDevice& d = native(this);
  // A device made without Ex has no CheckDeviceState, so the cooperative level answers and the
  // window is ignored.
  if (d.ex == nullptr) return d.device->TestCooperativeLevel();
  HResult hr = d.ex->CheckDeviceState(windowHandle(window));
  // Occluded or presented elsewhere: the device still renders off screen.
  return failed(hr) ? hr : kOk;
}

HResult SoftDevice::createRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t samples, uint32_t quality, bool lockable,
                                       SurfacePtr* out) {
  if (out == nullptr) return kInvalidCall;
  // The caller's old surface is dropped before the call, so a failure leaves *out empty.
  out->reset();
  IDirect3DSurface9* s = nullptr;
  HResult hr = native(this).device->CreateRenderTarget(
      width, height, D3DFORMAT(format), D3DMULTISAMPLE_TYPE(samples), quality, lockable, &s,
      nullptr);
  if (failed(hr)) return hr;
  *out = SoftSurface::adoptNative(SoftSurface::Kind::RenderTarget, s, lockable);
  // adoptNative took over the reference in s, so nothing is released here; an empty pointer is
  // reported as lack of memory.
  return *out ? kOk : kOutOfVideoMemory;
}

HResult SoftDevice::createOffscreenPlainSurface(uint32_t width, uint32_t height, uint32_t format,
                                                uint32_t pool, SurfacePtr* out) {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  IDirect3DSurface9* s = nullptr;
  HResult hr = native(this).device->CreateOffscreenPlainSurface(width, height, D3DFORMAT(format),
                                                                D3DPOOL(pool), &s, nullptr);
  if (failed(hr)) return hr;
  *out = SoftSurface::adoptNative(SoftSurface::Kind::OffscreenPlain, s, true);
  return *out ? kOk : kOutOfVideoMemory;
}

HResult SoftDevice::setRenderTarget(uint32_t index, SoftSurface* surface) {
  if (index != 0) return kInvalidCall;
  // renderTarget0_ changes only after Direct3D accepts the surface, so a refused call leaves the
  // earlier target on record.
  HResult hr = native(this).device->SetRenderTarget(index, surface ? surface->native() : nullptr);
  if (failed(hr)) return hr;
  renderTarget0_ = SurfacePtr::share(surface);
  return kOk;
}

HResult SoftDevice::getRenderTarget(uint32_t index, SurfacePtr* out) const {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  // The answer comes from renderTarget0_, not from Direct3D. The constructor leaves it empty, so
  // the result is kNotAvailable until a setRenderTarget has succeeded.
  if (index != 0 || !renderTarget0_) return kNotAvailable;
  *out = renderTarget0_;
  return kOk;
}

HResult SoftDevice::stretchRect(SoftSurface* source, const EngineRect* sourceRect,
                                SoftSurface* target, const EngineRect* targetRect,
                                uint32_t filter) {
  if (source == nullptr || target == nullptr) return kInvalidCall;
  // Storage for the converted rectangles; it stays unused for a side whose rectangle is null.
  RECT from{}, to{};
  return native(this).device->StretchRect(source->native(), toRect(sourceRect, &from),
                                          target->native(), toRect(targetRect, &to),
                                          D3DTEXTUREFILTERTYPE(filter));
}

HResult SoftDevice::setRenderState(uint32_t state, uint32_t value) {
  if (state == kRenderStateCullMode) cullMode_ = value;
  if (state == kRenderStateLighting) lighting_ = value;
  return native(this).device->SetRenderState(D3DRENDERSTATETYPE(state), value);
}

}  // namespace engine
