/*
 * Saves the preview surface of an engine library through Direct3D 9. The constructor stores the
 * looked-up function pointers, which stay usable only while the library is loaded. A save gets the
 * surface, renders into it, has readBack copy the pixels to system memory, and then locks that
 * copy, not the surface itself, to write the PNG. The copy belongs to the save and is released on
 * each path after it was made, while the surface is used without being released.
 */
#include <d3d9.h>

#include "png_writer.h"
#include "preview_access.h"

struct PreviewAccess::Exports {
  HRESULT(__stdcall* setSize)(UINT, UINT) = nullptr;
  HRESULT(__stdcall* backBuffer)(IDirect3DSurface9**) = nullptr;
  HRESULT(__stdcall* render)() = nullptr;
  void(__stdcall* destroy)() = nullptr;
};

PreviewAccess::PreviewAccess(const EngineLibrary& library) : e_(new Exports) {
  e_->setSize = library.previewFunction<decltype(e_->setSize)>("SetSize", 8);
  e_->backBuffer = library.previewFunction<decltype(e_->backBuffer)>("GetBackBufferNoRef", 4);
  e_->render = library.previewFunction<decltype(e_->render)>("Render", 0);
  e_->destroy = library.previewFunction<decltype(e_->destroy)>("Destroy", 0);
}

PreviewAccess::~PreviewAccess() { delete e_; }

bool PreviewAccess::present() const { return e_->backBuffer && e_->render; }

void PreviewAccess::setSize(uint32_t width, uint32_t height) {
  if (e_->setSize) e_->setSize(width, height);
}

void PreviewAccess::destroy() {
  if (e_->destroy) e_->destroy();
}

namespace {

std::string hex(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// Copies a render target into system memory, where it can be locked whatever its usage.
HRESULT readBack(IDirect3DSurface9* target, const D3DSURFACE_DESC& desc, IDirect3DSurface9** copy) {
  IDirect3DDevice9* device = nullptr;
  // GetDevice adds a reference to the device, which is why the function releases it before
  // returning.
  HRESULT hr = target->GetDevice(&device);
  if (FAILED(hr)) return hr;
  IDirect3DSurface9* source = target;
  IDirect3DSurface9* resolved = nullptr;
  // GetRenderTargetData does not accept a multisampled source, and it needs a destination of the
  // same size and format, so both surfaces made here take theirs from desc.
  if (desc.MultiSampleType != D3DMULTISAMPLE_NONE) {
    // A multisampled target is resolved into a plain one first.
    hr = device->CreateRenderTarget(desc.Width, desc.Height, desc.Format, D3DMULTISAMPLE_NONE, 0, FALSE,
                                    &resolved, nullptr);
    if (SUCCEEDED(hr)) hr = device->StretchRect(target, nullptr, resolved, nullptr, D3DTEXF_NONE);
    // This may be null if creation failed, but hr then holds the failure and the steps that use
    // source are skipped.
    source = resolved;
  }
  if (SUCCEEDED(hr))
    hr = device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, copy,
                                             nullptr);
  if (SUCCEEDED(hr)) {
    hr = device->GetRenderTargetData(source, *copy);
    // On failure the caller must not receive a surface, so the copy is released and the pointer
    // cleared; on success the caller owns it.
    if (FAILED(hr)) {
      (*copy)->Release();
      *copy = nullptr;
    }
  }
  if (resolved) resolved->Release();
  device->Release();
  return hr;
}

}  // namespace

std::vector<std::string> PreviewAccess::save(const std::string& path) {
  if (!present()) return {"error preview: not in this library"};
  IDirect3DSurface9* surface = nullptr;
  HRESULT hr = e_->backBuffer(&surface);
  if (FAILED(hr) || surface == nullptr) return {"error preview: no surface (hr=" + hex(hr) + ")"};
  std::vector<std::string> lines;
  hr = e_->render();
  // The comparison is with S_OK rather than FAILED, so success codes such as S_FALSE are reported
  // too. Either way the save continues.
  if (hr != S_OK) lines.push_back("preview-render hr=" + hex(hr));
  // The description is read after the render, so the size used for the copy and the PNG is the one
  // the surface has now.
  D3DSURFACE_DESC desc{};
  hr = surface->GetDesc(&desc);
  if (FAILED(hr)) return {"error preview: the surface cannot be read (hr=" + hex(hr) + ")"};
  IDirect3DSurface9* copy = nullptr;
  hr = readBack(surface, desc, &copy);
  if (FAILED(hr)) return {"error preview: the surface cannot be read (hr=" + hex(hr) + ")"};
  D3DLOCKED_RECT locked{};
  hr = copy->LockRect(&locked, nullptr, D3DLOCK_READONLY);
  if (FAILED(hr)) {
    copy->Release();
    return {"error preview: the surface cannot be read (hr=" + hex(hr) + ")"};
  }
  // A zero or negative pitch counts as a write failure, and the copy is still unlocked and
  // released below.
  bool ok = locked.Pitch > 0 && engine::png::writePngBgrx(path, static_cast<const uint8_t*>(locked.pBits),
                                                          size_t(locked.Pitch), int(desc.Width), int(desc.Height));
  copy->UnlockRect();
  copy->Release();
  lines.push_back(ok ? "preview " + path + " " + std::to_string(desc.Width) + "x" + std::to_string(desc.Height)
                     : "error preview: cannot write " + path);
  return lines;
}
