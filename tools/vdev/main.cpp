// vdev: the virtual camera and microphone the engine talks to, for tests and demos.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "output_log.h"
#include "vdev_app.h"
#include "vdev_options.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) { stopRequested = 1; }

// Reads whole lines from stdin without blocking the loop; overlong lines are dropped.
class LineReader {
 public:
  bool ended() const { return ended_; }

  // Returns false once stdin has ended.
  template <typename F>
  bool poll(int timeoutMs, F&& onLine) {
    if (ended_) {
      ::poll(nullptr, 0, timeoutMs);
      return false;
    }
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return true;
    char chunk[4096];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\n') {
        if (!overlong_ && !onLine(line_)) return true;
        line_.clear();
        overlong_ = false;
      } else if (c != '\r' && !overlong_) {
        if (line_.size() >= kMaxLine)
          overlong_ = true, line_.clear();
        else
          line_.push_back(c);
      }
    }
    return true;
  }

 private:
  static constexpr size_t kMaxLine = 4096;
  std::string line_;
  bool ended_ = false;
  bool overlong_ = false;
};

// A pipe that ends means the program that drove us is gone; a file or /dev/null that ends
// only means there are no commands.
bool stdinIsPipe() {
  struct stat st {};
  return fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace engine::vdev;
  VdevOptions options;
  std::string error;
  bool help = false;
  if (!parseVdevOptions(argc, argv, options, error, help)) {
    std::fprintf(stderr, "vdev: %s (see vdev --help)\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(vdevUsage(), stdout);
    return 0;
  }
  std::signal(SIGTERM, onStopSignal);
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGPIPE, SIG_IGN);

  VdevApp app(options);
  if (!app.start()) {
    app.finish();
    return 1;
  }
  LineReader reader;
  const bool quitAtEnd = stdinIsPipe();
  bool quit = false;
  double nextStats = options.statsInterval > 0 ? engine::monotonicSeconds() + options.statsInterval : 0;
  while (!quit && !stopRequested) {
    reader.poll(50, [&](const std::string& line) {
      if (!app.command(line)) quit = true;
      return !quit;
    });
    if (reader.ended() && quitAtEnd) quit = true;
    if (options.statsInterval > 0 && engine::monotonicSeconds() >= nextStats) {
      nextStats += options.statsInterval;
      if (nextStats < engine::monotonicSeconds()) nextStats = engine::monotonicSeconds() + options.statsInterval;
      app.printStats();
    }
  }
  app.finish();
  logLine("bye");
  return 0;
}
