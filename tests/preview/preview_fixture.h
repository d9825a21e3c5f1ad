#pragma once
// Shared fixture of the presenter tests: a configured graphics layer, a fresh presenter and
// helpers to publish a preview picture and read a surface.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "api/engine_api.h"
#include "media/preview_picture.h"
#include "preview/d3d9_device.h"
#include "preview/preview_renderer.h"

namespace engine::test {

// Holds a reference for the length of a test, so that a freed surface cannot come back at the
// same address and pass for the old one.
class Held {
 public:
  explicit Held(EngineSurface* s) : s_(s) {
    if (s_) s_->lpVtbl->AddRef(s_);
  }
  ~Held() {
    if (s_) s_->lpVtbl->Release(s_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  EngineSurface* get() const { return s_; }

 private:
  EngineSurface* s_;
};

inline EngineSurfaceDesc descOf(EngineSurface* s) {
  EngineSurfaceDesc d{};
  EXPECT_EQ(s->lpVtbl->GetDesc(s, &d), kOk);
  return d;
}

// All pixels of a surface as 32-bit values, row by row.
inline std::vector<uint32_t> pixelsOf(EngineSurface* s) {
  EngineSurfaceDesc d = descOf(s);
  EngineLockedRect locked{};
  EXPECT_EQ(s->lpVtbl->LockRect(s, &locked, nullptr, ENGINE_LOCK_READONLY), kOk);
  std::vector<uint32_t> out(size_t(d.width) * d.height);
  for (uint32_t y = 0; y < d.height; ++y)
    std::memcpy(&out[size_t(y) * d.width], static_cast<uint8_t*>(locked.bits) + size_t(y) * size_t(locked.pitch),
                size_t(d.width) * 4);
  EXPECT_EQ(s->lpVtbl->UnlockRect(s), kOk);
  return out;
}

inline SoftD3dConfig twoMonitors() {
  SoftD3dConfig c;
  c.adapters = {SoftAdapter{{0, 0, 1920, 1080}, true}, SoftAdapter{{1920, 0, 3840, 1080}, false}};
  return c;
}

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(SoftD3dConfig{}); }
  void TearDown() override {
    _Destroy();
    configureSoftD3d(SoftD3dConfig{});
    softD3dSetSystemLost(false);
    clearPicture();
  }

  void reset(const SoftD3dConfig& config) {
    _Destroy();
    configureSoftD3d(config);
    softD3dSetSystemLost(false);
    clearPicture();
  }

  static void clearPicture() {
    PreviewPicture& p = previewPicture();
    p.taken();
    p.previewWidth = 0;
    p.previewHeight = 0;
  }

  // Writes a picture as the frame sink does and raises the pending flag.
  static void publish(int32_t w, int32_t h, const std::function<uint32_t(int32_t, int32_t)>& pixel) {
    PreviewPicture& p = previewPicture();
    ASSERT_TRUE(p.producerMayWrite());
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint32_t v = pixel(x, y);
        std::memcpy(p.previewPixels + (size_t(y) * size_t(w) + size_t(x)) * 4, &v, 4);
      }
    p.previewWidth = w;
    p.previewHeight = h;
    p.publish();
  }

  static EngineSurface* backBuffer() {
    EngineSurface* s = nullptr;
    EXPECT_EQ(_GetBackBufferNoRef(&s), kOk);
    return s;
  }

  static PreviewRenderer& presenter() {
    PreviewRenderer* p = existingPreviewRenderer();
    EXPECT_NE(p, nullptr);
    return *p;
  }
};

}  // namespace engine::test
