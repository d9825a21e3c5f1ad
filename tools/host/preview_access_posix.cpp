/*
 * Looks up the preview functions of an engine library and saves its preview surface through the
 * engine's own surface type. The constructor fills a table of pointers that the other methods call
 * through, so the library must stay loaded while they are in use. A save fetches the surface anew,
 * renders, locks it for reading, writes the PNG and unlocks.
 */
#include <cstdio>

#include "engine_api.h"
#include "png_writer.h"
#include "preview_access.h"

namespace {

std::string hex(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", uint32_t(hr));
  return text;
}

}  // namespace

struct PreviewAccess::Exports {
  decltype(&_SetSize) setSize = nullptr;
  decltype(&_GetBackBufferNoRef) backBuffer = nullptr;
  decltype(&_Render) render = nullptr;
  decltype(&_Destroy) destroy = nullptr;
};

PreviewAccess::PreviewAccess(const EngineLibrary& library) : e_(new Exports) {
  e_->setSize = library.previewFunction<decltype(e_->setSize)>("SetSize", 8);
  e_->backBuffer = library.previewFunction<decltype(e_->backBuffer)>("GetBackBufferNoRef", 4);
  e_->render = library.previewFunction<decltype(e_->render)>("Render", 0);
  e_->destroy = library.previewFunction<decltype(e_->destroy)>("Destroy", 0);
}

// Frees only the pointer table; the engine's Destroy is reached through destroy() alone.
PreviewAccess::~PreviewAccess() { delete e_; }

// Saving needs just these two; the other pointers are tested for null where they are called.
bool PreviewAccess::present() const { return e_->backBuffer && e_->render; }

void PreviewAccess::setSize(uint32_t width, uint32_t height) {
  if (e_->setSize) e_->setSize(width, height);
}

void PreviewAccess::destroy() {
  if (e_->destroy) e_->destroy();
}

std::vector<std::string> PreviewAccess::save(const std::string& path) {
  if (!present()) return {"error preview: not in this library"};
  EngineSurface* surface = nullptr;
  int32_t hr = e_->backBuffer(&surface);
  if (hr != ENGINE_S_OK || surface == nullptr)
    return {"error preview: no surface (hr=" + hex(hr) + ")"};
  std::vector<std::string> lines;
  hr = e_->render();
  // A failed render is reported but does not stop the save, which goes on with what the surface
  // holds.
  if (hr != ENGINE_S_OK) lines.push_back("preview-render hr=" + hex(hr));
  EngineSurfaceDesc desc{};
  EngineLockedRect locked{};
  // The lock is tried only if GetDesc succeeded, so this return leaves nothing to unlock.
  if (surface->lpVtbl->GetDesc(surface, &desc) != ENGINE_S_OK ||
      surface->lpVtbl->LockRect(surface, &locked, nullptr, ENGINE_LOCK_READONLY) != ENGINE_S_OK)
    return {"error preview: the surface cannot be read"};
  // Pitch is signed: it is tested before the cast, which would turn a negative value into a huge
  // one.
  bool ok = locked.pitch > 0 && engine::png::writePngBgrx(path, static_cast<const uint8_t*>(locked.bits),
                                                          size_t(locked.pitch), int(desc.width), int(desc.height));
  surface->lpVtbl->UnlockRect(surface);
  lines.push_back(ok ? "preview " + path + " " + std::to_string(desc.width) + "x" + std::to_string(desc.height)
                     : "error preview: cannot write " + path);
  return lines;
}
