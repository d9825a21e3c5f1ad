#pragma once
// The system's notification of address changes, as an AddressChangeEvent.

#include <memory>

#include "common/platform/net/address_change_event.h"

namespace engine {

class AddressChangeSource final : public AddressChangeEvent {
 public:
  // Null when the notification cannot be requested. The source listens in the network
  // namespace of the calling thread.
  static std::unique_ptr<AddressChangeSource> create();
  ~AddressChangeSource() override;
  AddressChangeSource(const AddressChangeSource&) = delete;
  AddressChangeSource& operator=(const AddressChangeSource&) = delete;

  bool signalled() override;
  void reset() override;
  void rearm() override {}  // the subscription stays until the source is destroyed

 private:
  explicit AddressChangeSource(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace engine
