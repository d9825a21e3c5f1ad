#pragma once
// Receivers of the announcement datagrams phones send to the discovery groups.

#include "common/platform/net/sockets.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "discovery/announcement_datagram.h"
#include "discovery/discovery_run.h"

namespace engine {

inline constexpr uint16_t kAnnouncementPort = 4698;
inline constexpr uint16_t kStreamPort = 4699;
inline constexpr const char* kAnnouncementGroup4 = "239.255.188.58";
inline constexpr const char* kAnnouncementGroup6 = "FF02:0:0:0:0:0:2:d644";
inline constexpr int kDatagramsPerPass = 20;

class MulticastReceiver {
 public:
  // Joined to the IPv4 group on the adapter that holds this address. Null on failure;
  // a failed bind notes ("mc", 119).
  static std::unique_ptr<MulticastReceiver> openIpv4(const sockaddr_in& adapterAddress,
                                                     DiscoveryRun& run);
  // Joined to the IPv6 group on this interface. A failed bind notes ("mc", 181).
  static std::unique_ptr<MulticastReceiver> openIpv6(unsigned interfaceIndex, DiscoveryRun& run);
  ~MulticastReceiver();
  MulticastReceiver(const MulticastReceiver&) = delete;
  MulticastReceiver& operator=(const MulticastReceiver&) = delete;

  int family() const { return family_; }

  // Waits at most the receive time-out for one datagram. Returns its real length (which may
  // exceed capacity; the excess is lost), or -1 on time-out or error.
  long receive(uint8_t* buffer, size_t capacity, sockaddr_storage& from);

 private:
  MulticastReceiver(int family, int fd) : family_(family), fd_(fd) {}
  int family_;
  int fd_;
  ip_mreq membership4_{};
  ipv6_mreq membership6_{};
};

using MulticastReceivers = std::vector<std::unique_ptr<MulticastReceiver>>;

// One receiver per unicast address of every usable adapter; none when enumeration fails.
void openMulticastReceivers(DiscoveryRun& run, MulticastReceivers& receivers);

// One pass: up to kDatagramsPerPass datagrams from each receiver in turn, while the run is on.
void receiveAnnouncements(DiscoveryRun& run, const MulticastReceivers& receivers,
                          std::array<uint8_t, kDatagramBufferSize>& buffer);

}  // namespace engine
