// Drawing the preview picture onto the host's surface, and the surface interface the host uses.

#include "preview/preview_picture_renderer.h"
#include "preview_fixture.h"

namespace engine::test {
namespace {

using Render = PresenterTest;

// Each source pixel names its own position, so every target pixel tells where it came from.
uint32_t positionPixel(int32_t x, int32_t y) { return 0x5A000000u | uint32_t(y) << 12 | uint32_t(x); }

// Checks a reduction, an enlargement and a tiny uneven stretch by reading from each target pixel
// which source pixel it shows.
TEST_F(Render, PictureIsStretchedOverTheWholeTargetByPointSampling) {
  struct Case {
    int32_t pictureW, pictureH;
    uint32_t targetW, targetH;
    bool alpha;
  };
  const Case cases[] = {
      {1920, 1080, 1024, 1024, false},  // aspect not kept
      {1000, 700, 1024, 1024, true},    // enlarged; rows narrower than the surface pitch
      {3, 2, 7, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pictureW << "x" << c.pictureH << " onto " << c.targetW
                                    << "x" << c.targetH);
    reset(SoftD3dConfig{});
    _SetSize(c.targetW, c.targetH);
    _SetAlpha(c.alpha);
    EngineSurface* s = backBuffer();
    ASSERT_NE(s, nullptr);
    // The frame sink learns the size pictures are shown at.
    EXPECT_EQ(previewPicture().shownWidth.load(), int32_t(c.targetW));
    EXPECT_EQ(previewPicture().shownHeight.load(), int32_t(c.targetH));
    publish(c.pictureW, c.pictureH, positionPixel);
    ASSERT_EQ(_Render(), kOk);
    EXPECT_FALSE(previewPicture().pictureWaiting());

    const std::vector<uint32_t> px = pixelsOf(s);
    const int64_t sw = c.pictureW, sh = c.pictureH, tw = c.targetW, th = c.targetH;
    int bad = 0;
    // The loops stop at five bad pixels, so a broken stretch does not flood the log with a million
    // failures.
    for (int64_t ty = 0; ty < th && bad < 5; ++ty)
      for (int64_t tx = 0; tx < tw && bad < 5; ++tx) {
        uint32_t v = px[size_t(ty * tw + tx)];
        // Undoes positionPixel: x is in the low 12 bits and y in the next 12, which holds
        // positions up to 4095.
        int64_t sx = v & 0xFFF, sy = (v >> 12) & 0xFFF;
        // The source pixel must overlap the area of the picture this target pixel covers.
        bool inX = sx * tw < (tx + 1) * sw && (sx + 1) * tw > tx * sw;
        // Multiplying out avoids fractions. For 3 source columns on 7 target columns, target
        // column 2 covers 6/7 to 9/7, so source columns 0 and 1 both pass and column 2 does not.
        bool inY = sy * th < (ty + 1) * sh && (sy + 1) * th > ty * sh;
        if (!inX || !inY) {
          ADD_FAILURE() << "target " << tx << "," << ty << " shows " << sx << "," << sy;
          ++bad;
        }
        // Source pixels carry 0x5A in the top byte, so 0xFF here shows that the target was made
        // opaque and not merely copied.
        if (c.alpha && (v >> 24) != 0xFF) {
          ADD_FAILURE() << "alpha " << (v >> 24) << " at " << tx << "," << ty;
          ++bad;
        }
      }
    // The overlap test alone is looser at the corners: going from 1920 to 1024 columns, the first
    // target pixel covers source columns 0 and 1. The corners must show exactly the first and the
    // last source pixel.
    EXPECT_EQ(px.front() & 0xFFFFFF, positionPixel(0, 0) & 0xFFFFFF);
    EXPECT_EQ(px.back() & 0xFFFFFF, positionPixel(c.pictureW - 1, c.pictureH - 1) & 0xFFFFFF);
  }
}

TEST_F(Render, NothingPendingLeavesTheTargetAsItWas) {
  EngineSurface* s = backBuffer();
  ASSERT_NE(s, nullptr);
  publish(320, 240, [](int32_t, int32_t) { return 0xFF112233u; });
  ASSERT_EQ(_Render(), kOk);
  const std::vector<uint32_t> drawn = pixelsOf(s);
  EXPECT_EQ(drawn[500] & 0xFFFFFF, 0x112233u);

  // New pixels without the pending flag are not the presenter's to take.
  PreviewPicture& p = previewPicture();
  // Overwrites the shared pixels without publish(), so neither of the two _Render() calls may pick
  // them up.
  std::memset(p.previewPixels, 0x77, 320 * 240 * 4);
  EXPECT_EQ(_Render(), kOk);
  EXPECT_EQ(_Render(), kOk);
  EXPECT_EQ(pixelsOf(s), drawn);
}

TEST_F(Render, OffscreenSurfaceFollowsThePictureSize) {
  ASSERT_NE(backBuffer(), nullptr);
  auto* r = static_cast<PreviewPictureRenderer*>(presenter().currentRenderer());
  // The repeated size must reuse the surface, and the last one must replace it.
  const struct {
    int32_t w, h;
  } sizes[] = {{640, 360}, {640, 360}, {2160, 3840}};
  SurfacePtr previous;  // held, so a remade surface cannot reuse its address
  for (const auto& size : sizes) {
    publish(size.w, size.h, [](int32_t, int32_t) { return 0u; });
    ASSERT_EQ(_Render(), kOk);
    SoftSurface* o = r->offscreenSurface();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->width(), uint32_t(size.w));
    EXPECT_EQ(o->height(), uint32_t(size.h));
    // Widths match only in the second round, 640 after 640, so the identity check runs just there.
    if (previous && previous->width() == o->width()) {
      EXPECT_EQ(o, previous.get()) << "reused";
    }
    previous = SurfacePtr::share(o);
  }
}

TEST_F(Render, PictureThatCannotBeShownIsDropped) {
  EngineSurface* s = backBuffer();
  ASSERT_NE(s, nullptr);
  const std::vector<uint32_t> blank = pixelsOf(s);
  // Zero and negative sides as well as sizes that are too large. Only the size fields are set and
  // no pixels are written, since the size has to be refused before any pixel is used.
  const struct {
    int32_t w, h;
  } sizes[] = {{0, 100}, {100, 0}, {-4, 100}, {3841, 2160}, {PreviewPicture::kMaxWidth * 10, 1}};
  PreviewPicture& p = previewPicture();
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
    p.previewWidth = size.w;
    p.previewHeight = size.h;
    p.publish();
    // Dropping such a picture counts as success, so the host sees no error.
    EXPECT_EQ(_Render(), kOk);
    EXPECT_FALSE(p.pictureWaiting()) << "a stuck flag would stop the preview for good";
  }
  EXPECT_EQ(pixelsOf(s), blank);
}

TEST_F(Render, SurfaceInterfaceGuardsItsLocks) {
  for (bool hasEx : {true, false}) {
    SCOPED_TRACE(hasEx ? "Ex" : "plain");
    SoftD3dConfig config;
    config.hasEx = hasEx;
    reset(config);
    EngineSurface* s = backBuffer();
    ASSERT_NE(s, nullptr);
    const EngineSurfaceVtbl& v = *s->lpVtbl;
    EngineLockedRect l{};
    // The default target is 1024 wide, so a right edge of 1025 is one pixel too far. empty has
    // equal left and right edges and so no width.
    const EngineRect outside{0, 0, 1025, 10}, empty{5, 5, 5, 9}, inner{8, 4, 16, 6};

    // Nothing is locked yet, so there is nothing to unlock.
    EXPECT_EQ(v.UnlockRect(s), kInvalidCall);
    // Only the plain device's target takes a lock for writing, and only then is there a lock to
    // release before the next checks.
    EXPECT_EQ(v.LockRect(s, &l, nullptr, 0), hasEx ? kInvalidCall : kOk) << "write lock";
    if (!hasEx) {
      EXPECT_EQ(v.UnlockRect(s), kOk);
    }
    EXPECT_EQ(v.LockRect(s, &l, &outside, ENGINE_LOCK_READONLY), kInvalidCall);
    EXPECT_EQ(v.LockRect(s, &l, &empty, ENGINE_LOCK_READONLY), kInvalidCall);
    EXPECT_EQ(v.LockRect(s, nullptr, nullptr, ENGINE_LOCK_READONLY), kInvalidCall);

    ASSERT_EQ(v.LockRect(s, &l, nullptr, ENGINE_LOCK_READONLY), kOk);
    auto* whole = static_cast<uint8_t*>(l.bits);
    EXPECT_GE(l.pitch, 1024 * 4);
    EngineLockedRect again{};
    EXPECT_EQ(v.LockRect(s, &again, &inner, ENGINE_LOCK_READONLY), kInvalidCall) << "locked twice";
    publish(8, 8, [](int32_t, int32_t) { return 0u; });
    EXPECT_EQ(_Render(), kInvalidCall) << "no stretch onto a locked surface";
    // The failed draw must keep the picture, because the _Render() after the unlock is expected to
    // show it.
    EXPECT_TRUE(previewPicture().pictureWaiting());
    EXPECT_EQ(v.UnlockRect(s), kOk);
    EXPECT_EQ(_Render(), kOk);

    ASSERT_EQ(v.LockRect(s, &l, &inner, ENGINE_LOCK_READONLY), kOk);
    // A partial lock points at the rectangle's top left pixel: 4 rows down and 8 pixels of 4 bytes
    // to the right of the whole surface's start.
    EXPECT_EQ(static_cast<uint8_t*>(l.bits), whole + 4 * size_t(l.pitch) + 8 * 4);
    EXPECT_EQ(v.UnlockRect(s), kOk);

    // Handing out the surface added no reference, so the count goes from 2 to 3 here and back to 2
    // after Release.
    EXPECT_EQ(v.AddRef(s), 3u) << "the presenter and the device hold one each";
    EXPECT_EQ(v.Release(s), 2u);
  }
}

}  // namespace
}  // namespace engine::test
