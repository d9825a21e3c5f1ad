/*
 * Checks format choice by calling its functions directly on hand-built offers and wishes, with no
 * engine, link or phone directory, so each expected format follows from the values in the test
 * alone.
 */
#include <gtest/gtest.h>

#include "directory/format_choice.h"

namespace engine {
namespace {

TEST(FormatChoice, DesiredFormats) {
  const std::vector<VideoFormat> common = {{640, 480, 30}, {1280, 720, 30}, {1920, 1080, 30}};
  struct Case {
    const char* what;
    std::vector<VideoFormat> offer;
    // formatIndex counts entries of the resolution list from 0, Automatic: 2 is 640 x 480, 8 is
    // 3840 x 2160, and 11 lies past even the two portrait entries, 9 and 10.
    FormatWish wish;
    VideoFormat expected;
  } cases[] = {
      {"automatic, idle slot: 640x360 wants 16:9", common, {}, {1280, 720, 30}},
      {"fixed 640x480", common, {.formatIndex = 2}, {640, 480, 30}},
      {"fixed 4K: largest 16:9", common, {.formatIndex = 8}, {1920, 1080, 30}},
      {"square only, fallback keeps 640x480", {{800, 800, 30}}, {}, {640, 480, 30}},
      {"square only, active slot", {{800, 800, 30}}, {.isActiveSlot = true}, {800, 800, 30}},
      {"application asks 1280x720 bottom-up", common,
       {.consumerActive = true, .cameraWidth = 1280, .cameraHeight = -720}, {1280, 720, 30}},
      {"index out of range is automatic", common, {.formatIndex = 11}, {1280, 720, 30}},
  };
  for (const Case& c : cases) {
    VideoFormat f = desiredFormat(c.offer, c.wish);
    EXPECT_EQ(f.width, c.expected.width) << c.what;
    EXPECT_EQ(f.height, c.expected.height) << c.what;
    EXPECT_FLOAT_EQ(f.fps, c.expected.fps) << c.what;
  }
}

TEST(FormatChoice, RateFollowsTheApplication) {
  std::vector<VideoFormat> offer = {{1280, 720, 30}, {1280, 720, 60}};
  // Both offers share one size, so only cameraRate can decide between them.
  FormatWish wish{.consumerActive = true, .cameraWidth = 1280, .cameraHeight = 720, .cameraRate = 60};
  EXPECT_FLOAT_EQ(chooseFormat(offer, wish).fps, 60.0f);
  wish.cameraRate = 30;
  EXPECT_FLOAT_EQ(chooseFormat(offer, wish).fps, 30.0f);
}

TEST(FormatChoice, ResolutionListAndCameraList) {
  EXPECT_EQ(resolutionListText(false),
            "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/2560 x "
            "1440/3840 x 2160");
  // Portrait sizes come after the landscape ones, so indices 0 to 8 mean the same in both lists.
  EXPECT_EQ(resolutionListText(true).substr(resolutionListText(false).size()), "/720 x 1280/1080 x 1920");
  EXPECT_TRUE(hasPortraitFormat({{720, 1280, 30}}));
  EXPECT_FALSE(hasPortraitFormat({{800, 800, 30}}));

  auto list = cameraFormatList(4);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(uint32_t(list[0].fps * 1000), 30000u);
  // The cast truncates, so a rate slightly below 60.06 would give 60059; multiplying in double
  // keeps float rounding from hiding that.
  EXPECT_EQ(uint32_t(double(list[1].fps) * 1000), 60060u);
  // Index 0 is Automatic, which names no fixed size to list.
  EXPECT_TRUE(cameraFormatList(0).empty());
}

TEST(FormatChoice, SortByArea) {
  std::vector<VideoFormat> f = {{1920, 1080, 30}, {640, 360, 30}, {1280, 720, 30}};
  sortByArea(f);
  EXPECT_EQ(f[0].width, 640u);
  EXPECT_EQ(f[2].width, 1920u);
}

}  // namespace
}  // namespace engine
