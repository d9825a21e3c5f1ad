#pragma once
// Draws the process-wide preview picture: copies it into an off-screen surface and stretches
// that onto the render target.

#include "media/preview_picture.h"
#include "preview/adapter_renderer.h"

namespace engine {

class PreviewPictureRenderer : public AdapterRenderer {
 public:
  explicit PreviewPictureRenderer(PreviewPicture& picture = previewPicture()) : picture_(picture) {}
  ~PreviewPictureRenderer() override;

  // kOk when no picture waits. A failed step leaves the picture waiting for the next call.
  HResult render() override;

  SoftSurface* offscreenSurface() const { return offscreenSurface_.get(); }

 private:
  PreviewPicture& picture_;
  SurfacePtr offscreenSurface_;
  int32_t surfaceWidth_ = 0;
  int32_t surfaceHeight_ = 0;
};

}  // namespace engine
