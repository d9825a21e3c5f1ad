// The format choice over what a phone offers (12-byte entries of width, height and rate) and
// what the camera and the host want.

#include <cstring>
#include <vector>

#include "directory/format_choice.h"
#include "fuzz_support.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  FormatWish wish;
  wish.consumerActive = data[0] & 1;
  wish.isActiveSlot = data[0] & 2;
  std::memcpy(&wish.cameraWidth, data + 1, 4);
  std::memcpy(&wish.cameraHeight, data + 5, 4);
  std::memcpy(&wish.cameraRate, data + 9, 4);
  std::memcpy(&wish.formatIndex, data + 13, 4);
  data += 17;
  size -= 17;
  std::vector<VideoFormat> offered;
  for (; size >= 12; data += 12, size -= 12) {
    VideoFormat f;
    std::memcpy(&f.width, data, 4);
    std::memcpy(&f.height, data + 4, 4);
    std::memcpy(&f.fps, data + 8, 4);
    offered.push_back(f);
  }
  VideoFormat chosen = chooseFormat(offered, wish);
  desiredFormat(offered, wish);
  hasPortraitFormat(offered);
  resolutionListText(data[-1] & 1);
  cameraFormatList(wish.formatIndex);
  fixedResolution(wish.formatIndex);
  std::vector<VideoFormat> sorted = offered;
  sortByArea(sorted);
  FUZZ_CHECK(sorted.size() == offered.size());
  (void)chosen;
  return 0;
}
