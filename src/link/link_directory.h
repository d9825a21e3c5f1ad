#pragma once
// What the dispatcher reads from and tells the list of known phones. The list lives above
// this layer and implements the face; the caller of dispatchMessage hands it in.

#include <cstdint>

#include "common/phone_id.h"
#include "link/link_state.h"

namespace engine {

class LinkDirectory {
 public:
  virtual ~LinkDirectory() = default;
  // From a PhoneAnnouncement: the name field (256 bytes) and the kind; creates nothing.
  virtual void updateIdentity(const PhoneId& announced, const PhoneId& linkId,
                              const char (&name)[256], uint16_t kind) = 0;
  virtual LinkState linkStateOf(const PhoneId& id) = 0;
};

}  // namespace engine
