// The device daemon's own logic: the microphone's jitter buffer, picture copies into a
// consumer's buffer, the torn-picture check of the section, the v4l2loopback writer against a
// fake device, the command line.

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "daemon_options.h"
#include "jitter_buffer.h"
#include "picture_copy.h"
#include "section_camera.h"
#include "v4l2_output.h"

namespace engine::devices {
namespace {

std::vector<int16_t> ramp(size_t n, int16_t from) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(JitterBuffer, PlaysAfterTheTargetGivesSilenceOnUnderrunAndTrimsABacklog) {
  // Steps: positive = write that many samples, negative = read that many.
  const struct {
    const char* name;
    std::vector<int> steps;
    size_t lastGiven;  // real samples in the last read
    size_t queued;
    uint64_t underruns, trimmed;
  } cases[] = {
      {"below the target: silence, nothing taken", {960, -480}, 0, 960, 0, 0},
      {"at the target: plays", {960, 960, -480}, 480, 1440, 0, 0},
      {"runs dry: the rest is silence", {1920, -2000}, 1920, 0, 1, 0},
      {"after running dry it waits for the target again", {1920, -2000, 960, -480}, 0, 960, 1, 0},
      {"backlog beyond the bound is cut to the target", {9000, 960}, 0, 1920, 0, 9960 - 1920},
      {"a write bigger than the ring keeps its newest part", {60000, -100}, 100, 1820, 0, 60000 - 1920},
  };
  for (const auto& c : cases) {
    JitterBuffer jb;
    size_t given = 0;
    int16_t next = 1;
    for (int step : c.steps) {
      if (step > 0) {
        auto samples = ramp(size_t(step), next);
        next = int16_t(next + step);
        jb.write(samples.data(), samples.size());
      } else {
        std::vector<int16_t> out(size_t(-step), int16_t(0x7777));
        given = jb.read(out.data(), out.size());
        for (size_t i = given; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << c.name << " sample " << i;
      }
    }
    EXPECT_EQ(given, c.lastGiven) << c.name;
    EXPECT_EQ(jb.queued(), c.queued) << c.name;
    EXPECT_EQ(jb.counts().underruns, c.underruns) << c.name;
    EXPECT_EQ(jb.counts().trimmedSamples, c.trimmed) << c.name;
  }
}

TEST(JitterBuffer, SoundComesOutInOrderAcrossTheRingsEnd) {
  JitterBuffer jb;
  int16_t written = 0, expected = 0;
  std::vector<int16_t> out(700);
  // Writes and reads of different sizes walk the ring past its end several times.
  for (int round = 0; round < 400; ++round) {
    auto block = ramp(960, written);
    written = int16_t(written + 960);
    jb.write(block.data(), block.size());
    for (int r = 0; r < 2; ++r) {
      size_t given = jb.read(out.data(), out.size());
      for (size_t i = 0; i < given; ++i) ASSERT_EQ(out[i], expected++) << "round " << round;
    }
  }
  EXPECT_EQ(jb.counts().trimmedSamples, 0u);
}

TEST(PictureCopy, RowsLandTopDownAtTheConsumersStride) {
  // 3 x 2 BGR24 picture stored bottom-up: row 1 first.
  const uint8_t src[18] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  PictureFormat bottomUp = pictureFormatFor(3, -2, 0);
  ASSERT_TRUE(bottomUp.bottomUp);
  EXPECT_EQ(bufferStride(bottomUp), 12u);
  std::vector<uint8_t> dst(24, 0xEE);
  ASSERT_EQ(copyPicture(src, bottomUp, dst.data(), 12, dst.size()), 24u);
  EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 9), std::vector<uint8_t>(src + 9, src + 18));
  EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 12, dst.begin() + 21), std::vector<uint8_t>(src, src + 9));
  EXPECT_EQ(dst[9], 0xEE);  // padding untouched

  // I420 keeps its three planes back to back.
  PictureFormat i420 = pictureFormatFor(4, 2, 2);
  std::vector<uint8_t> planes(12);
  std::iota(planes.begin(), planes.end(), uint8_t(1));
  std::vector<uint8_t> out(12);
  ASSERT_EQ(copyPicture(planes.data(), i420, out.data(), 4, out.size()), 12u);
  EXPECT_EQ(out, planes);

  // A buffer too small for the picture is left alone.
  EXPECT_EQ(copyPicture(src, bottomUp, dst.data(), 12, 20), 0u);
  EXPECT_EQ(copyPicture(src, bottomUp, dst.data(), 8, dst.size()), 0u);
}

// A V4L2 device as the writer sees it: answers QUERYCAP and S_FMT and records writes.
// Plays the engine on the other side of a section: what it does to a buffer while the daemon
// copies the picture out decides whether the copy is whole.
class CopyWatcher : public SlotPort {
 public:
  int slot() const override { return 0; }
  CameraSettings settings() const override { return CameraSettings{}; }
  void onPicture(const uint8_t*, size_t, const PictureFormat&, std::optional<float>, const Recheck* recheck) override {
    {
      // The section's words order the two sides, but through two mappings a race detector
      // cannot see that: the action is handed over under a lock.
      std::lock_guard<std::mutex> hold(lock);
      if (duringCopy) duringCopy();
    }
    torn = recheck != nullptr && recheck->torn();
    ++copies;
  }
  uint32_t onAudio(const uint8_t*, size_t) override { return 0; }

  std::mutex lock;
  std::function<void()> duringCopy;  // under lock
  std::atomic<bool> torn{false};
  std::atomic<int> copies{0};
};

TEST(SectionCamera, ACopyIsTornWhenTheEngineClaimedTheBufferOrFinishedAnotherPicture) {
  setenv("TOVEK_IPC_TAG", ("dt" + std::to_string(getpid())).c_str(), 1);
  CopyWatcher watcher;
  DeviceAnswers answers;
  SectionCamera camera(watcher, answers);
  ASSERT_TRUE(camera.open());
  SharedSection engineSide;
  ASSERT_TRUE(engineSide.openExisting(kSlotNames[0].section, kSectionBytes));
  const FrameBufferFields buffer = FrameSectionView(engineSide.data()).buffer(0);
  camera.start();
  const struct {
    const char* name;
    std::function<void()> engine;
    bool torn;
  } cases[] = {
      {"left alone", [] {}, false},
      // The engine starts on the buffer: the flag goes first, the time word is not yet written.
      {"claimed for the next picture", [&] { buffer.setReady(false); }, true},
      {"another picture written and stamped", [&] { buffer.setTime(buffer.time() + 1.0f); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(watcher.lock);
      watcher.duringCopy = c.engine;
    }
    const int before = watcher.copies.load();
    buffer.setSize(0);
    buffer.setTime(float(before) + 1.0f);
    buffer.setReady(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (watcher.copies.load() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(watcher.copies.load(), before + 1);
    EXPECT_EQ(watcher.torn.load(), c.torn);
    // The daemon is done with it once the flag is down.
    while (buffer.ready() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  camera.stop();
}

class FakeVideoDevice : public VideoDeviceCalls {
 public:
  struct Node {
    std::string card;
    uint32_t caps = V4L2_CAP_VIDEO_OUTPUT;
    bool keepsFormat = false;  // S_FMT answers with another size
  };
  std::map<std::string, Node> nodes;
  std::vector<std::string> log;
  std::vector<v4l2_format> formats;
  std::vector<std::vector<uint8_t>> writes;
  int writeErrno = 0;

  int open(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) {
      errno = ENOENT;
      return -1;
    }
    open_[next_] = path;
    log.push_back("open " + path);
    return next_++;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    const Node& n = nodes.at(open_.at(fd));
    if (request == VIDIOC_QUERYCAP) {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof *cap);
      std::strncpy(reinterpret_cast<char*>(cap->card), n.card.c_str(), sizeof cap->card - 1);
      cap->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = n.caps;
      log.push_back("querycap");
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* f = static_cast<v4l2_format*>(arg);
      formats.push_back(*f);
      if (n.keepsFormat) f->fmt.pix.width = 320;
      log.push_back("s_fmt");
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  ssize_t write(int, const void* data, size_t length) override {
    if (writeErrno != 0) {
      errno = writeErrno;
      return -1;
    }
    auto* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + length);
    log.push_back("write " + std::to_string(length));
    return ssize_t(length);
  }
  void close(int fd) override {
    open_.erase(fd);
    log.push_back("close");
  }
  std::vector<std::string> videoNodes() override {
    std::vector<std::string> out;
    for (auto& [path, node] : nodes) out.push_back(path);
    return out;
  }
  size_t openCount() const { return open_.size(); }

 private:
  std::map<int, std::string> open_;
  int next_ = 3;
};

TEST(V4l2Output, FollowsTheOutputSequenceAndSetsTheFormatOnChange) {
  FakeVideoDevice dev;
  dev.nodes["/dev/video10"] = {"Tovek loopback", V4L2_CAP_VIDEO_OUTPUT};
  V4l2Output out(dev);
  std::string reason;
  ASSERT_TRUE(out.open("/dev/video10", reason)) << reason;
  std::vector<uint8_t> yuy2(8 * 2 * 2, 0x80);
  PictureFormat f = pictureFormatFor(8, 2, 1);
  ASSERT_TRUE(out.write(yuy2.data(), yuy2.size(), f, reason)) << reason;
  ASSERT_TRUE(out.write(yuy2.data(), yuy2.size(), f, reason)) << reason;
  EXPECT_EQ(dev.log, (std::vector<std::string>{"open /dev/video10", "querycap", "s_fmt", "write 32", "write 32"}));
  ASSERT_EQ(dev.formats.size(), 1u);
  const v4l2_pix_format& pix = dev.formats[0].fmt.pix;
  EXPECT_EQ(dev.formats[0].type, uint32_t(V4L2_BUF_TYPE_VIDEO_OUTPUT));
  EXPECT_EQ(pix.width, 8u);
  EXPECT_EQ(pix.height, 2u);
  EXPECT_EQ(pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(pix.bytesperline, 16u);
  EXPECT_EQ(pix.sizeimage, 32u);

  // Another layout: a new format first, and a bottom-up picture is written top-down.
  const uint8_t bgr[2 * 1 * 3 * 2] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PictureFormat up = pictureFormatFor(2, -2, 0);
  ASSERT_TRUE(out.write(bgr, sizeof bgr, up, reason)) << reason;
  ASSERT_EQ(dev.formats.size(), 2u);
  EXPECT_EQ(dev.formats[1].fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_BGR24));
  EXPECT_EQ(dev.writes.back(), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));

  // A short picture is refused before it reaches the device.
  EXPECT_FALSE(out.write(bgr, 5, up, reason));
  EXPECT_EQ(dev.writes.size(), 3u);
  out.close();
  EXPECT_EQ(dev.openCount(), 0u);
}

TEST(V4l2Output, RefusesWhatIsNoLoopbackOutput) {
  const struct {
    const char* name;
    std::string target;
    bool opens;
    const char* reasonHas;
  } cases[] = {
      {"missing node", "/dev/video9", false, "cannot open"},
      {"a capture camera", "/dev/video0", false, "no video output"},
      {"found by its card label", "Tovek loopback", true, ""},
      {"unknown label", "Other card", false, "card label"},
  };
  for (const auto& c : cases) {
    FakeVideoDevice dev;
    dev.nodes["/dev/video0"] = {"Real camera", V4L2_CAP_VIDEO_CAPTURE};
    dev.nodes["/dev/video10"] = {"Tovek loopback", V4L2_CAP_VIDEO_OUTPUT};
    V4l2Output out(dev);
    std::string reason;
    EXPECT_EQ(out.open(c.target, reason), c.opens) << c.name;
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << c.name << ": " << reason;
    if (c.opens) {
      EXPECT_EQ(out.path(), "/dev/video10") << c.name;
    }
    // Every node looked at is closed again, except the one in use.
    EXPECT_EQ(dev.openCount(), c.opens ? 1u : 0u) << c.name;
  }
}

TEST(V4l2Output, AFormatTheDeviceWillNotTakeIsReported) {
  FakeVideoDevice dev;
  dev.nodes["/dev/video10"] = {"loop", V4L2_CAP_VIDEO_OUTPUT, true};
  V4l2Output out(dev);
  std::string reason;
  ASSERT_TRUE(out.open("/dev/video10", reason));
  std::vector<uint8_t> yuy2(640 * 360 * 2);
  EXPECT_FALSE(out.write(yuy2.data(), yuy2.size(), pictureFormatFor(640, 360, 1), reason));
  EXPECT_NE(reason.find("another format"), std::string::npos) << reason;
  EXPECT_TRUE(dev.writes.empty());
  // No reader keeping up (a full non-blocking device) skips the picture quietly.
  dev.nodes["/dev/video10"].keepsFormat = false;
  dev.writeErrno = EAGAIN;
  EXPECT_TRUE(out.write(yuy2.data(), yuy2.size(), pictureFormatFor(640, 360, 1), reason)) << reason;
}

TEST(DaemonOptions, ParsesAndRefuses) {
  const struct {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{}, true},
      {{"--slots", "1,0", "--size", "640x480", "--fps", "25", "--layout", "3", "--no-pipewire"}, true},
      {{"--v4l2", "/dev/video10", "--v4l2", "1:Tovek cam"}, true},
      {{"--slots", "0", "--v4l2", "2:/dev/video3"}, false},  // slot not served
      {{"--layout", "4"}, false},
      {{"--layout", "-1"}, false},
      {{"--size", "641x480"}, false},
      {{"--size", "0x0"}, false},
      {{"--slots", "5"}, false},
      {{"--fps", "0"}, false},
      {{"--size"}, false},
      {{"--bogus"}, false},
      {{"stray"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"tovek-devices"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DaemonOptions o;
    std::string error;
    bool help = false;
    EXPECT_EQ(parseDaemonOptions(int(argv.size()), argv.data(), o, error, help), c.ok)
        << (c.args.empty() ? "" : c.args[0]) << " " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
  DaemonOptions o;
  std::string error;
  bool help = false;
  const char* argv[] = {"tovek-devices", "--slots", "1,0", "--v4l2", "1:Tovek cam", "--v4l2", "/dev/video10"};
  ASSERT_TRUE(parseDaemonOptions(7, argv, o, error, help)) << error;
  EXPECT_EQ(o.slots, (std::vector<int>{0, 1}));
  ASSERT_EQ(o.v4l2.size(), 2u);
  EXPECT_EQ(o.v4l2[0].slot, 1);
  EXPECT_EQ(o.v4l2[0].target, "Tovek cam");
  EXPECT_EQ(o.v4l2[1].slot, 0);
  EXPECT_EQ(o.v4l2[1].target, "/dev/video10");
  // The defaults a user's unit runs with.
  DaemonOptions d;
  EXPECT_EQ(d.slots, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(d.pipewire);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
}

}  // namespace
}  // namespace engine::devices
