// A stand-in for engine.dll whose preview is a Direct3D 9 render target (default pool, not
// lockable) painted in four bands: red, green, blue, yellow, left to right. It checks the
// host tool's read-back of a real Direct3D 9 back buffer on its own; the other exports do
// nothing.

#include <d3d9.h>

#include <cstdint>

namespace {
IDirect3D9* d3d = nullptr;
IDirect3DDevice9* device = nullptr;
IDirect3DSurface9* target = nullptr;
}  // namespace

extern "C" {
void EInitialize(int32_t, void*) {}
void EUninitialize(uint32_t) {}
int32_t EOpen() { return 0; }
void SetCallback(uint32_t, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*) {}
void SetIdleCallback(uint32_t, void*) {}
void ESelectPhone(uint32_t, const char*) {}
uint64_t ESetPasscode(const uint8_t*, const char*) { return 0; }
void ESetActiveIdx(uint32_t) {}
void ESetBlank(uint8_t) {}
void ESetVideoFormat(uint32_t, int32_t) {}
void ERefresh() {}
void EFocus(uint32_t, float, float, uint8_t) {}
void EFocusDistance(uint32_t, int32_t, float) {}
void ButtonEvent(uint32_t, int32_t, int32_t) {}

HRESULT __stdcall SetSize(UINT, UINT) { return S_OK; }

HRESULT __stdcall GetBackBufferNoRef(IDirect3DSurface9** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!d3d) {
    d3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!d3d) return E_FAIL;
    HWND window = CreateWindowA("STATIC", "", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    D3DPRESENT_PARAMETERS present{};
    present.BackBufferWidth = 1;
    present.BackBufferHeight = 1;
    present.SwapEffect = D3DSWAPEFFECT_DISCARD;
    present.Windowed = TRUE;
    present.hDeviceWindow = window;
    HRESULT hr = d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                   &present, &device);
    if (FAILED(hr)) return hr;
    hr = device->CreateRenderTarget(320, 180, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &target, nullptr);
    if (FAILED(hr)) return hr;
  }
  *out = target;
  return S_OK;
}

HRESULT __stdcall Render() {
  if (!device || !target) return E_FAIL;
  const D3DCOLOR bands[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
  for (LONG i = 0; i < 4; ++i) {
    RECT r{i * 80, 0, i * 80 + 80, 180};
    HRESULT hr = device->ColorFill(target, &r, bands[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void __stdcall Destroy() {}
}
