// The software layer's surfaces (Linux): pixels held in memory, locked and read in place.

#include <new>

#include "preview/d3d9_device.h"

namespace engine {

namespace {

// SoftSurface derives from EngineSurface, so a host's pointer leads back to the object without a
// lookup. The functions below use this to forward calls made through the C table, and answer a
// null surface themselves.
SoftSurface* self(EngineSurface* s) { return static_cast<SoftSurface*>(s); }

uint32_t cAddRef(EngineSurface* s) { return s ? self(s)->addRef() : 0; }
uint32_t cRelease(EngineSurface* s) { return s ? self(s)->release() : 0; }
int32_t cGetDesc(EngineSurface* s, EngineSurfaceDesc* d) {
  return s ? self(s)->getDesc(d) : kInvalidCall;
}
int32_t cLockRect(EngineSurface* s, EngineLockedRect* l, const EngineRect* r, uint32_t f) {
  return s ? self(s)->lockRect(l, r, f) : kInvalidCall;
}
int32_t cUnlockRect(EngineSurface* s) { return s ? self(s)->unlockRect() : kInvalidCall; }

// The entries are matched by position, so their order must follow the declaration of
// EngineSurfaceVtbl.
constexpr EngineSurfaceVtbl kSurfaceVtbl{cAddRef, cRelease, cGetDesc, cLockRect, cUnlockRect};

// Rows start on 256-byte boundaries, as graphics memory usually does, so that callers that
// ignore the pitch show it at once.
constexpr int32_t kPitchAlignment = 256;

}  // namespace

SurfacePtr::SurfacePtr(const SurfacePtr& other) : surface_(other.surface_) {
  if (surface_) surface_->addRef();
}

SurfacePtr& SurfacePtr::operator=(SurfacePtr other) noexcept {
  std::swap(surface_, other.surface_);
  return *this;
}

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

SoftSurface::SoftSurface(Kind kind, uint32_t width, uint32_t height, uint32_t format,
                         uint32_t samples, bool lockable, int32_t pitch,
                         std::unique_ptr<uint8_t[]> pixels)
    : EngineSurface{&kSurfaceVtbl},
      kind_(kind),
      width_(width),
      height_(height),
      format_(format),
      samples_(samples),
      lockable_(lockable),
      pitch_(pitch),
      pixels_(std::move(pixels)) {}

// Returns the same object seen as its base and adds no reference, so the pointer is valid only
// while someone else holds the surface.
EngineSurface* hostSurface(SoftSurface* s) { return s; }

// Every failure leaves the output empty. The sample count may be 0 or 2 to 16, and a surface with
// samples cannot be lockable.
HResult SoftSurface::create(Kind kind, uint32_t width, uint32_t height, uint32_t format,
                            uint32_t samples, bool lockable, SurfacePtr* out) {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide)
    return kInvalidCall;
  if (format != kFormatA8R8G8B8 && format != kFormatX8R8G8B8) return kInvalidCall;
  // One sample per pixel is kept: the stored picture is the resolved one.
  if (samples == 1 || samples > 16 || (samples != 0 && lockable)) return kInvalidCall;
  // Rounds the row up to the next multiple of 256. A width of 100 needs 400 bytes and gets a pitch
  // of 512; a width of 64 needs exactly 256 and stays there. The side limit checked above bounds
  // the product.
  int32_t pitch = int32_t((width * 4 + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment);
  size_t bytes = size_t(pitch) * height;
  // The trailing parentheses zero the memory, so a new surface starts with all bytes 0.
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytes]());
  if (!pixels) return kOutOfVideoMemory;
  auto* s = new (std::nothrow)
      SoftSurface(kind, width, height, format, samples, lockable, pitch, std::move(pixels));
  if (s == nullptr) return kOutOfVideoMemory;
  *out = SurfacePtr::adopt(s);
  return kOk;
}

uint32_t SoftSurface::addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t SoftSurface::release() {
  // Acquire and release ordering makes writes by other holders visible to the thread that deletes.
  // Adding a reference can be relaxed, since the caller already holds one.
  uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HResult SoftSurface::getDesc(EngineSurfaceDesc* desc) const {
  if (desc == nullptr) return kInvalidCall;
  *desc = EngineSurfaceDesc{format_, width_, height_, samples_};
  return kOk;
}

HResult SoftSurface::lockRect(EngineLockedRect* locked, const EngineRect* rect, uint32_t flags) {
  // Only one lock may be open at a time, even for separate rectangles.
  if (locked == nullptr || locked_) return kInvalidCall;
  // A surface that is not lockable can still be locked for reading.
  if (!lockable_ && (flags & ENGINE_LOCK_READONLY) == 0) return kInvalidCall;
  EngineRect r = rect ? *rect : EngineRect{0, 0, int32_t(width_), int32_t(height_)};
  // Empty, inverted or overhanging rectangles are refused rather than clipped, which keeps the
  // address computed below inside the pixels.
  if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
      r.right > int32_t(width_) || r.bottom > int32_t(height_))
    return kInvalidCall;
  locked->pitch = pitch_;
  // Points at the rectangle's first pixel, 4 bytes each. For left 10 and top 2 with a pitch of
  // 512, that is 2 * 512 + 40 = 1064 bytes in.
  locked->bits = row(uint32_t(r.top)) + size_t(r.left) * 4;
  locked_ = true;
  return kOk;
}

HResult SoftSurface::unlockRect() {
  if (!locked_) return kInvalidCall;
  locked_ = false;
  return kOk;
}

}  // namespace engine
