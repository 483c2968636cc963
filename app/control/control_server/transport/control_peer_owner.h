#pragma once
// The local user that owns the other end of a loopback TCP connection, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, the interface `ss -e` reads): the peer's socket is looked up
// by its exact address pair, and its owner is the user that created it.
//
//   PeerOwnerLookup owners;                          // opens its netlink socket
//   std::uint32_t uid = owners.owner_of(local, peer).value_or(kUnknownPeerOwner);
//
// Each lookup is one request and one reply on a kernel socket: it waits for no peer and takes a
// few microseconds. Not thread-safe: one owner thread (the server's) uses it.

#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace kivo::app {

class PeerOwnerLookup {
 public:
  PeerOwnerLookup();
  ~PeerOwnerLookup();
  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

  // The uid owning the IPv4 socket whose own address is `peer` and whose remote address is
  // `local` (this end of the connection); none when the socket is gone, the kernel refuses the
  // request, or the diagnostics socket could not be opened.
  std::optional<std::uint32_t> owner_of(const sockaddr_in& local, const sockaddr_in& peer);

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace kivo::app
