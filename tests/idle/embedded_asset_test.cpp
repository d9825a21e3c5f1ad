// The library carries the committed GIF byte for byte: what the build embeds is the asset on
// disk, and the asset is still the animation the idle picture was made for.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "media/idle_animation.h"

namespace engine {
namespace {

TEST(IdleAnimation, EmbeddedBytesAreTheCommittedAsset) {
  std::ifstream in(IDLE_ANIMATION_ASSET, std::ios::binary);
  ASSERT_TRUE(in) << IDLE_ANIMATION_ASSET;
  std::vector<uint8_t> asset((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(kIdleAnimationGifSize, asset.size());
  EXPECT_EQ(std::vector<uint8_t>(kIdleAnimationGif, kIdleAnimationGif + kIdleAnimationGifSize), asset);

  // The animation as it was drawn (size and FNV-1a 64 of the bytes); a redrawn asset changes both.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : asset) h = (h ^ b) * 0x100000001b3ull;
  EXPECT_EQ(asset.size(), 16513u);
  EXPECT_EQ(h, 0x7dee85c4107099a1ull);
}

}  // namespace
}  // namespace engine
