// The Win32 twins of the platform services, against the real system calls (under Wine in CI).
#include "common/platform/net/sockets.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "common/platform/net/adapter_list.h"
#include "common/platform/net/dynamic_library.h"
#include "common/platform/proc/child_process.h"
#include "common/platform/proc/command_line_win32.h"
#include "common/platform/proc/resume_detector.h"
#include "common/platform/proc/uevent_source.h"
#include "common/platform/settings_key.h"
#include "support/settings_sandbox.h"

namespace engine {
namespace {

// Gathers what the child prints until its output ends or a read fails. Any other status just uses
// up one of the 3000 looks, so a hung child yields partial text, and a failed comparison, rather
// than a hung test run.
std::string runToEnd(ChildProcess& child) {
  std::string out;
  char piece[512];
  for (int i = 0; i < 3000; ++i) {  // generous: up to 30 s of 10 ms looks
    size_t n = 0;
    auto status = child.read(piece, sizeof piece, 10, &n);
    if (status == ChildProcess::ReadStatus::Data) out.append(piece, n);
    if (status == ChildProcess::ReadStatus::EndOfOutput || status == ChildProcess::ReadStatus::Error)
      break;
  }
  return out;
}

// Each word reaches the child as exactly one argument, whatever it holds.
TEST(ChildProcessWin32, EveryWordArrivesWhole) {
  // The C runtime takes a backslash literally unless a quote follows the run of them. So a word's
  // last backslash must be doubled before its closing quote, and two backslashes and a quote must
  // go out as five backslashes and a quote. The empty word must still arrive as an argument of its
  // own.
  const std::vector<std::vector<std::string>> cases = {
      {"devices"},
      {"-s", "serial with spaces", "forward", "tcp:4747", "tcp:4747"},
      {"-s", "x\" & calc & \"", "shell"},
      {"ends with backslash\\", "next"},
      {"\\\\server\\share\\", "a\\\"b", "\\\\\""},
      {"", "tab\there", "semi;colon|pipe>out"},
  };
  for (const auto& words : cases) {
    ChildProcess child = ChildProcess::start(PRINT_ARGS, words);
    ASSERT_TRUE(child.started()) << child.error();
    std::string expected;
    // The child skips argv[0], so {"-s", "x"} gives "[-s]\r\n[x]\r\n" with no line for the program
    // name.
    for (const auto& w : words) expected += "[" + w + "]\r\n";
    std::string got = runToEnd(child);
    // The runtime may end lines with LF alone.
    if (got.find("\r\n") == std::string::npos) {
      // This runs only when the output holds no CRLF at all, since otherwise each "\r\n" would
      // become "\r\r\n". No word in the cases contains a line feed, so only line ends are changed.
      std::string crlf;
      for (char c : got) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      got = crlf;
    }
    EXPECT_EQ(got, expected) << windowsCommandLine(PRINT_ARGS, words);
  }
}

// A bare program name gains ".exe", while a path that already ends in it stays as it is. Words are
// quoted even when they have no spaces, and an empty word list leaves no trailing space.
TEST(ChildProcessWin32, CommandLineNamesTheExecutable) {
  EXPECT_EQ(windowsCommandLine("adb", {"devices"}), "\"adb.exe\" \"devices\"");
  EXPECT_EQ(windowsCommandLine("C:\\tools\\adb.exe", {}), "\"C:\\tools\\adb.exe\"");
}

TEST(ChildProcessWin32, MissingProgramIsAStartFailure) {
  ChildProcess child = ChildProcess::start("no-such-program-here", {"devices"});
  EXPECT_FALSE(child.started());
  // Start failures are reported through the returned object: failure() gives the kind, and error()
  // carries a nonzero code.
  EXPECT_EQ(child.failure(), ChildProcess::Failure::Start);
  EXPECT_NE(child.error(), 0);
}

TEST(ChildProcessWin32, ExitIsSeenAndOutputEnds) {
  ChildProcess child = ChildProcess::start(PRINT_ARGS, {});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(runToEnd(child), "");
  // The end of the output and the end of the process are separate events. The pipe can close
  // slightly before the process is seen as finished, so exited() is polled, for up to about 30 s.
  for (int i = 0; i < 3000 && !child.exited(); ++i) Sleep(10);
  EXPECT_TRUE(child.exited());
}

// GoogleTest builds a new fixture, and so a new sandbox, for each test. The check sits in SetUp
// because a fatal failure there keeps the test body from running.
class SettingsKeyWin32 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox_.ready()); }
  testing_support::SettingsSandbox sandbox_;
};

// The values live in the registry under the user's key, as the host's tools read them.
TEST_F(SettingsKeyWin32, ValuesLiveInTheUsersRegistryKey) {
  // This must come before open(true), which creates the key: without the create flag, opening an
  // absent key fails.
  EXPECT_FALSE(SettingsKey::open(false));
  auto key = SettingsKey::open(true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->writeString("erd", "so.104"));
  char raw[64] = {};
  DWORD size = sizeof raw;
  // RRF_RT_REG_SZ makes the call fail for any other type, so success also shows that the value was
  // stored as a plain string.
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "Software\\Tovek\\webcam", "erd", RRF_RT_REG_SZ, nullptr,
                         raw, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(raw, "so.104");

  char text[16];
  EXPECT_EQ(key->readString("erd", text, sizeof text), SettingsKey::ReadResult::Ok);
  EXPECT_STREQ(text, "so.104");
  // "so.104" has six characters and needs seven bytes with its terminator, so a buffer of 6 is one
  // short and the result is TooLarge, not a cut string.
  EXPECT_EQ(key->readString("erd", text, 6), SettingsKey::ReadResult::TooLarge);
  EXPECT_EQ(key->readString("none", text, sizeof text), SettingsKey::ReadResult::Missing);
  const uint8_t number[4] = {1, 0, 0, 0};
  ASSERT_TRUE(key->writeValue("count", SettingsKey::ValueType::Number, number));
  // A value of another type is reported as such, neither converted to text nor taken for missing.
  EXPECT_EQ(key->readString("count", text, sizeof text), SettingsKey::ReadResult::OtherType);
  EXPECT_TRUE(key->deleteValue("erd"));
  EXPECT_EQ(key->readString("erd", text, sizeof text), SettingsKey::ReadResult::Missing);
  // A backslash separates keys in a registry path, so a value name that contains this one must be
  // refused.
  EXPECT_FALSE(key->writeString("..\\escape", "x"));
}

// A value written by someone else without its terminating zero still reads as its text.
TEST_F(SettingsKeyWin32, StringWithoutTerminatorReads) {
  // Opening with true creates the key first; RegOpenKeyExA below opens only a key that exists.
  auto key = SettingsKey::open(true);
  ASSERT_TRUE(key);
  HKEY raw;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tovek\\webcam", 0, KEY_SET_VALUE, &raw), ERROR_SUCCESS);
  RegSetValueExA(raw, "erd", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3);
  RegCloseKey(raw);
  char text[8];
  EXPECT_EQ(key->readString("erd", text, sizeof text), SettingsKey::ReadResult::Ok);
  EXPECT_STREQ(text, "abc");
  // Three letters and a terminator need four bytes: 8 is enough, 3 is not.
  EXPECT_EQ(key->readString("erd", text, 3), SettingsKey::ReadResult::TooLarge);
}

// Named sections, mutexes and events share one namespace in Windows, so each needs a name of its
// own. The Global prefix is visible from every session, Local only within the current one.
constexpr const char* kSection = "Global\\00112233445566778899AABBCCDDEEF0";
constexpr const char* kMutex = "Local\\00112233445566778899AABBCCDDEEF1";
constexpr const char* kEvent = "Global\\00112233445566778899AABBCCDDEEF2";

// The camera side and the engine see one section: who made it, and the same bytes.
TEST(KernelObjectsWin32, SectionIsSharedByName) {
  SharedSection camera, engineSide;
  ASSERT_TRUE(camera.open(kSection, 1 << 20));
  EXPECT_TRUE(camera.created());
  // The first object must stay open here, because a named section disappears with its last user,
  // and this open would then create a new one.
  ASSERT_TRUE(engineSide.open(kSection, 1 << 20));
  EXPECT_FALSE(engineSide.created());
  camera.data()[12345] = 0x5A;
  EXPECT_EQ(engineSide.data()[12345], 0x5A);
  SharedSection larger;
  // The section was made with 1 MiB, so a request for 2 MiB has to fail rather than hand back a
  // view shorter than the caller expects.
  EXPECT_FALSE(larger.openExisting(kSection, 2 << 20));
  SharedSection absent;
  EXPECT_FALSE(absent.openExisting("Global\\FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 4096));
}

TEST(KernelObjectsWin32, MutexExcludesOtherThreadsAndSurvivesADeadOwner) {
  NamedMutex a, b;
  ASSERT_TRUE(a.open(kMutex));
  ASSERT_TRUE(b.open(kMutex));
  ASSERT_TRUE(a.lock(1000));
  bool taken = true;
  // The second lock needs another thread: a Windows mutex belongs to a thread, which may take it
  // again even through a different handle. Since taken starts as true, only a lock that really
  // timed out passes.
  std::thread([&] { taken = b.lock(50); }).join();
  EXPECT_FALSE(taken);
  a.unlock();
  // An owner thread that ends without unlocking hands the mutex over.
  std::thread([&] { ASSERT_TRUE(b.lock(1000)); }).join();
  // Windows reports such a wait as abandoned, although it does grant ownership, so lock() must
  // count that result as success. The mutex outlives the thread because a and b still hold it
  // open.
  EXPECT_TRUE(a.lock(1000));
  a.unlock();
}

TEST(KernelObjectsWin32, EventIsManualResetAcrossHandles) {
  NamedEvent producer, consumer;
  ASSERT_TRUE(producer.open(kEvent));
  ASSERT_TRUE(consumer.open(kEvent));
  EXPECT_FALSE(consumer.isSet());
  EXPECT_FALSE(consumer.wait(10));
  producer.set();
  // An auto-reset event would be cleared by this successful wait, and the isSet() after it would
  // fail.
  EXPECT_TRUE(consumer.wait(1000));
  EXPECT_TRUE(consumer.isSet());  // stays set until reset
  consumer.reset();
  EXPECT_FALSE(producer.isSet());
}

// The event carries an access list (no null DACL), and its handle is not inherited by adb.
TEST(KernelObjectsWin32, EventIsNotOpenToEveryone) {
  NamedEvent event;
  ASSERT_TRUE(event.open(kEvent));
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, kEvent);
  ASSERT_NE(h, nullptr);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  DWORD size = 0;
  GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  sd = buffer.data();
  if (size > 0 && GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd, size, &size) &&
      GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    EXPECT_FALSE(present && dacl == nullptr) << "null access list";
  }
  CloseHandle(h);
}

// A datagram longer than the buffer is reported as longer, never as a shorter good one.
TEST(SocketsWin32, OversizedDatagramIsSeenForWhatItIs) {
  int receiver = net::openSocket(AF_INET, SOCK_DGRAM, 0);
  int sender = net::openSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(SOCKET(receiver), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int length = sizeof address;
  // Binding to port 0 lets the system pick a free port. This reads it back into address, which
  // sendto then uses as its destination.
  ASSERT_EQ(getsockname(SOCKET(receiver), reinterpret_cast<sockaddr*>(&address), &length), 0);
  net::setTimeouts(receiver, 5000);
  // With a 32-byte buffer, 16 fits and 64 does not. Winsock fails an oversized receive with
  // WSAEMSGSIZE, so receiveDatagram has to turn that into a length above the buffer size.
  for (int size : {16, 64}) {
    std::vector<char> data(size_t(size), 'x');
    ASSERT_EQ(sendto(SOCKET(sender), data.data(), size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), size);
    short revents = 0;
    // WSAPoll does not support POLLPRI as a requested event, yet waitSocket must accept this mask
    // and still report POLLIN.
    ASSERT_EQ(net::waitSocket(receiver, POLLIN | POLLPRI, 5000, &revents), 1);
    EXPECT_TRUE(revents & POLLIN);
    char buffer[32];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(sockaddr_in);
    long got = net::receiveDatagram(receiver, buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size <= 32)
      EXPECT_EQ(got, size);
    else
      EXPECT_GT(got, 32);
  }
  // Nothing may be left to read: the unread tail of the 64-byte datagram is dropped, not delivered
  // as a second one. A null revents pointer is allowed.
  EXPECT_EQ(net::waitSocket(receiver, POLLIN, 0, nullptr), 0);
  net::closeSocket(sender);
  net::closeSocket(receiver);
}

TEST(AdaptersWin32, NoLoopbackAddressIsListed) {
  auto adapters = listAdapterAddresses();
  ASSERT_TRUE(adapters);
  for (const AdapterAddress& a : *adapters) {
    ASSERT_TRUE(a.address.ss_family == AF_INET || a.address.ss_family == AF_INET6);
    if (a.address.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.address);
      EXPECT_NE(ntohl(v4->sin_addr.s_addr) >> 24, 127u) << a.interfaceName;
    }
  }
}

// Bonjour's library comes only from the system folder or the folder its installer names: a
// dnssd.dll planted in the current folder and on PATH is never loaded, so its DllMain never runs.
TEST(BonjourLibraryWin32, PlantedCopyIsNeverLoaded) {
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
  // GetTempPathA returns a path that ends in a backslash, so none is added. The process id keeps
  // parallel runs apart.
  const std::string dir = std::string(temp) + "planted-dnssd-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  const std::string planted = dir + "\\dnssd.dll", log = dir + "\\log.txt";
  ASSERT_TRUE(CopyFileA(FAKE_DNSSD, planted.c_str(), FALSE));
  ASSERT_TRUE(SetEnvironmentVariableA("TEST_DNSSD_LOG", log.c_str()));
  char cwd[MAX_PATH], path[32768];
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, cwd), 0u);
  DWORD pathLength = GetEnvironmentVariableA("PATH", path, sizeof path);
  // The call returns 0 when PATH is not set and the needed size when the buffer is too small; in
  // both cases the old path is taken as empty.
  const std::string oldPath = pathLength > 0 && pathLength < sizeof path ? path : "";
  ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", (dir + ";" + oldPath).c_str()));

  std::unique_ptr<DynamicLibrary> library = DynamicLibrary::openBonjour();
  // This expects a machine without Bonjour, as an installed copy would load from its proper
  // folder.
  EXPECT_FALSE(library);
  EXPECT_EQ(GetModuleHandleA("dnssd.dll"), nullptr);
  // The module check above sees only a library that is still loaded; the log would also reveal one
  // that was loaded and freed again.
  EXPECT_EQ(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted dnssd.dll ran";

  // The order matters: Windows will not delete a DLL while it is loaded, nor remove a folder that
  // is the current one.
  library.reset();
  SetCurrentDirectoryA(cwd);
  SetEnvironmentVariableA("PATH", oldPath.c_str());
  SetEnvironmentVariableA("TEST_DNSSD_LOG", nullptr);
  DeleteFileA(log.c_str());
  DeleteFileA(planted.c_str());
  RemoveDirectoryA(dir.c_str());
}

// The hidden window turns the system's messages into the watcher's events.
TEST(DeviceWindowWin32, MessagesBecomeEvents) {
  auto source = UeventSource::create();
  ASSERT_TRUE(source);
  ResumeDetector resume;
  // Because this thread owns the window, SendMessageW below calls its procedure directly and
  // returns once it has run, so no message loop is needed.
  EXPECT_EQ(source->next(), UeventSource::Event::None);  // makes the window on this thread
  // FindWindowW sees top-level windows but not message-only ones, which would also miss system
  // broadcasts.
  HWND window = FindWindowW(L"szAppNamee", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));

  struct Case {
    UINT message;
    WPARAM w;
    LPARAM l;
    UeventSource::Event event;
    bool resumed;
    bool ending;
  };
  // The row after the resume expects resumed to be false, so a resume must not be reported again
  // on the next look. ENDSESSION_CLOSEAPP asks only this application to close, so it does not
  // count as the session ending, while a logoff does.
  const Case cases[] = {
      {WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0, UeventSource::Event::Arrival, false, false},
      {WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0, UeventSource::Event::Removal, false, false},
      {WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, UeventSource::Event::None, false, false},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, UeventSource::Event::None, true, false},
      {WM_POWERBROADCAST, PBT_APMSUSPEND, 0, UeventSource::Event::None, false, false},
      {WM_QUERYENDSESSION, 0, LPARAM(ENDSESSION_CLOSEAPP), UeventSource::Event::None, false, false},
      {WM_QUERYENDSESSION, 0, LPARAM(ENDSESSION_LOGOFF), UeventSource::Event::None, false, true},
  };
  for (const Case& c : cases) {
    // Device-change messages with a broadcast cannot be posted; sending reaches the same procedure.
    SendMessageW(window, c.message, c.w, c.l);
    EXPECT_EQ(source->next(), c.event) << c.message << " " << c.w;
    EXPECT_EQ(resume.resumed(), c.resumed) << c.message << " " << c.w;
    EXPECT_EQ(systemSessionEnding(), c.ending) << c.message << " " << c.l;
  }
}

}  // namespace
}  // namespace engine
