/*
 * Turns a slot's wish into one format in two stages: desiredFormat settles the size from a target
 * and its aspect ratio, then chooseFormat looks for that same size at the camera's rate. The
 * search returns the first format that is large enough, so the order of the list matters: sorted
 * by area, it yields the smallest fit.
 */
#include "directory/format_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace engine {
namespace {

constexpr VideoFormat kFixed[kFixedResolutionCount] = {
    {640, 360, 0},   {640, 480, 0},   {960, 540, 0},   {1280, 720, 0},  {1280, 960, 0},
    {1920, 1080, 0}, {2560, 1440, 0}, {3840, 2160, 0}, {720, 1280, 0},  {1080, 1920, 0},
};

double ratio(const VideoFormat& f) { return double(f.width) / double(f.height); }

}  // namespace

VideoFormat fixedResolution(int32_t formatIndex) {
  if (formatIndex < 1 || formatIndex > kFixedResolutionCount) return {};
  return kFixed[formatIndex - 1];
}

void sortByArea(std::vector<VideoFormat>& formats) {
  std::stable_sort(formats.begin(), formats.end(),
                   [](const VideoFormat& a, const VideoFormat& b) { return a.area() < b.area(); });
}

bool hasPortraitFormat(const std::vector<VideoFormat>& formats) {
  return std::any_of(formats.begin(), formats.end(),
                     [](const VideoFormat& f) { return f.width < f.height; });
}

std::string resolutionListText(bool portraitUsable) {
  std::string text =
      "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/2560 x "
      "1440/3840 x 2160";
  if (portraitUsable) text += "/720 x 1280/1080 x 1920";
  return text;
}

VideoFormat desiredFormat(const std::vector<VideoFormat>& supported, const FormatWish& wish) {
  uint32_t w, h;
  if (wish.consumerActive) {
    w = uint32_t(wish.cameraWidth);
    // A negative height only signals row order; widening before abs keeps even the lowest int32_t
    // defined.
    h = uint32_t(std::abs(int64_t(wish.cameraHeight)));
  } else if (wish.isActiveSlot) {
    w = 1280, h = 720;
  } else {
    w = 640, h = 360;
  }
  // A fixed resolution overrides the target chosen above, even one requested by an application.
  if (VideoFormat fixed = fixedResolution(wish.formatIndex); fixed.width != 0) {
    w = fixed.width;
    h = fixed.height;
  }
  const double aspect = h == 0 ? 1.33 : double(w) / double(h);

  for (int step = 0; step < 10; ++step) {
    // The tolerance widens from 0.01 to 0.46, so a close aspect ratio counts before size. For 1280
    // x 720 (1.778), a 640 x 480 format (1.333) is off by 0.444 and is admitted only in the last
    // round.
    const double t = 0.01 + 0.05 * step;
    const VideoFormat* largest = nullptr;
    for (const VideoFormat& f : supported) {
      if (f.height == 0 || std::fabs(ratio(f) - aspect) > t) continue;
      if (f.width >= w && f.height >= h) return f;
      if (largest == nullptr || f.area() > largest->area()) largest = &f;
    }
    // Formats of this shape exist but all are too small: the largest is taken rather than a worse
    // shape from a wider round.
    if (largest != nullptr) return *largest;
  }

  // This default is returned even when the phone does not list it, as with an empty list; only a
  // strictly closer width replaces it.
  VideoFormat best{640, 480, 30.0f};
  for (const VideoFormat& f : supported) {
    if (std::llabs(int64_t(f.width) - int64_t(w)) < std::llabs(int64_t(best.width) - int64_t(w)))
      best = f;
  }
  return best;
}

VideoFormat chooseFormat(const std::vector<VideoFormat>& supported, const FormatWish& wish) {
  VideoFormat f = desiredFormat(supported, wish);
  for (const VideoFormat& s : supported) {
    if (s.width == f.width && s.height == f.height && std::fabs(s.fps - wish.cameraRate) < 0.5f)
      return s;
  }
  return f;
}

std::vector<VideoFormat> cameraFormatList(int32_t formatIndex) {
  VideoFormat fixed = fixedResolution(formatIndex);
  if (fixed.width == 0) return {};
  return {{fixed.width, fixed.height, 30.0f}, {fixed.width, fixed.height, 60.06f}};
}

}  // namespace engine
