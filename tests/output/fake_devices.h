/*
 * Lets tests run the output against a camera and a microphone that live in the test process. Each
 * fake owns a DeviceServer; start() binds it to the path of a slot's device name, and the server
 * passes calls to handle(), which answers from the plain settings and records what arrived. Set
 * the fields before start(); afterwards change or read them through edit() or the locked
 * accessors, since handle() works under the same mutex. The handler captures this, so a started
 * fake must stay at its address.
 */
#pragma once
// In-test virtual camera and microphone, answering the control calls over the device sockets.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/device_server.h"
#include "output/device_contract.h"

namespace engine::test {

struct FakeMicrophone {
  bool statusOk = true;
  uint32_t statusWord = 1;
  bool writeOk = true;
  int32_t backlog = 0;  // queued = bytes written + backlog (may go negative)

  std::mutex lock;
  int starts = 0;
  int stops = 0;
  std::vector<std::vector<int16_t>> writes;

  // Declared last, so it is destroyed first, while the lock and the records its handler uses still
  // exist.
  DeviceServer server;

  bool start(int slot = 0) {
    return server.start(devicePathFor(kSlotNames[size_t(slot)].microphoneName),
                        [this](const DeviceServer::Call& c, uint32_t& returned) { return handle(c, returned); });
  }
  bool handle(const DeviceServer::Call& c, uint32_t& returned) {
    std::lock_guard<std::mutex> guard(lock);
    switch (c.code) {
      case kControlStart: ++starts; return true;
      case kControlStop: ++stops; return true;
      case kControlStatus:
        // The word is stored even when statusOk is false, so a failed call can still carry data.
        // With less than 4 bytes of room, returned stays as it was.
        if (c.outCapacity >= 4) storeU32(c.out, statusWord), returned = 4;
        return statusOk;
      case kControlFrame: {
        // A refused write is not recorded, so writeCount() counts accepted ones only.
        if (!writeOk) return false;
        // An odd last byte is dropped: 1921 bytes give 960 samples, though the reply below counts
        // all 1921.
        std::vector<int16_t> samples(c.inLength / 2);
        if (!samples.empty()) std::memcpy(samples.data(), c.in, samples.size() * 2);
        writes.push_back(std::move(samples));
        if (c.outCapacity >= 8) {
          // The first four reply bytes are not touched here. 1920 bytes written with a backlog of
          // -400 answer 1520.
          storeI32(c.out + 4, int32_t(c.inLength) + backlog);
          returned = 8;
        }
        return true;
      }
      default: return false;
    }
  }
  size_t writeCount() {
    std::lock_guard<std::mutex> guard(lock);
    return writes.size();
  }
  std::vector<int16_t> write(size_t index) {
    std::lock_guard<std::mutex> guard(lock);
    // An index past the end gives an empty vector, just as a recorded empty write does;
    // writeCount() tells them apart.
    return index < writes.size() ? writes[index] : std::vector<int16_t>{};
  }
  std::vector<int16_t> lastWrite() {
    std::lock_guard<std::mutex> guard(lock);
    return writes.empty() ? std::vector<int16_t>{} : writes.back();
  }
  template <typename F>
  void edit(F f) {
    // The mutex is not recursive: f must use the fields directly, as calling writeCount() or
    // another locking method from it would deadlock.
    std::lock_guard<std::mutex> guard(lock);
    f(*this);
  }
};

struct FakeCamera {
  // status reply
  bool statusOk = true;
  int32_t protocol = 100;
  int32_t laterProtocol = 0;  // not 0: the protocol answered from the second query on
  int32_t width = 640;
  int32_t height = 360;
  int32_t active = 0;
  int32_t layout = 0;
  uint32_t interval = 0;
  // frame reply
  bool frameOk = true;
  // Keep this at 28 or less: the reply is copied from a 28-byte array. Smaller values give the
  // caller a short reply.
  uint32_t frameReplyBytes = 28;
  int32_t frameValid = 0;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  int32_t frameLayout = 0;
  uint32_t frameInterval = 0;
  int32_t controlValue = 0;
  int32_t controlSwitch = 0;

  struct Frame {
    uint32_t code;
    std::vector<uint8_t> bytes;
  };

  // Runs on the device's thread before each picture is answered, outside `lock` (set before
  // start): lets a test hold the camera's answer.
  std::function<void()> beforeFrameReply;

  std::mutex lock;
  int starts = 0;
  int stops = 0;
  int statusQueries = 0;
  std::vector<Frame> frames;

  DeviceServer server;

  bool start(int slot = 0) {
    return server.start(devicePathFor(kSlotNames[size_t(slot)].cameraName),
                        [this](const DeviceServer::Call& c, uint32_t& returned) { return handle(c, returned); });
  }
  bool handle(const DeviceServer::Call& c, uint32_t& returned) {
    // While the hook holds the answer, the test can still call edit() or frameCount(), and the
    // picture is not yet in frames.
    if (beforeFrameReply && c.code >= kControlFrame && c.code < kControlFrame + 16) beforeFrameReply();
    std::lock_guard<std::mutex> guard(lock);
    if (c.code == kControlStart) return ++starts, true;
    if (c.code == kControlStop) return ++stops, true;
    if (c.code == kControlStatus) {
      ++statusQueries;
      uint8_t r[32] = {};
      // The query was counted just above, so the first one sees 1 and gets protocol; from 2 on a
      // nonzero laterProtocol replaces it.
      storeI32(r, statusQueries > 1 && laterProtocol != 0 ? laterProtocol : protocol);
      storeI32(r + 4, width);
      storeI32(r + 8, height);
      storeI32(r + 12, active);
      storeI32(r + 16, layout);
      storeU32(r + 20, interval);
      returned = c.outCapacity < 32 ? c.outCapacity : 32;
      std::memcpy(c.out, r, returned);
      return statusOk;
    }
    if (c.code >= kControlFrame && c.code < kControlFrame + 16) {
      // Copied before the reply is built, so a picture is recorded even when frameOk makes the
      // call fail.
      frames.push_back({c.code, std::vector<uint8_t>(c.in, c.in + c.inLength)});
      uint8_t r[28] = {};
      storeI32(r, frameWidth);
      storeI32(r + 4, frameHeight);
      storeI32(r + 8, frameValid);
      storeI32(r + 12, frameLayout);
      storeU32(r + 16, frameInterval);
      storeI32(r + 20, controlValue);
      storeI32(r + 24, controlSwitch);
      uint32_t n = frameReplyBytes < c.outCapacity ? frameReplyBytes : c.outCapacity;
      std::memcpy(c.out, r, n);
      returned = n;
      return frameOk;
    }
    return false;
  }
  template <typename F>
  void edit(F f) {
    std::lock_guard<std::mutex> guard(lock);
    f(*this);
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> guard(lock);
    return frames.size();
  }
  std::vector<Frame> takeFrames() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Frame> out = std::move(frames);
    // A moved-from vector has no specified content, so it is emptied explicitly and the next count
    // starts at zero.
    frames.clear();
    return out;
  }
};

}  // namespace engine::test
