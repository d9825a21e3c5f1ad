// phone-sim: plays a phone towards the engine over the wire protocol, printing one line per event.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <csignal>
#include <list>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "event_log.h"
#include "multicast_announcer.h"
#include "sim_options.h"
#include "sim_socket.h"
#include "stream_session.h"

namespace {

// The handler only sets this flag and the main loop polls it; volatile sig_atomic_t is a type that
// a signal handler may write.
volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// Returns the accept4 result, negative on failure, in which case `peer` keeps its old text.
int acceptFrom(int listener, std::string& peer) {
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (fd >= 0) peer = engine::sim::peerText(from);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace engine::sim;
  static SimOptions parsed;
  std::string error;
  switch (parseSimOptions(argc, argv, parsed, error)) {
    case ParseResult::Help: std::fputs(simUsage(), stdout); return 0;
    case ParseResult::Bad: std::fprintf(stderr, "phone-sim: %s (try --help)\n", error.c_str()); return 2;
    case ParseResult::Ok: break;
  }
  const SimOptions& options = parsed;
  av_log_set_level(AV_LOG_ERROR);

  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // With SIGPIPE ignored, writing to a connection the peer has closed gives an error return
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  int infoPort = 0, streamPort = 0;
  int infoListener = -1;
  // An info port of -1 skips this listener; `infoListener` then stays -1, which the loop and the
  // shutdown both test.
  if (options.infoPort >= 0) {
    infoListener = listenTcp(options.bind, options.infoPort, infoPort);
    if (infoListener < 0) return 1;
    logLine("info-port %d", infoPort);
  }
  int streamListener = listenTcp(options.bind, options.streamPort, streamPort);
  if (streamListener < 0) return 1;
  logLine("stream-port %d", streamPort);

  std::unique_ptr<MulticastAnnouncer> announcer;
  if (!options.announceInterface.empty())
    announcer = std::make_unique<MulticastAnnouncer>(options.announceInterface, options.identity, options.announceOnce);

  const auto infoAnswer = buildAnnouncement(options.identity, options.infoType);
  constexpr size_t kMaxInfoClients = 64;
  std::vector<int> infoClients;
  std::list<std::unique_ptr<StreamSession>> sessions;
  const auto start = std::chrono::steady_clock::now();
  // Printed once the listeners are open and their ports logged, so a script can wait for this line
  // before connecting.
  logLine("ready");

  while (!stopRequested) {
    if (options.exitAfter > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options.exitAfter)
      break;
    // Rebuilt on every pass in a fixed order the code below indexes by: stream listener, info
    // listener if there is one, then the info clients.
    std::vector<pollfd> fds;
    fds.push_back({streamListener, POLLIN, 0});
    if (infoListener >= 0) fds.push_back({infoListener, POLLIN, 0});
    for (int fd : infoClients) fds.push_back({fd, POLLIN, 0});
    // The 100 ms limit lets the stop flag, the exit time and finished sessions be looked at even
    // when no socket has traffic.
    int n = poll(fds.data(), fds.size(), 100);

    // Runs before the test of `n`, so finished sessions are destroyed on idle passes too.
    sessions.remove_if([](const std::unique_ptr<StreamSession>& s) { return s->finished(); });
    if (n <= 0) continue;

    std::string peer;
    if (fds[0].revents & POLLIN) {
      int fd = acceptFrom(streamListener, peer);
      if (fd >= 0) sessions.push_back(std::make_unique<StreamSession>(fd, options, peer));
    }
    // Index of the first info client in `fds`: 1 without an info listener, 2 with one. A client
    // accepted below is not in `fds` yet and is first polled on the next pass.
    size_t first = 1;
    if (infoListener >= 0) {
      first = 2;
      if (fds[1].revents & POLLIN) {
        int fd = acceptFrom(infoListener, peer);
        if (fd >= 0) {
          logLine("info client connected %s", peer.c_str());
          // The probe reads the answer and closes; we keep our end open until it does.
          if (infoClients.size() >= kMaxInfoClients || !sendAll(fd, infoAnswer.data(), options.infoBytes)) {
            close(fd);
            logLine("info client closed %s", peer.c_str());
          } else {
            logLine("send info type=%u bytes=%zu", options.infoType, options.infoBytes);
            infoClients.push_back(fd);
          }
        }
      }
    }
    for (size_t i = first; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      uint8_t discard[512];
      ssize_t got = recv(fds[i].fd, discard, sizeof discard, MSG_DONTWAIT);
      // Whatever an info client sends is thrown away. Zero (peer closed) or a lasting error falls
      // through to the close.
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      close(fds[i].fd);
      // Erases by value from `infoClients`; the loop walks `fds`, so its indices stay valid.
      std::erase(infoClients, fds[i].fd);
      logLine("info client closed");
    }
  }

  sessions.clear();
  // Joins the announcer thread, so none of its lines can follow "exit".
  announcer.reset();
  for (int fd : infoClients) close(fd);
  if (infoListener >= 0) close(infoListener);
  close(streamListener);
  logLine("exit");
  return 0;
}
