// The software runtime (Linux): the Direct3D objects over the configured adapters, device
// creation and the test configuration.

#include <algorithm>

#include "preview/d3d9_device.h"
#include "preview/d3d9_soft_state.h"

namespace engine {

namespace {

bool sameRect(const EngineRect& a, const EngineRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The right and bottom edges are outside the rectangle, so monitors that touch never both claim a
// point. With one monitor spanning x 0 to 1920 and the next starting at 1920, x = 1920 belongs to
// the second.
bool contains(const EngineRect& r, int32_t x, int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// A monitor is named by the first adapter that shows it, counted from 1.
MonitorHandle monitorOf(const std::vector<SoftAdapter>& adapters, size_t adapter) {
  // The adapter index must be in range. The loop runs up to and including the adapter itself,
  // which equals its own rectangle, so it finds a match at the latest there. If adapters 0 and 1
  // show the same rectangle, both give 1, while an adapter 2 with its own rectangle gives 3.
  // Counting from 1 leaves 0 free to mean no monitor.
  for (size_t i = 0; i <= adapter; ++i)
    if (sameRect(adapters[i].monitor, adapters[adapter].monitor)) return MonitorHandle(i + 1);
  return 0;
}

SoftD3dConfig configNow() {
  SoftD3dState& st = softD3dState();
  // The copy is made while the lock is held, so a caller works on one consistent configuration
  // even if configureSoftD3d runs meanwhile.
  std::lock_guard guard(st.lock);
  return st.config;
}

bool has(const std::vector<uint32_t>& values, uint32_t v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

HResult create9Ex(uint32_t sdkVersion, std::shared_ptr<SoftDirect3DEx>* out) {
  if (out == nullptr) return kInvalidCall;
  // Emptied before the checks, so a failed call never leaves an earlier object in the caller's
  // pointer.
  out->reset();
  if (sdkVersion != kSdkVersion) return kInvalidCall;
  SoftD3dConfig config = configNow();
  // Tested again here although loadSoftD3dRuntime offers this function only when hasEx is set: the
  // configuration may have changed between the two calls.
  if (!config.hasEx) return kNotAvailable;
  *out = std::make_shared<SoftDirect3DEx>(std::move(config));
  return kOk;
}

std::shared_ptr<SoftDirect3D> create9(uint32_t sdkVersion) {
  if (sdkVersion != kSdkVersion) return nullptr;
  return std::make_shared<SoftDirect3D>(configNow());
}

}  // namespace

SoftD3dState& softD3dState() {
  // Built on first use, so code that runs during static initialisation in another file can already
  // call it.
  static SoftD3dState state;
  return state;
}

MonitorHandle SoftDirect3D::getAdapterMonitor(uint32_t adapter) const {
  return validAdapter(adapter) ? monitorOf(config_.adapters, adapter) : 0;
}

HResult SoftDirect3D::getDeviceCaps(uint32_t adapter, uint32_t deviceType,
                                    DeviceCaps* caps) const {
  if (caps == nullptr || !validAdapter(adapter) || deviceType != kDeviceTypeHardware)
    return kInvalidCall;
  *caps = DeviceCaps{deviceType, adapter,
                     config_.adapters[adapter].hardwareTransformAndLight
                         ? kDevCapsHardwareTransformAndLight
                         : 0u};
  return kOk;
}

HResult SoftDirect3D::checkDeviceType(uint32_t adapter, uint32_t deviceType,
                                      uint32_t displayFormat, uint32_t backBufferFormat,
                                      bool windowed) const {
  if (!validAdapter(adapter) || deviceType != kDeviceTypeHardware) return kInvalidCall;
  // Only windowed use on an X8R8G8B8 display is offered. Bad arguments give kInvalidCall above,
  // while a valid question with a negative answer gives kNotAvailable.
  if (!windowed || displayFormat != kFormatX8R8G8B8) return kNotAvailable;
  return backBufferFormat == kFormatX8R8G8B8 || backBufferFormat == kFormatA8R8G8B8
             ? kOk
             : kNotAvailable;
}

HResult SoftDirect3D::checkDeviceFormat(uint32_t adapter, uint32_t deviceType,
                                        uint32_t adapterFormat, uint32_t usage,
                                        uint32_t resourceType, uint32_t format) const {
  if (!validAdapter(adapter) || deviceType != kDeviceTypeHardware) return kInvalidCall;
  if (adapterFormat != kFormatX8R8G8B8 || resourceType != kResourceSurface) return kNotAvailable;
  // A render target format must pass twice: it has to be in the configured list and also be one of
  // the two formats below. Other usage bits do not affect the answer.
  if ((usage & kUsageRenderTarget) && !has(config_.renderTargetFormats, format))
    return kNotAvailable;
  return format == kFormatX8R8G8B8 || format == kFormatA8R8G8B8 ? kOk : kNotAvailable;
}

HResult SoftDirect3D::checkDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType,
                                                 uint32_t format, bool windowed,
                                                 uint32_t samples,
                                                 uint32_t* qualityLevels) const {
  // Cleared first, so every refusal reports zero quality levels. The pointer is optional.
  if (qualityLevels) *qualityLevels = 0;
  if (!validAdapter(adapter) || deviceType != kDeviceTypeHardware) return kInvalidCall;
  if (!windowed || (format != kFormatX8R8G8B8 && format != kFormatA8R8G8B8)) return kNotAvailable;
  // Zero samples is accepted whatever the configuration holds. Any other count, 1 included, must
  // be listed in acceptedSamples.
  if (samples != 0 && !has(config_.acceptedSamples, samples)) return kNotAvailable;
  if (qualityLevels) *qualityLevels = 1;
  return kOk;
}

// The argument check shared by createDevice and createDeviceEx, so both kinds of device refuse the
// same requests.
HResult SoftDirect3D::checkCreate(uint32_t adapter, uint32_t deviceType, SoftWindow* focusWindow,
                                  uint32_t behaviour, const PresentParameters* p) const {
  if (!validAdapter(adapter) || deviceType != kDeviceTypeHardware || p == nullptr)
    return kInvalidCall;
  // Exactly one of the two vertex processing flags must be set. Both together or neither leave a
  // value that equals neither flag and are refused. Other behaviour bits are masked out and not
  // judged here.
  const uint32_t vertex = behaviour & (kCreateHardwareVertexProcessing |
                                       kCreateSoftwareVertexProcessing);
  if (vertex != kCreateHardwareVertexProcessing && vertex != kCreateSoftwareVertexProcessing)
    return kInvalidCall;
  // One window is enough: either the focus window or the one in the present parameters.
  if (focusWindow == nullptr && p->deviceWindow == nullptr) return kInvalidCall;
  if (!p->windowed || p->backBufferCount > 3 || p->multiSampleType != 0) return kInvalidCall;
  // Tested last, so wrong arguments are reported as kInvalidCall even while the system is lost.
  // PreviewRenderer::getBackBuffer turns kDeviceLost into success without a surface.
  if (softD3dState().systemLost.load()) return kDeviceLost;
  return kOk;
}

HResult SoftDirect3D::createDevice(uint32_t adapter, uint32_t deviceType, SoftWindow* focusWindow,
                                   uint32_t behaviour, PresentParameters* parameters,
                                   std::shared_ptr<SoftDevice>* out) const {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  // The device is built only after the check passes, and it receives the loss generation of that
  // moment. A later softD3dLoseDevices raises the counter past it.
  HResult hr = checkCreate(adapter, deviceType, focusWindow, behaviour, parameters);
  if (failed(hr)) return hr;
  *out = std::make_shared<SoftDevice>(adapter, behaviour, softD3dState().lossGeneration.load());
  return kOk;
}

HResult SoftDirect3DEx::createDeviceEx(uint32_t adapter, uint32_t deviceType,
                                       SoftWindow* focusWindow, uint32_t behaviour,
                                       PresentParameters* parameters, const void* fullScreenMode,
                                       std::shared_ptr<SoftDeviceEx>* out) const {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  // Only windowed devices are made, so a full-screen mode is refused before the shared check.
  if (fullScreenMode != nullptr) return kInvalidCall;
  HResult hr = checkCreate(adapter, deviceType, focusWindow, behaviour, parameters);
  if (failed(hr)) return hr;
  *out = std::make_shared<SoftDeviceEx>(adapter, behaviour, softD3dState().lossGeneration.load());
  return kOk;
}

bool loadSoftD3dRuntime(SoftD3dRuntime* runtime) {
  if (runtime == nullptr) return false;
  *runtime = SoftD3dRuntime{};
  // Both tests below use this one copy. A null create9Ex tells the caller that only the plain
  // interface exists, and PreviewRenderer::createDirect3D chooses its path by that pointer.
  SoftD3dConfig config = configNow();
  if (!config.runtimePresent) return false;
  runtime->create9 = create9;
  if (config.hasEx) runtime->create9Ex = create9Ex;
  return true;
}

// Gives the same number as getAdapterMonitor for the same monitor, so the two can be compared
// directly. A point outside all monitors gives 0.
MonitorHandle monitorFromPoint(int32_t x, int32_t y) {
  SoftD3dConfig config = configNow();
  for (size_t i = 0; i < config.adapters.size(); ++i)
    if (contains(config.adapters[i].monitor, x, y)) return monitorOf(config.adapters, i);
  return 0;
}

void configureSoftD3d(const SoftD3dConfig& config) {
  SoftD3dState& st = softD3dState();
  std::lock_guard guard(st.lock);
  st.config = config;
}

// Adding one outdates the devices made so far, while those made afterwards take the new number.
// Unlike the system-lost flag, this does not stop new devices from being created.
void softD3dLoseDevices() { softD3dState().lossGeneration.fetch_add(1); }

void softD3dSetSystemLost(bool lost) { softD3dState().systemLost.store(lost); }

}  // namespace engine
