/*
 * Keeps one renderer per adapter and hands the host the current one's render target. Setters
 * record wishes and mark them dirty; getBackBuffer does the work in order: drop lost devices,
 * create Direct3D, create the renderers, remake the targets. Each step returns early when its
 * result already exists, so a failed call can be repeated. A display change or a failed device
 * releases everything, and a later getBackBuffer builds it again.
 */
#include "preview/preview_renderer.h"

#include <algorithm>
#include <atomic>

#include "preview/preview_picture_renderer.h"
#include "preview/preview_window.h"

namespace engine {

namespace {

constexpr const char* kWindowClassName = "99E0F3C2AFD54D";

// Set by the window procedure and consumed by getBackBuffer, which swaps it back to 0 so that one
// change causes one release.
std::atomic<uint8_t> displayChanged{0};
PreviewRenderer* presenter = nullptr;

intptr_t windowProcedure(SoftWindow* window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) {
  if (message == kDisplayChangeMessage) displayChanged.store(1);
  return defaultWindowProcedure(window, message, wParam, lParam);
}

}  // namespace

PreviewRenderer::~PreviewRenderer() {
  // Devices go before the window they were created with, and the window before its class, since a
  // class with open windows cannot be unregistered.
  releaseDevices();
  if (window_ != nullptr) destroyWindow(window_);
  window_ = nullptr;
  if (classRegistered_) unregisterWindowClass(kWindowClassName);
  classRegistered_ = false;
  // A change seen by this window concerns devices that no longer exist.
  displayChanged.store(0);
}

HResult PreviewRenderer::setSize(uint32_t width, uint32_t height) {
  // Repeating the current size changes nothing, so a host may call this every frame without having
  // its targets remade.
  if (width != targetWidth_ || height != targetHeight_) {
    targetWidth_ = width;
    targetHeight_ = height;
    settingsDirty_ = true;
  }
  return kOk;
}

HResult PreviewRenderer::setAlpha(bool useAlpha) {
  if (useAlpha != useAlpha_) {
    useAlpha_ = useAlpha;
    settingsDirty_ = true;
  }
  return kOk;
}

HResult PreviewRenderer::setDesiredSamples(uint32_t samples) {
  if (samples != desiredSamples_) {
    desiredSamples_ = samples;
    settingsDirty_ = true;
  }
  return kOk;
}

HResult PreviewRenderer::setAdapter(int32_t x, int32_t y) {
  // May release everything, which is why the pointers are tested only afterwards.
  checkDevices();
  if (!d3d_ || !renderers_) return kOk;
  MonitorHandle monitor = monitorFromPoint(x, y);
  if (monitor == 0) return kOk;
  // The first adapter on the monitor wins. The choice lives only in currentRenderer_, so newly
  // created renderers start at adapter 0 again.
  for (uint32_t a = 0; a < adapterCount_; ++a) {
    if (d3d_->getAdapterMonitor(a) == monitor) {
      currentRenderer_ = renderers_[a].get();
      break;
    }
  }
  return kOk;
}

void PreviewRenderer::checkDevices() {
  for (uint32_t a = 0; renderers_ && a < adapterCount_; ++a) {
    AdapterRenderer* r = renderers_[a].get();
    // A renderer without any device counts as failed. One failure releases the devices of all
    // adapters, and the loop must stop there because the array is gone.
    HResult hr = kFail;
    if (r->deviceEx() != nullptr) hr = r->deviceEx()->checkDeviceState(nullptr);
    else if (r->device() != nullptr) hr = r->device()->testCooperativeLevel();
    if (failed(hr)) {
      releaseDevices();
      return;
    }
  }
}

void PreviewRenderer::releaseDevices() {
  d3d_.reset();
  d3dEx_.reset();
  renderers_.reset();
  currentRenderer_ = nullptr;
  adapterCount_ = 0;
  // New renderers have no targets in the wanted size yet, so the next getBackBuffer must remake
  // them.
  settingsDirty_ = true;
}

HResult PreviewRenderer::getBackBuffer(EngineSurface** surface) {
  if (surface == nullptr) return kPointer;
  *surface = nullptr;
  // This call succeeds with a null surface; the next one builds the devices for the new display
  // layout.
  if (displayChanged.exchange(0) != 0) {
    releaseDevices();
    return kOk;
  }
  checkDevices();
  HResult hr = createDirect3D();
  if (!failed(hr)) hr = createRenderers();
  if (!failed(hr) && settingsDirty_) hr = remakeRenderTargets();
  if (!failed(hr) && currentRenderer_ != nullptr) *surface = hostSurface(currentRenderer_->renderTarget());
  // A lost device is a passing state, so the host sees success with a null surface and can ask
  // again.
  return hr == kDeviceLost ? kOk : hr;
}

HResult PreviewRenderer::createDirect3D() {
  if (d3d_) return kOk;
  SoftD3dRuntime runtime;
  if (!loadSoftD3dRuntime(&runtime)) return kFail;
  if (runtime.create9Ex != nullptr) {
    HResult hr = runtime.create9Ex(kSdkVersion, &d3dEx_);
    // There is no fall back to the plain interface. d3d_ stays empty, so the next call starts
    // over.
    if (failed(hr)) return hr;
    d3d_ = d3dEx_;
  } else {
    d3d_ = runtime.create9 ? runtime.create9(kSdkVersion) : nullptr;
    if (!d3d_) return kFail;
  }
  adapterCount_ = d3d_->getAdapterCount();
  return kOk;
}

HResult PreviewRenderer::createWindow() {
  if (window_ != nullptr) return kOk;
  // Remembered separately from the window, so a retry after a failed window creation does not
  // register the class twice.
  if (!classRegistered_) {
    if (!registerWindowClass(kWindowClassName, kClassStyleRedraw, windowProcedure)) return kFail;
    classRegistered_ = true;
  }
  window_ = createHiddenWindow(kWindowClassName, kOverlappedWindowStyle);
  return window_ != nullptr ? kOk : kFail;
}

HResult PreviewRenderer::createRenderers() {
  if (renderers_) return kOk;
  HResult hr = createWindow();
  if (failed(hr)) return hr;
  if (adapterCount_ == 0) {
    // No adapter to draw with: start again from the runtime next time, when one may be there.
    releaseDevices();
    return kNotAvailable;
  }
  // Built in a local array and stored only when every adapter has succeeded, so renderers_ is
  // either null or complete.
  auto renderers = std::make_unique<std::unique_ptr<AdapterRenderer>[]>(adapterCount_);
  for (uint32_t a = 0; a < adapterCount_; ++a) {
    renderers[a] = std::make_unique<PreviewPictureRenderer>();
    hr = renderers[a]->init(d3d_.get(), d3dEx_.get(), window_, a);
    if (failed(hr)) return hr;  // the partly made array goes with its renderers
  }
  renderers_ = std::move(renderers);
  currentRenderer_ = renderers_[0].get();
  return kOk;
}

HResult PreviewRenderer::remakeRenderTargets() {
  const uint32_t format = useAlpha_ ? kFormatA8R8G8B8 : kFormatX8R8G8B8;
  // All adapters are checked before any target is remade, so an unsupported format leaves the
  // present targets untouched.
  for (uint32_t a = 0; a < adapterCount_; ++a) {
    if (failed(d3d_->checkDeviceType(a, kDeviceTypeHardware, kFormatX8R8G8B8, format, true)) ||
        failed(d3d_->checkDeviceFormat(a, kDeviceTypeHardware, kFormatX8R8G8B8,
                                       kUsageRenderTarget | kUsageDynamic, kResourceSurface,
                                       format)))
      return kFail;
    // Multisampling needs the Ex interface and every adapter's consent. With 4 samples wanted and
    // adapter 1 refusing, the count becomes 0 for all, including adapter 0, because the targets
    // are made in the second loop.
    if (d3dEx_ && desiredSamples_ > 1) {
      if (failed(d3dEx_->checkDeviceMultiSampleType(a, kDeviceTypeHardware, format, true,
                                                    desiredSamples_, nullptr)))
        desiredSamples_ = 0;
    } else {
      desiredSamples_ = 0;
    }
  }
  for (uint32_t a = 0; a < adapterCount_; ++a) {
    HResult hr = renderers_[a]->remakeRenderTarget(targetWidth_, targetHeight_, format,
                                                   desiredSamples_);
    if (failed(hr)) return hr;
  }
  // Reached only when every target was remade; after a failure the flag stays set and the next
  // getBackBuffer tries again.
  settingsDirty_ = false;
  previewPicture().setShownSize(int32_t(std::min<uint32_t>(targetWidth_, PreviewPicture::kMaxWidth * 4)),
                                int32_t(std::min<uint32_t>(targetHeight_, PreviewPicture::kMaxHeight * 4)));
  return kOk;
}

HResult PreviewRenderer::render() {
  return currentRenderer_ != nullptr ? currentRenderer_->render() : kOk;
}

PreviewRenderer* existingPreviewRenderer() { return presenter; }

PreviewRenderer& obtainPreviewRenderer() {
  if (presenter == nullptr) presenter = new PreviewRenderer();
  return *presenter;
}

void destroyPreviewRenderer() {
  PreviewRenderer* p = presenter;
  // Cleared before the delete, so existingPreviewRenderer already returns null while the
  // destructor runs.
  presenter = nullptr;
  delete p;
  previewPicture().setShownSize(0, 0);
}

}  // namespace engine
