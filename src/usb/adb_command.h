#pragma once
// Runs adb once: the words become the argument vector as they are, so a serial with spaces
// or shell characters stays one argument. Standard output and standard error come back as
// one text.

#include <atomic>
#include <string>
#include <vector>

namespace engine {

struct AdbCommandTiming {
  int outputPolls = 300;          // looks for the first output byte ...
  unsigned pollMilliseconds = 20;  // ... this far apart (about 6 s)
  int exitWaitMilliseconds = 5000;
};

// "err" when adb cannot be started (noted in the error record). With waitForOutput, waits
// for the first output and reads it all; otherwise reads nothing. Every wait ends as soon as
// running clears. The process is not killed; one still running when this returns is kept
// for reaping (reaped by a later command, or by reapAll at teardown).
std::string runAdb(const std::string& program, const std::vector<std::string>& words,
                   bool waitForOutput, const std::atomic<bool>& running,
                   const AdbCommandTiming& timing = {});

}  // namespace engine
