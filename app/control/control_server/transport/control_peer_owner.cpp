#include "app/control/control_server/transport/control_peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::app {

PeerOwnerLookup::PeerOwnerLookup() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

PeerOwnerLookup::~PeerOwnerLookup() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> PeerOwnerLookup::owner_of(const sockaddr_in& local, const sockaddr_in& peer) {
  if (fd_ < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact address pair, not a dump
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The peer's socket: its own address is the source, this end the destination (network order).
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  // The kernel answers while it takes the request; a reply of another sequence is a stale one
  // (a lookup that gave up earlier) and is skipped.
  alignas(nlmsghdr) unsigned char reply[1024];
  for (int stale = 0; stale < 8; ++stale) {
    ssize_t received = -1;
    do {
      received = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return std::nullopt;
    auto length = static_cast<std::uint32_t>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != sequence_) continue;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // an error reply: no such socket, or not allowed
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port) return std::nullopt;
      return found->idiag_uid;
    }
  }
  return std::nullopt;
}

}  // namespace kivo::app
