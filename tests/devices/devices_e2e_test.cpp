// The device daemon between the library and the desktop, end to end: a private D-Bus
// session bus, PipeWire and WirePlumber, the daemon, the library inside the host tool and
// the phone simulator, all started here and stopped by pid. Real PipeWire clients
// (gst-launch-1.0 and pw-record) read the camera and microphone nodes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/platform/ipc/ipc_name.h"
#include "devices/desktop_session.h"
#include "e2e/child_process.h"
#include "e2e/e2e_main.h"
#include "output/device_contract.h"
#include "frame_number_reader.h"
#include "picture_format.h"

namespace e2e {
namespace {

#if defined(E2E_SLOW_BUILD)
// Under ThreadSanitizer the daemon and the library run many times slower: such a run checks
// that pictures and sound flow and that no sanitizer speaks up, not their pace.
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// The pitch of the sound in a 16-bit mono WAV file, from its rising zero crossings over
// the part that is not silent; nullopt when there is too little sound. *firstLoud (when
// given) is the sample at which the sound starts.
std::optional<double> tonePitch(const std::filesystem::path& p, int& rate, size_t* firstLoud = nullptr) {
  std::vector<uint8_t> file = readFile(p);
  if (file.size() < 44 || std::memcmp(file.data(), "RIFF", 4) != 0) return std::nullopt;
  size_t at = 12;
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  while (at + 8 <= file.size()) {
    uint32_t size;
    std::memcpy(&size, file.data() + at + 4, 4);
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && at + 16 <= file.size()) std::memcpy(&rate, file.data() + at + 12, 4);
    if (std::memcmp(file.data() + at, "data", 4) == 0) {
      data = file.data() + at + 8;
      // A recorder stopped by a signal may leave the length open.
      bytes = std::min<size_t>(size, file.size() - at - 8);
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (data == nullptr) return std::nullopt;
  std::vector<int16_t> s(bytes / 2);
  std::memcpy(s.data(), data, s.size() * 2);
  size_t first = 0, last = s.size();
  while (first < last && std::abs(s[first]) < 2000) ++first;
  while (last > first && std::abs(s[last - 1]) < 2000) --last;
  if (firstLoud != nullptr) *firstLoud = first;
  if (last - first < size_t(rate) / 4) return std::nullopt;
  size_t crossings = 0, firstCrossing = 0, lastCrossing = 0;
  for (size_t i = first + 1; i < last; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings++ == 0) firstCrossing = i;
      lastCrossing = i;
    }
  if (crossings < 2) return std::nullopt;
  return double(crossings - 1) * rate / double(lastCrossing - firstCrossing);
}

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "pw-record", "pw-cli"})
      ASSERT_FALSE(which(program).empty()) << program << " is missing: scripts/install-deps.sh installs deps/devices.txt";
    dir = std::filesystem::temp_directory_path() / ("devices-e2e-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    setenv("TOVEK_IPC_TAG", ("de" + std::to_string(getpid())).c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    std::string path = std::string(E2E_FAKE_BIN) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);

    bus = start({which("dbus-daemon"), "--config-file=" + writeSessionBusConfig(dir, dir / "run" / "bus").string(),
                 "--nofork", "--print-address=1"});
    std::string address = bus->waitForText("unix:", 20);
    ASSERT_FALSE(address.empty()) << bus->transcript();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    pipewire = start({which("pipewire")});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "run" / "pipewire-0"); }, 20))
        << pipewire->transcript();
    wireplumber = start({which("wireplumber")});
    // The session manager links clients to nodes: wait until it has joined.
    ASSERT_TRUE(waitFor([&] { return pwList("Client").find("WirePlumber") != std::string::npos; }, 30))
        << wireplumber->transcript();
  }
  void TearDown() override {
    // Clients first, then the library, the daemon, and the desktop services last.
    for (auto* p : {host.get(), sim.get(), sim2.get(), daemon.get(), wireplumber.get(), pipewire.get(), bus.get()}) {
      if (!p) continue;
      p->stop(p == host.get() ? 10 : 0);
      for (const std::string& line : p->lines())
        EXPECT_TRUE(line.find("Sanitizer") == std::string::npos && line.find("runtime error") == std::string::npos)
            << p->transcript();
    }
    host.reset();
    sim.reset();
    sim2.reset();
    daemon.reset();
    wireplumber.reset();
    pipewire.reset();
    bus.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv) {
    return std::make_unique<ChildProcess>(std::move(argv));
  }
  static bool waitFor(const std::function<bool()>& done, double seconds) {
    for (int i = 0; i < int(seconds * 20); ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  std::string pwList(const char* kind) {
    std::string out = (dir / "pw-cli.out").string();
    std::string command = which("pw-cli") + " ls " + kind + " > " + out + " 2>&1";
    runToEnd({"/bin/sh", "-c", command}, 20);
    std::vector<uint8_t> text = readFile(out);
    return std::string(text.begin(), text.end());
  }
  void startDaemon(const std::string& slots, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {DAEMON_PATH, "--slots", slots};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = start(args);
    ASSERT_FALSE(daemon->waitForText("pipewire connected", 20).empty()) << daemon->transcript();
  }
  void startHost(int slots, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {HOST_PATH, "--library", ENGINE_LIBRARY, "--slots", std::to_string(slots)};
    args.insert(args.end(), extra.begin(), extra.end());
    host = start(args);
    ASSERT_FALSE(host->waitForText("ready", 20).empty()) << host->transcript();
    for (int s = 0; s < slots; ++s) {
      host->write("open");
      ASSERT_FALSE(host->waitForText("status slot=" + std::to_string(s) + " value=0", 20).empty())
          << host->transcript();
    }
  }
  std::unique_ptr<ChildProcess> startSim(const std::string& address, const std::string& name, const std::string& tone,
                                         const std::string& id) {
    auto p = start({PHONE_SIM_PATH, "--bind", address, "--name", name, "--tone", tone, "--id", id});
    EXPECT_FALSE(p->waitForText("stream-port", 20).empty()) << p->transcript();
    return p;
  }
  // Streams the slot's phone into the engine.
  void connect(int slot, const std::string& address) {
    host->write("connect " + std::to_string(slot) + " " + address);
    ASSERT_FALSE(host->waitForText("status slot=" + std::to_string(slot) + " value=3", 30).empty()) << transcripts();
  }
  // Reads `count` pictures of the camera node as a real client does, as raw YUY2 of the given size.
  int captureFrames(const std::string& node, int count, const std::filesystem::path& out,
                    const std::string& format = "YUY2", double seconds = 0) {
    return runToEnd({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=" + node,
                     "num-buffers=" + std::to_string(count), "!",
                     "video/x-raw,format=" + format + ",width=640,height=360", "!",
                     "filesink", "location=" + out.string()},
                    seconds > 0 && !kSlowBuild ? seconds : kSlowBuild ? 240 : 90);
  }
  // A reader that goes on until stopped, keeping only its last few pictures, one file each.
  std::unique_ptr<ChildProcess> startReader(const std::string& node, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return start({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=" + node, "!",
                  "video/x-raw,format=YUY2,width=640,height=360", "!", "multifilesink", "max-files=4",
                  "location=" + (folder / "%08d.yuv").string()});
  }
  // The frame number of the newest whole picture a reader kept.
  static std::optional<uint32_t> lastFrameNumber(const std::filesystem::path& folder) {
    using namespace engine::devices;
    const PictureFormat f = pictureFormatFor(640, 360, 1);
    const size_t size = pictureBytes(f);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      files.push_back(it->path());
    std::sort(files.rbegin(), files.rend());
    for (const auto& file : files) {
      std::vector<uint8_t> picture = readFile(file);
      if (picture.size() != size) continue;  // being written, or already gone
      engine::vdev::FrameNumberReader reader;
      reader.setSource(640, 360);
      return reader.read(picture.data(), size, f);
    }
    return std::nullopt;
  }
  struct FrameCheck {
    size_t pictures = 0, numbered = 0, backwards = 0, repeated = 0;
    std::string unnumbered;  // which pictures had none
  };
  // Pictures back to back in a file; `stride` bytes from one row to the next when given (a
  // packed layout as a reader's buffer holds it).
  static FrameCheck checkFrames(const std::filesystem::path& file, int32_t layout = 1, int32_t width = 640,
                                int32_t height = 360, size_t stride = 0) {
    using namespace engine::devices;
    const PictureFormat f = pictureFormatFor(width, height, layout);
    const size_t tight = pictureBytes(f);
    const size_t size = stride != 0 ? stride * size_t(height) : tight;
    std::vector<uint8_t> all = readFile(file);
    std::vector<uint8_t> picture(tight);
    engine::vdev::FrameNumberReader reader;
    FrameCheck c;
    std::optional<uint32_t> last;
    for (size_t at = 0; at + size <= all.size(); at += size) {
      ++c.pictures;
      const uint8_t* data = all.data() + at;
      if (stride != 0) {
        const size_t row = tight / size_t(height);
        for (int32_t y = 0; y < height; ++y) std::memcpy(picture.data() + y * row, data + y * stride, row);
        data = picture.data();
      }
      std::optional<uint32_t> n = reader.read(data, tight, f);
      if (!n) {
        c.unnumbered.append(" ").append(std::to_string(c.pictures - 1));
        continue;
      }
      ++c.numbered;
      if (last && *n == *last) ++c.repeated;
      if (last && *n < *last) ++c.backwards;
      last = n;
    }
    return c;
  }
  // Records the microphone node with a real client until it holds `seconds` of sound.
  std::optional<double> recordPitch(const std::string& node, const std::filesystem::path& wav, double seconds) {
    auto recorder = start({which("pw-record"), "--target", node, "--rate", "48000", "--channels", "1", "--format",
                           "s16", wav.string()});
    const uintmax_t want = 44 + uintmax_t(seconds * 48000 * 2);
    bool enough = waitFor(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(wav, ec) >= want && !ec;
        },
        kSlowBuild ? 120 : 30);
    // pw-record writes the lengths into the header when interrupted.
    kill(recorder->pid(), SIGINT);
    recorder->stop(5);
    EXPECT_TRUE(enough) << "the recording did not grow\n" << transcripts();
    int rate = 0;
    std::optional<double> pitch = tonePitch(wav, rate);
    EXPECT_EQ(rate, 48000);
    return pitch;
  }

  // Any "status" line of the slot, from line `from` on, with another value than streaming.
  std::string statusChange(size_t from) {
    std::vector<std::string> lines = host->lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind("status slot=0 value=", 0) == 0 && lines[i] != "status slot=0 value=3") return lines[i];
    return {};
  }

  // All `frames` pictures arrived, each numbered by the phone, in order (a slow build only
  // checks that some came and none went back).
  static void expectPhonesPictures(const FrameCheck& c, int frames) {
    EXPECT_EQ(c.pictures, size_t(frames));
    if (!kSlowBuild) {
      EXPECT_EQ(c.numbered, c.pictures) << "unnumbered:" << c.unnumbered;
    } else {
      EXPECT_GT(c.numbered, 0u);
    }
    EXPECT_EQ(c.backwards, 0u);
  }
  void stopHostAndDaemon() {
    host->stop(10);
    daemon->stop();
    host.reset();
    daemon.reset();
  }

  // What the camera node offers now, as pw-cli prints its EnumFormat params.
  std::string cameraOffer() {
    const std::string nodes = pwList("Node");
    const size_t name = nodes.find("node.name = \"tovek-webcam\"");
    const size_t id = name == std::string::npos ? std::string::npos : nodes.rfind("\tid ", name);
    if (id == std::string::npos) return {};
    const std::string number = std::to_string(std::stoi(nodes.substr(id + 4)));
    std::string out = (dir / "enum.out").string();
    runToEnd({"/bin/sh", "-c", which("pw-cli") + " enum-params " + number + " EnumFormat > " + out + " 2>&1"}, 20);
    std::vector<uint8_t> text = readFile(out);
    return std::string(text.begin(), text.end());
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // A reader that runs until stopped: a camera client of a call, or the first of two.
  std::unique_ptr<ChildProcess> startCameraReader(const std::string& caps) {
    return start({which("gst-launch-1.0"), "pipewiresrc", "target-object=tovek-webcam", "!", caps, "!", "fakesink"});
  }

  std::string transcripts() {
    std::string all;
    for (auto* p : {host.get(), sim.get(), sim2.get(), daemon.get(), wireplumber.get(), pipewire.get()})
      if (p) all += p->transcript();
    return all;
  }
  // A line with `first`, and after it one with `second`, from line `from` on.
  static bool inOrder(ChildProcess& p, size_t from, const std::string& first, const std::string& second) {
    std::vector<std::string> lines = p.lines();
    bool seen = false;
    for (size_t i = from; i < lines.size(); ++i) {
      if (!seen) seen = lines[i].find(first) != std::string::npos;
      else if (lines[i].find(second) != std::string::npos) return true;
    }
    return false;
  }
  bool simSaw(ChildProcess& s, const std::string& text, double seconds, size_t from = 0) {
    return !s.waitForText(text, seconds, from).empty();
  }

  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> bus, pipewire, wireplumber, daemon, host, sim, sim2;
};

#if !defined(DEVICES_CALL_TESTS)

TEST_F(DesktopEndToEnd, AConsumerDrivesTheCameraAndGetsThePhonesPicturesAndTone) {
  startDaemon("0");
  sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
  startHost(1);
  connect(0, "127.0.0.1");

  // No application yet: the engine tells the phone nobody uses the camera, and the daemon
  // reports no consumer.
  ASSERT_TRUE(simSaw(*sim, "recv CameraStatus slotCount=1 slot=0 use=1", 30)) << transcripts();
  EXPECT_TRUE(sim->waitForText("use=2", 0.1).empty());
  EXPECT_TRUE(daemon->waitForText("consumer slot=0 came", 0.1).empty());

  // A real client reads the camera node at 640 x 360: the device asks the engine for that
  // size, the phone hears of the use, and the simulator's numbered pictures arrive in order.
  const size_t simFrom = sim->lineCount();
  const size_t daemonFrom = daemon->lineCount();
  // Long enough (3 s at 30 per second) for the engine's once-a-second look at the camera.
  const int frames = 90;
  ASSERT_EQ(captureFrames("tovek-webcam", frames, dir / "frames.yuv"), 0) << transcripts();
  EXPECT_FALSE(daemon->waitForText("size slot=0 asked 640x360", 1, daemonFrom).empty()) << daemon->transcript();
  EXPECT_FALSE(daemon->waitForText("consumer slot=0 came", 1, daemonFrom).empty()) << daemon->transcript();
  EXPECT_TRUE(simSaw(*sim, "recv CameraStatus slotCount=1 slot=0 use=2", 30, simFrom)) << transcripts();
  EXPECT_TRUE(waitFor([&] { return inOrder(*sim, simFrom, "slot=0 use=2", "slot=0 use=1"); }, 30))
      << "the phone did not hear that the camera is unused again\n" << transcripts();
  FrameCheck c = checkFrames(dir / "frames.yuv");
  EXPECT_EQ(c.pictures, size_t(frames));
  EXPECT_EQ(c.backwards, 0u);
  if (!kSlowBuild) {
    EXPECT_EQ(c.numbered, c.pictures) << "a picture without a readable frame number is not the phone's, or torn:" << c.unnumbered;
    EXPECT_EQ(c.repeated, 0u);
  } else {
    EXPECT_GT(c.numbered, 0u);
  }

  // The client left: the daemon says so (the phone heard it above).
  EXPECT_FALSE(daemon->waitForText("consumer slot=0 went", 20, daemonFrom).empty()) << daemon->transcript();

  // The same camera as a PNG, the way the demo saves it.
  ASSERT_EQ(runToEnd({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=tovek-webcam", "num-buffers=5", "!",
                      "videoconvert", "!", "pngenc", "snapshot=true", "!", "filesink",
                      "location=" + (dir / "camera.png").string()},
                     kSlowBuild ? 240 : 90),
            0)
      << transcripts();
  std::vector<uint8_t> png = readFile(dir / "camera.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG", 4), 0);

  // The microphone node carries the simulator's tone.
  std::optional<double> pitch = recordPitch("tovek-webcam-audio", dir / "sound.wav", kSlowBuild ? 0.5 : 1.5);
  ASSERT_TRUE(pitch.has_value()) << "no tone in the recording\n" << transcripts();
  EXPECT_NEAR(*pitch, 440.0, 440.0 * 0.02);
}

TEST_F(DesktopEndToEnd, EveryLayoutReachesAClientAsItsVideoFormat) {
  // The daemon asks the engine for each layout in turn; a client that accepts only the
  // matching raw format must still get the simulator's numbered pictures.
  const struct {
    int32_t layout;
    const char* format;
  } cases[] = {{0, "BGR"}, {2, "I420"}, {3, "ARGB"}};
  sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    startDaemon("0", {"--layout", std::to_string(c.layout)});
    startHost(1);
    connect(0, "127.0.0.1");
    const int frames = kSlowBuild ? 5 : 15;
    const auto file = dir / (std::string("layout-") + c.format + ".raw");
    ASSERT_EQ(captureFrames("tovek-webcam", frames, file, c.format), 0) << transcripts();
    expectPhonesPictures(checkFrames(file, c.layout), frames);
    stopHostAndDaemon();
  }
}

TEST_F(DesktopEndToEnd, TheNodesComeBackWhenPipeWireRestarts) {
  startDaemon("0");
  // PipeWire goes away (a user's session restarts it): the daemon notices and keeps serving
  // the engine; when PipeWire is back, so are the nodes.
  wireplumber->stop();
  pipewire->stop();
  EXPECT_FALSE(daemon->waitForText("pipewire gone", 20).empty()) << daemon->transcript();
  const size_t from = daemon->lineCount();
  std::filesystem::remove(dir / "run" / "pipewire-0");
  pipewire = start({which("pipewire")});
  wireplumber = start({which("wireplumber")});
  EXPECT_FALSE(daemon->waitForText("pipewire connected", 30, from).empty()) << daemon->transcript();
  EXPECT_TRUE(waitFor([&] { return pwList("Node").find("\"tovek-webcam\"") != std::string::npos; }, 20))
      << pwList("Node");
}

TEST_F(DesktopEndToEnd, TwoSlotsFeedTwoNodes) {
  startDaemon("0,1");
  ASSERT_TRUE(waitFor([&] {
    std::string nodes = pwList("Node");
    return nodes.find("\"tovek-webcam-2\"") != std::string::npos &&
           nodes.find("\"Tovek Webcam #2\"") != std::string::npos &&
           nodes.find("\"tovek-webcam-audio-2\"") != std::string::npos;
  }, 20)) << pwList("Node");
  sim = startSim("127.0.0.1", "Sim one", "440", "11111111111111111111111111111111");
  sim2 = startSim("127.0.0.2", "Sim two", "660", "22222222222222222222222222222222");
  startHost(2);
  connect(0, "127.0.0.1");
  connect(1, "127.0.0.2");
  const int frames = kSlowBuild ? 10 : 30;
  EXPECT_EQ(captureFrames("tovek-webcam-2", frames, dir / "two.yuv"), 0) << transcripts();
  EXPECT_FALSE(daemon->waitForText("consumer slot=1 came", 1).empty()) << daemon->transcript();
  EXPECT_TRUE(daemon->waitForText("consumer slot=0 came", 0.1).empty()) << daemon->transcript();
  FrameCheck c = checkFrames(dir / "two.yuv");
  EXPECT_EQ(c.pictures, size_t(frames));
  EXPECT_GT(c.numbered, 0u);
  EXPECT_EQ(c.backwards, 0u);
  std::optional<double> one = recordPitch("tovek-webcam-audio", dir / "one.wav", kSlowBuild ? 0.5 : 1.0);
  std::optional<double> two = recordPitch("tovek-webcam-audio-2", dir / "two.wav", kSlowBuild ? 0.5 : 1.0);
  ASSERT_TRUE(one && two) << transcripts();
  EXPECT_NEAR(*one, 440.0, 440.0 * 0.02);
  EXPECT_NEAR(*two, 660.0, 660.0 * 0.02);
}

TEST_F(DesktopEndToEnd, AfterTheDaemonRestartsPicturesAndSoundComeBackByThemselves) {
  // Ended as a crash ends it and as its service manager stops it, with pictures through the
  // section and through control calls; each time the engine, left alone, finds the devices again.
  const struct {
    const char* name;
    int signal;
    std::vector<std::string> mode;
    std::vector<std::string> gone;  // the devices the engine says it lost and found again
  } cases[] = {
      {"killed", SIGKILL, {}, {"Tovek Webcam Audio"}},
      {"stopped", SIGTERM, {}, {"Tovek Webcam Audio"}},
      {"killed, pictures by calls", SIGKILL, {"--device-path"}, {"Tovek Webcam Audio", "Tovek Webcam"}},
  };
  sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!daemon || c.mode != cases[0].mode) {
      // The engine chooses its picture path when it opens the slot.
      if (host) host->stop(10);
      if (daemon) daemon->stop();
      startDaemon("0", c.mode);
      startHost(1, {"--log=info"});
      connect(0, "127.0.0.1");
    }
    const size_t hostFrom = host->lineCount();
    kill(daemon->pid(), c.signal);
    daemon->stop();
    for (const std::string& name : c.gone)
      EXPECT_FALSE(host->waitForText("slot 0: virtual device \"" + name + "\" went away; looking for it again", 20,
                                     hostFrom)
                       .empty())
          << transcripts();
    startDaemon("0", c.mode);
    // A recorder started before the node exists links to nothing: it starts once the node is there.
    ASSERT_TRUE(waitFor([&] { return pwList("Node").find("\"tovek-webcam-audio\"") != std::string::npos; }, 20))
        << pwList("Node");
    // Read at once, both come back within 5 s of the daemon's return.
    const auto wav = dir / (std::string("after-") + c.name + ".wav");
    auto recorder = start({which("pw-record"), "--target", "tovek-webcam-audio", "--rate", "48000", "--channels", "1",
                           "--format", "s16", wav.string()});
    const int frames = kSlowBuild ? 5 : 30;
    const auto file = dir / (std::string("after-") + c.name + ".yuv");
    ASSERT_EQ(captureFrames("tovek-webcam", frames, file, "YUY2", 5 + frames / 30.0 + 3), 0) << transcripts();
    FrameCheck check = checkFrames(file);
    EXPECT_EQ(check.pictures, size_t(frames));
    EXPECT_GT(check.numbered, 0u) << "no picture of the phone's";
    EXPECT_EQ(check.backwards, 0u);
    const double seconds = kSlowBuild ? 30 : 6.5;
    EXPECT_TRUE(waitFor(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(wav, ec) >= 44 + uintmax_t(seconds * 48000 * 2) && !ec;
        },
        kSlowBuild ? 120 : 30));
    kill(recorder->pid(), SIGINT);
    recorder->stop(5);
    int rate = 0;
    size_t firstLoud = 0;
    std::optional<double> pitch = tonePitch(wav, rate, &firstLoud);
    ASSERT_TRUE(pitch.has_value()) << "no tone after the restart\n" << transcripts();
    EXPECT_LT(double(firstLoud) / 48000.0, kSlowBuild ? 25.0 : 5.0) << "the sound came back late";
    EXPECT_NEAR(*pitch, 440.0, 440.0 * 0.02);
    for (const std::string& name : c.gone)
      EXPECT_FALSE(host->waitForText("slot 0: virtual device \"" + name + "\" is back", 1, hostFrom).empty())
          << host->transcript();
    EXPECT_EQ(statusChange(hostFrom), "") << "the host was told of the restart";
  }
}

TEST_F(DesktopEndToEnd, ASectionCutShortByAnotherProgramIsMadeAgainWhileAReaderStreams) {
  startDaemon("0");
  sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
  startHost(1, {"--log=info"});
  connect(0, "127.0.0.1");
  const auto file = dir / "reader";
  auto reader = startReader("tovek-webcam", file);
  ASSERT_TRUE(waitFor([&] { return lastFrameNumber(file).has_value(); }, kSlowBuild ? 120 : 30)) << transcripts();
  const size_t hostFrom = host->lineCount();
  const size_t daemonFrom = daemon->lineCount();
  {
    auto name = engine::posixObjectName(engine::kSlotNames[0].section);
    ASSERT_TRUE(name.has_value());
    int fd = shm_open(name->c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << *name;
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
  }
  EXPECT_FALSE(daemon->waitForText("section slot=0: lost", 20, daemonFrom).empty()) << daemon->transcript();
  const std::optional<uint32_t> before = lastFrameNumber(file);
  ASSERT_TRUE(before.has_value());
  // Newer pictures of the phone's reach the same reader again, within 5 s.
  EXPECT_TRUE(waitFor(
      [&] {
        std::optional<uint32_t> now = lastFrameNumber(file);
        return now && *now > *before + 15;  // half a second of the phone's pictures, not some in flight
      },
      kSlowBuild ? 60 : 5))
      << transcripts();
  EXPECT_FALSE(daemon->waitForText("section slot=0: made again", 1, daemonFrom).empty()) << daemon->transcript();
  reader->stop();
  EXPECT_EQ(statusChange(hostFrom), "") << "the host was told of the loss";
}

#else
// Built as a test program of its own that runs alone: a minute of real-time sound must not
// share the machine with other tests' processes (a recorder starved of the processor loses
// whole cycles whatever the microphone gives it).
namespace {

struct Wav {
  int rate = 0;
  std::vector<int16_t> samples;
};

Wav readWav(const std::filesystem::path& p) {
  Wav w;
  std::vector<uint8_t> file = readFile(p);
  size_t at = 12;
  while (file.size() >= 12 && at + 8 <= file.size()) {
    uint32_t size;
    std::memcpy(&size, file.data() + at + 4, 4);
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && at + 16 <= file.size()) std::memcpy(&w.rate, file.data() + at + 12, 4);
    if (std::memcmp(file.data() + at, "data", 4) == 0) {
      size_t bytes = std::min<size_t>(size, file.size() - at - 8);
      w.samples.resize(bytes / 2);
      std::memcpy(w.samples.data(), file.data() + at + 8, w.samples.size() * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return w;
}

// What a recording of a steady tone shows: where the tone starts, silent stretches and
// broken periods after that (a gap or a cut), and the pitch of each whole second.
struct ToneCheck {
  double firstSoundSeconds = -1;
  size_t silentStretches = 0, brokenPeriods = 0;
  std::string where;
  std::vector<double> pitchPerSecond;
};

ToneCheck checkTone(const Wav& w, double hz) {
  ToneCheck c;
  const std::vector<int16_t>& s = w.samples;
  size_t first = 0;
  while (first < s.size() && std::abs(s[first]) < 2000) ++first;
  if (first == s.size() || w.rate <= 0) return c;
  c.firstSoundSeconds = double(first) / w.rate;
  const size_t window = size_t(w.rate) / 200;  // 5 ms: longer than half a period of the tone
  for (size_t at = first; at + window <= s.size(); at += window) {
    int peak = 0;
    for (size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(int(s[i])));
    if (peak < 2000) {
      if (c.silentStretches++ < 5) c.where += " silent@" + std::to_string(double(at) / w.rate);
    }
  }
  const double period = w.rate / hz;
  std::vector<size_t> crossings;
  for (size_t i = first + 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(i);
  for (size_t k = 1; k < crossings.size(); ++k) {
    double d = double(crossings[k] - crossings[k - 1]);
    // A cut or an inserted stretch breaks a period; a dropped sample here and there does not.
    if (d < period * 0.9 || d > period * 1.1) {
      if (c.brokenPeriods++ < 5) c.where += " broken@" + std::to_string(double(crossings[k]) / w.rate);
    }
  }
  size_t k = 0;
  for (size_t second = first / size_t(w.rate); (second + 1) * size_t(w.rate) <= s.size(); ++second) {
    const size_t from = second * size_t(w.rate), to = from + size_t(w.rate);
    while (k < crossings.size() && crossings[k] < from) ++k;
    size_t a = k, b = k;
    while (b < crossings.size() && crossings[b] < to) ++b;
    if (b - a >= 3 && from >= first) c.pitchPerSecond.push_back(double(b - a - 1) * w.rate / double(crossings[b - 1] - crossings[a]));
  }
  return c;
}

}  // namespace

// A video call reads the camera and the microphone at once for a minute. The microphone keeps
// real time whatever paces the camera: the phone's pictures or the idle picture.
class CallEndToEnd : public DesktopEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(CallEndToEnd, TheMicrophoneKeepsRealTimeWhileTheCameraIsRead) {
  const bool phone = GetParam();
  startDaemon("0");
  startHost(1);
  if (phone) {
    sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
    connect(0, "127.0.0.1");
    // Two seconds of the phone's sound pile up in the daemon while nobody listens (its
    // pictures and sound go out together); the recording must not hear that backlog.
    ASSERT_TRUE(simSaw(*sim, "send video frame=60 ", 30)) << transcripts();
  }
  const size_t from = daemon->lineCount();
  auto camera = startCameraReader("video/x-raw,width=640,height=360");
  ASSERT_FALSE(daemon->waitForText("consumer slot=0 came", 30, from).empty()) << daemon->transcript();
  if (phone) {
    ASSERT_FALSE(daemon->waitForText("pictures slot=0 now 640x360", 30, from).empty()) << daemon->transcript();
  }

  const auto wav = dir / "call.wav";
  auto recorder = start({which("pw-record"), "--target", "tovek-webcam-audio", "--rate", "48000", "--channels", "1",
                         "--format", "s16", wav.string()});
  // The recording's length is measured against the time from its first sample on.
  ASSERT_TRUE(waitFor(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(wav, ec) > 44 && !ec;
      },
      30))
      << transcripts();
  const auto started = std::chrono::steady_clock::now();
  const double seconds = 60;
  std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
  kill(recorder->pid(), SIGINT);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  recorder->stop(5);
  EXPECT_TRUE(camera->waitForText("ERROR", 0.1).empty()) << camera->transcript();
  camera->stop();

  const Wav w = readWav(wav);
  ASSERT_EQ(w.rate, 48000);
  const double recorded = double(w.samples.size()) / w.rate;
  EXPECT_NEAR(recorded, elapsed, elapsed * 0.005) << "seconds of sound in " << elapsed << " s\n" << daemon->transcript();
  // Under ThreadSanitizer the engine decodes too slowly for an unbroken tone; the clock of
  // the microphone is checked above all the same.
  if (!phone || kSlowBuild) return;
  // The reader heard fresh sound: what was queued stayed near the 40 ms the daemon keeps
  // (a write, a cycle and a late reader's two cycles above it at most), not the backlog of up
  // to 200 ms from before it came.
  const std::string left = daemon->waitForText("microphone slot=0 consumer=0 after", 20, from);
  ASSERT_FALSE(left.empty()) << daemon->transcript();
  const size_t at = left.find("at most ");
  ASSERT_NE(at, std::string::npos) << left;
  EXPECT_LE(std::stoi(left.substr(at + 8)), 150) << left;
  const ToneCheck c = checkTone(w, 440.0);
  ASSERT_GE(c.firstSoundSeconds, 0) << "no tone in the recording";
  EXPECT_LT(c.firstSoundSeconds, 1.0);
  EXPECT_EQ(c.silentStretches, 0u) << c.where << "\n" << left;
  EXPECT_EQ(c.brokenPeriods, 0u) << c.where << "\n" << left;
  ASSERT_GE(c.pitchPerSecond.size(), size_t(seconds) - 2);
  std::string pitches;
  size_t off = 0;
  for (double p : c.pitchPerSecond) {
    pitches += " " + std::to_string(p);
    if (std::abs(p - 440.0) > 440.0 * 0.002) ++off;
  }
  EXPECT_EQ(off, 0u) << "pitch per second:" << pitches;
}

INSTANTIATE_TEST_SUITE_P(PhoneOrIdlePicture, CallEndToEnd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PhoneStreaming" : "IdlePicture"; });

#endif

#if !defined(DEVICES_CALL_TESTS)

TEST_F(DesktopEndToEnd, AReaderGetsTheFixedSizeItAsksForAndASecondReaderTheSizeInUse) {
  startDaemon("0");
  sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
  startHost(1);
  connect(0, "127.0.0.1");
  const int frames = kSlowBuild ? 3 : 10;
  for (auto [width, height] : {std::pair{640, 480}, {1920, 1080}, {640, 360}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const auto file = dir / "fixed.yuv";
    ASSERT_EQ(runToEnd({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=tovek-webcam",
                        "num-buffers=" + std::to_string(frames), "!",
                        "video/x-raw,format=YUY2,width=" + std::to_string(width) + ",height=" + std::to_string(height),
                        "!", "filesink", "location=" + file.string()},
                       kSlowBuild ? 240 : 90),
              0)
        << transcripts();
    FrameCheck c = checkFrames(file, 1, width, height);
    EXPECT_EQ(c.pictures, size_t(frames));
    EXPECT_GT(c.numbered, 0u) << c.unnumbered;
    EXPECT_EQ(c.backwards, 0u);
  }

  // Fixed sizes come before the range: programs that skip a range find them.
  std::string offer = cameraOffer();
  EXPECT_GE(count(offer, "Rectangle 640x360"), 1u) << offer;
  EXPECT_GE(count(offer, "Rectangle 1920x1080"), 1u) << offer;
  EXPECT_GE(count(offer, "Choice: type Spa:Enum:Choice:Range"), 1u) << offer;

  // While one reader streams at 640 x 360 the node offers only that format, and a second reader
  // that scales takes it rather than failing to negotiate another.
  const size_t from = daemon->lineCount();
  auto first = startCameraReader("video/x-raw,width=640,height=360");
  ASSERT_FALSE(daemon->waitForText("consumer slot=0 came", 30, from).empty()) << daemon->transcript();
  EXPECT_TRUE(waitFor([&] { return count(offer = cameraOffer(), "Object: size") == 1; }, 20)) << offer;
  EXPECT_EQ(count(offer, "Rectangle 640x360"), 1u) << offer;
  const auto file = dir / "second.yuv";
  EXPECT_EQ(runToEnd({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=tovek-webcam",
                      "num-buffers=" + std::to_string(frames), "!", "videoscale", "!",
                      "video/x-raw,format=YUY2,width=320,height=180", "!", "filesink", "location=" + file.string()},
                     kSlowBuild ? 240 : 90),
            0)
      << transcripts();
  EXPECT_EQ(readFile(file).size(), size_t(frames) * 320 * 180 * 2);
  EXPECT_TRUE(first->waitForText("ERROR", 0.1).empty()) << first->transcript();
  first->stop();
  // Once it has left, every size again.
  EXPECT_TRUE(waitFor([&] { return count(offer = cameraOffer(), "Object: size") > 4; }, 20)) << offer;
}

TEST_F(DesktopEndToEnd, OddSizesReachAReaderInEveryLayout) {
  // 641 x 361 is padded by the engine (YUY2 pairs, I420 chroma); 854 x 480 in I420 has rows
  // that a reader expects on 4-byte strides. Each reaches the reader as the phone's picture,
  // read back through GStreamer's own conversion.
  const char* formats[] = {"BGR", "YUY2", "I420", "ARGB"};
  sim = startSim("127.0.0.1", "Sim phone", "440", "11111111111111111111111111111111");
  for (int32_t layout = 0; layout < 4; ++layout) {
    startDaemon("0", {"--layout", std::to_string(layout)});
    startHost(1);
    connect(0, "127.0.0.1");
    for (auto [width, height] : {std::pair{641, 361}, {854, 480}}) {
      SCOPED_TRACE(std::string(formats[layout]) + " " + std::to_string(width) + "x" + std::to_string(height));
      const int frames = kSlowBuild ? 3 : 8;
      const auto file = dir / "odd.bgr";
      ASSERT_EQ(runToEnd({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=tovek-webcam",
                          "num-buffers=" + std::to_string(frames), "!",
                          std::string("video/x-raw,format=") + formats[layout] + ",width=" + std::to_string(width) +
                              ",height=" + std::to_string(height),
                          "!", "videoconvert", "!", "video/x-raw,format=BGR", "!", "filesink",
                          "location=" + file.string()},
                         kSlowBuild ? 240 : 90),
                0)
          << transcripts();
      // GStreamer's BGR rows start on 4-byte boundaries.
      const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
      expectPhonesPictures(checkFrames(file, 0, width, height, stride), frames);
    }
    stopHostAndDaemon();
  }
}

#endif

}  // namespace
}  // namespace e2e
