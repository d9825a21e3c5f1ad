// The application's window driven through its widgets, against the phone simulator and the
// device daemon, with the library loaded into this process as the application loads it. Each
// test function runs as a process of its own (one library session per process), in a network
// namespace made by main, with every program it needs started here and stopped by pid.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "device_watch.h"
#include "e2e/child_process.h"
#include "engine_api.h"
#include "main_window.h"
#include "passcode_dialog.h"
#include "preview_widget.h"
#include "slot_panel.h"
#include "support/own_network_namespace.h"
#include "testmedia/test_picture.h"

using e2e::ChildProcess;

namespace {

// Sixteen bytes in lowercase hex, the form PasscodeStore::key() gives, so the passcode test can
// use it directly as a settings key.
constexpr const char* kSimId = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";

// Lets init() fail instead of skip on a build server, where a run of nothing but skipped tests
// would look like success.
bool inCi() {
  const QByteArray ci = qgetenv("CI");
  return ci == "true" || ci == "1";
}

// Searches PATH as it is at the call, so after init() the programs in E2E_FAKE_BIN are found
// first. Gives an empty string when there is no such program.
std::string which(const std::string& program) {
  const QString found = QStandardPaths::findExecutable(QString::fromStdString(program));
  return found.toStdString();
}

// The names of this process's threads.
QStringList threadNames() {
  // Serves the failure message of the quit test. A thread that ends between the listing and the
  // open has no readable name and is left out.
  QStringList names;
  for (const QString& t : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + t + "/comm");
    if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll().trimmed());
  }
  names.sort();
  return names;
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // Thread entries are named by number, so the leading dot singles out "." and "..".
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Processes whose parent is this one.
std::set<pid_t> childProcesses() {
  // Finds direct children only, by the PPid line of each status file. A child that ended but was
  // not waited for still has its entry and counts.
  std::set<pid_t> out;
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = pid_t(atoi(e->d_name));
    // atoi gives 0 for names such as "self", which drops the entries that are not processes. A
    // process may also vanish before its status is opened; it is then passed over.
    if (pid <= 0) continue;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("PPid:") && line.mid(5).trimmed().toInt() == self) out.insert(pid);
  }
  closedir(d);
  return out;
}

// The widget's Format_RGB32 lies in memory as B, G, R, X on a little-endian machine, hence the
// Bgra layout. Before the first picture is read the image is null and there is no number.
std::optional<uint32_t> previewFrame(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  engine::testmedia::PictureView view{image.constBits(), size_t(image.sizeInBytes()), int(image.bytesPerLine()),
                                      image.width(), image.height(), engine::testmedia::PixelLayout::Bgra, false};
  return engine::testmedia::readFrameNumber(view);
}

// The published 64-bit FNV-1a of a plain ASCII text (what the library's hash gives for it).
uint64_t fnv1a(const char* text) {
  // Worked out here instead of asked of the library, so the stored hash is checked against an
  // independent value. Each byte is mixed in before the multiplication, which wraps at 64 bits by
  // design.
  uint64_t h = 0xcbf29ce484222325ull;
  for (; *text; ++text) h = (h ^ uint8_t(*text)) * 0x100000001b3ull;
  return h;
}

}  // namespace

// Qt Test runs each private slot as a test, with init() before it and cleanup() after it. The
// helpers sit in the plain private section so that they are not run as tests.
class AppTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void phoneAppearsStreamsAndThePreviewCounts();
  void chosenResolutionReachesThePhone();
  void passcodeIsAskedStoredAndAskedAgainWhenWrong();
  void badAddressesShowTheirReason();
  void missingDaemonIsShownAndStarted();
  void closedWindowKeepsTheCameraStreaming();
  void quitEndsEverySlotAndLeavesNothingBehind();
  void startAtLoginWritesTheAutostartEntry();
  void writesTheScreenshot();

 private:
  void startPipeWire();
  // `served` lists the slots to give devices, separated by commas, such as "0,1".
  void startDaemon(const char* served = "0");
  void startSim(QStringList extra = {});
  void startWindow();
  void connectTo(const QString& address);
  bool waitStatus(int value, int seconds);
  std::optional<uint32_t> waitPreviewFrame(int seconds, std::optional<uint32_t> after = std::nullopt);
  SlotPanel* panel() { return window->panel(0); }
  // Finds a widget at any depth by its object name, so the names given with setObjectName() are
  // part of what these tests rely on. A missing one ends the process, since no later step could
  // work without it.
  template <typename W>
  W* child(QObject* parent, const char* name) {
    W* w = parent->findChild<W*>(name);
    if (!w) qFatal("no widget %s", name);
    return w;
  }
  // What the started programs printed, for failure messages; those a test did not start are passed
  // over.
  std::string transcripts() {
    std::string all;
    for (auto* p : {sim.get(), daemon.get(), pipewire.get(), wireplumber.get()})
      if (p) all += p->transcript();
    return all;
  }

  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> bus, pipewire, wireplumber, daemon, sim;
  std::unique_ptr<MainWindow> window;
  // Pid of a daemon the window started itself, 0 when there is none. No ChildProcess owns it, so
  // cleanup() has to end it by pid.
  qint64 startedDaemon = 0;
};

void AppTest::init() {
  // main() sets this variable once the process is in its own namespace. Without it the test is
  // skipped on a developer's machine but fails in CI.
  if (qgetenv("ENGINE_E2E_NETNS").isEmpty()) {
    if (inCi()) QFAIL("cannot run in CI: needs a network namespace of its own (run as root)");
    QSKIP("needs a network namespace of its own (run as root)");
  }
  // The pid keeps test processes running side by side apart; a directory left under a reused pid
  // is emptied first.
  dir = std::filesystem::temp_directory_path() / ("app-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "run");
  // A runtime directory must belong to its user alone, and PipeWire puts its socket there.
  chmod((dir / "run").c_str(), 0700);
  // Set before any program or window starts, since children inherit the environment. Runtime,
  // configuration, device and settings paths all lie below dir, so the user's own files stay
  // untouched and cleanup() can remove everything at once.
  qputenv("XDG_RUNTIME_DIR", (dir / "run").c_str());
  qputenv("XDG_CONFIG_HOME", (dir / "config").c_str());
  qputenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str());
  qputenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str());
  qputenv("TOVEK_IPC_TAG", ("app" + std::to_string(getpid())).c_str());
  // Names a socket that nothing creates, so phones attached to this machine by USB cannot show up
  // in a test.
  qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str());
  qputenv("TOVEK_DNSSD_BACKEND", "none");
  // A value from the user's session would lead clients to another PipeWire than the one in the
  // runtime directory.
  qunsetenv("PIPEWIRE_REMOTE");
  // Placed in front, so a program there hides the system's one of the same name, while the others
  // are still found.
  qputenv("PATH", QByteArray(E2E_FAKE_BIN) + ":" + qgetenv("PATH"));
}

void AppTest::cleanup() {
  // The window ends first, while the simulator and the daemon still run, so its slots close
  // against live partners.
  if (window) window->quit();
  window.reset();
  // A sanitizer report in a child process would not fail the window's own checks, so both forms of
  // its message are looked for in the output.
  for (auto* p : {sim.get(), daemon.get()})
    if (p)
      for (const std::string& line : p->lines())
        QVERIFY2(line.find("Sanitizer") == std::string::npos && line.find("runtime error") == std::string::npos,
                 p->transcript().c_str());
  if (startedDaemon > 0) {
    kill(pid_t(startedDaemon), SIGTERM);
    // Signal 0 only asks whether the pid still exists; 100 rounds of 50 ms give the daemon about 5
    // seconds to end.
    for (int i = 0; i < 100 && kill(pid_t(startedDaemon), 0) == 0; ++i) QThread::msleep(50);
  }
  // Users stop before what they use: the daemon before wireplumber and pipewire, and the bus last.
  for (auto* p : {sim.get(), daemon.get(), wireplumber.get(), pipewire.get(), bus.get()})
    if (p) p->stop();
  sim.reset();
  daemon.reset();
  wireplumber.reset();
  pipewire.reset();
  bus.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void AppTest::startPipeWire() {
  // Looked up before anything starts, so a missing program is named at once instead of showing up
  // later as a timeout.
  for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "pw-dump"})
    QVERIFY2(!which(program).empty(), program);
  bus = std::make_unique<ChildProcess>(std::vector<std::string>{which("dbus-daemon"), "--session", "--nofork",
                                                                "--print-address=1"});
  // The bus prints its address on standard output. It is exported before pipewire and wireplumber
  // start, because they inherit it and must not join the user's session bus.
  const std::string address = bus->waitForText("unix:", 20);
  QVERIFY2(!address.empty(), bus->transcript().c_str());
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  pipewire = std::make_unique<ChildProcess>(std::vector<std::string>{which("pipewire")});
  // wireplumber connects when it starts, so the socket has to exist first.
  QVERIFY(QTest::qWaitFor([&] { return std::filesystem::exists(dir / "run" / "pipewire-0"); }, 20000));
  wireplumber = std::make_unique<ChildProcess>(std::vector<std::string>{which("wireplumber")});
}

void AppTest::startDaemon(const char* served) {
  daemon = std::make_unique<ChildProcess>(std::vector<std::string>{DAEMON_PATH, "--slots", served});
  // Waits for slot 0 alone; a test that serves more slots has to wait for the others itself.
  QVERIFY2(QTest::qWaitFor([] { return DeviceWatch::slotPresent(0); }, 20000), daemon->transcript().c_str());
}

void AppTest::startSim(QStringList extra) {
  std::vector<std::string> args = {PHONE_SIM_PATH, "--bind", "127.0.0.1", "--name", "Sim phone", "--id", kSimId,
                                   "--clock-numbers", "--no-audio"};
  // The extra arguments follow the defaults, so a test adds to the common setup without repeating
  // it.
  for (const QString& e : extra) args.push_back(e.toStdString());
  sim = std::make_unique<ChildProcess>(args);
  // Waiting for the port line keeps connectTo() from running ahead of the simulator.
  QVERIFY2(!sim->waitForText("stream-port", 20).empty(), sim->transcript().c_str());
}

void AppTest::startWindow() {
  // The second option makes close() hide the window instead of ending it, which the closed window
  // test depends on.
  window = std::make_unique<MainWindow>(MainWindow::Options{ENGINE_LIBRARY, true});
  window->show();
  // Mouse and key events are sent to real widgets afterwards, so the window must be on screen
  // first.
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QVERIFY(window->start());
}

void AppTest::connectTo(const QString& address) {
  auto* field = child<QLineEdit>(panel(), "address");
  // A test may connect more than once, and typing would otherwise add to the earlier address.
  field->clear();
  QTest::keyClicks(field, address);
  QTest::mouseClick(child<QPushButton>(panel(), "connect"), Qt::LeftButton);
}

bool AppTest::waitStatus(int value, int seconds) {
  // qWaitFor keeps handling events while it polls, so timers and queued signals still reach the
  // panel. A status that lasts only a moment may be missed between two looks.
  return QTest::qWaitFor([&] { return panel()->status() == value; }, seconds * 1000);
}

// Without `after`, the first readable number will do; with it the number must be larger, so after
// 41 another 41 keeps waiting and 42 ends the wait. The condition is tested again at the end
// because a timeout can leave an old number in `seen`.
std::optional<uint32_t> AppTest::waitPreviewFrame(int seconds, std::optional<uint32_t> after) {
  std::optional<uint32_t> seen;
  (void)QTest::qWaitFor(
      [&] {
        seen = previewFrame(window->preview()->picture());
        return seen && (!after || *seen > *after);
      },
      seconds * 1000);
  return seen && (!after || *seen > *after) ? seen : std::nullopt;
}

void AppTest::phoneAppearsStreamsAndThePreviewCounts() {
  startDaemon();
  startSim();
  startWindow();
  // The panel waited for its devices and opened the slot.
  QVERIFY2(waitStatus(ENGINE_IDLE, 20), qPrintable(panel()->statusLine()));
  QCOMPARE(child<QLabel>(panel(), "status")->text(), QStringLiteral("Looking for a phone"));
  connectTo("127.0.0.1");
  QVERIFY2(waitStatus(ENGINE_STREAMING, 30), (panel()->statusLine().toStdString() + transcripts()).c_str());
  QCOMPARE(child<QLabel>(panel(), "status")->text(), QStringLiteral("Streaming"));

  auto* phones = child<QListWidget>(panel(), "phones");
  QVERIFY(QTest::qWaitFor(
      [&] {
        // The arrow is what SlotPanel::phoneItem() puts before the current phone; the rest is the
        // name it was given.
        for (int i = 0; i < phones->count(); ++i)
          if (phones->item(i)->text() == QStringLiteral("\u25B6 Sim phone [WiFi]")) return true;
        return false;
      },
      20000));
  QVERIFY(phones->currentItem() && phones->currentItem()->font().bold());

  // The preview shows the phone's own pictures, numbered by the simulator, in growing order.
  const std::optional<uint32_t> first = waitPreviewFrame(20);
  QVERIFY2(first.has_value(), "no frame number on the preview");
  const std::optional<uint32_t> later = waitPreviewFrame(20, first);
  QVERIFY2(later.has_value(), "the preview's frame number did not grow");
  // PreviewWidget takes rates down to 10 per second, so 100 ms is the longest interval it sets.
  QVERIFY(window->preview()->refreshIntervalMs() > 0 && window->preview()->refreshIntervalMs() <= 100);

  // A click on the middle of the picture focuses the phone there.
  const size_t from = sim->lineCount();
  QTest::mouseClick(window->preview(), Qt::LeftButton, {}, window->preview()->rect().center());
  const std::string focus = sim->waitForText("recv Focus ", 10, from);
  float x = -1, y = -1;
  QVERIFY2(std::sscanf(focus.c_str(), "recv Focus x=%f y=%f", &x, &y) == 2, transcripts().c_str());
  // The middle pixel is not exactly one half: in 640 pixels it is 319, which gives 0.498. The
  // tolerance covers that.
  QVERIFY2(std::abs(x - 0.5f) < 0.01f && std::abs(y - 0.5f) < 0.01f, focus.c_str());
}

void AppTest::chosenResolutionReachesThePhone() {
  startDaemon();
  startSim();
  startWindow();
  QVERIFY(waitStatus(ENGINE_IDLE, 20));
  connectTo("127.0.0.1");
  QVERIFY2(waitStatus(ENGINE_STREAMING, 30), transcripts().c_str());
  // The choice made on connecting, before the user touches the box; the test then picks a
  // different size so that the change can be seen.
  const std::string firstChoice = sim->waitForText("recv FormatChoice", 10);
  QVERIFY(!firstChoice.empty());
  // A size the phone offers and the engine did not choose by itself.
  const QString want = firstChoice.find("1920x1080") == std::string::npos ? "1920 x 1080" : "640 x 360";
  auto* combo = child<QComboBox>(panel(), "resolution");
  QVERIFY(QTest::qWaitFor([&] { return combo->findText(want) >= 0; }, 10000));
  const size_t from = sim->lineCount();
  // Keys are used because they emit activated as a user's choice does, while setCurrentIndex()
  // would not. Each step down may send its own choice, so the check below looks for the wanted
  // size and not for the next message.
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Home);
  while (combo->currentText() != want && combo->currentIndex() < combo->count() - 1) QTest::keyClick(combo, Qt::Key_Down);
  QCOMPARE(combo->currentText(), want);
  // The box shows "640 x 360" where the simulator prints "640x360", so the spaces are taken out.
  const std::string sent = "recv FormatChoice codec=1 " + QString(want).remove(' ').toStdString();
  QVERIFY2(!sim->waitForText(sent, 20, from).empty(), transcripts().c_str());
}

void AppTest::passcodeIsAskedStoredAndAskedAgainWhenWrong() {
  startDaemon();
  startSim({"--passcode-challenge", "1122334455667788", "--passcode", "4711"});
  startWindow();
  QVERIFY(waitStatus(ENGINE_IDLE, 20));
  connectTo("127.0.0.1");

  // Looked up afresh at each use, since the dialog is destroyed once answered and a kept pointer
  // would dangle.
  auto dialog = [&]() -> PasscodeDialog* { return window->findChild<PasscodeDialog*>("passcodeDialog"); };
  auto answer = [&](const char* passcode) {
    PasscodeDialog* d = dialog();
    auto* field = child<QLineEdit>(d, "passcode");
    QTest::keyClicks(field, passcode);
    // Return in the field presses the dialog's default button, OK.
    QTest::keyClick(field, Qt::Key_Return);
    // The dialog goes when answered.
    QVERIFY(QTest::qWaitFor([&] { return dialog() == nullptr; }, 5000));
  };
  QVERIFY2(QTest::qWaitFor([&] { return dialog() && dialog()->isVisible(); }, 30000), transcripts().c_str());
  QVERIFY2(dialog()->message().contains("\u201CSim phone\u201D"), qPrintable(dialog()->message()));
  // No hash was stored for this phone yet, so the first question must not speak of a wrong
  // passcode.
  QVERIFY(!dialog()->message().contains("wrong"));
  QCOMPARE(child<QLabel>(panel(), "status")->text(), QStringLiteral("Passcode needed"));

  // A wrong passcode: the phone refuses it and the dialog asks again, saying so.
  answer("1234");
  // After the refusal the phone asks again: PasscodeStore::answerQuery() finds the id among those
  // tried, forgets the hash and sets `wrong`, which the next dialog has to pass on.
  QVERIFY2(!sim->waitForText("mismatch", 30).empty(), transcripts().c_str());
  QVERIFY2(QTest::qWaitFor([&] { return dialog() && dialog()->message().contains("wrong"); }, 30000),
           transcripts().c_str());

  answer("4711");
  QVERIFY2(!sim->waitForText(" ok", 30).empty(), transcripts().c_str());
  QVERIFY2(waitStatus(ENGINE_STREAMING, 30), transcripts().c_str());

  // The right hash, and only it, stays in the user's settings, readable by the user alone.
  const QString file = window->settings().filePath();
  struct stat st {};
  QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
  QCOMPARE(int(st.st_mode & 0777), 0600);
  QSettings stored(file, QSettings::IniFormat);
  // The hash is kept as hexadecimal text without leading zeros.
  QCOMPARE(stored.value(QStringLiteral("passcodes/%1").arg(kSimId)).toString(), QString::number(fnv1a("4711"), 16));
  QCOMPARE(stored.childGroups(), QStringList{"passcodes"});
  stored.beginGroup("passcodes");
  // Both answers were filed under the same phone id, so one key is all that may remain.
  QCOMPARE(stored.childKeys().size(), 1);
}

void AppTest::badAddressesShowTheirReason() {
  startDaemon();
  startWindow();
  QVERIFY(waitStatus(ENGINE_IDLE, 20));
  const struct {
    const char* address;
    const char* reason;
  } cases[] = {
      {"no such:address:at all", "not an address"},
      // Nothing listens there.
      {"127.0.0.1:4111/4112", "info port 4112: connection refused"},
  };
  for (const auto& c : cases) {
    connectTo(c.address);
    // The second case begins with the first one's failure still on the panel. Waiting for the
    // status alone would succeed at once, so the case's own reason is required too.
    QVERIFY2(QTest::qWaitFor(
                 [&] { return panel()->status() == ENGINE_FAILED && panel()->statusLine().contains(c.reason); }, 20000),
             qPrintable(QString("%1: %2").arg(c.address, panel()->statusLine())));
    QVERIFY(child<QLabel>(panel(), "status")->text().startsWith("Failed: "));
  }
}

void AppTest::missingDaemonIsShownAndStarted() {
  startWindow();
  auto* daemonLabel = child<QLabel>(window.get(), "daemon");
  auto* start = child<QPushButton>(window.get(), "startDaemon");
  // Read without waiting: the label has to be right by the time start() returns.
  QVERIFY(daemonLabel->text().contains("not running"));
  QVERIFY(start->isVisible());
  QCOMPARE(panel()->status(), SlotPanel::kWaitingForDevices);  // it waits for its devices instead of failing
  // No user service manager here: the window starts the daemon program itself.
  QTest::mouseClick(start, Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return window->devices().startedDaemonPid() > 0; }, 20000));
  // Noted before the checks that follow, so cleanup() ends the daemon even when one of them fails.
  startedDaemon = window->devices().startedDaemonPid();
  QVERIFY(QTest::qWaitFor([&] { return daemonLabel->text().contains("are there"); }, 20000));
  QVERIFY(!start->isVisible());
  // Nothing is clicked in between: the waiting slot opens by itself once its devices exist.
  QVERIFY2(waitStatus(ENGINE_IDLE, 20), qPrintable(panel()->statusLine()));
}

void AppTest::closedWindowKeepsTheCameraStreaming() {
  startPipeWire();
  startDaemon();
  // The reader names the camera as its target, so the daemon has to be connected to PipeWire
  // before the reader starts.
  QVERIFY2(!daemon->waitForText("pipewire connected", 20).empty(), daemon->transcript().c_str());
  startSim();
  startWindow();
  QVERIFY(waitStatus(ENGINE_IDLE, 20));
  connectTo("127.0.0.1");
  QVERIFY2(waitStatus(ENGINE_STREAMING, 30), transcripts().c_str());

  window->close();
  // Hidden but not quitted is the state under test: close() must leave the slot running.
  QVERIFY(!window->isVisible());
  QVERIFY(!window->quitted());
  // A real PipeWire client reads the camera while the window is closed; the window lists it.
  const auto frames = dir / "frames.yuv";
  // filesink writes the raw pictures end to end without headers, so the file can be cut at fixed
  // steps. The buffer limit only bounds the file; the reader is stopped much earlier.
  ChildProcess reader({which("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=tovek-webcam", "num-buffers=2000",
                       "!", "video/x-raw,format=YUY2,width=640,height=360", "!", "filesink",
                       "location=" + frames.string()});
  auto* readers = child<QLabel>(window.get(), "readers");
  QVERIFY2(QTest::qWaitFor([&] { return readers->text().contains("gst"); }, 30000), qPrintable(readers->text()));
  // Pictures numbered by the phone arrive, in growing order.
  const qint64 pictureBytes = 640 * 360 * 2;
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo(QString::fromStdString(frames.string())).size() >= 30 * pictureBytes; },
                          60000));
  reader.stop();
  QFile f(QString::fromStdString(frames.string()));
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QByteArray all = f.readAll();
  std::optional<uint32_t> last;
  int numbered = 0;
  // The bound leaves out a last picture that was cut short when the reader stopped.
  for (qint64 at = 0; at + pictureBytes <= all.size(); at += pictureBytes) {
    engine::testmedia::PictureView view{reinterpret_cast<const uint8_t*>(all.constData() + at), size_t(pictureBytes),
                                        640 * 2, 640, 360, engine::testmedia::PixelLayout::Yuy2, false};
    std::optional<uint32_t> n = engine::testmedia::readFrameNumber(view);
    // Pictures without a readable number are passed over; the count below makes sure that enough
    // had one.
    if (!n) continue;
    ++numbered;
    // Equal numbers are accepted, since the camera may deliver the same picture twice; only a step
    // back fails.
    if (last) QVERIFY(*n >= *last);
    last = n;
  }
  QVERIFY2(numbered >= 20, qPrintable(QString("%1 numbered pictures").arg(numbered)));
  QCOMPARE(panel()->status(), int(ENGINE_STREAMING));
}

void AppTest::quitEndsEverySlotAndLeavesNothingBehind() {
  startDaemon("0,1");
  startSim();
  // Both snapshots are taken after the test's own programs start and before the window exists, so
  // any difference at the end comes from the window.
  const std::set<pid_t> fixtures = childProcesses();
  const size_t threadsBefore = threadCount();
  startWindow();
  // Two slots: the second added with the button, then both opened.
  QTest::mouseClick(child<QPushButton>(window.get(), "addSlot"), Qt::LeftButton);
  QCOMPARE(window->panelCount(), 2);
  // The added slot is also in the settings, not just on the screen.
  QCOMPARE(window->settings().slotCount(), 2);
  QVERIFY(waitStatus(ENGINE_IDLE, 20));
  QVERIFY(QTest::qWaitFor([&] { return window->panel(1)->status() == ENGINE_IDLE; }, 20000));
  QCOMPARE(window->panel(1)->title(), QStringLiteral("Tovek Webcam #2"));
  connectTo("127.0.0.1");
  QVERIFY2(waitStatus(ENGINE_STREAMING, 30), transcripts().c_str());
  // Waiting for a picture means that quitting is tried with the preview and a stream at work.
  QVERIFY(waitPreviewFrame(20).has_value());
  // Shows that the window did add threads; otherwise the later comparison would prove nothing.
  QVERIFY(threadCount() > threadsBefore);

  // Triggered directly by its object name, so the test needs no system tray.
  QAction* quit = window->findChild<QAction*>("quit");
  QVERIFY(quit);
  quit->trigger();
  QVERIFY(window->quitted());
  QVERIFY(!window->isVisible());
  // Every thread of the library and of the window ends (an ending thread may still be leaving
  // the kernel's list as Quit returns); no program the window started is left.
  QVERIFY2(QTest::qWaitFor([&] { return threadCount() == threadsBefore; }, 5000), qPrintable(threadNames().join(", ")));
  // Equality works both ways: no extra child may be left, and the daemon and the simulator must
  // still be running.
  QVERIFY(childProcesses() == fixtures);
  // The phone's side confirms that the connection was closed.
  QVERIFY2(!sim->waitForText("client closed", 10).empty(), transcripts().c_str());
}

void AppTest::startAtLoginWritesTheAutostartEntry() {
  startWindow();
  auto* box = child<QCheckBox>(window.get(), "startAtLogin");
  QVERIFY(!box->isChecked());
  // init() pointed XDG_CONFIG_HOME below dir, so the user's real login entries are not touched.
  const QString entry = QString::fromStdString((dir / "config" / "autostart" / "tovek-webcam.desktop").string());
  QTest::mouseClick(box, Qt::LeftButton);
  QFile f(entry);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  QVERIFY2(text.startsWith("[Desktop Entry]\n"), qPrintable(text));
  // The line breaks on both sides demand this as a whole line. The path is quoted so that spaces
  // in it do not split the command, and here it is the test program's own.
  QVERIFY2(text.contains(QStringLiteral("\nExec=\"%1\" --tray\n").arg(QCoreApplication::applicationFilePath())),
           qPrintable(text));
  QVERIFY(text.contains("\nType=Application\n"));
  // Clearing the box must remove the file, not just change it.
  QTest::mouseClick(box, Qt::LeftButton);
  QVERIFY(!QFile::exists(entry));
}

void AppTest::writesTheScreenshot() {
  const QString path = qEnvironmentVariable("APP_SCREENSHOT");
  // Writes a picture for people to look at, so it runs only when a path is given.
  if (path.isEmpty()) QSKIP("APP_SCREENSHOT names the picture to write (scripts/app-screenshot.sh)");
  startDaemon();
  startSim({"--formats", "1280x720@30"});
  startWindow();
  window->resize(1100, 640);
  QVERIFY(waitStatus(ENGINE_IDLE, 20));
  connectTo("127.0.0.1");
  QVERIFY2(waitStatus(ENGINE_STREAMING, 30), transcripts().c_str());
  QVERIFY(waitPreviewFrame(20).has_value());
  // One entry is just "Automatic"; more means that the phone's sizes have arrived and will be in
  // the picture.
  QVERIFY(QTest::qWaitFor([&] { return child<QComboBox>(panel(), "resolution")->count() > 1; }, 10000));
  QTest::qWait(300);  // let the window paint its last picture
  QVERIFY(window->grab().save(path));
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread of the test is inside it.
  std::string whyNot;
  // Needs root. When it fails the variable stays unset and init() decides between skipping and
  // failing; when it is already set, the process is taken to be inside a namespace.
  if (qgetenv("ENGINE_E2E_NETNS").isEmpty() && geteuid() == 0 && engine::test::enterOwnNetworkNamespace(whyNot))
    qputenv("ENGINE_E2E_NETNS", "1");
  QApplication app(argc, argv);
  // The window is closed and hidden in these tests, which must not count as the end of the
  // application.
  QApplication::setQuitOnLastWindowClosed(false);
  AppTest test;
  // The arguments reach Qt Test, so a single test function can be named for each process.
  return QTest::qExec(&test, argc, argv);
}

#include "app_test.moc"
