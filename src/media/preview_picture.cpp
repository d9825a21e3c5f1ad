#include "media/preview_picture.h"

namespace engine {

namespace {
// Static storage: no allocation, and untouched pages cost nothing until a preview is drawn.
alignas(64) uint8_t previewStorage[PreviewPicture::kBytes];
}  // namespace

PreviewPicture& previewPicture() {
  static PreviewPicture picture{previewStorage};
  return picture;
}

}  // namespace engine
