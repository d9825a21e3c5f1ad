/*
 * Finds the frame number in a picture that may sit letterboxed inside the output. read() wraps the
 * raw bytes in a view, tries the whole output first and then the spots that placePicture computes
 * for the known source size or for a few guessed shapes. Without the test media library, read()
 * only returns nullopt.
 */
#include "frame_number_reader.h"

#include <cstdlib>

#ifdef VDEV_HAVE_TESTMEDIA
#include "testmedia/test_picture.h"
#endif

namespace engine::vdev {

Placement placePicture(int32_t sw, int32_t sh, int32_t width, int32_t rows) {
  Placement p{0, 0, width, rows};
  if (sw <= 0 || sh <= 0 || width <= 0 || rows <= 0) return p;
  int64_t w = width, a = rows, s = sw, t = sh;
  // A 640x480 source in 1280x720 has 642 < 853, so it becomes 960 wide at x = 160. A 640x360
  // source in 640x480 has 362 < 480 and becomes 360 high at y = 60.
  if (s + 2 < (t * w) / a) {
    p.width = int32_t(((a * s) / t) & ~int64_t(7));
    p.x = int32_t((w - p.width) / 2);
  } else if (t + 2 < (a * s) / w) {
    p.height = int32_t(std::llabs((t * w) / s));
    p.y = int32_t((a - p.height) / 2);
  }
  return p;
}

void FrameNumberReader::setSource(int32_t width, int32_t height) {
  sourceWidth_ = width;
  sourceHeight_ = height;
}

#ifdef VDEV_HAVE_TESTMEDIA

bool FrameNumberReader::available() { return true; }

std::optional<uint32_t> FrameNumberReader::read(const uint8_t* data, size_t length, const PictureFormat& f) const {
  if (pictureBytes(f) == 0 || !data) return std::nullopt;
  testmedia::PictureView view;
  view.data = data;
  view.size = length;
  view.width = f.width;
  view.height = f.rows;
  view.bottomUp = f.bottomUp;
  switch (f.layout) {
    case 0:
      view.layout = testmedia::PixelLayout::Bgr24;
      view.stride = f.width * 3;
      break;
    case 1:
      view.layout = testmedia::PixelLayout::Yuy2;
      view.stride = f.width * 2;
      break;
    case 2:
      view.layout = testmedia::PixelLayout::I420;
      view.stride = f.width;
      break;
    default:
      view.layout = testmedia::PixelLayout::Argb;
      view.stride = f.width * 4;
      break;
  }
  if (auto n = testmedia::readFrameNumber(view)) return n;
  if (f.layout == 2) return std::nullopt;  // never letterboxed
  struct Shape {
    int32_t w, h;
  };
  const Shape known[] = {{sourceWidth_, sourceHeight_}};
  const Shape guesses[] = {{16, 9}, {9, 16}, {4, 3}};
  const Shape* shapes = sourceWidth_ > 0 ? known : guesses;
  size_t count = sourceWidth_ > 0 ? 1 : 3;
  for (size_t i = 0; i < count; ++i) {
    // Scale a bare aspect to the output so the two-pixel tolerance acts as on real sizes.
    int32_t sw = shapes[i].w, sh = shapes[i].h;
    // Bare 4x3 in 640x360 would compare 4 + 2 with 5 and count as filling; as 960x720 it compares
    // 962 with 1280 and gets bars of 80.
    if (sourceWidth_ <= 0) {
      sw *= 240;
      sh *= 240;
    }
    Placement p = placePicture(sw, sh, f.width, f.rows);
    // Without an offset the picture fills the output, which the first read has already tried.
    if (p.x == 0 && p.y == 0) continue;
    if (auto n = testmedia::readFrameNumber(view, testmedia::Rect{p.x, p.y, p.width, p.height})) return n;
  }
  return std::nullopt;
}

#else

bool FrameNumberReader::available() { return false; }

std::optional<uint32_t> FrameNumberReader::read(const uint8_t*, size_t, const PictureFormat&) const {
  return std::nullopt;
}

#endif

}  // namespace engine::vdev
