// The layer's surfaces on Windows: each wraps a Direct3D 9 surface.

#include <new>

#include "preview/d3d9_direct3d.h"

namespace engine {

SurfacePtr::SurfacePtr(const SurfacePtr& other) : surface_(other.surface_) {
  if (surface_) surface_->addRef();
}

// The argument is taken by value, so the new reference exists before the old pointer is swapped
// out. Assigning a pointer to itself therefore keeps the surface alive.
SurfacePtr& SurfacePtr::operator=(SurfacePtr other) noexcept {
  std::swap(surface_, other.surface_);
  return *this;
}

// Takes over a reference the caller already owns and adds none; share is for a surface that
// someone else goes on holding.
SurfacePtr SurfacePtr::adopt(SoftSurface* s) {
  SurfacePtr p;
  p.surface_ = s;
  return p;
}

SurfacePtr SurfacePtr::share(SoftSurface* s) {
  if (s) s->addRef();
  return adopt(s);
}

void SurfacePtr::reset() {
  if (surface_) surface_->release();
  surface_ = nullptr;
}

EngineSurface* hostSurface(SoftSurface* s) { return s ? s->native() : nullptr; }

// Takes ownership of the native reference in every case: if the wrapper cannot be allocated, the
// native surface is released here, otherwise the destructor does it.
SurfacePtr SoftSurface::adoptNative(Kind kind, IDirect3DSurface9* native, bool lockable) {
  if (native == nullptr) return {};
  auto* s = new (std::nothrow) SoftSurface(kind, native, lockable);
  if (s == nullptr) {
    native->Release();
    return {};
  }
  return SurfacePtr::adopt(s);
}

SoftSurface::~SoftSurface() { native_->Release(); }

uint32_t SoftSurface::addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t SoftSurface::release() {
  // The count is kept in a local because the object may be gone after the delete.
  uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HResult SoftSurface::getDesc(EngineSurfaceDesc* desc) const {
  if (desc == nullptr) return kInvalidCall;
  D3DSURFACE_DESC d{};
  HResult hr = native_->GetDesc(&d);
  if (failed(hr)) return hr;
  *desc = EngineSurfaceDesc{uint32_t(d.Format), d.Width, d.Height, uint32_t(d.MultiSampleType)};
  return kOk;
}

HResult SoftSurface::lockRect(EngineLockedRect* locked, const EngineRect* rect, uint32_t flags) {
  if (locked == nullptr) return kInvalidCall;
  RECT r{};
  if (rect != nullptr) r = RECT{rect->left, rect->top, rect->right, rect->bottom};
  D3DLOCKED_RECT l{};
  // A null rectangle is passed on as null, which locks the whole surface. The caller's structure
  // is written only on success.
  HResult hr = native_->LockRect(&l, rect ? &r : nullptr, flags);
  if (failed(hr)) return hr;
  locked->pitch = l.Pitch;
  locked->bits = l.pBits;
  return kOk;
}

HResult SoftSurface::unlockRect() { return native_->UnlockRect(); }

}  // namespace engine
