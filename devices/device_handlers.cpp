/*
 * Answers control calls by comparing the call code in turn, handing pictures and sound to the
 * slot's SlotPort and building the reply in the caller's buffer. The handlers keep no state of
 * their own between calls: camera replies come from the slot's settings, and DeviceAnswers fixes
 * the protocol number, reply length and status failures. A false result means an unknown code or a
 * refused status call. Start and stop succeed without touching returned, so the caller's initial
 * value stands.
 */
#include "device_handlers.h"

#include <algorithm>
#include <cmath>

#include "common/byte_order.h"
#include "output/device_contract.h"
#include "output_log.h"

namespace engine::devices {

namespace {

// The first two words of a start or stop call, where present.
void readProtocolSlot(const DeviceServer::Call& call, long long& protocol, long long& slotWord) {
  // -1 marks a word the call was too short to carry. The wider type keeps it apart from a received
  // 0xFFFFFFFF.
  protocol = call.inLength >= 4 ? (long long)loadU32(call.in) : -1;
  slotWord = call.inLength >= 8 ? (long long)loadU32(call.in + 4) : -1;
}

}  // namespace

uint32_t frameInterval(float fps) {
  // Written this way round so that NaN gives 0 as well as zero and negative rates.
  if (!(fps > 0)) return 0;
  // 30 per second gives 333333, 60 gives 166667. A tiny rate such as 0.001 gives 10^10, which is
  // capped below because converting an out-of-range double to uint32_t is undefined.
  double v = std::round(10'000'000.0 / double(fps));
  return v >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

PictureFormat CameraDevice::pictureFormat(const CameraSettings& s) const {
  int32_t width = s.width, height = s.height;
  // One missing dimension replaces both, so the pair stays consistent.
  if (width == 0 || height == 0) {
    width = 640;
    height = 360;
  }
  // This path knows two layouts: 0 stays 0, and any other value is treated as 1.
  int32_t layout = s.layout != 0 ? 1 : 0;
  // A negative height marks bottom-up rows: with protocol 2 and layout 0, 1280 x 720 becomes -720
  // here, and pictureFormatFor turns that into 720 rows with bottomUp set.
  if (options_.protocol == kCameraProtocol2 && layout == 0) height = -height;
  return pictureFormatFor(width, height, layout);
}

bool CameraDevice::handle(const DeviceServer::Call& call, uint32_t& returned) {
  const int slot = state_.slot();
  // One copy for the whole call, so the format given to onPicture and the values in the reply
  // agree even if an application changes the settings meanwhile.
  const CameraSettings s = state_.settings();
  long long protocol = 0, slotWord = 0;
  if (call.code == kControlStart || call.code == kControlStop) {
    readProtocolSlot(call, protocol, slotWord);
    logLine("camera_%s slot=%d protocol=%lld slot_word=%lld", call.code == kControlStart ? "start" : "stop", slot,
            protocol, slotWord);
    return true;
  }
  if (call.code == kControlStatus) {
    if (options_.verbose) {
      readProtocolSlot(call, protocol, slotWord);
      logLine("camera_status slot=%d protocol=%lld slot_word=%lld fail=%d", slot, protocol, slotWord,
              options_.cameraStatusFails ? 1 : 0);
    }
    // Checked before the first store, so a refused call leaves the buffer and returned untouched.
    if (options_.cameraStatusFails || call.outCapacity < kCameraStatusBytes) return false;
    storeU32(call.out + kStatusProtocolOffset, options_.protocol);
    storeI32(call.out + kStatusWidthOffset, s.width);
    storeI32(call.out + kStatusHeightOffset, s.height);
    storeU32(call.out + kStatusActiveOffset, s.consumer ? 1 : 0);
    storeI32(call.out + kStatusLayoutOffset, s.layout);
    storeU32(call.out + kStatusIntervalOffset, frameInterval(s.fps));
    returned = kCameraStatusBytes;
    return true;
  }
  // This code depends on the slot and the protocol, so it is computed instead of compared with a
  // constant.
  if (call.code == cameraFrameCode(slot, options_.protocol == kCameraProtocol2)) {
    state_.onPicture(call.in, call.inLength, pictureFormat(s), std::nullopt, nullptr);
    uint8_t reply[kFrameReplyBytes] = {};
    storeI32(reply + kFrameReplyWidthOffset, s.width);
    storeI32(reply + kFrameReplyHeightOffset, s.height);
    storeU32(reply + kFrameReplyValidOffset, options_.frameValid);
    storeI32(reply + kFrameReplyLayoutOffset, s.layout);
    storeU32(reply + kFrameReplyIntervalOffset, frameInterval(s.fps));
    storeI32(reply + kFrameReplyControlValueOffset, s.controlValue);
    storeI32(reply + kFrameReplyControlSwitchOffset, s.controlSwitch);
    // The reply is built whole and then cut to the smallest of the configured length, its full
    // size and the caller's room.
    returned = std::min({options_.frameReplyBytes, kFrameReplyBytes, call.outCapacity});
    std::copy(reply, reply + returned, call.out);
    return true;
  }
  logLine("bad_call device=camera slot=%d code=0x%x in=%u out=%u", slot, call.code, call.inLength, call.outCapacity);
  return false;
}

bool MicrophoneDevice::handle(const DeviceServer::Call& call, uint32_t& returned) {
  const int slot = state_.slot();
  if (call.code == kControlStart) {
    long long protocol = 0, slotWord = 0;
    readProtocolSlot(call, protocol, slotWord);
    logLine("mic_start slot=%d protocol=%lld slot_word=%lld", slot, protocol, slotWord);
    return true;
  }
  if (call.code == kControlStop) {
    logLine("mic_stop slot=%d", slot);
    return true;
  }
  if (call.code == kControlStatus) {
    logLine("mic_status slot=%d status=%u fail=%d", slot, options_.micStatus, options_.micStatusFails ? 1 : 0);
    if (options_.micStatusFails || call.outCapacity < kMicrophoneStatusBytes) return false;
    storeU32(call.out, options_.micStatus);
    returned = kMicrophoneStatusBytes;
    return true;
  }
  if (call.code == kControlFrame) {
    uint32_t queued = state_.onAudio(call.in, call.inLength);
    uint8_t reply[kMicrophoneWriteReplyBytes] = {};
    storeU32(reply + kMicrophoneQueuedOffset, queued);
    // A caller with too little room gets the leading bytes and still succeeds, whereas the status
    // call above refuses a short buffer.
    returned = std::min(kMicrophoneWriteReplyBytes, call.outCapacity);
    std::copy(reply, reply + returned, call.out);
    return true;
  }
  logLine("bad_call device=mic slot=%d code=0x%x in=%u out=%u", slot, call.code, call.inLength, call.outCapacity);
  return false;
}

}  // namespace engine::devices
