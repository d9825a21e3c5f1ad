/*
 * Serves control calls on a Unix socket, with one thread taking connections and one more for each
 * client. A wake pipe tells the accept thread that a client thread has ended or that the server is
 * stopping. Client threads loop over request, handler and reply, so handlers for different clients
 * can run at the same time. lock_ covers each worker's descriptor and done mark; finished workers
 * are joined by the accept thread, the rest by stop.
 */
#include "common/platform/ipc/device_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/platform/ipc/device_protocol.h"
#include "common/platform/ipc/socket_io.h"

namespace engine {

namespace {

// Server side waits are long: a client may pause between calls for as long as it likes,
// but a call once started must arrive in bounded steps.
constexpr int kIdlePollMs = 200;
// Out of descriptors: the next try at taking a connection comes after this.
constexpr int kAcceptBackOffMs = 100;

std::string hex(uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

}  // namespace

DeviceServer::~DeviceServer() { stop(); }

// Called from the accept thread and from client threads without a lock, so the reporter can be
// entered by several at once.
void DeviceServer::report(const std::string& reason) {
  if (reporter_) reporter_(reason);
}

bool DeviceServer::start(const std::string& path, Handler handler, Reporter reporter) {
  stop();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  // A socket left by an earlier server would make bind fail. Anything else at the path is kept,
  // and bind then fails on it.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool bound = rc == 0;
  // Done before listen, so no client can connect while the mode still follows the umask.
  if (rc == 0) rc = chmod(path.c_str(), 0600);
  if (rc == 0) rc = lstat(path.c_str(), &st);
  // The wake pipe never blocks a connection thread that reports its end.
  if (rc != 0 || listen(fd, 16) != 0 || pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    // Only a path this call created is removed; after a failed bind it belongs to someone else.
    if (bound) unlink(path.c_str());
    return false;
  }
  path_ = path;
  socketDevice_ = st.st_dev;
  socketInode_ = st.st_ino;
  handler_ = std::move(handler);
  reporter_ = std::move(reporter);
  stopping_ = false;
  outOfResources_ = false;
  // Also the mark of a running server: stop returns at once while it is negative. The fields are
  // filled before the thread starts, because it reads them without a lock.
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void DeviceServer::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  char wake = 1;
  [[maybe_unused]] ssize_t n = write(wakeFds_[1], &wake, 1);
  // Joined first, so that no worker can be added while the list is walked below.
  acceptThread_.join();
  {
    // serve closes its descriptor and sets -1 under this lock, so shutdown cannot hit a number
    // already reused for something else.
    std::lock_guard<std::mutex> guard(lock_);
    for (Worker& w : workers_)
      if (w.fd >= 0) shutdown(w.fd, SHUT_RDWR);
  }
  // lock_ must be free here: each serve takes it on its way out, and joining under it would
  // deadlock.
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  // The pipe is closed only after the joins, since ending workers still write to it.
  wakeFds_[0] = wakeFds_[1] = -1;
  // A socket another server put at the path since is not ours to remove.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice_ &&
      st.st_ino == socketInode_)
    unlink(path_.c_str());
}

void DeviceServer::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      // splice moves the list node itself, so the Worker keeps its address while its thread may
      // still be finishing. next is taken beforehand because the node changes lists.
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : finished) w.thread.join();
}

bool DeviceServer::trustedPeer(int fd) {
  const long long uid = ipc_detail::peerUid(fd);
  if (uid == (long long)geteuid()) return true;
  report(uid < 0 ? std::string("the client's user cannot be told")
                 : "the client runs as user " + std::to_string(uid) + ", not as this user (" +
                       std::to_string(geteuid()) + ")");
  return false;
}

void DeviceServer::accept() {
  int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) {
    // The client stays queued and the socket stays readable: wait instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      backOff(std::string("cannot take a connection: ") + std::strerror(errno));
    return;
  }
  if (!trustedPeer(client)) {
    ::close(client);
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  // Catches a stop that began while this client was being checked, before a thread is made for it.
  if (stopping_) {
    ::close(client);
    return;
  }
  // The thread keeps a reference to this entry; a std::list leaves it valid while other entries
  // come and go.
  Worker& w = workers_.emplace_back();
  w.fd = client;
  try {
    w.thread = std::thread([this, &w] { serve(w); });
  } catch (const std::system_error& e) {
    // No thread to be had (out of memory or of threads): this client is turned away.
    workers_.pop_back();
    guard.unlock();
    ::close(client);
    backOff(std::string("cannot take a connection: no thread for it (") + e.what() + ")");
    return;
  }
  ++connections_;
  outOfResources_ = false;
}

void DeviceServer::backOff(const std::string& reason) {
  // One report per shortage: the flag is cleared by the next client that gets its thread.
  if (!outOfResources_) report(reason);
  outOfResources_ = true;
  pollfd p{wakeFds_[0], POLLIN, 0};
  // Waiting on the pipe instead of sleeping lets a stop or an ended client cut the pause short.
  // The byte is left for acceptLoop to read.
  poll(&p, 1, kAcceptBackOffMs);
}

void DeviceServer::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) {
      char drained[64];
      // The pipe is non-blocking, so the read fails once it is empty. Several bytes may be drained
      // at once, which is enough because one reap takes every finished worker.
      while (read(wakeFds_[0], drained, sizeof drained) > 0) {
      }
      if (stopping_) return;
      reapFinished();
    }
    if ((p[0].revents & POLLIN) != 0) accept();
  }
}

void DeviceServer::serve(Worker& worker) {
  const int fd = worker.fd;
  std::vector<uint8_t> in;
  // Sized once for the largest reply allowed, while in grows to the largest request seen and stays
  // that size.
  std::vector<uint8_t> out(kControlMaxOutput);
  uint8_t header[kControlRequestHeaderSize];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, kIdlePollMs);
    // A timeout only leads back to the stopping_ test; an idle client is kept.
    if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
    if (rc < 0) break;
    if (int rc = ipc_detail::receiveAll(fd, header, sizeof header, kControlStepTimeoutMs); rc != 0) {
      // Only a stalled header is reported; a client that hangs up between calls ends the loop
      // quietly.
      if (rc == ETIMEDOUT) report("a call header stopped half way");
      break;
    }
    ControlRequestHeader request = decodeRequestHeader(header);
    // A peer that asks beyond the bounds is not a device client: drop it.
    if (request.inLength > kControlMaxInput || request.outCapacity > kControlMaxOutput) {
      report("call asks beyond the bounds (code 0x" + hex(request.code) + ", " + std::to_string(request.inLength) +
             " bytes in, " + std::to_string(request.outCapacity) + " bytes out)");
      break;
    }
    if (in.size() < request.inLength) in.resize(request.inLength);
    if (request.inLength > 0 &&
        ipc_detail::receiveAll(fd, in.data(), request.inLength, kControlStepTimeoutMs) != 0) {
      report("call cut short (" + std::to_string(request.inLength) + " bytes announced)");
      break;
    }
    // The buffer is shared by all calls of this client, so a handler that fills less than it
    // claims sends zeros, not bytes of an earlier reply.
    std::memset(out.data(), 0, request.outCapacity);
    uint32_t returned = 0;
    Call call{request.code, in.data(), request.inLength, out.data(), request.outCapacity};
    // Without a handler the call is answered with ok 0 and the connection goes on.
    bool ok = handler_ ? handler_(call, returned) : false;
    // Keeps the reply within what the client offered: 40 claimed against a capacity of 32 sends
    // 32. DeviceFile drops the connection on a larger count.
    if (returned > request.outCapacity) returned = request.outCapacity;
    uint8_t reply[kControlReplyHeaderSize];
    encodeReplyHeader({ok ? 1u : 0u, returned}, reply);
    if (ipc_detail::sendAll(fd, reply, sizeof reply, out.data(), returned, kControlStepTimeoutMs) != 0) break;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    ::close(fd);
    worker.fd = -1;
    worker.done = true;
  }
  // Written after done is set; the other way round, the accept thread could wake, find nothing to
  // reap and leave this thread unjoined until the next wake.
  char finished = 0;
  [[maybe_unused]] ssize_t n = write(wakeFds_[1], &finished, 1);
}

}  // namespace engine
