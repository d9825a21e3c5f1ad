// Shared sections, named mutexes and events, the device folder and device control calls.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/byte_order.h"
#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/device_file.h"
#include "common/platform/ipc/device_protocol.h"
#include "common/platform/ipc/device_server.h"
#include "common/platform/ipc/ipc_name.h"
#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "test_env.h"

namespace engine {
namespace {

using test::TempWorld;
using Clock = std::chrono::steady_clock;

// Both constants have the accepted form: a known prefix, a backslash and 32 hex digits.
constexpr const char* kName = "Global\\00112233445566778899AABBCCDDEEFF";
constexpr const char* kOtherName = "Local\\FFEEDDCCBBAA99887766554433221100";

// The prefix is checked but does not reach the mapped name, so with user id 1000 "Local\877a..."
// becomes "/tovek-1000-877a...", its letters in the case they came in. Two names that differ only
// in prefix would therefore meet in one object.
TEST(IpcName, OnlyFixedFormsMapToObjectNames) {
  TempWorld world;
  // Cleared after the world is built, so that no tag from the environment can turn up in the names
  // expected below.
  unsetenv("TOVEK_IPC_TAG");
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"Global\\242C35CFE1974E5AB3C65625F6B417DD", true},
      {"Local\\877a906b2f5f43268c9e6d05a19783c9", true},
      {"Global\\242C35CFE1974E5AB3C65625F6B417D", false},     // 31 digits
      {"Global\\242C35CFE1974E5AB3C65625F6B417DDA", false},   // 33 digits
      {"Global\\../../../../etc/passwd/AAAAAAAAAAAAAAA", false},
      {"Global\\242C35CFE1974E5AB3C65625F6B417DG", false},
      {"Session\\242C35CFE1974E5AB3C65625F6B417DD", false},
      {"242C35CFE1974E5AB3C65625F6B417DD", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto mapped = posixObjectName(c.name);
    EXPECT_EQ(mapped.has_value(), c.valid) << c.name;
    if (mapped) {
      std::string guid = std::string(c.name).substr(std::string(c.name).find('\\') + 1);
      EXPECT_EQ(*mapped, "/tovek-" + std::to_string(geteuid()) + "-" + guid);
    }
  }
  // A valid tag goes between the user id and the digits, which keeps objects of differently tagged
  // runs apart.
  setenv("TOVEK_IPC_TAG", "run_7", 1);
  EXPECT_EQ(*posixObjectName(kName), "/tovek-" + std::to_string(geteuid()) + "-run_7-00112233445566778899AABBCCDDEEFF");
  setenv("TOVEK_IPC_TAG", "bad/tag", 1);  // not a tag: ignored
  EXPECT_EQ(*posixObjectName(kName), "/tovek-" + std::to_string(geteuid()) + "-00112233445566778899AABBCCDDEEFF");
}

// Two objects in one process are enough here, since each open makes its own mapping of the same
// memory. The object that created the section owns the name: its close removes it, while the close
// of a later opener does not.
TEST(SharedSection, ContentsSharedAndCreatorRemovesName) {
  TempWorld world;
  SharedSection creator;
  ASSERT_TRUE(creator.open(kName, 4096));
  EXPECT_TRUE(creator.created());
  EXPECT_EQ(creator.data()[100], 0);

  SharedSection other;
  ASSERT_TRUE(other.open(kName, 4096));
  EXPECT_FALSE(other.created());
  creator.data()[100] = 0x5A;
  EXPECT_EQ(other.data()[100], 0x5A);

  SharedSection tooBig;
  EXPECT_FALSE(tooBig.openExisting(kName, 8192));  // an existing section is never grown

  other.close();  // not the creator: the name stays
  SharedSection again;
  ASSERT_TRUE(again.openExisting(kName, 4096));
  again.close();

  creator.close();
  // The same object can be opened again after a close; it fails here because the name went with
  // the creator.
  EXPECT_FALSE(again.openExisting(kName, 4096));
  EXPECT_FALSE(again.open("Global\\nothex", 4096));
}

// keepName has to come before close, because close is where the creator would remove the name.
// After that the name lives until someone calls remove.
TEST(SharedSection, KeptNameOutlivesCreator) {
  TempWorld world;
  SharedSection creator;
  ASSERT_TRUE(creator.open(kName, 64));
  creator.keepName(true);
  creator.close();
  SharedSection later;
  ASSERT_TRUE(later.openExisting(kName, 64));
  later.close();
  EXPECT_TRUE(SharedSection::remove(kName));
  EXPECT_FALSE(later.openExisting(kName, 64));
}

// The other side of a section shrinks it, or takes its name away, while it is mapped here.
int otherSide(const char* name) { return shm_open(posixObjectName(name)->c_str(), O_RDWR, 0); }

TEST(SharedSection, ShrunkByTheOtherSideIsLostNotFatal) {
  TempWorld world;
  constexpr size_t kBytes = 1 << 20;
  SharedSection cameraSide;
  ASSERT_TRUE(cameraSide.open(kName, kBytes));
  SharedSection engineSide;
  ASSERT_TRUE(engineSide.open(kName, kBytes));
  // The raw pointer is taken before the shrink and used throughout, as code in the middle of a
  // picture would. The section must therefore repair the memory at this very address, not hand out
  // a new one.
  uint8_t* const mapped = engineSide.data();
  mapped[kBytes - 1] = 7;
  EXPECT_EQ(cameraSide.data()[kBytes - 1], 7);
  EXPECT_TRUE(engineSide.check());

  // A plain descriptor changes the size behind the backs of both section objects, so neither has
  // been told when the next write comes.
  int fd = otherSide(kName);
  ASSERT_GE(fd, 0);
  // Only the first 4096 bytes stay; the byte at 1,048,575 written next lies far beyond them.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  // Past the new end: a bus error without the guard. Now private memory at the same place.
  mapped[kBytes - 1] = 9;
  EXPECT_EQ(mapped[kBytes - 1], 9);
  EXPECT_TRUE(engineSide.lost());
  EXPECT_EQ(engineSide.data(), mapped);
  std::memset(mapped, 0x11, kBytes);  // every page, none shared any more

  EXPECT_FALSE(engineSide.reattach());  // still too small
  // The size must be back before reattach can succeed, as it maps the full length again at the old
  // address.
  ASSERT_EQ(ftruncate(fd, off_t(kBytes)), 0);
  close(fd);
  ASSERT_TRUE(engineSide.reattach());
  EXPECT_FALSE(engineSide.lost());
  EXPECT_EQ(engineSide.data(), mapped);
  // Seen through the old pointer, this shows that the private memory has been replaced by the
  // shared one.
  cameraSide.data()[123] = 0x42;
  EXPECT_EQ(mapped[123], 0x42);
}

// Here check is called before the memory is touched, so the loss is found by asking and not by a
// bus error. Either way the section ends up lost, with private memory in place.
TEST(SharedSection, CheckFindsShrinkAndRemovalBeforeAnyFault) {
  TempWorld world;
  struct Case {
    const char* what;
    bool shrink;
  } cases[] = {{"shrunk", true}, {"name removed", false}};
  for (const Case& c : cases) {
    SharedSection cameraSide;
    ASSERT_TRUE(cameraSide.open(kName, 65536));
    SharedSection engineSide;
    ASSERT_TRUE(engineSide.open(kName, 65536));
    if (c.shrink) {
      int fd = otherSide(kName);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 0), 0);
      close(fd);
    } else {
      // The camera side created the section, so its close takes the name away. The engine's
      // mapping would still work, but a section made later under that name would be different
      // memory, so check has to report it as lost.
      cameraSide.close();
    }
    EXPECT_FALSE(engineSide.check()) << c.what;
    EXPECT_TRUE(engineSide.lost()) << c.what;
    engineSide.data()[65535] = 1;  // harmless
    if (!c.shrink) {
      EXPECT_FALSE(engineSide.reattach()) << c.what;  // nothing carries the name
      SharedSection newCameraSide;
      // A new section under the old name is what reattach needs; the write below proves that the
      // engine side now maps this one.
      ASSERT_TRUE(newCameraSide.open(kName, 65536));
      ASSERT_TRUE(engineSide.reattach()) << c.what;
      newCameraSide.data()[5] = 5;
      EXPECT_EQ(engineSide.data()[5], 5) << c.what;
    }
  }
}

// The handler may only absorb faults inside the sections. A mapped plain file cut to length 0
// gives a bus error elsewhere, which must still end the process.
TEST(SharedSection, OtherBusErrorsStillEndTheProcess) {
  TempWorld world;
  SharedSection watched;  // the bus error handler is in place
  ASSERT_TRUE(watched.open(kName, 4096));
  std::string path = world.root() + "/plain-file";
  // The child exits with 0 both when its set-up fails and when the write goes through, and the
  // check refuses exactly that code. A signal or another exit code passes.
  EXPECT_EXIT(
      {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(0);
        auto* p = static_cast<volatile uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (ftruncate(fd, 0) != 0) _exit(0);
        p[100] = 1;
        _exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

// A host that ignores SIGBUS: a fault outside the sections still ends the process (a fault
// cannot be ignored) instead of repeating forever.
TEST(SharedSection, BusErrorWhileTheHostIgnoresSigbusEndsTheProcess) {
  // Forked by hand so that the parent can limit its wait: if the write were restarted forever, a
  // plain waitpid would hang the test.
  TempWorld world;
  std::string path = world.root() + "/plain-file";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Must come before the section is opened, so that the handler finds SIG_IGN as the earlier
    // setting.
    signal(SIGBUS, SIG_IGN);
    SharedSection watched;  // the handler goes in now, after the host's choice
    // Each set-up step has its own exit code, so the status printed at the end tells which one
    // failed; code 2 shows as 512 on Linux.
    if (!watched.open(kName, 4096)) _exit(2);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(3);
    auto* p = static_cast<volatile uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(4);
    p[100] = 1;
    _exit(0);
  }
  int status = 0;
  bool ended = false;
  for (auto until = Clock::now() + std::chrono::seconds(20); !ended && Clock::now() < until;) {
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child still looping is killed and reaped, so it does not outlive the test.
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the fault repeated";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
}

// The wait runs on a second thread, so that holder and waiter differ. Each thread also unlocks
// only what it locked itself.
TEST(NamedMutex, TimedWaitTimesOutWhileHeld) {
  TempWorld world;
  NamedMutex a;
  NamedMutex b;
  ASSERT_TRUE(a.open(kOtherName));
  ASSERT_TRUE(b.open(kOtherName));
  ASSERT_TRUE(a.lock(100));
  // Starts as true, so that false afterwards can only come from the lock call.
  std::atomic<bool> got{true};
  Clock::duration waited{};
  std::thread t([&] {
    auto start = Clock::now();
    got = b.lock(150);
    waited = Clock::now() - start;
  });
  // The join must come before waited is read, as that variable is not atomic.
  t.join();
  EXPECT_FALSE(got);
  // The bound is 100 ms for a wait of 150 ms, which leaves room for clock differences but still
  // catches a call that returns at once.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  a.unlock();
  std::thread t2([&] {
    got = b.lock(1000);
    if (got) b.unlock();
  });
  t2.join();
  EXPECT_TRUE(got);
  NamedMutex closed;
  EXPECT_FALSE(closed.lock(10));
  NamedMutex::remove(kOtherName);
}

TEST(NamedEvent, ManualResetSetWaitAndTimeOut) {
  TempWorld world;
  NamedEvent setter;
  NamedEvent waiter;
  ASSERT_TRUE(setter.open(kName));
  ASSERT_TRUE(waiter.open(kName));
  EXPECT_FALSE(waiter.isSet());  // created unsignalled
  EXPECT_FALSE(waiter.wait(50));

  std::atomic<bool> woke{false};
  std::thread t([&] { woke = waiter.wait(5000); });
  // Gives the thread time to be waiting when the event is set. If it starts late the test still
  // holds, since the event stays set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  setter.set();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(waiter.wait(0));  // manual reset: stays set
  EXPECT_TRUE(waiter.isSet());
  // Reset through one object and read through the other: the state belongs to the name, not to the
  // object.
  waiter.reset();
  EXPECT_FALSE(setter.isSet());
  EXPECT_FALSE(setter.wait(20));
  NamedEvent::remove(kName);
}

// ---- device folder ----

int bindSocket(const std::string& path) {
  // Returns a listening socket that the caller must close, or -1. Closing it leaves the socket
  // file in the folder.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the final zero of the cleared address; a
  // longer path would be cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(DeviceDirectory, FolderChoice) {
  TempWorld world;
  std::string uid = std::to_string(geteuid());
  EXPECT_EQ(deviceDirectory(), world.devices());
  // An empty value counts as not set, so the choice moves on to the runtime folder and, without
  // that, to /tmp.
  setenv("TOVEK_DEVICE_DIR", "", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(deviceDirectory(), "/run/user/77/tovek/devices");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(deviceDirectory(), "/tmp/tovek-" + uid + "/devices");
}

TEST(DeviceDirectory, ListsSocketsOnly) {
  TempWorld world;
  std::vector<DeviceEntry> entries;
  EXPECT_EQ(listDevices(entries), DeviceListStatus::EmptyCategory);
  int a = bindSocket(world.devices() + "/Tovek Webcam");
  // A real socket outside the folder, the target of the link below. The link must not be listed
  // even though it leads to a socket.
  int b = bindSocket(world.root() + "/elsewhere");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::ofstream(world.devices() + "/Tovek Webcam Audio") << "not a socket";
  std::filesystem::create_symlink(world.root() + "/elsewhere", world.devices() + "/Tovek Webcam #2");
  ASSERT_EQ(listDevices(entries), DeviceListStatus::Listed);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].friendlyName, "Tovek Webcam");
  EXPECT_EQ(entries[0].devicePath, world.devices() + "/Tovek Webcam");
  close(a);
  close(b);

  // A folder that does not exist and one without devices give different answers; creating it turns
  // the first into the second.
  setenv("TOVEK_DEVICE_DIR", (world.root() + "/missing").c_str(), 1);
  EXPECT_EQ(listDevices(entries), DeviceListStatus::NoDirectory);
  EXPECT_TRUE(makeDeviceDirectory());
  EXPECT_EQ(listDevices(entries), DeviceListStatus::EmptyCategory);
}

TEST(DeviceDirectory, PathsStayInsideTheFolder) {
  TempWorld world;
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_EQ(devicePathFor(bad), "") << bad;
  // With 200 characters the path cannot fit in sun_path, which holds 108 bytes on Linux.
  EXPECT_EQ(devicePathFor(std::string(200, 'x')), "");  // beyond a socket address
  EXPECT_EQ(devicePathFor("Tovek Webcam #3"), world.devices() + "/Tovek Webcam #3");
}

// ---- control calls ----

TEST(DeviceFile, ControlRoundTrip) {
  TempWorld world;
  DeviceServer server;
  std::atomic<uint32_t> seenCapacity{0};
  // The handler's result decides between a completed and a refused call, and returned is the reply
  // length it claims.
  ASSERT_TRUE(server.start(devicePathFor("dev"), [&](const DeviceServer::Call& c, uint32_t& returned) {
    seenCapacity = c.outCapacity;
    if (c.code == 0x222008) return false;
    // reply: code, then the input reversed
    storeU32(c.out, c.code);
    for (uint32_t i = 0; i < c.inLength && 4 + i < c.outCapacity; ++i) c.out[4 + i] = c.in[c.inLength - 1 - i];
    // This may be more than the caller has room for: the large input below gives 3,000,004, yet
    // the client with 4 bytes of room is told 4.
    returned = 4 + c.inLength;
    return true;
  }));
  DeviceFile file;
  ASSERT_TRUE(file.open(devicePathFor("dev")));
  uint8_t in[3] = {1, 2, 3};
  uint8_t out[16] = {};
  // Starts at a value no reply gives, so a count left unwritten would show.
  uint32_t returned = 99;
  ASSERT_TRUE(file.control(0x222010, in, 3, out, sizeof out, &returned));
  // Four bytes of code and three of input make 7; reversed, in[2] lands in out[4] and in[0] in
  // out[6].
  EXPECT_EQ(returned, 7u);
  EXPECT_EQ(loadU32(out), 0x222010u);
  EXPECT_EQ(out[4], 3);
  EXPECT_EQ(out[6], 1);
  EXPECT_EQ(seenCapacity.load(), 16u);
  // A refused call is a failed call, and the connection stays usable.
  EXPECT_FALSE(file.control(0x222008, in, 3, out, sizeof out, &returned));
  EXPECT_TRUE(file.control(0x222000, nullptr, 0, nullptr, 0, nullptr));
  // A large input goes through in pieces.
  std::vector<uint8_t> big(3'000'000, 7);
  EXPECT_TRUE(file.control(0x222014, big.data(), uint32_t(big.size()), out, 4, &returned));
  EXPECT_EQ(returned, 4u);
  server.stop();
  EXPECT_FALSE(file.control(0x222000, nullptr, 0, nullptr, 0, nullptr));  // device gone
  EXPECT_FALSE(file.isOpen());

  DeviceFile missing;
  EXPECT_FALSE(missing.open(devicePathFor("none")));
  EXPECT_NE(missing.lastError(), 0);
}

// A raw device that answers every request with fixed bytes, then optionally hangs up.
class RawDevice {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  RawDevice(const std::string& path, std::vector<uint8_t> reply, bool hangUp) : fd_(bindSocket(path)) {
    thread_ = std::thread([this, reply = std::move(reply), hangUp] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t header[12];
      // Waits for the whole 12-byte request header, so that the reply never goes out before the
      // request has arrived.
      if (recv(c, header, sizeof header, MSG_WAITALL) == 12) {
        // The client may already have closed; without MSG_NOSIGNAL that would raise SIGPIPE and
        // end the test program.
        if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (!hangUp) {
          char x;
          recv(c, &x, 1, 0);  // wait for the client to give up
        }
      }
      close(c);
    });
  }
  ~RawDevice() {
    // Wakes a thread still waiting in accept when no client came, as otherwise the join would
    // hang. The descriptor is closed only after the join, since the thread uses it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// A reply is the result, the announced length and then the payload. The payload size is given
// separately so that it can contradict the announcement: replyBytes(1, 8, 3) promises 8 bytes and
// carries 3.
std::vector<uint8_t> replyBytes(uint32_t ok, uint32_t returned, size_t payload) {
  std::vector<uint8_t> r(8 + payload, 0xAB);
  storeU32(r.data(), ok);
  storeU32(r.data() + 4, returned);
  return r;
}

TEST(DeviceFile, BadRepliesFailTheCallAndTheConnection) {
  TempWorld world;
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool hangUp;
  } cases[] = {
      {"closed without reply", {}, true},
      {"short header", {1, 0, 0, 0}, true},
      {"fewer bytes than announced", replyBytes(1, 8, 3), true},
      {"more than the capacity", replyBytes(1, 9, 9), false},
      {"no reply at all", {}, false},  // bounded by the step time-out
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own path, because the socket file of the last one is still there and a
    // second bind to it would fail.
    std::string path = devicePathFor("raw" + std::to_string(n++));
    RawDevice device(path, c.reply, c.hangUp);
    DeviceFile file;
    ASSERT_TRUE(file.open(path)) << c.what;
    uint8_t out[8] = {};
    // Must be cleared to 0 by the failed call, so that no caller takes an old count for received
    // bytes.
    uint32_t returned = 5;
    auto start = Clock::now();
    EXPECT_FALSE(file.control(0x222008, nullptr, 0, out, sizeof out, &returned)) << c.what;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(returned, 0u) << c.what;
    // After a bad reply it is unknown where the next one would begin, so the connection cannot be
    // used again. Closing it also releases a device thread that waits in recv.
    EXPECT_FALSE(file.isOpen()) << c.what;
  }
}

}  // namespace
}  // namespace engine
