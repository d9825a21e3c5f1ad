// The phone's camera and microphone in the programs people open: real browsers through the
// camera portal, and a V4L2 program through PipeWire's V4L2 wrapper. A private D-Bus session
// bus, PipeWire, WirePlumber, pipewire-pulse, Xvfb, the permission store, the portal and its
// GTK backend, the device daemon, the library inside the host tool and the phone simulator are
// all started here and stopped by pid; the test process runs in a network namespace of its own
// (tests/e2e/e2e_main.cpp).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "devices/desktop_session.h"
#include "e2e/child_process.h"
#include "e2e/e2e_main.h"
#include "frame_number_reader.h"
#include "picture_format.h"
#include "support/skip_outside_ci.h"

namespace e2e {
namespace {

constexpr double kTone = 660;  // not the simulator's default, so the page must hear this phone

// Serves one page from 127.0.0.1 and keeps what the page posts back, by path.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }

  std::optional<std::string> waitForPost(const std::string& path, double seconds) {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return posts_.count(path) > 0; }))
      return std::nullopt;
    return posts_[path];
  }
  std::string post(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = posts_.find(path);
    return it == posts_.end() ? "" : it->second;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      answer(fd);
      ::close(fd);
    }
  }
  // One request per connection; a request larger than the bounds below is refused.
  void answer(int fd) {
    constexpr size_t kMaxHead = 16 * 1024, kMaxBody = 1024 * 1024;
    std::string request;
    char buffer[4096];
    size_t headEnd;
    while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
      if (request.size() > kMaxHead) return reply(fd, "413 Too Large", "");
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    std::istringstream head(request.substr(0, headEnd));
    std::string method, target, line;
    head >> method >> target;
    size_t contentLength = 0;
    while (std::getline(head, line)) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.rfind("content-length:", 0) == 0) contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
    }
    if (contentLength > kMaxBody) return reply(fd, "413 Too Large", "");
    std::string body = request.substr(headEnd + 4);
    while (body.size() < contentLength) {
      ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, contentLength - body.size()));
      if (n <= 0) return;
      body.append(buffer, size_t(n));
    }
    body.resize(std::min(body.size(), contentLength));
    if (method == "GET" && target == "/page.html") return reply(fd, "200 OK", page_, "text/html; charset=utf-8");
    if (method != "POST") return reply(fd, "404 Not Found", "");
    {
      std::lock_guard lock(mutex_);
      posts_[target] = body;
    }
    posted_.notify_all();
    reply(fd, "200 OK", "");
  }
  static void reply(int fd, const std::string& status, const std::string& body, const char* type = "text/plain") {
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

  std::string page_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::map<std::string, std::string> posts_;
};

// The "key=value" lines the page posts; a key may repeat.
using Report = std::vector<std::pair<std::string, std::string>>;

Report parseReport(const std::string& text) {
  Report r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return r;
}
std::vector<std::string> values(const Report& r, const std::string& key) {
  std::vector<std::string> all;
  for (const auto& [k, v] : r)
    if (k == key) all.push_back(v);
  return all;
}
std::string value(const Report& r, const std::string& key) {
  std::vector<std::string> all = values(r, key);
  return all.empty() ? "" : all.front();
}
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

// Frame numbers in the order a program saw them; nullopt for a picture without one.
struct FrameRun {
  std::vector<std::optional<uint32_t>> numbers;

  // From the first numbered picture on (before it the camera may still show the idle
  // picture): how many had no number, how many went backwards, how many repeated or skipped.
  size_t unnumbered = 0, backwards = 0, repeated = 0, skipped = 0, distinct = 0;
  void count() {
    auto first = std::find_if(numbers.begin(), numbers.end(), [](auto& n) { return n.has_value(); });
    std::optional<uint32_t> last;
    for (auto it = first; it != numbers.end(); ++it) {
      if (!*it) {
        ++unnumbered;
        continue;
      }
      if (!last || **it > *last) ++distinct;
      if (last && **it < *last) ++backwards;
      if (last && **it == *last) ++repeated;
      if (last && **it > *last + 1) ++skipped;
      last = *it;
    }
  }
  std::string text() const {
    std::string all;
    for (auto& n : numbers) all += (n ? std::to_string(*n) : "-") + " ";
    return all;
  }
};

class ConsumerPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) {
      SKIP_OUTSIDE_CI("needs a network namespace of its own (run as root)");
    }
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pw-cli"})
      ASSERT_FALSE(which(program).empty()) << program << " is missing: scripts/install-deps.sh installs deps/devices.txt";
    dir = std::filesystem::temp_directory_path() / ("consumers-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    for (const char* sub : {"run", "home"}) std::filesystem::create_directories(dir / sub);
    chmod((dir / "run").c_str(), 0700);
    // The programs keep their settings, caches and permission store in here.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "home" / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "home" / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "home" / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // The portal picks the backends meant for this desktop.
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    setenv("TOVEK_IPC_TAG", ("co" + std::to_string(getpid())).c_str(), 1);
    for (const char* name : {"PIPEWIRE_REMOTE", "PULSE_SERVER", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) unsetenv(name);
    std::string path = std::string(E2E_FAKE_BIN) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);

    bus = start({which("dbus-daemon"), "--config-file=" + writeSessionBusConfig(dir, dir / "run" / "bus").string(),
                 "--nofork", "--print-address=1"});
    std::string address = bus->waitForText("unix:", 20);
    ASSERT_FALSE(address.empty()) << bus->transcript();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    pipewire = start({which("pipewire")});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "run" / "pipewire-0"); }, 20)) << pipewire->transcript();
    wireplumber = start({which("wireplumber")});
    ASSERT_TRUE(waitFor([&] { return pwList("Client").find("WirePlumber") != std::string::npos; }, 30))
        << wireplumber->transcript();

    daemon = start({DAEMON_PATH, "--slots", "0"});
    ASSERT_FALSE(daemon->waitForText("pipewire connected", 20).empty()) << daemon->transcript();
    sim = start({PHONE_SIM_PATH, "--bind", "127.0.0.1", "--name", "Sim phone", "--tone", std::to_string(int(kTone)),
                 "--id", "11111111111111111111111111111111"});
    ASSERT_FALSE(sim->waitForText("stream-port", 20).empty()) << sim->transcript();
    host = start({HOST_PATH, "--library", ENGINE_LIBRARY, "--slots", "1"});
    ASSERT_FALSE(host->waitForText("ready", 20).empty()) << host->transcript();
    host->write("open");
    ASSERT_FALSE(host->waitForText("status slot=0 value=0", 20).empty()) << host->transcript();
    host->write("connect 0 127.0.0.1");
    ASSERT_FALSE(host->waitForText("status slot=0 value=3", 30).empty()) << transcripts();
    ASSERT_TRUE(waitFor([&] { return pwList("Node").find("\"tovek-webcam-audio\"") != std::string::npos; }, 20))
        << pwList("Node");
  }

  void TearDown() override {
    // The programs under test first, then the desktop services, the bus last.
    for (auto* p : {program.get(), host.get(), sim.get(), daemon.get(), portal.get(), portalGtk.get(),
                    permissionStore.get(), xvfb.get(), pulse.get(), wireplumber.get(), pipewire.get(), bus.get()}) {
      if (!p) continue;
      p->stop(p == host.get() ? 10 : 0);
      if (p != host.get() && p != daemon.get() && p != sim.get()) continue;
      for (const std::string& line : p->lines())
        EXPECT_TRUE(line.find("Sanitizer") == std::string::npos && line.find("runtime error") == std::string::npos)
            << p->transcript();
    }
    for (auto* p : {&program, &host, &sim, &daemon, &portal, &portalGtk, &permissionStore, &xvfb, &pulse,
                    &wireplumber, &pipewire, &bus})
      p->reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The programs under test are not needed to build or run the library: a machine without them
  // skips, CI fails.
  static void requireProgram(const std::string& path, const std::string& name) {
    if (path.empty() || access(path.c_str(), X_OK) != 0) {
      SKIP_OUTSIDE_CI(name + " is not installed: scripts/install-deps.sh installs deps/consumers.txt");
    }
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, bool ownGroup = false) {
    return std::make_unique<ChildProcess>(std::move(argv), ownGroup);
  }
  // Output of a short command, run to its end.
  std::string output(std::vector<std::string> argv, double seconds = 20) {
    const auto out = dir / "command.out";
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    runToEnd({"/bin/sh", "-c", command + "> '" + out.string() + "' 2>&1"}, seconds);
    std::vector<uint8_t> text = readFile(out);
    return std::string(text.begin(), text.end());
  }
  std::string pwList(const char* kind) { return output({which("pw-cli"), "ls", kind}); }
  bool busHasOwner(const std::string& name) {
    return output({which("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", "string:" + name})
               .find("boolean true") != std::string::npos;
  }

  // What a browser needs besides PipeWire: PulseAudio's protocol for the microphone, an X
  // server for the portal's backend, the permission store with the camera granted to
  // programs outside a sandbox (instead of a click in its dialog), the backend and the portal.
  void startPortal() {
    for (const char* program : {"pipewire-pulse", "Xvfb", "dbus-send"}) requireProgram(which(program), program);
    for (const char* program : {"xdg-permission-store", "xdg-desktop-portal-gtk", "xdg-desktop-portal"})
      requireProgram(std::string("/usr/libexec/") + program, program);
    if (IsSkipped() || HasFatalFailure()) return;
    pulse = start({which("pipewire-pulse")});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir / "run" / "pulse" / "native"); }, 20)) << pulse->transcript();
    // X servers starting at the same moment share one file for their compiled keymap, and one of
    // them may find it half written and give up: such a start is tried again.
    std::string display, failed;
    for (int attempt = 0; attempt < 3 && display.empty(); ++attempt) {
      xvfb = start({which("Xvfb"), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x720x24"});
      display = xvfb->waitForLine(
          [](const std::string& l) { return !l.empty() && std::all_of(l.begin(), l.end(), ::isdigit); }, 20);
      if (display.empty()) {
        xvfb->stop();
        failed += xvfb->transcript();
      }
    }
    ASSERT_FALSE(display.empty()) << failed;
    setenv("DISPLAY", (":" + display).c_str(), 1);

    permissionStore = start({"/usr/libexec/xdg-permission-store", "--replace"});
    ASSERT_TRUE(waitFor([&] { return busHasOwner("org.freedesktop.impl.portal.PermissionStore"); }, 20))
        << permissionStore->transcript();
    std::string granted = output({which("dbus-send"), "--session", "--print-reply",
                                  "--dest=org.freedesktop.impl.portal.PermissionStore",
                                  "/org/freedesktop/impl/portal/PermissionStore",
                                  "org.freedesktop.impl.portal.PermissionStore.SetPermission", "string:devices",
                                  "boolean:true", "string:camera", "string:", "array:string:yes"});
    ASSERT_EQ(granted.find("Error"), std::string::npos) << granted;
    portalGtk = start({"/usr/libexec/xdg-desktop-portal-gtk", "--replace"});
    ASSERT_TRUE(waitFor([&] { return busHasOwner("org.freedesktop.impl.portal.desktop.gtk"); }, 20))
        << portalGtk->transcript();
    portal = start({"/usr/libexec/xdg-desktop-portal", "--replace", "--verbose"});
    ASSERT_TRUE(waitFor([&] { return busHasOwner("org.freedesktop.portal.Desktop"); }, 20)) << portal->transcript();
  }

  std::string transcripts() {
    std::string all;
    for (auto* p : {program.get(), host.get(), sim.get(), daemon.get(), portal.get(), portalGtk.get(), pulse.get(),
                    wireplumber.get(), pipewire.get()})
      if (p) all += p->transcript();
    return all;
  }

  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> bus, pipewire, wireplumber, pulse, xvfb, permissionStore, portalGtk, portal, daemon,
      sim, host, program;
};

// A browser opens the page, which lists the devices, opens the phone's camera and
// microphone at 640 x 360, reads the frame numbers off the pictures and the tone's pitch.
struct Browser {
  const char* name;
  const char* executable;
  std::vector<std::string> (*command)(const std::string& executable, const std::filesystem::path& profile,
                                      const std::string& url);
};

void PrintTo(const Browser& b, std::ostream* os) { *os << b.name; }

// What `program --version` says (its launcher script may complain first).
std::string versionOf(const std::string& program) {
  ChildProcess p({program, "--version"});
  std::string line = p.waitForLine([](const std::string& l) { return l.find("Chromium") == 0 || l.find("Mozilla") == 0; }, 20);
  p.stop(5);
  return line;
}

const Browser kBrowsers[] = {
    {"Chromium", "chromium",
     [](const std::string& executable, const std::filesystem::path& profile, const std::string& url) {
       std::vector<std::string> argv = {executable, "--headless=new", "--use-fake-ui-for-media-stream",
                                        "--enable-features=WebRtcPipeWireCamera",
                                        "--user-data-dir=" + profile.string(), "--disable-background-networking",
                                        "--disable-component-update", "--disable-sync", "--no-first-run",
                                        "--disable-quic", "--autoplay-policy=no-user-gesture-required"};
       // Its sandbox refuses to run as root.
       if (geteuid() == 0) argv.push_back("--no-sandbox");
       argv.push_back(url);
       return argv;
     }},
    {"Firefox", "firefox-esr",
     [](const std::string& executable, const std::filesystem::path& profile, const std::string& url) {
       std::filesystem::create_directories(profile);
       std::ofstream(profile / "user.js") << "user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n"
                                             "user_pref(\"media.navigator.permission.disabled\", true);\n"
                                             "user_pref(\"media.autoplay.default\", 0);\n"
                                             "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                             "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                             "user_pref(\"app.update.disabledForTesting\", true);\n";
       return std::vector<std::string>{executable, "--headless", "--no-remote", "--profile", profile.string(),
                                       url};
     }},
};

class BrowserPage : public ConsumerPrograms, public ::testing::WithParamInterface<Browser> {};

TEST_P(BrowserPage, ListsThePhoneAndShowsItsPicturesAndTone) {
  const Browser& browser = GetParam();
  const std::string executable = which(browser.executable);
  requireProgram(executable, browser.executable);
  if (IsSkipped() || HasFatalFailure()) return;
  startPortal();
  if (IsSkipped() || HasFatalFailure()) return;
  std::cout << "browser: " << versionOf(executable) << std::endl;

  std::vector<uint8_t> page = readFile(CONSUMER_PAGE);
  ASSERT_FALSE(page.empty()) << CONSUMER_PAGE;
  // A browser that crashes gets one more try with a fresh profile; a second crash fails. On a
  // starved machine both now and then do in their own code: Firefox's headless compositor
  // (it writes a minidump), and Chromium's PipeWire capture thread checks fail (it prints
  // "Fatal error in:" and the page reports that the camera could not start).
  std::optional<std::string> posted;
  std::string reached, crashed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto profile = dir / ("profile" + std::to_string(attempt));
    PageServer server(std::string(page.begin(), page.end()));
    ASSERT_GT(server.port(), 0);
    program = start(browser.command(executable, profile, "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html"),
                    true);
    posted = server.waitForPost("/result", 120);
    reached = server.post("/progress");
    std::error_code ec;
    const bool dumped = !std::filesystem::is_empty(profile / "minidumps", ec) && !ec;
    const bool failedCheck = program->transcript().find("# Fatal error in:") != std::string::npos;
    const bool pageFailed = !posted || !value(parseReport(*posted), "error").empty();
    if (!pageFailed || !(dumped || failedCheck) || attempt == 1) break;
    crashed += program->transcript();
    program->stop(5);
    std::cout << "the browser crashed at \"" << reached << "\"; once more" << std::endl;
  }
  ASSERT_TRUE(posted.has_value()) << "the page did not finish; it got as far as: " << reached << "\n"
                                  << crashed << transcripts();
  std::cout << "the page's report:\n" << *posted;
  const Report r = parseReport(*posted);
  ASSERT_EQ(value(r, "error"), "") << transcripts();
  ASSERT_EQ(value(r, "result"), "done");

  // Listed by name, and the tracks the page opened are the phone's.
  std::vector<std::string> cameras = values(r, "videoinput"), microphones = values(r, "audioinput");
  EXPECT_NE(std::find(cameras.begin(), cameras.end(), "Tovek Webcam"), cameras.end());
  EXPECT_NE(std::find(microphones.begin(), microphones.end(), "Tovek Webcam Audio"), microphones.end());
  EXPECT_EQ(value(r, "video-track"), "Tovek Webcam");
  EXPECT_EQ(value(r, "audio-track"), "Tovek Webcam Audio");
  EXPECT_EQ(value(r, "size"), "640x360");

  // The phone's pictures in order: once the first numbered one arrives every picture carries a
  // number (none torn, none idle), none goes back. A browser may skip pictures (more so on a
  // busy machine); a stream stuck on one picture shows as too few distinct numbers.
  FrameRun run;
  for (const std::string& w : words(value(r, "frames")))
    run.numbers.push_back(w == "-" ? std::nullopt : std::optional<uint32_t>(std::stoul(w)));
  run.count();
  ASSERT_EQ(run.numbers.size(), 90u);
  EXPECT_EQ(run.unnumbered, 0u) << run.text();
  EXPECT_EQ(run.backwards, 0u) << run.text();
  EXPECT_GE(run.distinct, 45u) << run.text();

  // The tone at its pitch: the middle of nine readings within 0.5 % (a pitch that drifts shows in
  // all of them). On an idle machine every reading is within 0.1 %; a browser starved of CPU
  // loses bits of sound, which smears a reading or two.
  std::vector<double> pitches;
  for (const std::string& w : words(value(r, "pitch"))) pitches.push_back(std::stod(w));
  ASSERT_EQ(pitches.size(), 9u);
  std::sort(pitches.begin(), pitches.end());
  EXPECT_NEAR(pitches[4], kTone, kTone * 0.005) << daemon->transcript();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserPage, ::testing::ValuesIn(kBrowsers),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that only opens /dev/video* (here ffmpeg) through PipeWire's V4L2 wrapper: it lists
// the node's fixed sizes and its frame rate and gets the size it asks for, picture after picture.
TEST_F(ConsumerPrograms, AV4l2ProgramListsTheSizesAndGetsConsecutivePictures) {
  for (const char* program : {"pw-v4l2", "ffmpeg"}) requireProgram(which(program), program);
  if (IsSkipped() || HasFatalFailure()) return;
  // The wrapper answers for any /dev/videoN name; no such device exists here.
  const std::string device = "/dev/video0";
  std::string formats = output({which("pw-v4l2"), which("ffmpeg"), "-hide_banner", "-f", "v4l2", "-list_formats", "all",
                                "-i", device});
  std::string sizes;
  for (std::istringstream in(formats); std::getline(in, sizes);)
    if (sizes.find("yuyv422") != std::string::npos) break;
  for (const char* size : {"640x360", "640x480", "1280x720", "1920x1080"})
    EXPECT_NE(sizes.find(size), std::string::npos) << size << " is not listed:\n" << formats;

  const int frames = 60;
  const auto file = dir / "v4l2.yuv";
  std::string log = output({which("pw-v4l2"), which("ffmpeg"), "-hide_banner", "-nostdin", "-f", "v4l2", "-video_size",
                            "640x360", "-i", device, "-frames:v", std::to_string(frames),
                            // Every picture as it came, numbered in order (the wrapper's timestamps may tie).
                            "-fps_mode", "passthrough", "-vf", "setpts=N/(30*TB)",
                            "-c:v", "rawvideo", "-pix_fmt", "yuyv422", "-f", "rawvideo", file.string()},
                           60);
  SCOPED_TRACE(log);
  EXPECT_NE(log.find("yuyv422, 640x360"), std::string::npos) << "the size asked for is not the size given";
  EXPECT_NE(log.find("30 fps"), std::string::npos) << "no frame rate";

  using namespace engine::devices;
  const PictureFormat f = pictureFormatFor(640, 360, 1);
  const size_t size = pictureBytes(f);
  std::vector<uint8_t> all = readFile(file);
  ASSERT_EQ(all.size(), size * frames) << transcripts();
  engine::vdev::FrameNumberReader reader;
  reader.setSource(640, 360);
  FrameRun run;
  for (size_t at = 0; at + size <= all.size(); at += size) run.numbers.push_back(reader.read(all.data() + at, size, f));
  run.count();
  EXPECT_TRUE(run.numbers.front().has_value()) << run.text();
  EXPECT_EQ(run.unnumbered, 0u) << run.text();
  EXPECT_EQ(run.backwards, 0u) << run.text();
  // Picture after picture: on an idle machine every step is +1; a reader that falls behind on a
  // busy one may miss the odd picture. A node at the wrong rate misses or repeats every few.
  EXPECT_LE(run.repeated + run.skipped, size_t(frames / 20)) << run.text();
}

// V4L2 programs probe the device, close it and open it again at once, and between asking for
// buffers and starting they pause their link. Each time the reader gets its pictures: the pause
// is not taken for the reader leaving, whose new offer would renegotiate the link under its
// buffers.
TEST_F(ConsumerPrograms, AV4l2ProgramThatProbesAndReopensGetsPicturesEveryTime) {
  for (const char* program : {"pw-v4l2", "ffmpeg"}) requireProgram(which(program), program);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string device = "/dev/video0";
  const int frames = 5;
  const auto file = dir / "reopen.yuv";
  const size_t bytes = engine::devices::pictureBytes(engine::devices::pictureFormatFor(640, 360, 1)) * frames;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string formats =
        output({which("pw-v4l2"), which("ffmpeg"), "-hide_banner", "-f", "v4l2", "-list_formats", "all", "-i", device});
    EXPECT_NE(formats.find("640x360"), std::string::npos) << formats;
    std::filesystem::remove(file);
    std::string log = output({which("pw-v4l2"), which("ffmpeg"), "-hide_banner", "-nostdin", "-f", "v4l2", "-video_size",
                              "640x360", "-i", device, "-frames:v", std::to_string(frames), "-c:v", "rawvideo",
                              "-pix_fmt", "yuyv422", "-f", "rawvideo", file.string()},
                             60);
    EXPECT_NE(log.find("yuyv422, 640x360"), std::string::npos) << log;
    ASSERT_EQ(readFile(file).size(), bytes) << log << transcripts();
  }
}

}  // namespace
}  // namespace e2e
