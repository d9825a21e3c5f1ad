/*
 * Listens for phones' multicast announcements and reports each readable one to the discovery run.
 * openMulticastReceivers builds one bound and joined socket per adapter address;
 * receiveAnnouncements then polls them one after another on the caller's thread. Each receiver
 * owns its socket and keeps the membership it joined with, because leaving the group needs the
 * same values.
 */
#include "discovery/multicast_receiver.h"

#include <cstring>

#include "common/platform/net/sockets.h"

#include "common/platform/net/adapter_list.h"

namespace engine {
namespace {

// Bounds how long one silent receiver holds up a pass, and how long a stop can go unnoticed inside
// a wait. Four silent receivers make a pass of about 2 seconds.
constexpr int kReceiveTimeoutMs = 500;

int openSocket(int family) {
  int fd = net::openSocket(family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  net::setTimeouts(fd, kReceiveTimeoutMs);
  int one = 1;
  // Must be set before bind: every receiver of a family binds the same port on the wildcard
  // address, and without it the second bind would fail.
  net::setOption(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

}  // namespace

std::unique_ptr<MulticastReceiver> MulticastReceiver::openIpv4(const sockaddr_in& adapterAddress,
                                                               DiscoveryRun& run) {
  int fd = openSocket(AF_INET);
  if (fd < 0) return nullptr;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kAnnouncementPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    run.recordError("mc", 119);
    net::closeSocket(fd);
    return nullptr;
  }
#ifdef IP_MULTICAST_ALL
  // Only the groups this socket joined, on its own adapter; otherwise every receiver on the
  // port would see the datagrams of every adapter.
  int zero = 0;
  net::setOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
#endif
  std::unique_ptr<MulticastReceiver> r(new MulticastReceiver(AF_INET, fd));
  inet_pton(AF_INET, kAnnouncementGroup4, &r->membership4_.imr_multiaddr);
  r->membership4_.imr_interface = adapterAddress.sin_addr;
  if (!net::setOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &r->membership4_, sizeof r->membership4_)) {
    // The descriptor is closed here, so the destructor must find -1; otherwise it would close the
    // same number again, which may by then belong to another socket.
    r->fd_ = -1;
    net::closeSocket(fd);
    return nullptr;
  }
  return r;
}

std::unique_ptr<MulticastReceiver> MulticastReceiver::openIpv6(unsigned interfaceIndex,
                                                               DiscoveryRun& run) {
  int fd = openSocket(AF_INET6);
  if (fd < 0) return nullptr;
  // IPv4 datagrams belong to the IPv4 receivers.
  int one = 1;
  net::setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(kAnnouncementPort);
  any.sin6_addr = in6addr_any;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    run.recordError("mc", 181);
    net::closeSocket(fd);
    return nullptr;
  }
#ifdef IPV6_MULTICAST_ALL
  int zero = 0;
  net::setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
#endif
  std::unique_ptr<MulticastReceiver> r(new MulticastReceiver(AF_INET6, fd));
  inet_pton(AF_INET6, kAnnouncementGroup6, &r->membership6_.ipv6mr_multiaddr);
  // The group is link-local in scope (FF02), so the interface has to be named; an address alone
  // would not select one.
  r->membership6_.ipv6mr_interface = interfaceIndex;
  if (!net::setOption(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &r->membership6_,
                      sizeof r->membership6_)) {
    r->fd_ = -1;
    net::closeSocket(fd);
    return nullptr;
  }
  return r;
}

// A negative descriptor marks a receiver whose join failed and whose socket is already closed, so
// there is nothing to leave or close.
MulticastReceiver::~MulticastReceiver() {
  if (fd_ < 0) return;
  if (family_ == AF_INET)
    net::setOption(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership4_, sizeof membership4_);
  else
    net::setOption(fd_, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &membership6_, sizeof membership6_);
  net::closeSocket(fd_);
}

long MulticastReceiver::receive(uint8_t* buffer, size_t capacity, sockaddr_storage& from) {
  std::memset(&from, 0, sizeof from);
  // On input this is the room offered for the sender's address, sized for the socket's family; the
  // storage was zeroed first, so bytes not written stay zero.
  socklen_t fromLength = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // An oversized datagram comes back longer than the buffer, so it is seen for what it is.
  return net::receiveDatagram(fd_, buffer, capacity, reinterpret_cast<sockaddr*>(&from), &fromLength);
}

void openMulticastReceivers(DiscoveryRun& run, MulticastReceivers& receivers) {
  auto adapters = listAdapterAddresses();
  // No adapter list leaves the receivers as they were. Below, an adapter whose socket cannot be
  // opened or joined is skipped and the others still serve.
  if (!adapters) return;
  for (const AdapterAddress& a : *adapters) {
    std::unique_ptr<MulticastReceiver> r;
    if (a.address.ss_family == AF_INET)
      r = MulticastReceiver::openIpv4(reinterpret_cast<const sockaddr_in&>(a.address), run);
    else
      r = MulticastReceiver::openIpv6(a.interfaceIndex, run);
    if (r) receivers.push_back(std::move(r));
  }
}

void receiveAnnouncements(DiscoveryRun& run, const MulticastReceivers& receivers,
                          std::array<uint8_t, kDatagramBufferSize>& buffer) {
  // Room for 256 name bytes and the terminator added below, since report takes a C string.
  char name[257];
  for (const auto& r : receivers) {
    for (int i = 0; i < kDatagramsPerPass && run.running(); ++i) {
      sockaddr_storage from;
      long n = r->receive(buffer.data(), buffer.size(), from);
      // A time-out or error (-1), a datagram that is too short, or one longer than the buffer ends
      // this receiver's turn; the next pass tries it again.
      if (n < long(kAnnouncementMinSize) || n > long(buffer.size())) break;
      auto a = readAnnouncementDatagram(buffer.data(), size_t(n));
      // An unreadable datagram is skipped but still counts towards the limit, so a flood of them
      // cannot keep the other receivers waiting.
      if (!a) continue;
      std::memcpy(name, a->name.data(), a->name.size());
      name[a->name.size()] = 0;
      // The phone's address is the datagram's sender, but the port reported is the fixed stream
      // port, not the one it was sent from.
      run.report(a->id, a->kind, name, reinterpret_cast<const sockaddr*>(&from),
                 htons(kStreamPort));
    }
  }
}

}  // namespace engine
