#pragma once
// Which video format a slot asks the phone for.

#include <cstdint>
#include <string>
#include <vector>

#include "directory/video_format.h"

namespace engine {

// What the camera and the host want at the moment of the choice.
struct FormatWish {
  bool consumerActive = false;  // an application reads the virtual camera
  int32_t cameraWidth = 640;    // what that application asked for
  int32_t cameraHeight = 360;   // negative: bottom-up rows
  float cameraRate = 30.0f;
  bool isActiveSlot = false;
  int32_t formatIndex = 0;      // 0 automatic, 1..10 a fixed resolution
};

inline constexpr int kFixedResolutionCount = 10;
// Row formatIndex (1..10) of the fixed resolutions; {0,0} otherwise.
VideoFormat fixedResolution(int32_t formatIndex);

void sortByArea(std::vector<VideoFormat>& formats);
bool hasPortraitFormat(const std::vector<VideoFormat>& formats);
std::string resolutionListText(bool portraitUsable);

VideoFormat desiredFormat(const std::vector<VideoFormat>& supported, const FormatWish& wish);
VideoFormat chooseFormat(const std::vector<VideoFormat>& supported, const FormatWish& wish);

// The formats the virtual camera may offer for a fixed resolution: 30 and 60.06 frames a second.
std::vector<VideoFormat> cameraFormatList(int32_t formatIndex);

}  // namespace engine
