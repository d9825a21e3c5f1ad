/*
 * Makes one device on one display adapter and keeps a surface of its own bound there as render
 * target 0. init has to succeed first, since remakeRenderTarget answers kInvalidCall while device_
 * is empty. With an Ex object, device_ and deviceEx_ share one device; an empty deviceEx_ marks a
 * plain device, whose target is made lockable.
 */
#include "preview/adapter_renderer.h"

namespace engine {

AdapterRenderer::~AdapterRenderer() {
  renderTarget_.reset();
  deviceEx_.reset();
  device_.reset();
}

HResult AdapterRenderer::init(SoftDirect3D* d3d, SoftDirect3DEx* d3dEx, SoftWindow* window,
                              uint32_t adapter) {
  if (d3d == nullptr) return kInvalidCall;
  // The back buffer is kept at 1 x 1 because pictures go to the separate render target.
  PresentParameters p;
  p.backBufferWidth = 1;
  p.backBufferHeight = 1;
  p.backBufferFormat = kFormatUnknown;
  p.backBufferCount = 0;
  p.multiSampleType = 0;
  p.swapEffect = kSwapEffectDiscard;
  p.deviceWindow = nullptr;
  p.windowed = true;
  p.enableAutoDepthStencil = false;
  p.flags = 0;
  p.fullScreenRefreshRate = 0;
  p.presentationInterval = 0;

  DeviceCaps caps;
  HResult hr = d3d->getDeviceCaps(adapter, kDeviceTypeHardware, &caps);
  if (failed(hr)) return hr;
  // Direct3D wants exactly one vertex processing mode, so the adapter's caps choose between
  // hardware and software.
  uint32_t behaviour = (caps.devCaps & kDevCapsHardwareTransformAndLight)
                           ? kCreateHardwareVertexProcessing
                           : kCreateSoftwareVertexProcessing;
  behaviour |= kCreateMultithreaded | kCreateFpuPreserve;

  if (d3dEx != nullptr) {
    hr = d3dEx->createDeviceEx(adapter, kDeviceTypeHardware, window, behaviour, &p, nullptr,
                               &deviceEx_);
    if (failed(hr)) return hr;
    device_ = deviceEx_;
  } else {
    hr = d3d->createDevice(adapter, kDeviceTypeHardware, window, behaviour, &p, &device_);
    if (failed(hr)) return hr;
  }
  hr = device_->setRenderState(kRenderStateCullMode, kCullNone);
  if (failed(hr)) return hr;
  return device_->setRenderState(kRenderStateLighting, 0);
}

HResult AdapterRenderer::remakeRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                                            uint32_t samples) {
  // The device holds its own reference to the old target until setRenderTarget replaces it. If
  // creation fails, renderTarget_ stays empty.
  renderTarget_.reset();
  if (!device_) return kInvalidCall;
  // An Ex device's target is made for sharing with a compositor, which wants it not lockable;
  // the host can still read it with a read-only lock.
  HResult hr = device_->createRenderTarget(width, height, format, samples, 0, deviceEx_ == nullptr,
                                           &renderTarget_);
  if (failed(hr)) return hr;
  return device_->setRenderTarget(0, renderTarget_.get());
}

}  // namespace engine
