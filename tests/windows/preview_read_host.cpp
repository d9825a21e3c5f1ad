// Reads the preview surface of engine.dll the way its header tells a Windows host: the render
// target itself refuses LockRect; its copy made with GetRenderTargetData locks and holds the
// picture the library drew.   preview_read_host <engine.dll>; exit status 0 when both hold.
// Needs an X display (Direct3D 9 under Wine).

#include <d3d9.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

using SetSize = int32_t(__stdcall*)(uint32_t, uint32_t);
using GetBackBuffer = int32_t(__stdcall*)(IDirect3DSurface9**);
using Render = int32_t(__stdcall*)();
using Destroy = void(__stdcall*)();

template <typename F>
F exported(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

int check(const char* what, HRESULT hr, HRESULT want) {
  if (hr == want) return 0;
  std::printf("%s: hr=0x%08lx, expected 0x%08lx\n", what, static_cast<unsigned long>(hr),
              static_cast<unsigned long>(want));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    std::printf("LoadLibrary failed: %lu\n", GetLastError());
    return 1;
  }
  auto setSize = exported<SetSize>(dll, "_SetSize@8");
  auto backBuffer = exported<GetBackBuffer>(dll, "_GetBackBufferNoRef@4");
  auto render = exported<Render>(dll, "_Render@0");
  auto destroy = exported<Destroy>(dll, "_Destroy@0");
  if (!setSize || !backBuffer || !render || !destroy) return 1;

  int failures = check("_SetSize", setSize(64, 48), S_OK);
  IDirect3DSurface9* target = nullptr;
  failures += check("_GetBackBufferNoRef", backBuffer(&target), S_OK);
  if (!target) {
    std::printf("no surface\n");
    return 1;
  }
  render();
  D3DSURFACE_DESC desc{};
  failures += check("GetDesc", target->GetDesc(&desc), S_OK);

  // The render target itself cannot be locked, for reading or not.
  D3DLOCKED_RECT locked{};
  HRESULT hr = target->LockRect(&locked, nullptr, D3DLOCK_READONLY);
  if (SUCCEEDED(hr)) target->UnlockRect();
  failures += check("LockRect on the render target", hr, D3DERR_INVALIDCALL);

  // Its copy in system memory can.
  IDirect3DDevice9* device = nullptr;
  IDirect3DSurface9* copy = nullptr;
  failures += check("GetDevice", target->GetDevice(&device), S_OK);
  if (device) {
    failures += check("CreateOffscreenPlainSurface",
                      device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                          D3DPOOL_SYSTEMMEM, &copy, nullptr),
                      S_OK);
    if (copy) {
      failures += check("GetRenderTargetData", device->GetRenderTargetData(target, copy), S_OK);
      hr = copy->LockRect(&locked, nullptr, D3DLOCK_READONLY);
      failures += check("LockRect on the copy", hr, S_OK);
      if (SUCCEEDED(hr)) {
        if (locked.Pitch < int(desc.Width * 4) || !locked.pBits) {
          std::printf("the copy's pitch %d is short of %u pixels\n", locked.Pitch, desc.Width);
          ++failures;
        }
        copy->UnlockRect();
      }
      copy->Release();
    }
    device->Release();
  }
  destroy();
  FreeLibrary(dll);
  if (failures == 0) std::printf("ok: %ux%u read through its copy\n", desc.Width, desc.Height);
  return failures == 0 ? 0 : 1;
}
