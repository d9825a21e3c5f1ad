#include "usb/adb_command.h"

#include <string>

#include "common/clock.h"
#include "common/platform/proc/child_process.h"
#include "common/platform/proc/child_reaper.h"
#include "directory/error_record.h"

namespace engine {

namespace {

constexpr size_t kReadPiece = 2000;
// A device list is a few lines; a program that keeps talking is cut off here.
constexpr size_t kOutputLimit = 1 << 20;
constexpr int kReadStepMilliseconds = 100;
constexpr int kReadSteps = 50;

// Reads until the end of the output. A child may leave a helper holding the pipe open after
// it has ended itself, so an ended child with nothing more to say ends the reading too.
void readAll(ChildProcess& child, std::string& output, const std::atomic<bool>& running) {
  char piece[kReadPiece];
  for (int quietSteps = 0; running.load() && quietSteps < kReadSteps;) {
    size_t count = 0;
    auto status = child.read(piece, sizeof piece, kReadStepMilliseconds, &count);
    if (status == ChildProcess::ReadStatus::Data) {
      output.append(piece, count);
      if (output.size() >= kOutputLimit) return;
      continue;
    }
    if (status != ChildProcess::ReadStatus::Nothing) return;
    if (child.exited()) return;
    ++quietSteps;
  }
}

}  // namespace

std::string runAdb(const std::string& program, const std::vector<std::string>& words,
                   bool waitForOutput, const std::atomic<bool>& running,
                   const AdbCommandTiming& timing) {
  reapEnded();
  ChildProcess child = ChildProcess::start(program, words);
  if (!child.started()) {
    if (child.failure() == ChildProcess::Failure::Pipe)
      writeErrorRecord("mc", 89);
    else
      writeErrorRecord("mc." + std::to_string(child.error()), 106);
    return "err";
  }

  std::string output;
  if (waitForOutput) {
    bool found = false;
    for (int i = 0; i < timing.outputPolls && running.load(); ++i) {
      int n = child.available();
      // An ended child's output is all in the pipe already: nothing there means none comes.
      if (n == 0 && child.exited()) n = child.available();
      if (n != 0 || child.exited()) {
        found = n > 0;
        break;
      }
      sleepMilliseconds(timing.pollMilliseconds);
    }
    if (found) readAll(child, output, running);
  }

  double deadline = monotonicSeconds() + timing.exitWaitMilliseconds / 1000.0;
  while (running.load() && !child.exited() && monotonicSeconds() < deadline) sleepMilliseconds(10);
  return output;  // the child's destructor keeps a still-running process for reaping
}

}  // namespace engine
