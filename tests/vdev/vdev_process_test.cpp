// Runs vdev as a process and talks to it as the engine does: through its device sockets,
// its shared section, mutex and event.

#include "vdev/vdev_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/device_file.h"
#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "output/device_contract.h"

#ifdef VDEV_HAVE_TESTMEDIA
#include "testmedia/test_picture.h"
#endif

namespace engine::vdev::test {
namespace {

// SetUp() changes the environment before a test body starts vdev, which inherits it. The body's
// VdevProcess is destroyed, and its child killed if still running, before TearDown() removes the
// folder.
class VdevProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTestEnvironment();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool openDevice(DeviceFile& f, const char* name) { return f.open(devicePathFor(name)); }

  std::string dir_;
};

// word(i) reads the 32-bit word at byte 4 * i, for i from 0 to 7. The bytes start as zero, so
// words a short answer didn't fill read as 0.
struct StatusReply {
  bool ok = false;
  uint32_t returned = 0;
  uint8_t bytes[32] = {};
  uint32_t word(int i) const { return loadU32(bytes + 4 * i); }
};

// Asks with the protocol number first and the slot second. The number sent is kCameraProtocol
// whatever protocol vdev was started with; the device's own comes back in word 0.
StatusReply cameraStatus(DeviceFile& f, int slot) {
  uint8_t in[8];
  storeU32(in, kCameraProtocol);
  storeU32(in + 4, uint32_t(slot));
  StatusReply r;
  r.ok = f.control(kControlStatus, in, 8, r.bytes, 32, &r.returned);
  return r;
}

StatusReply microphoneStatus(DeviceFile& f) {
  uint8_t in[4] = {};
  StatusReply r;
  r.ok = f.control(kControlStatus, in, 4, r.bytes, 4, &r.returned);
  return r;
}

// A test picture of the given number in I420, or a plain grey one without the media library.
std::vector<uint8_t> testPictureI420(int w, int h, uint32_t number) {
#ifdef VDEV_HAVE_TESTMEDIA
  testmedia::TestPicture p(w, h);
  p.draw(number);
  return p.bytes();
#else
  (void)number;
  return std::vector<uint8_t>(size_t(w) * h * 3 / 2, 128);
#endif
}

// The test picture in the camera's layout: YUY2, or BGR24 grey from its luma, whose rows
// run bottom-up when asked (as a protocol-2 camera receives them).
std::vector<uint8_t> cameraPicture(const std::vector<uint8_t>& i420, int w, int h, int layout, bool bottomUp) {
  const uint8_t* y = i420.data();
  // The planes lie one after another: for 320 x 180, u starts at 57,600 and v a quarter of that
  // further on, at 72,000. w and h must be even.
  const uint8_t* u = y + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  std::vector<uint8_t> out(size_t(w) * h * (layout == 0 ? 3 : 2));
  for (int r = 0; r < h; ++r) {
    int row = bottomUp ? h - 1 - r : r;
    for (int x = 0; x < w; x += 2) {
      if (layout == 0) {
        for (int k = 0; k < 2; ++k) {
          uint8_t* p = &out[size_t(row * w + x + k) * 3];
          p[0] = p[1] = p[2] = y[r * w + x + k];
        }
      } else {
        uint8_t* p = &out[size_t(row * w + x) * 2];
        p[0] = y[r * w + x];
        // 4:2:0 has one chroma row for two picture rows, YUY2 has one for each: rows 0 and 1 both
        // take chroma row 0.
        p[1] = u[(r / 2) * (w / 2) + x / 2];
        p[2] = y[r * w + x + 1];
        p[3] = v[(r / 2) * (w / 2) + x / 2];
      }
    }
  }
  return out;
}

// For effects that a test watches in shared memory rather than in a printed line. The condition is
// tried before the deadline is looked at, so it runs at least once.
template <typename F>
bool eventually(F&& condition, int timeoutMs = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(VdevProcessTest, SectionModeServesTheCameraComponentSide) {
  VdevProcess vdev;
  std::string png = dir_ + "/last.png";
  std::string wav = dir_ + "/sound.wav";
  ASSERT_TRUE(vdev.start({"--mode", "section", "--slots", "0", "--width", "320", "--height", "180", "--layout", "2",
                          "--fps", "25", "--stats", "0", "--png", png, "--wav", wav}));
  ASSERT_TRUE(vdev.waitLine("ready"));

  SharedSection section;
  // openExisting() doesn't create a section, so the test waits for the ready line before calling
  // it.
  ASSERT_TRUE(section.openExisting(kSlotNames[0].section, kSectionBytes));
  FrameSectionView view(section.data());
  EXPECT_EQ(view.version(), kSectionVersion);
  EXPECT_EQ(view.requestedWidth(), 320);
  EXPECT_EQ(view.requestedHeight(), 180);
  EXPECT_EQ(view.requestedRate(), 25.0f);
  EXPECT_EQ(view.requestedLayout(), 2);
  EXPECT_EQ(view.consumerState(), kConsumerStreaming);
  EXPECT_NE(view.formatListSupported(), 0u);

  // The microphone answers status 1 and reports what it still holds after each write.
  DeviceFile mic;
  ASSERT_TRUE(openDevice(mic, kSlotNames[0].microphoneName));
  StatusReply status = microphoneStatus(mic);
  ASSERT_TRUE(status.ok);
  ASSERT_EQ(status.returned, 4u);
  EXPECT_EQ(status.word(0), 1u);
  // 1920 samples of 2 bytes are 3840 bytes, 40 ms at 48 kHz. The word at byte 4 of the reply is
  // what is still held: above 3000 leaves 840 bytes, just under 9 ms, for playing before the
  // answer.
  std::vector<uint8_t> samples(1920 * 2, 0x11);
  uint8_t reply[8] = {};
  uint32_t returned = 0;
  ASSERT_TRUE(mic.control(kControlFrame, samples.data(), uint32_t(samples.size()), reply, 8, &returned));
  ASSERT_EQ(returned, 8u);
  uint32_t first = loadU32(reply + 4);
  EXPECT_GT(first, 3000u);
  EXPECT_LE(first, 3840u);
  ASSERT_TRUE(mic.control(kControlFrame, samples.data(), uint32_t(samples.size()), reply, 8, &returned));
  // Two writes make 7680 at most; the sum grows as long as less than 40 ms pass between the calls.
  uint32_t second = loadU32(reply + 4);
  EXPECT_GT(second, first);  // 40 ms written, far less than that played in between
  EXPECT_LE(second, 2 * 3840u);

  // A picture left in a buffer is taken and the buffer freed again.
  NamedEvent event;
  ASSERT_TRUE(event.open(kSlotNames[0].event));
  std::vector<uint8_t> picture = testPictureI420(320, 180, 42);
  auto buffer = view.buffer(1);
  // The ready flag is set after the pixels and the time, and the event last, so that a buffer
  // isn't marked ready while it is still being filled.
  std::memcpy(buffer.pixels(), picture.data(), picture.size());
  buffer.setTime(1.5f);
  buffer.setReady(true);
  event.set();
  // vdev clears the flag when it has taken the picture; waiting for that puts the picture before
  // the stats command.
  ASSERT_TRUE(eventually([&] { return !buffer.ready(); }));
  vdev.send("stats");
  auto stats = vdev.waitLine("stats slot=0");
  ASSERT_TRUE(stats);
  EXPECT_EQ(numberField(*stats, "pictures"), 1);
  EXPECT_EQ(numberField(*stats, "audio_samples"), 2 * 1920);
#ifdef VDEV_HAVE_TESTMEDIA
  EXPECT_EQ(numberField(*stats, "last_frame"), 42);
#endif

  // The format list the engine writes under the mutex is read back.
  NamedMutex mutex;
  ASSERT_TRUE(mutex.open(kSlotNames[0].mutex));
  // The count goes last, after the entries it covers, and all three writes are under one lock, so
  // a reader that takes the mutex sees the whole list.
  ASSERT_TRUE(mutex.lock(1000));
  view.setFormat(0, {1280, 720, 30000, 0});
  view.setFormat(1, {1280, 720, 60060, 0});
  view.setFormatCount(2);
  mutex.unlock();
  auto formats = vdev.waitLine("formats slot=0 count=2");
  ASSERT_TRUE(formats);
  EXPECT_EQ(field(*formats, "list"), "1280x720@30000,1280x720@60060");
  // A count beyond the table is never followed past it.
  ASSERT_TRUE(mutex.lock(1000));
  view.setFormatCount(0xFFFFFFFF);
  mutex.unlock();
  ASSERT_TRUE(vdev.waitLine("formats slot=0 count=4294967295"));

  // Run-time commands reach the section.
  vdev.send("consumer off");
  EXPECT_TRUE(eventually([&] { return view.consumerState() == 0; }));
  // The layout is sent after the size, so once the new layout shows, the height can be checked
  // without another wait; this counts on commands being carried out in order.
  vdev.send("size 640 -360");
  vdev.send("layout 0");
  EXPECT_TRUE(eventually([&] { return view.requestedWidth() == 640 && view.requestedLayout() == 0; }));
  EXPECT_EQ(view.requestedHeight(), -360);

  // The snapshot and wav lines come while vdev shuts down; waitExit() collects them or leaves them
  // in the pipe, so they can be read after the exit.
  EXPECT_EQ(vdev.quit(), 0);
  auto snapshot = vdev.waitLine("snapshot slot=0");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(field(*snapshot, "ok"), "1");
  EXPECT_EQ(numberField(*snapshot, "width"), 320);  // the picture kept its own format
  EXPECT_TRUE(std::filesystem::exists(png));
  auto wavLine = vdev.waitLine("wav slot=0");
  ASSERT_TRUE(wavLine);
  EXPECT_EQ(numberField(*wavLine, "samples"), 2 * 1920);
  // A 44-byte WAV header and the two writes of 3840 bytes: 7724 in all.
  EXPECT_EQ(std::filesystem::file_size(wav), 44u + 2 * 3840);
  ASSERT_TRUE(vdev.waitLine("bye"));
  // The camera side removes what it made; the device sockets are gone too.
  SharedSection again;
  // The first section object still holds its mapping, so this tells whether the name is gone, not
  // whether the memory is.
  EXPECT_FALSE(again.openExisting(kSlotNames[0].section, kSectionBytes));
  DeviceFile gone;
  EXPECT_FALSE(openDevice(gone, kSlotNames[0].microphoneName));
}

TEST_F(VdevProcessTest, DeviceModeAnswersStatusAndTakesPictures) {
  // Bottom-up rows are expected in one case, BGR24 with protocol 2, though the height given is
  // positive throughout.
  const struct {
    uint32_t protocol;
    int layout;
    bool bottomUp;
  } cases[] = {{kCameraProtocol, 1, false},
               {kCameraProtocol2, 1, false},
               {kCameraProtocol, 0, false},
               {kCameraProtocol2, 0, true}};
  for (const auto& c : cases) {
    const uint32_t protocol = c.protocol;
    SCOPED_TRACE(std::to_string(protocol) + " layout " + std::to_string(c.layout));
    const int slot = 1;
    const int w = 320, h = 180;
    // Each case has its own child, which terminate() has stopped by the end, so the next can use
    // the same slot names.
    VdevProcess vdev;
    ASSERT_TRUE(vdev.start({"--mode",
                            "device",
                            "--slots",
                            "1",
                            "--protocol",
                            std::to_string(protocol),
                            "--width",
                            std::to_string(w),
                            "--height",
                            std::to_string(h),
                            "--layout",
                            std::to_string(c.layout),
                            "--fps",
                            "25",
                            "--control-value",
                            "7",
                            "--control-switch",
                            "1",
                            "--stats",
                            "0"}));
    ASSERT_TRUE(vdev.waitLine("ready mode=device slots=1"));
    DeviceFile camera;
    ASSERT_TRUE(openDevice(camera, kSlotNames[slot].cameraName));
    uint8_t startIn[8];
    // The caller names its protocol here, and camera_start reports that number, 100, even when
    // vdev runs with kCameraProtocol2.
    storeU32(startIn, kCameraProtocol);
    storeU32(startIn + 4, slot);
    ASSERT_TRUE(camera.control(kControlStart, startIn, 8, nullptr, 0, nullptr));
    auto started = vdev.waitLine("camera_start slot=1");
    ASSERT_TRUE(started);
    EXPECT_EQ(numberField(*started, "protocol"), 100);

    StatusReply status = cameraStatus(camera, slot);
    ASSERT_TRUE(status.ok);
    ASSERT_EQ(status.returned, 32u);
    EXPECT_EQ(status.word(0), protocol);
    EXPECT_EQ(status.word(1), uint32_t(w));
    EXPECT_EQ(status.word(2), uint32_t(h));
    EXPECT_NE(status.word(3), 0u);  // an application streams
    EXPECT_EQ(status.word(4), uint32_t(c.layout));
    // The interval is in units of 100 ns: 10,000,000 / 25 = 400,000.
    EXPECT_EQ(status.word(5), 400'000u);  // 25 per second

    // Pictures 1, 2, 4, 3: one number missing, one late.
    const uint32_t frameCode = cameraFrameCode(slot, protocol == kCameraProtocol2);
    for (uint32_t number : {1u, 2u, 4u, 3u}) {
      std::vector<uint8_t> picture = cameraPicture(testPictureI420(w, h, number), w, h, c.layout, c.bottomUp);
      // Every picture is answered with the 7 words in force now: width, height, whether an
      // application streams, layout, interval and the two control values, 7 and 1. A sender can so
      // learn of a change without a status call.
      uint8_t reply[28] = {};
      uint32_t returned = 0;
      ASSERT_TRUE(camera.control(frameCode, picture.data(), uint32_t(picture.size()), reply, 28, &returned));
      ASSERT_EQ(returned, 28u);
      EXPECT_EQ(loadI32(reply), w);
      EXPECT_EQ(loadI32(reply + 4), h);
      EXPECT_EQ(loadU32(reply + 8), 1u);
      EXPECT_EQ(loadU32(reply + 12), uint32_t(c.layout));
      EXPECT_EQ(loadU32(reply + 16), 400'000u);
      EXPECT_EQ(loadI32(reply + 20), 7);
      EXPECT_EQ(loadI32(reply + 24), 1);
    }
    // Another slot's picture code is refused.
    uint8_t small[16] = {};
    uint8_t reply[28];
    // Codes are 4 apart from slot to slot: this is slot 2's, sent to the device of slot 1.
    EXPECT_FALSE(camera.control(kControlFrame + 4 * 2, small, sizeof small, reply, 28, nullptr));
    ASSERT_TRUE(vdev.waitLine("bad_call device=camera slot=1"));

    // A new size reaches the next replies.
    vdev.send("size 640 360");
    // Without waiting for this line the status could still show the old size.
    ASSERT_TRUE(vdev.waitLine("ok size"));
    status = cameraStatus(camera, slot);
    EXPECT_EQ(status.word(1), 640u);
    vdev.send("consumer off");
    ASSERT_TRUE(vdev.waitLine("ok consumer"));
    EXPECT_EQ(cameraStatus(camera, slot).word(3), 0u);

    vdev.send("stats");
    auto stats = vdev.waitLine("stats slot=1");
    ASSERT_TRUE(stats);
    EXPECT_EQ(numberField(*stats, "pictures"), 4);
    EXPECT_EQ(numberField(*stats, "mismatch"), 0);
#ifdef VDEV_HAVE_TESTMEDIA
    // Without the media library the pictures are plain grey and carry no number to put in order.
    EXPECT_EQ(numberField(*stats, "inorder"), 3);
    EXPECT_EQ(numberField(*stats, "missing"), 1);
    EXPECT_EQ(numberField(*stats, "outoforder"), 1);
#endif
    vdev.send("snapshot " + dir_ + "/p.png");
    auto snapshot = vdev.waitLine("snapshot slot=1");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(field(*snapshot, "ok"), "1");
    // 0 means that vdev caught SIGTERM and ended by itself; waitExit() gives -1 for a child killed
    // by the signal.
    EXPECT_EQ(vdev.terminate(), 0);
    EXPECT_TRUE(vdev.waitLine("bye"));
  }
}

// A missing device fails on open, a failing status lets it open and refuses the call, and a given
// status or protocol number is answered as it is, 3 included. The columns for the answer count
// only where the call is expected to work.
TEST_F(VdevProcessTest, FailureOptionsShapeTheAnswers) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool micPresent, micOk;
    uint32_t micWord;
    bool cameraPresent, cameraOk;
    uint32_t protocol;
  } cases[] = {
      {"no microphone", {"--no-mic"}, false, false, 0, true, true, 100},
      {"microphone status fails", {"--mic-status", "fail"}, true, false, 0, true, true, 100},
      {"microphone status 0", {"--mic-status", "0"}, true, true, 0, true, true, 100},
      {"no camera", {"--no-camera"}, true, true, 1, false, false, 0},
      {"camera status fails", {"--camera-status", "fail"}, true, true, 1, true, false, 0},
      {"camera protocol 1", {"--camera-protocol", "1"}, true, true, 1, true, true, 1},
      {"camera protocol 3", {"--camera-protocol", "3"}, true, true, 1, true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mode", "device", "--slots", "0", "--stats", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VdevProcess vdev;
    ASSERT_TRUE(vdev.start(args));
    ASSERT_TRUE(vdev.waitLine("ready"));
    DeviceFile mic, camera;
    ASSERT_EQ(openDevice(mic, kSlotNames[0].microphoneName), c.micPresent);
    if (c.micPresent) {
      StatusReply r = microphoneStatus(mic);
      EXPECT_EQ(r.ok, c.micOk);
      if (c.micOk) {
        EXPECT_EQ(r.word(0), c.micWord);
      }
    }
    ASSERT_EQ(openDevice(camera, kSlotNames[0].cameraName), c.cameraPresent);
    if (c.cameraPresent) {
      StatusReply r = cameraStatus(camera, 0);
      EXPECT_EQ(r.ok, c.cameraOk);
      if (c.cameraOk) {
        EXPECT_EQ(r.word(0), c.protocol);
      }
    }
    EXPECT_EQ(vdev.terminate(), 0);
  }
}

// Failed calls must return 0 bytes and the others no more than the caller's room. A status that
// doesn't fit fails, while a picture reply is cut: 10 of its 28 bytes. returned is shared by the
// cases, so the 0 after that 10 shows that a failing call resets it.
TEST_F(VdevProcessTest, OddCallsGetBoundedAnswers) {
  VdevProcess vdev;
  ASSERT_TRUE(vdev.start({"--mode", "device", "--slots", "0", "--stats", "0", "--layout", "0"}));
  ASSERT_TRUE(vdev.waitLine("ready"));
  DeviceFile camera, mic;
  ASSERT_TRUE(openDevice(camera, kSlotNames[0].cameraName));
  ASSERT_TRUE(openDevice(mic, kSlotNames[0].microphoneName));
  // The cases may send and ask for at most 64 bytes, the size of these arrays.
  uint8_t big[64] = {};
  uint8_t out[64];
  uint32_t returned = 0;
  const struct {
    const char* name;
    DeviceFile* device;
    uint32_t code;
    uint32_t inLength;
    uint32_t outCapacity;
    bool ok;
    uint32_t returned;
  } cases[] = {
      {"start without input", &camera, kControlStart, 0, 0, true, 0},
      {"status into a short buffer", &camera, kControlStatus, 8, 4, false, 0},
      {"empty picture", &camera, kControlFrame, 0, 28, true, 28},
      {"picture reply cut short by the caller", &camera, kControlFrame, 64, 10, true, 10},
      {"unknown code", &camera, 0x222100, 8, 32, false, 0},
      {"odd sample bytes", &mic, kControlFrame, 3, 8, true, 8},
      {"microphone status into a short buffer", &mic, kControlStatus, 4, 2, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.device->control(c.code, big, c.inLength, out, c.outCapacity, &returned), c.ok) << c.name;
    EXPECT_EQ(returned, c.returned) << c.name;
  }
  // The picture of 0 bytes and the one of 64 bytes count as pictures that did not fit.
  vdev.send("stats");
  auto stats = vdev.waitLine("stats slot=0");
  ASSERT_TRUE(stats);
  EXPECT_EQ(numberField(*stats, "pictures"), 2);
  EXPECT_EQ(numberField(*stats, "short"), 2);
  // 3 bytes hold one whole 16-bit sample; the odd byte isn't counted.
  EXPECT_EQ(numberField(*stats, "audio_samples"), 1);
  // The last picture had 64 bytes, fewer than its format needs, and can still be saved.
  vdev.send("snapshot " + dir_ + "/short.png");
  auto snapshot = vdev.waitLine("snapshot slot=0");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(field(*snapshot, "ok"), "1");
  EXPECT_EQ(vdev.quit(), 0);
}

}  // namespace
}  // namespace engine::vdev::test

namespace engine::vdev::test {
namespace {

// The exit status is 2 for a bad command line and 0 for help.
TEST(VdevCommandLine, HelpListsEverythingAndBadOptionsGiveOneLine) {
  const struct {
    const char* args;
    int status;
    bool oneLine;
  } cases[] = {
      {"--help", 0, false},
      {"--layout 4", 2, true},
      {"--layout -1", 2, true},
      {"--slots 9", 2, true},
      {"--width", 2, true},
      {"--bogus", 2, true},
      {"stray", 2, true},
  };
  for (const auto& c : cases) {
    // stderr joins stdout so that the line count covers both, and stdin is empty so that vdev
    // can't wait for typed commands.
    std::string command = std::string(VDEV_BINARY) + " " + c.args + " 2>&1 </dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    // pclose() gives a wait status, which has to be unpacked; an end by signal becomes -1 and
    // matches no case.
    int status = pclose(p);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.args << "\n" << out;
    if (c.oneLine) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.args << "\n" << out;
    } else {
      for (const char* word : {"--mode", "--slots", "--layout", "--png", "--wav", "--stats", "consumer on|off",
                               "size W H", "layout 0..3", "fps F", "control V S", "snapshot PATH", "quit"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    }
  }
}

TEST_F(VdevProcessTest, ACommandThatFailsIsNotAnsweredOk) {
  VdevProcess vdev;
  ASSERT_TRUE(vdev.start({"--mode", "section", "--slots", "0", "--stats", "0"}));
  ASSERT_TRUE(vdev.waitLine("ready"));
  // The three commands go out at once; the waits below follow the order of the answers, as
  // waitLine() doesn't go back.
  vdev.send("snapshot " + dir_ + "/none.png");  // no picture yet
  vdev.send("layout 4");
  vdev.send("layout 3");
  auto snapshot = vdev.waitLine("snapshot slot=0");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(field(*snapshot, "ok"), "0");
  auto error = vdev.waitLine("error command=snapshot");
  ASSERT_TRUE(error);
  error = vdev.waitLine("error command=layout");
  ASSERT_TRUE(error);
  // The first "ok" is the good layout's: neither failure was answered ok.
  auto ok = vdev.waitLine("ok ");
  ASSERT_TRUE(ok);
  // The whole line is compared, as the answer repeats the command with its value.
  EXPECT_EQ(*ok, "ok layout 3");
  EXPECT_EQ(vdev.quit(), 0);
}

}  // namespace
}  // namespace engine::vdev::test
