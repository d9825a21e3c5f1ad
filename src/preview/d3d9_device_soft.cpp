// The software layer's devices (Linux): render targets, the stretch and device loss in memory.

#include <cstring>

#include "preview/d3d9_device.h"
#include "preview/d3d9_soft_state.h"

namespace engine {

namespace {

// Fails for an empty, inverted or overhanging rectangle instead of clipping it: on a 4 x 4
// surface, {2, 0, 5, 4} is refused because 5 > 4. *out is written even then, so use it only after
// true.
bool resolveRect(const EngineRect* rect, const SoftSurface& s, EngineRect* out) {
  *out = rect ? *rect : EngineRect{0, 0, int32_t(s.width()), int32_t(s.height())};
  return out->left >= 0 && out->top >= 0 && out->left < out->right && out->top < out->bottom &&
         out->right <= int32_t(s.width()) && out->bottom <= int32_t(s.height());
}

// Source index of each target pixel's centre: floor((2i + 1) * from / (2 * to)), stepped
// exactly without a division per pixel.
class PointStep {
 public:
  // Holds the index as quotient q_ and remainder r_ over 2 * to. From 3 to 2: den_ 4, qInc_ 1,
  // rInc_ 2, starting at q_ 0, r_ 3, so index 0; next gives q_ 1, r_ 5, which carries to q_ 2, r_
  // 1, so index 2.
  PointStep(uint32_t from, uint32_t to)
      : den_(2 * uint64_t(to)), qInc_(2 * uint64_t(from) / den_), rInc_(2 * uint64_t(from) % den_),
        q_(from / den_), r_(from % den_) {}
  uint32_t index() const { return uint32_t(q_); }
  void next() {
    q_ += qInc_;
    r_ += rInc_;
    // r_ and rInc_ are both below den_, so their sum is below twice den_ and one subtraction is
    // enough.
    if (r_ >= den_) {
      r_ -= den_;
      ++q_;
    }
  }

 private:
  // den_ must stay declared first: members are initialised in this order and the other four divide
  // by it.
  uint64_t den_, qInc_, rInc_, q_, r_;
};

}  // namespace

SoftDevice::SoftDevice(uint32_t adapter, uint32_t behaviour, uint64_t generation)
    : adapter_(adapter), behaviour_(behaviour), generation_(generation) {
  // Every device starts with its implicit 1 x 1 back buffer as render target 0.
  SoftSurface::create(SoftSurface::Kind::RenderTarget, 1, 1, kFormatX8R8G8B8, 0, false,
                      &renderTarget0_);
}

bool SoftDevice::lost() const {
  const SoftD3dState& st = softD3dState();
  // A device made with generation 3 is lost once lossGeneration reaches 4. generation_ is const,
  // so only a newly made device can carry a later one; loss through systemLost ends when that flag
  // is cleared.
  return st.systemLost.load() || generation_ < st.lossGeneration.load();
}

HResult SoftDevice::testCooperativeLevel() const { return lost() ? kDeviceLost : kOk; }

HResult SoftDeviceEx::checkDeviceState(SoftWindow*) const { return lost() ? kDeviceLost : kOk; }

HResult SoftDevice::createRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t samples, uint32_t quality, bool lockable,
                                       SurfacePtr* out) {
  if (out) out->reset();
  if (lost()) return kDeviceLost;
  if (quality != 0) return kInvalidCall;
  return SoftSurface::create(SoftSurface::Kind::RenderTarget, width, height, format, samples,
                             lockable, out);
}

HResult SoftDevice::createOffscreenPlainSurface(uint32_t width, uint32_t height, uint32_t format,
                                                uint32_t pool, SurfacePtr* out) {
  if (out) out->reset();
  if (lost()) return kDeviceLost;
  if (pool > 3) return kInvalidCall;
  return SoftSurface::create(SoftSurface::Kind::OffscreenPlain, width, height, format, 0, true,
                             out);
}

HResult SoftDevice::setRenderTarget(uint32_t index, SoftSurface* surface) {
  // Only a surface made as a render target is accepted, and null is refused, so target 0 cannot be
  // unbound.
  if (index != 0 || surface == nullptr || surface->kind() != SoftSurface::Kind::RenderTarget)
    return kInvalidCall;
  renderTarget0_ = SurfacePtr::share(surface);
  return kOk;
}

HResult SoftDevice::getRenderTarget(uint32_t index, SurfacePtr* out) const {
  if (out == nullptr) return kInvalidCall;
  out->reset();
  if (index != 0 || !renderTarget0_) return kNotAvailable;
  *out = renderTarget0_;
  return kOk;
}

HResult SoftDevice::stretchRect(SoftSurface* source, const EngineRect* sourceRect,
                                SoftSurface* target, const EngineRect* targetRect,
                                uint32_t filter) {
  // Loss is checked first, so a lost device answers kDeviceLost even for bad arguments.
  if (lost()) return kDeviceLost;
  if (source == nullptr || target == nullptr || source == target ||
      target->kind() != SoftSurface::Kind::RenderTarget || source->locked() || target->locked() ||
      (filter != kFilterNone && filter != kFilterPoint))
    return kInvalidCall;
  EngineRect sr, tr;
  if (!resolveRect(sourceRect, *source, &sr) || !resolveRect(targetRect, *target, &tr))
    return kInvalidCall;
  const uint32_t sw = uint32_t(sr.right - sr.left), sh = uint32_t(sr.bottom - sr.top);
  const uint32_t tw = uint32_t(tr.right - tr.left), th = uint32_t(tr.bottom - tr.top);
  // The top byte of an X8R8G8B8 pixel carries no alpha, so it is forced on: 0x00102030 is written
  // as 0xFF102030.
  const uint32_t opaque =
      source->format() == kFormatX8R8G8B8 && target->format() == kFormatA8R8G8B8 ? 0xFF000000u
                                                                                  : 0u;
  PointStep rows(sh, th);
  for (uint32_t y = 0; y < th; ++y, rows.next()) {
    const uint8_t* from = source->row(uint32_t(sr.top) + rows.index()) + size_t(sr.left) * 4;
    uint8_t* to = target->row(uint32_t(tr.top) + y) + size_t(tr.left) * 4;
    // At equal widths the column index equals x, so the row can be copied whole, unless alpha has
    // to be set. Rows may still be repeated or skipped.
    if (sw == tw && opaque == 0) {
      std::memcpy(to, from, size_t(tw) * 4);
      continue;
    }
    // Columns start afresh on each row; the index counts from the left edge of the source
    // rectangle, already added to from.
    PointStep columns(sw, tw);
    for (uint32_t x = 0; x < tw; ++x, columns.next()) {
      uint32_t pixel;
      std::memcpy(&pixel, from + size_t(columns.index()) * 4, 4);
      pixel |= opaque;
      std::memcpy(to + size_t(x) * 4, &pixel, 4);
    }
  }
  return kOk;
}

HResult SoftDevice::setRenderState(uint32_t state, uint32_t value) {
  if (state == kRenderStateCullMode) cullMode_ = value;
  else if (state == kRenderStateLighting) lighting_ = value;
  else return kInvalidCall;
  return kOk;
}

}  // namespace engine
