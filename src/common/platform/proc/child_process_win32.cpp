/*
 * Starts a program with CreateProcess and gathers its output through an anonymous pipe. start()
 * checks the words, makes the pipe, builds the command line and hands back an object owning the
 * pipe's read end and the process handle. From then on read() polls the pipe and exited() polls
 * the process, each on its own, so output can still be read after the child has ended. The
 * destructor closes the pipe, passes a child that still runs to the reaper, and only then gives up
 * its own process handle.
 */
#include "common/platform/proc/child_process.h"

#include <windows.h>

#include "common/clock.h"
#include "common/platform/proc/child_reaper.h"
#include "common/platform/proc/command_line_win32.h"

namespace engine {
namespace {

static_assert(sizeof(HANDLE) == sizeof(int), "pipe handles ride in an int on 32-bit Windows");
HANDLE handleOf(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

// One argument as the C runtime splits a command line: quoted, with the backslashes before a
// quote doubled and the quote escaped, so no word (a phone's serial, say) can add another.
void appendQuoted(std::string& line, const std::string& word) {
  line += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Twice the run plus one: the pairs stand for the backslashes themselves, the odd one
      // escapes the quote.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes before any other character are literal and go out as they came.
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // A run at the end stands before the closing quote, which it would escape if it were not
  // doubled.
  line.append(backslashes * 2, '\\');
  line += '"';
}

// "adb" is the program adb.exe.
std::string executableName(const std::string& program) {
  // The dot is sought only after the last separator, so C:\tools.v2\adb still gets .exe, while
  // run.bat stays as it is.
  size_t base = program.find_last_of("\\/");
  base = base == std::string::npos ? 0 : base + 1;
  if (program.find('.', base) == std::string::npos) return program + ".exe";
  return program;
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  appendQuoted(line, executableName(program));
  for (const std::string& a : args) {
    line += ' ';
    appendQuoted(line, a);
  }
  return line;
}

ChildProcess ChildProcess::start(const std::string& program,
                                 const std::vector<std::string>& args) {
  ChildProcess child;
  // A zero inside a word would cut the command line short.
  bool zero = program.find('\0') != std::string::npos;
  for (const std::string& a : args) zero = zero || a.find('\0') != std::string::npos;
  // Refused before any handle exists, so there is nothing to close on this path.
  if (zero) {
    child.failure_ = Failure::Start;
    child.error_ = ERROR_INVALID_PARAMETER;
    return child;
  }
  // Makes both pipe ends and the NUL handle inheritable; the read end loses that again below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    child.failure_ = Failure::Pipe;
    child.error_ = int(GetLastError());
    return child;
  }
  // Only the child's end is inherited.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Reading NUL gives end of file at once. If it cannot be opened, the child starts with no
  // standard input handle.
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION info{};
  std::string line = windowsCommandLine(program, args);
  // With no application name given, the program is taken from the first quoted word of the line.
  // TRUE is needed for the child to receive the standard handles.
  BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                           nullptr, nullptr, &startup, &info);
  // Taken before the CloseHandle calls, which may overwrite the last error.
  DWORD error = ok ? 0 : GetLastError();
  // The pipe breaks only when its last write handle is closed; with this copy open, read() would
  // never report EndOfOutput.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    child.failure_ = Failure::Start;
    child.error_ = int(error);
    return child;
  }
  CloseHandle(info.hThread);
  child.pid_ = int(info.dwProcessId);
  child.process_ = info.hProcess;
  child.output_ = static_cast<int>(reinterpret_cast<intptr_t>(readEnd));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      output_(other.output_),
      process_(other.process_),
      reaped_(other.reaped_),
      failure_(other.failure_),
      error_(other.error_) {
  // The source is left owning nothing, so its destructor closes neither handle.
  other.pid_ = -1;
  other.output_ = -1;
  other.process_ = nullptr;
}

// A child still running is kept for a bounded wait at teardown (Windows keeps no zombies, but
// an adb left behind would outlive us).
ChildProcess::~ChildProcess() {
  closeOutput();
  if (process_ == nullptr) return;
  // keepForReaping opens the child by its id, which cannot be reused while process_ is open;
  // closing the handle first would break that.
  if (!exited()) keepForReaping(pid_);
  CloseHandle(static_cast<HANDLE>(process_));
}

int ChildProcess::available() const {
  if (output_ < 0) return -1;
  DWORD n = 0;
  if (!PeekNamedPipe(handleOf(output_), nullptr, 0, nullptr, &n, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  // Clamped to the largest int, since a negative result means failure.
  return n > 0x7fffffff ? 0x7fffffff : int(n);
}

ChildProcess::ReadStatus ChildProcess::read(char* buffer, size_t capacity, int waitMilliseconds,
                                            size_t* count) {
  *count = 0;
  if (output_ < 0) return ReadStatus::Error;
  // An anonymous pipe cannot be waited on: look at it in short steps.
  constexpr int kStepMilliseconds = 10;
  // The pipe is looked at before the time is checked, so a wait of 0 still gives one look. A wait
  // of 25 looks at 0, 10, 20 and 30 ms, then returns Nothing.
  for (int waited = 0;; waited += kStepMilliseconds) {
    DWORD ready = 0;
    if (!PeekNamedPipe(handleOf(output_), nullptr, 0, nullptr, &ready, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? ReadStatus::EndOfOutput : ReadStatus::Error;
    if (ready > 0) {
      // Asking for no more than is ready keeps ReadFile from blocking: with 100 bytes ready and
      // room for 4096, it asks for 100.
      DWORD want = DWORD(capacity < ready ? capacity : ready), got = 0;
      if (!ReadFile(handleOf(output_), buffer, want, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? ReadStatus::EndOfOutput : ReadStatus::Error;
      *count = got;
      return ReadStatus::Data;
    }
    if (waited >= waitMilliseconds) return ReadStatus::Nothing;
    sleepMilliseconds(kStepMilliseconds);
  }
}

bool ChildProcess::exited() {
  // A child that never started, or was moved away, counts as ended.
  if (process_ == nullptr || reaped_) return true;
  if (WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) reaped_ = true;
  return reaped_;
}

void ChildProcess::closeOutput() {
  if (output_ >= 0) CloseHandle(handleOf(output_));
  // Makes a second call harmless; read() then answers Error and available() -1.
  output_ = -1;
}

}  // namespace engine
