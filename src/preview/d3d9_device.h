#pragma once
// The preview's graphics layer in the shape of Direct3D 9 / 9Ex: a runtime that may or may not
// be present, adapters with their monitors, one device per adapter, render-target and
// off-screen surfaces, lock and unlock, a stretch and device loss. Every result is the Direct3D
// HRESULT value. On Linux it is a software stand-in (the d3d9_*_soft.cpp files): surfaces held
// in memory, a point-sampled stretch, and surfaces are EngineSurface objects, so the host reads
// them through the public header. On Windows the same classes run over Direct3D 9 itself (the
// d3d9_*_direct3d.cpp files), and the host receives the real surface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/engine_api.h"
#include "preview/hresult.h"

#if defined(_WIN32)
struct IDirect3DSurface9;
#endif

namespace engine {

class SoftWindow;

constexpr uint32_t kSdkVersion = 32;
constexpr uint32_t kFormatUnknown = 0;
constexpr uint32_t kFormatA8R8G8B8 = ENGINE_FORMAT_A8R8G8B8;
constexpr uint32_t kFormatX8R8G8B8 = ENGINE_FORMAT_X8R8G8B8;
constexpr uint32_t kDeviceTypeHardware = 1;
constexpr uint32_t kPoolDefault = 0;
constexpr uint32_t kUsageRenderTarget = 0x1;
constexpr uint32_t kUsageDynamic = 0x200;
constexpr uint32_t kResourceSurface = 1;
constexpr uint32_t kFilterNone = 0;
constexpr uint32_t kFilterPoint = 1;
constexpr uint32_t kCreateFpuPreserve = 0x2;
constexpr uint32_t kCreateMultithreaded = 0x4;
constexpr uint32_t kCreateSoftwareVertexProcessing = 0x20;
constexpr uint32_t kCreateHardwareVertexProcessing = 0x40;
constexpr uint32_t kDevCapsHardwareTransformAndLight = 0x10000;
constexpr uint32_t kSwapEffectDiscard = 1;
constexpr uint32_t kRenderStateLighting = 137;
constexpr uint32_t kRenderStateCullMode = 22;
constexpr uint32_t kCullNone = 1;
// Largest side of any surface.
constexpr uint32_t kMaxSurfaceSide = 16384;

using MonitorHandle = uintptr_t;  // 0: no monitor

// ---- Surfaces ----

class SoftSurface;

// Holds one reference.
class SurfacePtr {
 public:
  SurfacePtr() = default;
  SurfacePtr(const SurfacePtr& other);
  SurfacePtr(SurfacePtr&& other) noexcept : surface_(other.surface_) { other.surface_ = nullptr; }
  SurfacePtr& operator=(SurfacePtr other) noexcept;
  ~SurfacePtr() { reset(); }
  static SurfacePtr adopt(SoftSurface* s);  // takes over a reference already counted
  static SurfacePtr share(SoftSurface* s);  // adds one
  void reset();
  SoftSurface* get() const { return surface_; }
  SoftSurface* operator->() const { return surface_; }
  explicit operator bool() const { return surface_ != nullptr; }

 private:
  SoftSurface* surface_ = nullptr;
};

#if defined(_WIN32)
// On Windows the layer runs over Direct3D 9 itself and a surface wraps the real one.
class SoftSurface {
 public:
  enum class Kind { RenderTarget, OffscreenPlain };
  // Takes over the reference the caller holds on the Direct3D surface.
  static SurfacePtr adoptNative(Kind kind, IDirect3DSurface9* native, bool lockable);

  uint32_t addRef();
  uint32_t release();
  HResult getDesc(EngineSurfaceDesc* desc) const;
  HResult lockRect(EngineLockedRect* locked, const EngineRect* rect, uint32_t flags);
  HResult unlockRect();

  Kind kind() const { return kind_; }
  bool lockable() const { return lockable_; }
  IDirect3DSurface9* native() const { return native_; }

 private:
  SoftSurface(Kind kind, IDirect3DSurface9* native, bool lockable)
      : kind_(kind), lockable_(lockable), native_(native) {}
  ~SoftSurface();

  std::atomic<uint32_t> refs_{1};
  const Kind kind_;
  const bool lockable_;
  IDirect3DSurface9* const native_;
};

#else
class SoftSurface : public EngineSurface {
 public:
  enum class Kind { RenderTarget, OffscreenPlain };
  // Pixels start black. Fails with kInvalidCall for a bad size or format and
  // kOutOfVideoMemory when the memory cannot be had.
  static HResult create(Kind kind, uint32_t width, uint32_t height, uint32_t format,
                        uint32_t samples, bool lockable, SurfacePtr* out);

  uint32_t addRef();
  uint32_t release();
  HResult getDesc(EngineSurfaceDesc* desc) const;
  // A surface that is not lockable can be locked only for reading.
  HResult lockRect(EngineLockedRect* locked, const EngineRect* rect, uint32_t flags);
  HResult unlockRect();

  Kind kind() const { return kind_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t format() const { return format_; }
  bool lockable() const { return lockable_; }
  bool locked() const { return locked_; }
  int32_t pitch() const { return pitch_; }
  uint8_t* row(uint32_t y) const { return pixels_.get() + size_t(y) * size_t(pitch_); }

 private:
  SoftSurface(Kind kind, uint32_t width, uint32_t height, uint32_t format, uint32_t samples,
              bool lockable, int32_t pitch, std::unique_ptr<uint8_t[]> pixels);
  ~SoftSurface() = default;

  std::atomic<uint32_t> refs_{1};
  const Kind kind_;
  const uint32_t width_, height_, format_, samples_;
  const bool lockable_;
  const int32_t pitch_;
  std::unique_ptr<uint8_t[]> pixels_;
  bool locked_ = false;
};

#endif

// What the host receives for the surface.
EngineSurface* hostSurface(SoftSurface* s);

// ---- Devices ----

struct PresentParameters {
  uint32_t backBufferWidth = 0;
  uint32_t backBufferHeight = 0;
  uint32_t backBufferFormat = kFormatUnknown;
  uint32_t backBufferCount = 0;
  uint32_t multiSampleType = 0;
  uint32_t multiSampleQuality = 0;
  uint32_t swapEffect = 0;
  SoftWindow* deviceWindow = nullptr;
  bool windowed = false;
  bool enableAutoDepthStencil = false;
  uint32_t autoDepthStencilFormat = kFormatUnknown;
  uint32_t flags = 0;
  uint32_t fullScreenRefreshRate = 0;
  uint32_t presentationInterval = 0;
};

struct DeviceCaps {
  uint32_t deviceType = 0;
  uint32_t adapterOrdinal = 0;
  uint32_t devCaps = 0;
};

class SoftDevice {
 public:
  SoftDevice(uint32_t adapter, uint32_t behaviour, uint64_t generation);
  virtual ~SoftDevice() = default;
  SoftDevice(const SoftDevice&) = delete;
  SoftDevice& operator=(const SoftDevice&) = delete;

  // kDeviceLost while the device is lost.
  HResult testCooperativeLevel() const;
  HResult createRenderTarget(uint32_t width, uint32_t height, uint32_t format, uint32_t samples,
                             uint32_t quality, bool lockable, SurfacePtr* out);
  HResult createOffscreenPlainSurface(uint32_t width, uint32_t height, uint32_t format,
                                      uint32_t pool, SurfacePtr* out);
  HResult setRenderTarget(uint32_t index, SoftSurface* surface);
  // Adds a reference for the caller.
  HResult getRenderTarget(uint32_t index, SurfacePtr* out) const;
  // Null rectangles mean the whole surface. Point sampling; an X8R8G8B8 source gives an opaque
  // alpha in an A8R8G8B8 target.
  HResult stretchRect(SoftSurface* source, const EngineRect* sourceRect, SoftSurface* target,
                      const EngineRect* targetRect, uint32_t filter);
  HResult setRenderState(uint32_t state, uint32_t value);

  uint32_t adapter() const { return adapter_; }
  uint32_t behaviour() const { return behaviour_; }

 protected:
  bool lost() const;

 private:
  const uint32_t adapter_;
  const uint32_t behaviour_;
  const uint64_t generation_;
  SurfacePtr renderTarget0_;
  uint32_t cullMode_ = 2;
  uint32_t lighting_ = 1;
};

class SoftDeviceEx : public SoftDevice {
 public:
  using SoftDevice::SoftDevice;
  // kDeviceLost while the device is lost; the window is not needed.
  HResult checkDeviceState(SoftWindow* window) const;
};

// ---- The Direct3D objects ----

struct SoftAdapter {
  EngineRect monitor{0, 0, 1920, 1080};
  bool hardwareTransformAndLight = true;
};

// What the layer offers; a Direct3D object sees the configuration of the moment it was made.
struct SoftD3dConfig {
  bool runtimePresent = true;
  bool hasEx = true;
  // Adapters with equal monitor rectangles share one monitor.
  std::vector<SoftAdapter> adapters{SoftAdapter{}};
  std::vector<uint32_t> acceptedSamples{2, 4, 8};
  std::vector<uint32_t> renderTargetFormats{kFormatX8R8G8B8, kFormatA8R8G8B8};
};

class SoftDirect3D {
 public:
  explicit SoftDirect3D(SoftD3dConfig config) : config_(std::move(config)) {}
  virtual ~SoftDirect3D() = default;

  uint32_t getAdapterCount() const { return uint32_t(config_.adapters.size()); }
  MonitorHandle getAdapterMonitor(uint32_t adapter) const;
  HResult getDeviceCaps(uint32_t adapter, uint32_t deviceType, DeviceCaps* caps) const;
  HResult checkDeviceType(uint32_t adapter, uint32_t deviceType, uint32_t displayFormat,
                          uint32_t backBufferFormat, bool windowed) const;
  HResult checkDeviceFormat(uint32_t adapter, uint32_t deviceType, uint32_t adapterFormat,
                            uint32_t usage, uint32_t resourceType, uint32_t format) const;
  HResult checkDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType, uint32_t format,
                                     bool windowed, uint32_t samples,
                                     uint32_t* qualityLevels) const;
  HResult createDevice(uint32_t adapter, uint32_t deviceType, SoftWindow* focusWindow,
                       uint32_t behaviour, PresentParameters* parameters,
                       std::shared_ptr<SoftDevice>* out) const;

 protected:
  HResult checkCreate(uint32_t adapter, uint32_t deviceType, SoftWindow* focusWindow,
                      uint32_t behaviour, const PresentParameters* parameters) const;
  bool validAdapter(uint32_t adapter) const { return adapter < config_.adapters.size(); }

  const SoftD3dConfig config_;
};

class SoftDirect3DEx : public SoftDirect3D {
 public:
  using SoftDirect3D::SoftDirect3D;
  // fullScreenMode must be null: the layer only knows windowed devices.
  HResult createDeviceEx(uint32_t adapter, uint32_t deviceType, SoftWindow* focusWindow,
                         uint32_t behaviour, PresentParameters* parameters,
                         const void* fullScreenMode, std::shared_ptr<SoftDeviceEx>* out) const;
};

// The runtime as loaded from its library: create9Ex is null when the system has no Ex variant.
struct SoftD3dRuntime {
  HResult (*create9Ex)(uint32_t sdkVersion, std::shared_ptr<SoftDirect3DEx>* out) = nullptr;
  std::shared_ptr<SoftDirect3D> (*create9)(uint32_t sdkVersion) = nullptr;
};
// False when the runtime cannot be loaded.
bool loadSoftD3dRuntime(SoftD3dRuntime* runtime);

// The monitor containing the point, or 0.
MonitorHandle monitorFromPoint(int32_t x, int32_t y);

// ---- Test configuration ----

void configureSoftD3d(const SoftD3dConfig& config);
// Every device that exists now reports loss from here on.
void softD3dLoseDevices();
// While set, every device reports loss and no device can be made.
void softD3dSetSystemLost(bool lost);

}  // namespace engine
