// The presenter's devices, render targets and settings, driven through the exports.

#include "preview/preview_picture_renderer.h"
#include "preview/preview_window.h"
#include "preview_fixture.h"

namespace engine::test {
namespace {

using Presenter = PresenterTest;

// Each case starts from a fresh presenter with the default 1024x1024 X8R8G8B8 target without
// multisampling and changes one setting. Setting the value already in force must keep the same
// surface.
TEST_F(Presenter, SettingsRemakeTheTargetOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool remade;
    EngineSurfaceDesc desc;
  };
  const Case cases[] = {
      {"same size", [] { _SetSize(1024, 1024); }, false, {kFormatX8R8G8B8, 1024, 1024, 0}},
      {"same alpha", [] { _SetAlpha(0); }, false, {kFormatX8R8G8B8, 1024, 1024, 0}},
      {"same samples", [] { _SetNumDesiredSamples(0); }, false, {kFormatX8R8G8B8, 1024, 1024, 0}},
      {"new size", [] { _SetSize(640, 480); }, true, {kFormatX8R8G8B8, 640, 480, 0}},
      {"alpha", [] { _SetAlpha(7); }, true, {kFormatA8R8G8B8, 1024, 1024, 0}},
      {"samples", [] { _SetNumDesiredSamples(4); }, true, {kFormatX8R8G8B8, 1024, 1024, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(SoftD3dConfig{});
    Held first(backBuffer());
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(backBuffer(), first.get()) << "asking again remakes nothing";
    ASSERT_FALSE(presenter().settingsDirty());

    c.change();
    // The setter only marks the settings as dirty. The target is remade by the next backBuffer()
    // call, which clears the mark, so the flag has to be read before that call.
    EXPECT_EQ(presenter().settingsDirty(), c.remade);
    EngineSurface* now = backBuffer();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now != first.get(), c.remade);
    EXPECT_FALSE(presenter().settingsDirty());
    EngineSurfaceDesc d = descOf(now);
    EXPECT_EQ(d.format, c.desc.format);
    EXPECT_EQ(d.width, c.desc.width);
    EXPECT_EQ(d.height, c.desc.height);
    EXPECT_EQ(d.multiSampleCount, c.desc.multiSampleCount);
  }
}

// Setting a size creates the presenter but no devices; the size waits in its settings until the
// first surface is made.
TEST_F(Presenter, NewSizeBeforeAnythingExistsIsKept) {
  EXPECT_EQ(existingPreviewRenderer(), nullptr);
  EXPECT_EQ(_SetSize(640, 480), kOk);
  EXPECT_TRUE(presenter().settingsDirty());
  EXPECT_FALSE(presenter().hasDevices());
  EngineSurface* s = backBuffer();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(descOf(s).width, 640u);
  EXPECT_EQ(descOf(s).height, 480u);
}

TEST_F(Presenter, MultisamplingNeedsTheExVariantAndAnAcceptedCount) {
  struct Case {
    bool hasEx;
    std::vector<uint32_t> accepted;
    uint32_t desired;
    uint32_t samples;
  };
  // Only the first case gets samples. A count that is not accepted falls to 0, not to a lower
  // accepted one: 4 wanted with only 2 accepted gives 0. Without the Ex variant the result is 0
  // even for an accepted count, and wanting 1 sample also gives 0.
  const Case cases[] = {
      {true, {2, 4}, 4, 4}, {true, {2}, 4, 0}, {false, {2, 4}, 4, 0}, {true, {2, 4}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ex " << c.hasEx << " desired " << c.desired);
    SoftD3dConfig config;
    config.hasEx = c.hasEx;
    config.acceptedSamples = c.accepted;
    reset(config);
    // This has to follow reset(), which destroys the presenter and its settings with it.
    _SetNumDesiredSamples(c.desired);
    EngineSurface* s = backBuffer();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(presenter().desiredSamples(), c.samples);
    EXPECT_EQ(descOf(s).multiSampleCount, c.samples);
    // Only the plain device's target is lockable for writing.
    EXPECT_EQ(static_cast<SoftSurface*>(s)->lockable(), !c.hasEx);
  }
}

TEST_F(Presenter, DisplayChangeDropsTheSurfaceOnceThenRebuildsOnTheFirstAdapter) {
  reset(twoMonitors());
  // The devices must exist before an adapter can be chosen; until then _SetAdapter has no effect.
  backBuffer();
  // The right monitor spans x from 1920 to 3839, so this point selects adapter 1.
  _SetAdapter(EnginePoint{2000, 10});
  Held before(backBuffer());
  ASSERT_EQ(before.get(), presenter().renderer(1)->renderTarget());

  softDisplayChange();
  // Starting from a non-null value shows that the call itself writes the null.
  EngineSurface* s = reinterpret_cast<EngineSurface*>(1);
  EXPECT_EQ(_GetBackBufferNoRef(&s), kOk);
  EXPECT_EQ(s, nullptr);
  // The first call after the change only drops the devices and still reports success; the next
  // call builds them again.
  EXPECT_FALSE(presenter().hasDevices());

  EngineSurface* after = backBuffer();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before.get());
  // The earlier choice of adapter 1 does not outlive the rebuild.
  EXPECT_EQ(presenter().currentRenderer(), presenter().renderer(0));
  EXPECT_EQ(after, presenter().renderer(0)->renderTarget());
}

TEST_F(Presenter, SetAdapterTakesTheFirstAdapterOfTheMonitorUnderThePoint) {
  SoftD3dConfig config = twoMonitors();
  // Adapters 1 and 2 now share a rectangle, so a point on the right monitor tells whether the
  // first match wins.
  config.adapters.push_back(config.adapters[1]);  // a second adapter on the right monitor
  struct Case {
    EnginePoint start, point;
    uint32_t adapter;
  };
  // Right and bottom edges lie outside a monitor: x = 1919 is still the left one, 1920 the right
  // one and 3840 neither. A point on no monitor, such as (100, 1080), keeps the adapter chosen by
  // start.
  const Case cases[] = {
      {{10, 10}, {2000, 10}, 1},   {{10, 10}, {1920, 0}, 1},    {{10, 10}, {3839, 1079}, 1},
      {{2000, 10}, {1919, 1079}, 0}, {{2000, 10}, {-1, 0}, 1},    // no monitor: unchanged
      {{10, 10}, {3840, 500}, 0},  {{2000, 10}, {100, 1080}, 1},
  };
  reset(config);
  ASSERT_NE(backBuffer(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y);
    // The devices are kept between cases, so each case first selects a known adapter.
    EXPECT_EQ(_SetAdapter(c.start), kOk);
    EXPECT_EQ(_SetAdapter(c.point), kOk);
    EXPECT_EQ(presenter().currentRenderer(), presenter().renderer(c.adapter));
    EXPECT_EQ(backBuffer(), presenter().renderer(c.adapter)->renderTarget());
  }
}

TEST_F(Presenter, SetAdapterBeforeTheDevicesExistChangesNothing) {
  reset(twoMonitors());
  // The point is not remembered: once the devices are made, the first adapter is current.
  EXPECT_EQ(_SetAdapter(EnginePoint{2000, 10}), kOk);
  EXPECT_EQ(presenter().currentRenderer(), nullptr);
  backBuffer();
  EXPECT_EQ(presenter().currentRenderer(), presenter().renderer(0));
}

TEST_F(Presenter, FailuresGiveTheirResultAndNoSurface) {
  struct Case {
    const char* name;
    std::function<void(SoftD3dConfig&)> configure;
    std::function<void()> settings;
    HResult result;
  };
  // Each case breaks one condition, through the graphics layer or through a setting. For "alpha
  // refused" the layer offers only X8R8G8B8, so a target with alpha cannot be made.
  const Case cases[] = {
      {"no runtime", [](SoftD3dConfig& c) { c.runtimePresent = false; }, [] {}, kFail},
      {"no adapter", [](SoftD3dConfig& c) { c.adapters.clear(); }, [] {}, kNotAvailable},
      {"alpha refused", [](SoftD3dConfig& c) { c.renderTargetFormats = {kFormatX8R8G8B8}; },
       [] { _SetAlpha(1); }, kFail},
      {"zero size", [](SoftD3dConfig&) {}, [] { _SetSize(0, 480); }, kInvalidCall},
      {"huge size", [](SoftD3dConfig&) {}, [] { _SetSize(100000, 100000); }, kInvalidCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftD3dConfig config;
    c.configure(config);
    reset(config);
    c.settings();
    // The second attempt must fail in the same way, so nothing half-made by the first may pass for
    // a working surface.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EngineSurface* s = reinterpret_cast<EngineSurface*>(1);
      EXPECT_EQ(_GetBackBufferNoRef(&s), c.result);
      EXPECT_EQ(s, nullptr);
    }
    // Rendering without a surface counts as nothing to do, not as an error.
    EXPECT_EQ(_Render(), kOk);
  }
  EXPECT_EQ(_GetBackBufferNoRef(nullptr), kPointer);
}

TEST_F(Presenter, AdapterThatAppearsLaterIsFound) {
  SoftD3dConfig none;
  none.adapters.clear();
  reset(none);
  EngineSurface* s = nullptr;
  EXPECT_EQ(_GetBackBufferNoRef(&s), kNotAvailable);
  // The layer is changed without reset(), so the very presenter that found no adapter has to look
  // again.
  configureSoftD3d(SoftD3dConfig{});
  EXPECT_NE(backBuffer(), nullptr);
}

TEST_F(Presenter, RenderBeforeAnythingDoesNothing) {
  EXPECT_EQ(_Render(), kOk);
  // Rendering alone must not bring a presenter into being.
  EXPECT_EQ(existingPreviewRenderer(), nullptr);
  _Destroy();  // twice is harmless
}

// The parameter chooses the device variant: true for Ex, false for plain.
class DeviceLoss : public PresenterTest, public testing::WithParamInterface<bool> {};

TEST_P(DeviceLoss, LostDeviceIsRebuiltByTheNextCallAndThePictureKept) {
  SoftD3dConfig config;
  config.hasEx = GetParam();
  reset(config);
  Held before(backBuffer());
  ASSERT_NE(before.get(), nullptr);
  publish(64, 48, [](int32_t, int32_t) { return 0xFF123456u; });

  softD3dLoseDevices();
  // Rendering reports the loss and leaves the picture waiting. The surface request that follows
  // rebuilds the device, and only then can the second _Render() draw and take the picture.
  EXPECT_EQ(_Render(), kDeviceLost);
  EXPECT_TRUE(previewPicture().pictureWaiting()) << "the picture is tried again";

  EngineSurface* after = backBuffer();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before.get());
  EXPECT_EQ(_Render(), kOk);
  EXPECT_FALSE(previewPicture().pictureWaiting());
  // The picture is a single colour, so one pixel is enough to show that it arrived.
  EXPECT_EQ(pixelsOf(after)[0] & 0xFFFFFFu, 0x123456u);
}

TEST_P(DeviceLoss, WhileTheSystemIsLostThereIsNoSurfaceButNoError) {
  SoftD3dConfig config;
  config.hasEx = GetParam();
  reset(config);
  ASSERT_NE(backBuffer(), nullptr);
  softD3dSetSystemLost(true);
  // Asking repeatedly during the loss keeps giving success with a null surface, unlike the
  // failures above, which return an error code.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EngineSurface* s = reinterpret_cast<EngineSurface*>(1);
    EXPECT_EQ(_GetBackBufferNoRef(&s), kOk);
    EXPECT_EQ(s, nullptr);
  }
  softD3dSetSystemLost(false);
  // Ending the loss is enough; the same presenter recovers without a reset.
  EXPECT_NE(backBuffer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ExAndPlain, DeviceLoss, testing::Bool(),
                         [](const auto& info) { return info.param ? "Ex" : "Plain"; });

}  // namespace
}  // namespace engine::test
