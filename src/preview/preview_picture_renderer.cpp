/*
 * Moves a waiting picture from shared memory to the screen target in two steps: a row-by-row copy
 * into a cached off-screen surface, then a stretch onto the device's render target. The surface is
 * kept between calls and replaced when the picture size changes. The picture is marked as taken
 * only once it is drawn or found impossible to draw.
 */
#include "preview/preview_picture_renderer.h"

#include <cstring>

namespace engine {

PreviewPictureRenderer::~PreviewPictureRenderer() { offscreenSurface_.reset(); }

HResult PreviewPictureRenderer::render() {
  if (!picture_.pictureWaiting()) return kOk;
  const int32_t w = picture_.previewWidth;
  const int32_t h = picture_.previewHeight;
  // A picture that cannot be stored or shown would otherwise stay pending for good and stop
  // the preview: it is dropped.
  if (w <= 0 || h <= 0 || int64_t(w) * h > PreviewPicture::kMaxPixels ||
      uint32_t(w) > kMaxSurfaceSide || uint32_t(h) > kMaxSurfaceSide) {
    picture_.taken();
    return kOk;
  }
  if (!device_) return kInvalidCall;

  if (!offscreenSurface_ || w != surfaceWidth_ || h != surfaceHeight_) {
    surfaceWidth_ = w;
    surfaceHeight_ = h;
    // Emptied before creation, so if that fails the next call tries again even though the new size
    // is already recorded.
    offscreenSurface_.reset();
    HResult hr = device_->createOffscreenPlainSurface(uint32_t(w), uint32_t(h), kFormatX8R8G8B8,
                                                      kPoolDefault, &offscreenSurface_);
    if (failed(hr)) return hr;
  }

  EngineLockedRect locked;
  HResult hr = offscreenSurface_->lockRect(&locked, nullptr, 0);
  if (failed(hr)) return hr;
  const size_t rowBytes = size_t(w) * 4;
  const uint8_t* from = picture_.previewPixels;
  auto* to = static_cast<uint8_t*>(locked.bits);
  // Source rows are packed but surface rows follow the pitch, so each row is copied separately.
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(to + size_t(y) * size_t(locked.pitch), from + size_t(y) * rowBytes, rowBytes);
  hr = offscreenSurface_->unlockRect();
  if (failed(hr)) return hr;

  SurfacePtr target;
  hr = device_->getRenderTarget(0, &target);
  if (failed(hr)) return hr;
  hr = device_->stretchRect(offscreenSurface_.get(), nullptr, target.get(), nullptr, kFilterNone);
  if (!failed(hr)) picture_.taken();
  return hr;
}

}  // namespace engine
