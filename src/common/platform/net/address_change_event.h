#pragma once
// Tells that the host's IP addresses changed. The engine thread tests it without waiting.

namespace engine {

class AddressChangeEvent {
 public:
  virtual ~AddressChangeEvent() = default;
  // True when a change happened since the last reset; never blocks.
  virtual bool signalled() = 0;
  // Forgets the changes seen so far.
  virtual void reset() = 0;
  // Asks to hear of the next change.
  virtual void rearm() = 0;
};

}  // namespace engine
