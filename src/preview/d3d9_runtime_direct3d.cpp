// The runtime on Windows: d3d9.dll loaded at run time, the Direct3D 9 (Ex) objects, their
// adapters and device creation.

#include "preview/d3d9_direct3d.h"

#include <cwchar>

namespace engine {

namespace {

using Create9ExFunction = HRESULT(WINAPI*)(UINT, IDirect3D9Ex**);
using Create9Function = IDirect3D9*(WINAPI*)(UINT);

// d3d9.dll stays loaded once found: its objects may outlive any one presenter.
struct Runtime {
  // Both stay null when the library cannot be loaded; create9Ex alone is null on a system without
  // the Ex variant.
  Create9ExFunction create9Ex = nullptr;
  Create9Function create9 = nullptr;
};

const Runtime& runtime() {
  // The static is initialised once, even with several threads calling, so a failed load is
  // remembered and not tried again.
  static const Runtime r = [] {
    Runtime found;
    // From the system folder only, never the current folder or PATH.
    HMODULE library = LoadLibraryExW(L"d3d9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t path[MAX_PATH];
    UINT n = 0;
    // A system without the search flags refuses them: the same file by its full path.
    if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER &&
        (n = GetSystemDirectoryW(path, MAX_PATH)) > 0 && n + 10 < MAX_PATH) {
      // The name adds 9 characters and a terminator, hence the 10 in the check above.
      // GetSystemDirectoryW returns the size it needs when the buffer is too small, and the same
      // check refuses that.
      wcscpy(path + n, L"\\d3d9.dll");
      // With a full path, this flag starts the search for the library's own dependencies in its
      // folder instead of the application's.
      library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (library == nullptr) return found;
    // GetProcAddress returns null for a name the library does not export, and that null is how
    // callers learn there is no Ex variant.
    found.create9Ex =
        reinterpret_cast<Create9ExFunction>(
            reinterpret_cast<void*>(GetProcAddress(library, "Direct3DCreate9Ex")));
    found.create9 = reinterpret_cast<Create9Function>(
        reinterpret_cast<void*>(GetProcAddress(library, "Direct3DCreate9")));
    return found;
  }();
  return r;
}

HResult create9Ex(uint32_t sdkVersion, std::shared_ptr<SoftDirect3DEx>* out) {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  // The missing entry point is kept apart from a failing one: kNotAvailable here, the function's
  // own code below.
  if (runtime().create9Ex == nullptr) return kNotAvailable;
  IDirect3D9Ex* ex = nullptr;
  HResult hr = runtime().create9Ex(sdkVersion, &ex);
  if (failed(hr)) return hr;
  if (ex == nullptr) return kFail;
  *out = std::make_shared<NativeDirect3D>(ex, ex);
  ex->AddRef();  // one reference for each of the two pointers
  return kOk;
}

std::shared_ptr<SoftDirect3D> create9(uint32_t sdkVersion) {
  if (runtime().create9 == nullptr) return nullptr;
  IDirect3D9* d3d = runtime().create9(sdkVersion);
  if (d3d == nullptr) return nullptr;
  // The new object takes over the single reference from create9. Its ex stays null, which marks it
  // as a plain Direct3D 9 object.
  return std::make_shared<NativeDirect3D>(d3d, nullptr);
}

// Copies field by field, since the layer's struct has its own types and order. A null deviceWindow
// becomes a null handle, and Direct3D then uses the focus window.
D3DPRESENT_PARAMETERS presentParameters(const PresentParameters& p) {
  D3DPRESENT_PARAMETERS d{};
  d.BackBufferWidth = p.backBufferWidth;
  d.BackBufferHeight = p.backBufferHeight;
  d.BackBufferFormat = D3DFORMAT(p.backBufferFormat);
  d.BackBufferCount = p.backBufferCount;
  d.MultiSampleType = D3DMULTISAMPLE_TYPE(p.multiSampleType);
  d.MultiSampleQuality = p.multiSampleQuality;
  d.SwapEffect = D3DSWAPEFFECT(p.swapEffect);
  d.hDeviceWindow = windowHandle(p.deviceWindow);
  d.Windowed = p.windowed;
  d.EnableAutoDepthStencil = p.enableAutoDepthStencil;
  d.AutoDepthStencilFormat = D3DFORMAT(p.autoDepthStencilFormat);
  d.Flags = p.flags;
  d.FullScreen_RefreshRateInHz = p.fullScreenRefreshRate;
  d.PresentationInterval = p.presentationInterval;
  return d;
}

}  // namespace

NativeDirect3D::~NativeDirect3D() {
  // When both pointers name one object it was counted twice, so both releases are needed; a plain
  // object has only the second.
  if (ex) ex->Release();
  d3d->Release();
}

MonitorHandle SoftDirect3D::getAdapterMonitor(uint32_t adapter) const {
  return MonitorHandle(native(this).d3d->GetAdapterMonitor(adapter));
}

HResult SoftDirect3D::getDeviceCaps(uint32_t adapter, uint32_t deviceType,
                                    DeviceCaps* caps) const {
  if (caps == nullptr) return kInvalidCall;
  // The full caps go into a local, and only three fields are passed on. On failure *caps is left
  // as the caller had it.
  D3DCAPS9 c{};
  HResult hr = native(this).d3d->GetDeviceCaps(adapter, D3DDEVTYPE(deviceType), &c);
  if (failed(hr)) return hr;
  *caps = DeviceCaps{uint32_t(c.DeviceType), c.AdapterOrdinal, uint32_t(c.DevCaps)};
  return kOk;
}

HResult SoftDirect3D::checkDeviceType(uint32_t adapter, uint32_t deviceType,
                                      uint32_t displayFormat, uint32_t backBufferFormat,
                                      bool windowed) const {
  return native(this).d3d->CheckDeviceType(adapter, D3DDEVTYPE(deviceType),
                                           D3DFORMAT(displayFormat), D3DFORMAT(backBufferFormat),
                                           windowed);
}

HResult SoftDirect3D::checkDeviceFormat(uint32_t adapter, uint32_t deviceType,
                                        uint32_t adapterFormat, uint32_t usage,
                                        uint32_t resourceType, uint32_t format) const {
  IDirect3D9* d3d = native(this).d3d;
  HResult hr = d3d->CheckDeviceFormat(adapter, D3DDEVTYPE(deviceType), D3DFORMAT(adapterFormat),
                                      usage, D3DRESOURCETYPE(resourceType), D3DFORMAT(format));
  // Some runtimes (Wine's among them) refuse dynamic usage on a render-target surface, though
  // such a surface is made without it: the render-target usage alone then decides.
  constexpr DWORD kBoth = D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC;
  // Only a plain "not available" for both usages on a surface is asked again: usage 0x201 is
  // retried as 0x1. Any other failure, and any other resource type, keeps its first answer.
  if (hr == D3DERR_NOTAVAILABLE && (usage & kBoth) == kBoth && resourceType == D3DRTYPE_SURFACE)
    hr = d3d->CheckDeviceFormat(adapter, D3DDEVTYPE(deviceType), D3DFORMAT(adapterFormat),
                                usage & ~DWORD(D3DUSAGE_DYNAMIC), D3DRTYPE_SURFACE,
                                D3DFORMAT(format));
  return hr;
}

HResult SoftDirect3D::checkDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType,
                                                 uint32_t format, bool windowed,
                                                 uint32_t samples,
                                                 uint32_t* qualityLevels) const {
  DWORD levels = 0;
  HResult hr = native(this).d3d->CheckDeviceMultiSampleType(
      adapter, D3DDEVTYPE(deviceType), D3DFORMAT(format), windowed,
      D3DMULTISAMPLE_TYPE(samples), &levels);
  // The level count is optional for the caller, and is 0 on failure so that no stale number is
  // read.
  if (qualityLevels) *qualityLevels = failed(hr) ? 0 : uint32_t(levels);
  return hr;
}

HResult SoftDirect3D::createDevice(uint32_t adapter, uint32_t deviceType, SoftWindow* focusWindow,
                                   uint32_t behaviour, PresentParameters* parameters,
                                   std::shared_ptr<SoftDevice>* out) const {
  if (out == nullptr || parameters == nullptr) return kInvalidCall;
  out->reset();
  // Direct3D may fill in the parameters it is given, such as the back buffer format. It gets this
  // local copy, so the caller's struct is not changed.
  D3DPRESENT_PARAMETERS p = presentParameters(*parameters);
  IDirect3DDevice9* device = nullptr;
  HResult hr = native(this).d3d->CreateDevice(adapter, D3DDEVTYPE(deviceType),
                                              windowHandle(focusWindow), behaviour, &p, &device);
  if (failed(hr)) return hr;
  *out = std::make_shared<NativeDevice>(adapter, behaviour, device, nullptr);
  return kOk;
}

HResult SoftDirect3DEx::createDeviceEx(uint32_t adapter, uint32_t deviceType,
                                       SoftWindow* focusWindow, uint32_t behaviour,
                                       PresentParameters* parameters, const void* fullScreenMode,
                                       std::shared_ptr<SoftDeviceEx>* out) const {
  // The output pointers differ in type from createDevice's, but both calls make a NativeDevice; a
  // full-screen mode is refused before anything is touched.
  if (out == nullptr || parameters == nullptr || fullScreenMode != nullptr) return kInvalidCall;
  out->reset();
  IDirect3D9Ex* ex = native(this).ex;
  // An object that came from create9 has no Ex interface, so it cannot make an Ex device.
  if (ex == nullptr) return kNotAvailable;
  D3DPRESENT_PARAMETERS p = presentParameters(*parameters);
  IDirect3DDevice9Ex* device = nullptr;
  HResult hr = ex->CreateDeviceEx(adapter, D3DDEVTYPE(deviceType), windowHandle(focusWindow),
                                  behaviour, &p, nullptr, &device);
  if (failed(hr)) return hr;
  device->AddRef();  // one reference for each of the two pointers
  *out = std::make_shared<NativeDevice>(adapter, behaviour, device, device);
  return kOk;
}

bool loadSoftD3dRuntime(SoftD3dRuntime* runtimeOut) {
  if (runtimeOut == nullptr) return false;
  *runtimeOut = SoftD3dRuntime{};
  // The plain entry point is required and the Ex one optional. *runtimeOut was cleared above, so
  // after false both of its pointers are null.
  if (runtime().create9 == nullptr) return false;
  runtimeOut->create9 = create9;
  // The wrapper is handed out only when the library has the function, so a caller can test the
  // pointer for null to learn whether Ex exists.
  if (runtime().create9Ex != nullptr) runtimeOut->create9Ex = create9Ex;
  return true;
}

MonitorHandle monitorFromPoint(int32_t x, int32_t y) {
  // MONITOR_DEFAULTTONULL gives 0 for a point outside every monitor, where the other flags would
  // choose the nearest or the primary one.
  return MonitorHandle(MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONULL));
}

}  // namespace engine
