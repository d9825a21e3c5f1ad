// tovek-devices: the virtual cameras and microphones the engine feeds, handed on to
// PipeWire and v4l2loopback.

#include <poll.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "daemon.h"
#include "daemon_options.h"
#include "output_log.h"

namespace {
// The type a signal handler may write; volatile makes the main loop read it afresh on each turn.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onStopSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace engine::devices;
  DaemonOptions options;
  std::string error;
  bool help = false;
  if (!parseDaemonOptions(argc, argv, options, error, help)) {
    std::fprintf(stderr, "tovek-devices: %s (see tovek-devices --help)\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(daemonUsage(), stdout);
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  DeviceDaemon daemon(options);
  if (!daemon.start(systemVideoDeviceCalls())) {
    // stop also runs after a failed start, so it must cope with a partly started daemon.
    daemon.stop();
    return 1;
  }
  while (!stopRequested) {
    // With no descriptors this is a 100 ms sleep, which a signal cuts short.
    poll(nullptr, 0, 100);
    daemon.tick();
  }
  daemon.stop();
  logLine("stopped");
  return 0;
}
