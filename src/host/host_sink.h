/*
 * An abstract interface through which values, events and the phone list are handed to the host.
 * The report calls return nothing, while chooseResolution and passcodeHash bring an answer back to
 * the caller.
 */
#pragma once
// How the engine reaches the host's callbacks.

#include <cstdint>
#include <string>
#include <vector>

#include "common/phone_id.h"

namespace engine {

// Owns its strings, so an item stays valid after the data it was filled from is gone.
struct PhoneListItem {
  std::string idText;
  std::string name;
  bool current = false;
};

class HostSink {
 public:
  // Virtual so that an implementation can be destroyed through a HostSink pointer.
  virtual ~HostSink() = default;
  virtual void reportPhoneList(const std::vector<PhoneListItem>& items) = 0;
  virtual int32_t chooseResolution() = 0;
  virtual void reportVideoSize(int32_t width, int32_t height) = 0;
  virtual void reportIntQuadA(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  virtual void reportFloatTriple(float x, float y, float z, int32_t n) = 0;
  virtual void reportFloatQuad(float a, float b, float c, float d) = 0;
  virtual void reportIntQuadB(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  virtual void reportFocusDistance(int32_t n, float x) = 0;
  virtual void reportButtonEvent(int32_t a, int32_t b) = 0;
  virtual void reportTextList(const char* text, int32_t n) = 0;
  virtual uint64_t passcodeHash(const PhoneId& id) = 0;
};

}  // namespace engine
