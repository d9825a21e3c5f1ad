#pragma once
// The client side of a virtual device: a connection to its socket carrying control calls.
// Calls from several threads are made one at a time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace engine {

class DeviceFile {
 public:
  DeviceFile() = default;
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Connects to the device socket at path. False on failure; lastError() gives the errno.
  // A device served by another user is refused (EACCES); refusedPeer() then names that user.
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return fd_.load() >= 0; }
  int lastError() const { return lastError_.load(); }
  // The user id of the server the last open refused, or -1 (none refused, or not told).
  long long refusedPeer() const { return refusedPeer_.load(); }

  // One control call. True when the device answered ok; *returned (when given) holds the
  // number of reply bytes copied into out. A broken stream, a short reply or a reply larger
  // than outCapacity fails the call and closes the connection, since the stream can no
  // longer be trusted to be in step.
  bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
               uint32_t* returned);

 private:
  bool breakConnection(int error);

  std::mutex lock_;
  std::atomic<int> fd_{-1};
  std::atomic<int> lastError_{0};
  std::atomic<long long> refusedPeer_{-1};
};

}  // namespace engine
