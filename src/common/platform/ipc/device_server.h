#pragma once
// The device side of the control-call protocol: listens on a socket in the device folder
// and answers each call through a handler. Used by the virtual device tool and by tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

class DeviceServer {
 public:
  struct Call {
    uint32_t code;
    const uint8_t* in;
    uint32_t inLength;
    uint8_t* out;          // outCapacity bytes, zeroed
    uint32_t outCapacity;  // as asked by the caller, at most kControlMaxOutput
  };
  // Returns ok; sets returned (at most outCapacity) to the number of reply bytes written.
  // Called on the connection's own thread; calls of one connection come one at a time.
  using Handler = std::function<bool(const Call& call, uint32_t& returned)>;

  // Told why a client's connection was dropped (a call beyond the bounds, cut short, ...).
  using Reporter = std::function<void(const std::string& reason)>;

  DeviceServer() = default;
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds a socket at path (an old socket there is replaced), mode 0600, and starts serving.
  // Only clients of this process's user are served.
  bool start(const std::string& path, Handler handler, Reporter reporter = {});
  // Stops accepting, closes every connection, joins the threads and removes the socket, unless
  // another socket has taken its place since.
  void stop();
  bool running() const { return listenFd_ >= 0; }
  // Connections accepted so far.
  unsigned connectionCount() const { return connections_.load(); }

 private:
  // One connection. Its thread closes fd when done (under lock_, so stop() never shuts down a
  // reused number) and asks the accept thread to join it.
  struct Worker {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  void acceptLoop();
  void accept();
  // Out of descriptors or threads: says so once, then waits a little before the next try.
  void backOff(const std::string& reason);
  void reapFinished();
  void serve(Worker& worker);
  bool trustedPeer(int fd);
  void report(const std::string& reason);

  std::string path_;
  Handler handler_;
  Reporter reporter_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> connections_{0};
  std::thread acceptThread_;
  std::mutex lock_;
  std::list<Worker> workers_;
  bool outOfResources_ = false;  // accept thread only
  unsigned long long socketDevice_ = 0, socketInode_ = 0;
};

}  // namespace engine
