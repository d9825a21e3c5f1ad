#pragma once
// The engine operations the message dispatcher drives.

#include <cstddef>
#include <cstdint>

#include "common/phone_id.h"
#include "link/link_state.h"

namespace engine {

class PhoneLink;

class DispatchTarget {
 public:
  virtual ~DispatchTarget() = default;
  // The directory update with its reports (refresh, status) done after the lock is released.
  virtual void recordLinkState(PhoneLink& link, LinkState state) = 0;
  virtual void refreshAllSlots() = 0;
  virtual void stopStreaming() = 0;
  virtual void onPing(PhoneLink& link) = 0;
  virtual void onStreamConfig(PhoneLink& link, const uint8_t* message, size_t length) = 0;
  virtual void onTextList(const char* text, int32_t value) = 0;
  virtual void onButtonEvent(int32_t code, int32_t value) = 0;
  virtual void onIntQuadA(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  virtual void onFloatTriple(float x, float y, float z, int32_t n) = 0;
  virtual void onFloatQuad(float a, float b, float c, float d) = 0;
  virtual void onIntQuadB(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  virtual void onFocusDistance(int32_t n, float x) = 0;
  virtual void onVideoPacket(const uint8_t* data, size_t length, float timestamp) = 0;
  // Decodes one Opus packet (never empty) and hands the samples on.
  virtual void onAudioPacket(const uint8_t* packet, size_t length) = 0;
  virtual void onFrameTiming() = 0;
  virtual void onStreamActive() = 0;
  virtual void onType14() = 0;
  virtual uint64_t passcodeHashFor(const PhoneId& id) = 0;
};

}  // namespace engine
