// The camera output against in-test virtual devices: set-up results, pictures sent while no
// phone streams, format follow-up, control forwarding and the shared section.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/platform/settings_key.h"
#include "fake_devices.h"
#include "output/camera_control_listener.h"
#include "output/camera_output.h"
#include "output/idle_pacer.h"
#include "test_env.h"

namespace engine {
namespace {

using test::FakeCamera;
using test::FakeMicrophone;

struct RecordingListener : CameraControlListener {
  std::mutex lock;
  std::vector<int32_t> values;
  std::vector<bool> switches;
  void onControlValue(int32_t v) override {
    std::lock_guard<std::mutex> g(lock);
    values.push_back(v);
  }
  void onControlSwitch(bool on) override {
    std::lock_guard<std::mutex> g(lock);
    switches.push_back(on);
  }
};

std::string errorNote() {
  auto key = SettingsKey::open(false);
  if (!key) return "";
  char text[256];
  return key->readString("erd", text, sizeof text) == SettingsKey::ReadResult::Ok ? text : "";
}

// The camera side's section, made before the engine looks for it.
std::unique_ptr<SharedSection> makeSection(uint32_t version, int slot = 0) {
  auto s = std::make_unique<SharedSection>();
  if (!s->open(kSlotNames[size_t(slot)].section, kSectionBytes)) return nullptr;
  FrameSectionView(s->data()).setVersion(version);
  return s;
}

// Polls for a condition another thread makes true; false after a bound no healthy run nears.
bool waitUntil(const std::function<bool()>& done, double seconds = 30.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class CameraOutputTest : public ::testing::Test {
 protected:
  int statusQueries() {
    std::lock_guard<std::mutex> g(camera.lock);
    return camera.statusQueries;
  }
  void SetUp() override { clearDevicePaths(); }
  // Device path with an idle camera (no application streaming), so that the test drives
  // pumpOnce itself while the pacing thread only polls.
  std::unique_ptr<CameraOutput> openDevicePath(int slot = 0, std::unique_ptr<IdleSource> idle = nullptr) {
    EXPECT_TRUE(mic.start(slot));
    EXPECT_TRUE(camera.start(slot));
    if (slot != 0) enumerateDevices();
    auto out = std::make_unique<CameraOutput>(slot, &listener, std::move(idle));
    EXPECT_EQ(out->setUp(), 0);
    return out;
  }

  test::TempWorld world;
  FakeMicrophone mic;
  FakeCamera camera;
  RecordingListener listener;
};

// ---- set-up ----

enum class Section { None, Version6, Version5 };

TEST_F(CameraOutputTest, SetUpResults) {
  struct Case {
    const char* what;
    bool directory;
    bool micPresent;
    bool micStatusOk;
    uint32_t micStatus;
    Section section;
    bool cameraPresent;
    bool cameraStatusOk;
    int32_t protocol;
    int result;
    const char* note;
  } cases[] = {
      {"no device folder", false, false, true, 1, Section::None, false, true, 100, -1, "we:s.C0E2D1:319"},
      {"empty device folder", true, false, true, 1, Section::None, false, true, 100, -1, "we:s.C0E2D2:319"},
      {"camera without microphone", true, false, true, 1, Section::None, true, true, 100, -1, "we:s.C0E2D0:319"},
      {"microphone status fails", true, true, false, 1, Section::None, true, true, 100, -2, "we:s:329"},
      {"no camera device", true, true, true, 1, Section::None, false, true, 100, -3, "we:s.C0E2D0:355"},
      {"section of another version", true, true, true, 1, Section::Version5, false, true, 100, -3,
       "we:s.C0E2D0:355"},
      {"camera status fails", true, true, true, 1, Section::None, true, false, 100, -4, "we:s:366"},
      {"protocol 1", true, true, true, 1, Section::None, true, true, 1, -6, "we:s:372"},
      {"protocol 0", true, true, true, 1, Section::None, true, true, 0, -6, "we:s:372"},
      {"protocol 3", true, true, true, 1, Section::None, true, true, 3, -5, "we:s:388"},
      {"device path, microphone status 0", true, true, true, 0, Section::None, true, true, 100, -5, "we:s:388"},
      {"section path, microphone status 0", true, true, true, 0, Section::Version6, false, true, 100, -5,
       "we:s:348"},
      {"device path, protocol 100", true, true, true, 1, Section::None, true, true, 100, 0, ""},
      {"device path, protocol 2", true, true, true, 1, Section::None, true, true, 2, 0, ""},
      {"section path", true, true, true, 1, Section::Version6, false, true, 100, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempWorld caseWorld;
    clearDevicePaths();
    if (!c.directory) std::filesystem::remove_all(caseWorld.devices());
    FakeMicrophone m;
    FakeCamera cam;
    m.statusOk = c.micStatusOk;
    m.statusWord = c.micStatus;
    cam.statusOk = c.cameraStatusOk;
    cam.protocol = c.protocol;
    if (c.micPresent) {
      ASSERT_TRUE(m.start());
    }
    if (c.cameraPresent) {
      ASSERT_TRUE(cam.start());
    }
    std::unique_ptr<SharedSection> section;
    if (c.section != Section::None) section = makeSection(c.section == Section::Version6 ? 6 : 5);

    CameraOutput out(0, &listener);
    EXPECT_EQ(out.setUp(), c.result);
    EXPECT_EQ(errorNote(), c.note);
    EXPECT_EQ(out.sectionPath(), c.section == Section::Version6 && c.result != -1 && c.result != -2);
    out.tearDown();
    // A device whose status query failed was closed at once and is not stopped again.
    if (c.micPresent) {
      EXPECT_EQ(m.stops, c.result == -2 ? 0 : 1);
    }
    if (c.cameraPresent && c.result != -1 && c.result != -2) {
      EXPECT_EQ(cam.stops, c.result == -4 ? 0 : 1);
    }
  }
}

TEST_F(CameraOutputTest, DeviceStatusGivesTheFirstFormat) {
  struct Case {
    int32_t width, height, layout;
    uint32_t interval;
    int32_t wantWidth, wantHeight;
    float wantRate;
    uint32_t wantLayout;
  } cases[] = {
      {1280, 720, 0, 0, 1280, 720, 30.0f, 0},
      {0, 480, 0, 0, 640, 360, 30.0f, 0},
      {640, 480, 7, 400'000, 640, 480, 25.0f, 1},
      {1920, 0, 1, 333'333, 640, 360, 30.00003f, 1},
      {8000, 8000, 0, 0, 640, 360, 30.0f, 0},  // would overrun a FrameBuffer: refused
  };
  for (const Case& c : cases) {
    test::TempWorld caseWorld;
    clearDevicePaths();
    FakeMicrophone m;
    FakeCamera cam;
    cam.width = c.width;
    cam.height = c.height;
    cam.layout = c.layout;
    cam.interval = c.interval;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(cam.start());
    CameraOutput out(0, &listener);
    ASSERT_EQ(out.setUp(), 0);
    CameraFormat f = out.format();
    EXPECT_EQ(f.width, c.wantWidth) << c.width << "x" << c.height;
    EXPECT_EQ(f.height, c.wantHeight) << c.width << "x" << c.height;
    EXPECT_NEAR(f.rate, c.wantRate, 0.001) << c.interval;
    EXPECT_EQ(f.layout, c.wantLayout);
  }
}

// ---- section path ----

TEST_F(CameraOutputTest, SectionSetUpFormatAndLifecycle) {
  ASSERT_TRUE(mic.start());
  auto section = makeSection(6);
  ASSERT_TRUE(section);
  FrameSectionView view(section->data());
  std::memset(section->data() + kSectionBuffer0Offset, 0xFF, 64);
  std::memset(section->data() + kSectionBuffer1Offset + kFrameReadyOffset, 0xFF, 4);
  {
    CameraOutput out(0, &listener);
    ASSERT_EQ(out.setUp(), 0);
    EXPECT_TRUE(out.sectionPath());
    CameraFormat f = out.format();  // nothing requested yet
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 360);
    EXPECT_FLOAT_EQ(f.rate, 30.0f);
    EXPECT_EQ(f.layout, 1u);
    // Emptied for the format: the YUY2 black picture.
    EXPECT_EQ(loadU32(section->data() + kSectionBuffer0Offset + 60), 0x80008000u);
    EXPECT_FALSE(view.buffer(1).ready());
    EXPECT_TRUE(view.producerAttached());
    EXPECT_EQ(out.frameBuffer(1).pixels() - out.sectionView().base(), std::ptrdiff_t(kSectionBuffer1Offset));

    EXPECT_FALSE(out.consumerActive());
    view.setConsumerState(2);
    EXPECT_TRUE(out.consumerActive());
    view.setConsumerState(1);
    EXPECT_FALSE(out.consumerActive());

    // Format list for the camera side, under formatLock.
    view.setFormatListSupported(1);
    EXPECT_EQ(out.formatListSupported(), 1u);
    SectionFormatEntry list[2] = {{1280, 720, 30000, 0}, {1280, 720, 60060, 0}};
    ASSERT_TRUE(out.writeFormatList(list, 1000));
    EXPECT_EQ(view.formatCount(), 2u);
    EXPECT_EQ(view.format(1).rateMilli, 60060u);
    ASSERT_TRUE(out.writeFormatList({}, 1000));
    EXPECT_EQ(view.formatCount(), 0u);
    NamedMutex cameraSide;
    ASSERT_TRUE(cameraSide.open(kSlotNames[0].mutex));
    ASSERT_TRUE(cameraSide.lock(100));
    EXPECT_FALSE(out.writeFormatList(list, 50));  // the lock is held elsewhere
    cameraSide.unlock();
  }
  EXPECT_FALSE(view.producerAttached());
}

TEST_F(CameraOutputTest, SectionOfAnotherVersionIsLeftAlone) {
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(camera.start());
  auto section = makeSection(5);
  std::memset(section->data() + kSectionBuffer0Offset, 0xFF, 64);
  CameraOutput out(0, &listener);
  ASSERT_EQ(out.setUp(), 0);
  EXPECT_FALSE(out.sectionPath());
  EXPECT_EQ(section->data()[kSectionBuffer0Offset + 63], 0xFF);
  EXPECT_FALSE(FrameSectionView(section->data()).producerAttached());
}

TEST_F(CameraOutputTest, SectionRequestedFormatIsFollowed) {
  ASSERT_TRUE(mic.start());
  auto section = makeSection(6);
  FrameSectionView view(section->data());
  view.setRequested(1280, 720, 30.0f, 0);
  CameraOutput out(0, &listener);
  ASSERT_EQ(out.setUp(), 0);
  EXPECT_EQ(out.format().width, 1280);
  EXPECT_EQ(out.format().layout, 0u);
  out.setStreaming(true);

  struct Step {
    int32_t width, height;
    float rate;
    int32_t layout;
    bool changes;
  } steps[] = {
      {1280, 720, 29.97f, 0, false},  // within half a frame a second
      {1280, 720, 29.4f, 0, true},
      {1280, 720, 29.4f, 1, true},
      {640, 480, 29.4f, 1, true},
      {0, 480, 15.0f, 1, false},          // no request
      {4000, 4000, 30.0f, 0, false},      // does not fit: refused
  };
  for (const Step& s : steps) {
    CameraFormat before = out.format();
    view.buffer(0).setReady(true);
    view.setRequested(s.width, s.height, s.rate, s.layout);
    ASSERT_TRUE(out.pumpOnce());
    CameraFormat after = out.format();
    bool changed = after.width != before.width || after.height != before.height ||
                   after.layout != before.layout || after.rate != before.rate;
    EXPECT_EQ(changed, s.changes) << s.width << "x" << s.height << "@" << s.rate;
    EXPECT_EQ(view.buffer(0).ready(), !s.changes) << "buffers cleared on a change";
    if (s.changes) {
      EXPECT_EQ(after.width, s.width);
    }
  }
  // Controls come from the section while a phone streams.
  view.setControlValue(9);
  view.setControlSwitch(1);
  out.pumpOnce();
  out.pumpOnce();
  EXPECT_EQ(listener.values, std::vector<int32_t>{9});
  EXPECT_EQ(listener.switches, std::vector<bool>{true});
}

TEST_F(CameraOutputTest, SectionIdlePictureGoesToTheOlderBuffer) {
  ASSERT_TRUE(mic.start());
  auto section = makeSection(6);
  FrameSectionView view(section->data());
  view.setRequested(64, 32, 30.0f, 0);
  CameraOutput out(0, &listener);
  ASSERT_EQ(out.setUp(), 0);
  view.buffer(0).setTime(5.0f);
  view.buffer(1).setTime(4.0f);
  ASSERT_TRUE(out.pumpOnce());
  EXPECT_TRUE(view.buffer(1).ready());
  EXPECT_FALSE(view.buffer(0).ready());
  EXPECT_EQ(view.buffer(1).pixels()[0], 0x80);  // the plain grey picture
  EXPECT_NE(view.buffer(1).time(), 4.0f);  // stamped with the time of delivery
}

// ---- device path: pictures while no phone streams ----

TEST_F(CameraOutputTest, BlankPictureIsSentOnceUntilTheSizeChanges) {
  struct Case {
    int32_t layout;
    uint32_t bytes;
    std::vector<uint8_t> pattern;
  } cases[] = {
      {0, 640 * 360 * 3, {0x00, 0xB1, 0x40}},
      {1, 640 * 360 * 2, {0x6F, 0x65, 0x6F, 0x30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    test::TempWorld caseWorld;
    clearDevicePaths();
    FakeMicrophone m;
    FakeCamera cam;
    cam.layout = c.layout;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(cam.start());
    CameraOutput out(0, &listener);
    ASSERT_EQ(out.setUp(), 0);
    out.setBlank(true);
    for (int i = 0; i < 5; ++i) out.pumpOnce();
    auto frames = cam.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].bytes.size(), c.bytes);
    for (size_t i = 0; i < c.bytes; i += c.pattern.size())
      ASSERT_EQ(std::memcmp(frames[0].bytes.data() + i, c.pattern.data(), c.pattern.size()), 0) << i;

    cam.edit([](FakeCamera& f) {
      f.width = 320;
      f.height = 240;
    });
    for (int i = 0; i < 5; ++i) out.pumpOnce();
    frames = cam.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes.size(), c.bytes / (640 * 360) * 320 * 240);
    EXPECT_EQ(out.format().width, 320);
  }
}

TEST_F(CameraOutputTest, ProtocolTwoBlankIsNotResent) {
  camera.protocol = 2;
  camera.frameValid = 1;
  camera.frameWidth = 640;
  camera.frameHeight = 360;  // the camera reports its bottom-up layout-0 size as positive
  auto out = openDevicePath();
  // A protocol-2 camera counts as streaming, so the pacing thread itself pumps; it may send
  // idle pictures before the blank one. Every blank pump after the first asks for the status.
  out->setBlank(true);
  auto isBlank = [](const FakeCamera::Frame& f) {
    return f.bytes.size() >= 3 && f.bytes[0] == 0x00 && f.bytes[1] == 0xB1 && f.bytes[2] == 0x40;
  };
  std::vector<FakeCamera::Frame> frames;
  int queriesAtBlank = 0;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& f : camera.takeFrames()) frames.push_back(std::move(f));
    queriesAtBlank = statusQueries();
    return !frames.empty() && isBlank(frames.back());
  }));
  ASSERT_TRUE(waitUntil([&] { return statusQueries() >= queriesAtBlank + 10; }));
  EXPECT_EQ(camera.frameCount(), 0u);  // nothing after the blank picture
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), isBlank), 1);
  EXPECT_EQ(out->format().height, -360);
}

// A protocol-2 camera's layout-0 height is negated; the one height without a negation is taken
// as no size, in status and frame replies alike.
TEST_F(CameraOutputTest, ProtocolTwoHeightWithoutNegationIsNoSize) {
  camera.protocol = 2;
  camera.height = INT32_MIN;
  camera.frameValid = 1;
  camera.frameWidth = 320;
  camera.frameHeight = INT32_MIN;
  auto out = openDevicePath();
  const CameraFormat start = out->format();
  EXPECT_EQ(start.width, 640);
  // A protocol-2 camera counts as streaming: the pacing thread itself pumps, taking status
  // replies while the blank picture stands and frame replies with the idle pictures.
  auto waitFor = [](auto done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  auto statusQueries = [&] {
    std::lock_guard<std::mutex> g(camera.lock);
    return camera.statusQueries;
  };
  out->setBlank(true);
  const int before = statusQueries();
  EXPECT_TRUE(waitFor([&] { return camera.frameCount() >= 1 && statusQueries() >= before + 3; }));
  out->setBlank(false);
  const size_t frames = camera.frameCount();
  EXPECT_TRUE(waitFor([&] { return camera.frameCount() >= frames + 3; }));
  EXPECT_EQ(out->format().width, start.width);
  EXPECT_EQ(out->format().height, start.height);
}

// A clock that only moves when the pacer sleeps or the test says so.
struct FakePacingClock : PacingClock {
  double t = 5.0;
  std::vector<unsigned> sleeps;
  double now() override { return t; }
  void sleep(unsigned ms) override {
    sleeps.push_back(ms);
    t += ms / 1000.0;
  }
};

// The wait after an idle picture runs from the time taken before the previous wait, so a
// picture that follows a wait goes out at once after the next one.
TEST(IdlePacerTest, WaitsFromTheTimeTakenBeforeThePreviousWait) {
  struct Case {
    const char* what;
    std::vector<double> gaps;       // seconds that pass before each call after the first
    std::vector<unsigned> sleeps;   // expected waits (0: none), one per call
  } cases[] = {
      {"pictures 10 ms apart", {0.010, 0.010, 0.010, 0.010}, {0, 90, 0, 90, 0}},
      {"slow pictures are not held back", {0.150, 0.200}, {0, 0, 0}},
      {"a wait under a millisecond is skipped", {0.0995, 0.050}, {0, 0, 50}},
      {"pictures back to back", {0, 0, 0}, {0, 100, 0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePacingClock clock;
    IdlePacer pacer(&clock);
    std::vector<unsigned> got;
    for (size_t i = 0; i <= c.gaps.size(); ++i) {
      if (i > 0) clock.t += c.gaps[i - 1];
      size_t before = clock.sleeps.size();
      pacer.pace();
      got.push_back(clock.sleeps.size() == before ? 0 : clock.sleeps.back());
    }
    ASSERT_EQ(got.size(), c.sleeps.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(double(got[i]), double(c.sleeps[i]), 1.0) << i;
  }
}

TEST_F(CameraOutputTest, IdlePicturesGoThroughThePacer) {
  ASSERT_TRUE(mic.start());
  ASSERT_TRUE(camera.start());
  FakePacingClock clock;
  IdlePacer pacer(&clock);
  CameraOutput out(0, &listener);
  out.useIdlePacer(pacer);
  ASSERT_EQ(out.setUp(), 0);
  ASSERT_TRUE(out.pumpOnce());
  ASSERT_TRUE(out.pumpOnce());
  EXPECT_EQ(clock.sleeps, std::vector<unsigned>{100});
  auto got = camera.takeFrames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes.size(), 640u * 360 * 3);
  EXPECT_EQ(got[0].code, 0x222010u);
}

// Records how it is asked to draw and marks the first row in memory.
struct MarkingIdle : IdleSource {
  std::atomic<int32_t> width{0}, surfaceHeight{0}, stride{0};
  void draw(uint8_t* pixels, int32_t w, int32_t h, int32_t s) override {
    width = w;
    surfaceHeight = h;
    stride = s;
    std::memset(pixels, 0, size_t(s) * size_t(std::abs(h)));
    std::memset(pixels, 0xFF, size_t(w) * 3);
  }
};

TEST_F(CameraOutputTest, IdlePictureOrientationPerLayout) {
  struct Case {
    int32_t layout;
    int32_t surfaceHeight;   // negative: top-down
    bool brightTopInOutput;  // which output row shows the first memory row
  } cases[] = {{0, -48, true}, {1, 48, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    test::TempWorld caseWorld;
    clearDevicePaths();
    FakeMicrophone m;
    FakeCamera cam;
    cam.width = 64;
    cam.height = 48;
    cam.layout = c.layout;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(cam.start());
    auto idle = std::make_unique<MarkingIdle>();
    MarkingIdle* seen = idle.get();
    CameraOutput out(0, &listener, std::move(idle));
    ASSERT_EQ(out.setUp(), 0);
    ASSERT_TRUE(out.pumpOnce());
    EXPECT_EQ(seen->width, 64);
    EXPECT_EQ(seen->surfaceHeight, c.surfaceHeight);
    EXPECT_EQ(seen->stride, 64 * 3);
    auto frames = cam.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    size_t rowBytes = 64u * (c.layout == 0 ? 3 : 2);
    ASSERT_EQ(frames[0].bytes.size(), rowBytes * 48);
    uint8_t top = frames[0].bytes[0];                    // B or Y of the first output row
    uint8_t bottom = frames[0].bytes[rowBytes * 47];     // of the last
    EXPECT_EQ(top > 200, c.brightTopInOutput);
    EXPECT_EQ(bottom > 200, !c.brightTopInOutput);
  }
}

// ---- device path: replies ----

TEST_F(CameraOutputTest, FrameReplyFormatIsFollowed) {
  auto out = openDevicePath();
  ASSERT_TRUE(out->pumpOnce());  // reply not valid: nothing changes
  EXPECT_EQ(out->format().width, 640);
  camera.edit([](FakeCamera& f) {
    f.frameValid = 1;
    f.frameWidth = 1280;
    f.frameHeight = 720;
    f.frameLayout = 0;
    f.frameInterval = 166'666;  // 60 a second
  });
  out->pumpOnce();
  CameraFormat f = out->format();
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.height, 720);
  EXPECT_NEAR(f.rate, 60.0f, 0.01);
  out->pumpOnce();
  EXPECT_EQ(camera.takeFrames().back().bytes.size(), 1280u * 720 * 3);

  camera.edit([](FakeCamera& c) { c.frameWidth = 0; });  // valid but no size: cleared only
  out->localBuffer(0).setReady(true);
  out->pumpOnce();
  EXPECT_EQ(out->format().width, 1280);
  EXPECT_FALSE(out->localBuffer(0).ready());
}

// A camera that keeps answering with a size that cannot be stored (or none) has it refused
// once; the buffers are not emptied again for every picture it is sent. A protocol-2 camera's
// layout-0 height is negated, and the one height without a negation counts as none.
TEST_F(CameraOutputTest, UnstorableReplySizeIsRefusedOnce) {
  struct Case {
    const char* what;
    int32_t width, height;
    bool firstClears;
    int32_t protocol = 100;
  } cases[] = {
      {"too large", 8000, 8000, false},
      {"most negative height", 640, INT32_MIN, false},
      {"no width", 0, 360, true},
      {"protocol 2, the height without a negation", 640, INT32_MIN, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempWorld caseWorld;
    clearDevicePaths();
    FakeMicrophone m;
    FakeCamera cam;
    // The output keeps the protocol it met at set-up. Any other answer afterwards keeps the
    // pacing thread from pumping (a protocol-2 camera counts as streaming): the test alone
    // drives the pictures.
    cam.protocol = c.protocol;
    cam.laterProtocol = 100;
    cam.frameValid = 1;
    cam.frameWidth = c.width;
    cam.frameHeight = c.height;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(cam.start());
    CameraOutput out(0, &listener);
    ASSERT_EQ(out.setUp(), 0);
    const CameraFormat start = out.format();
    FrameBufferView b = out.localBuffer(0);
    b.setSize(7);
    b.setReady(true);
    out.pumpOnce();
    EXPECT_EQ(b.ready(), !c.firstClears);
    for (int i = 0; i < 3; ++i) {
      b.setSize(7);
      b.setReady(true);
      out.pumpOnce();
      EXPECT_TRUE(b.ready()) << i;
      EXPECT_EQ(b.size(), 7u) << i;
    }
    CameraFormat f = out.format();
    EXPECT_EQ(f.width, start.width);
    EXPECT_EQ(f.height, start.height);
    // A size that can be stored is followed again.
    cam.edit([](FakeCamera& k) {
      k.frameWidth = 320;
      k.frameHeight = 240;
    });
    out.pumpOnce();
    EXPECT_EQ(out.format().width, 320);
    EXPECT_FALSE(b.ready());
  }
}

TEST_F(CameraOutputTest, FrameCodePerSlotAndProtocol) {
  struct Case {
    int slot;
    int32_t protocol;
    uint32_t code;
  } cases[] = {{0, 100, 0x222010}, {1, 100, 0x222014}, {3, 100, 0x22201C}, {2, 2, 0x222010}};
  for (const Case& c : cases) {
    test::TempWorld caseWorld;
    clearDevicePaths();
    FakeMicrophone m;
    FakeCamera cam;
    cam.protocol = c.protocol;
    cam.active = 1;
    ASSERT_TRUE(m.start(c.slot));
    ASSERT_TRUE(cam.start(c.slot));
    enumerateDevices();  // slot 0's set-up would do this
    CameraOutput out(c.slot, &listener);
    ASSERT_EQ(out.setUp(), 0);
    waitUntil([&] { return cam.frameCount() > 0; });
    auto frames = cam.takeFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].code, c.code) << c.slot << " " << c.protocol;
  }
}

TEST_F(CameraOutputTest, ControlsForwardedOnChangeFromFullReplies) {
  camera.frameValid = 1;
  camera.frameWidth = 640;
  camera.frameHeight = 360;
  camera.frameReplyBytes = 24;  // no control switch word: nothing forwarded
  camera.controlValue = 5;
  auto out = openDevicePath();
  out->pumpOnce();
  EXPECT_TRUE(listener.values.empty());
  camera.edit([](FakeCamera& c) {
    c.frameReplyBytes = 28;
    c.controlSwitch = 1;
  });
  for (int i = 0; i < 3; ++i) out->pumpOnce();
  camera.edit([](FakeCamera& c) { c.controlValue = -3; });
  out->pumpOnce();
  std::lock_guard<std::mutex> g(listener.lock);
  EXPECT_EQ(listener.values, (std::vector<int32_t>{5, -3}));
  EXPECT_EQ(listener.switches, std::vector<bool>{true});
}

TEST_F(CameraOutputTest, ConsumerActiveFromDeviceStatus) {
  auto out = openDevicePath();
  EXPECT_FALSE(out->consumerActive());
  camera.edit([](FakeCamera& c) { c.active = 1; });
  EXPECT_TRUE(out->consumerActive());
  camera.edit([](FakeCamera& c) {
    c.active = 0;
    c.protocol = 2;  // a protocol-2 camera counts as in use
  });
  EXPECT_TRUE(out->consumerActive());
  camera.edit([](FakeCamera& c) { c.statusOk = false; });
  EXPECT_FALSE(out->consumerActive());
}

// ---- device path: decoded pictures ----

TEST_F(CameraOutputTest, StreamingSendsTheOlderReadyBufferFirst) {
  auto out = openDevicePath();
  out->setStreaming(true);
  FrameBufferView b0 = out->localBuffer(0);
  FrameBufferView b1 = out->localBuffer(1);
  b0.setSize(100);
  b0.setTime(5.0f);
  b1.setSize(200);
  b1.setTime(4.0f);
  b0.setReady(true);
  b1.setReady(true);
  out->setFrameEvent();
  ASSERT_TRUE(out->pumpOnce());
  ASSERT_TRUE(out->pumpOnce());
  auto frames = camera.takeFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes.size(), 200u);
  EXPECT_EQ(frames[1].bytes.size(), 100u);
  EXPECT_FALSE(b0.ready());
  EXPECT_FALSE(b1.ready());

  // Nothing ready: waits for the frame event, then gives up.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(out->pumpOnce());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  // A picture that arrives during the wait is sent. The sink may be late for a wait on a
  // loaded machine, so the pump is repeated until it sends.
  std::thread sink([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(out->lockFormat(1000));
    b1.setSize(300);
    b1.setReady(true);
    out->unlockFormat();
    out->setFrameEvent();
  });
  bool sent = false;
  for (int i = 0; i < 60 && !sent; ++i) sent = out->pumpOnce();
  sink.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(camera.takeFrames().at(0).bytes.size(), 300u);
}

// The engine clears the buffers from its own thread whenever a stream starts or ends, while the
// pacing thread keeps filling and sending them.
TEST_F(CameraOutputTest, ClearingWhileThePacingThreadSends) {
  camera.active = 1;
  camera.width = 320;
  camera.height = 240;
  auto out = openDevicePath();
  for (int i = 0; i < 30; ++i) {
    out->setBlank(i % 3 == 0);
    out->clearBuffers();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // lets the pacing thread in
  }
  EXPECT_TRUE(waitUntil([&] { return camera.frameCount() > 0; }));
}

// While the device holds a picture, the decoder can still claim the other buffer and a clear
// from the engine returns; the picture being sent is emptied only once the device is done.
TEST_F(CameraOutputTest, SlowDeviceHoldsNoLockTheDecoderNeeds) {
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool inside = false, open = false;
  camera.beforeFrameReply = [&] {
    std::unique_lock<std::mutex> g(gateLock);
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(g, [&] { return open; });
  };
  auto out = openDevicePath();
  out->setStreaming(true);
  FrameBufferView b0 = out->localBuffer(0);
  std::memset(b0.pixels(), 0x5A, 1000);
  b0.setSize(1000);
  b0.setTime(1.0f);
  b0.setReady(true);

  std::atomic<bool> pumped{false};
  std::thread pacing([&] {
    out->pumpOnce();
    pumped = true;
  });
  {
    std::unique_lock<std::mutex> g(gateLock);
    ASSERT_TRUE(gateChanged.wait_for(g, std::chrono::seconds(10), [&] { return inside; }));
  }
  EXPECT_EQ(out->buffers().claimForWriting(FrameBufferPair::Pick::Unread), 1);
  out->buffers().release(1, false);
  out->clearBuffers();
  EXPECT_FALSE(pumped.load());  // the device still has the picture
  EXPECT_EQ(b0.pixels()[999], 0x5A);
  {
    std::lock_guard<std::mutex> g(gateLock);
    open = true;
  }
  gateChanged.notify_all();
  pacing.join();
  auto frames = camera.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(1000, 0x5A));
  EXPECT_FALSE(b0.ready());
  EXPECT_EQ(b0.size(), 0u);
  EXPECT_EQ(b0.pixels()[999], 0);  // the clear asked for meanwhile was done
}

TEST_F(CameraOutputTest, ClearBuffersByLayout) {
  camera.layout = 1;
  auto out = openDevicePath();
  FrameBufferView b = out->localBuffer(1);
  b.setReady(true);
  b.setSize(9);
  b.setTime(3.0f);
  b.pixels()[kFramePixelBytes - 1] = 0x11;
  out->clearBuffers();
  EXPECT_FALSE(b.ready());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.time(), 0.0f);
  EXPECT_EQ(loadU32(b.pixels()), 0x80008000u);
  const CameraFormat f = out->format();
  const size_t picture = size_t(f.width) * size_t(std::abs(f.height)) * 2;
  EXPECT_EQ(loadU32(b.pixels() + picture - 4), 0x80008000u);
  EXPECT_EQ(b.pixels()[kFramePixelBytes - 1], 0x11);  // beyond the format's picture
}

}  // namespace
}  // namespace engine
