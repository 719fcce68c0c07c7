#include "gateway/core/pkg/httpserver/peer_socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/unique_fd.h"

namespace tolm::gateway::core::httpserver {

PeerSocket PeerSocketOf(int fd) {
  // Reset: the client's socket is gone from the table, and a read of this one still gives the end of stream that
  // came before the reset, not the reset; only the connection's own state tells.
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 && info.tcpi_state == TCP_CLOSE) {
    return PeerSocket::kReleased;
  }
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.ss_family != peer.ss_family) {
    return PeerSocket::kUnknown;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 query;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& q = request.query;
  q.sdiag_family = static_cast<__u8>(local.ss_family);
  q.sdiag_protocol = IPPROTO_TCP;
  q.idiag_states = ~0u;
  // The client's socket: its own address is this socket's peer.
  if (local.ss_family == AF_INET) {
    const auto& mine = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
    q.id.idiag_sport = theirs.sin_port;
    q.id.idiag_dport = mine.sin_port;
    std::memcpy(q.id.idiag_src, &theirs.sin_addr, sizeof theirs.sin_addr);
    std::memcpy(q.id.idiag_dst, &mine.sin_addr, sizeof mine.sin_addr);
  } else if (local.ss_family == AF_INET6) {
    const auto& mine = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(peer);
    q.id.idiag_sport = theirs.sin6_port;
    q.id.idiag_dport = mine.sin6_port;
    std::memcpy(q.id.idiag_src, &theirs.sin6_addr, sizeof theirs.sin6_addr);
    std::memcpy(q.id.idiag_dst, &mine.sin6_addr, sizeof mine.sin6_addr);
  } else {
    return PeerSocket::kUnknown;
  }
  q.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const base::UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link) return PeerSocket::kUnknown;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return PeerSocket::kUnknown;
  }
  // The kernel answered while it took the request: the answer is queued already.
  alignas(nlmsghdr) char answer[1024];
  const ssize_t n = ::recv(link.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (n <= 0) return PeerSocket::kUnknown;
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return PeerSocket::kUnknown;  // NLMSG_ERROR: no such socket, or the lookup is not offered
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return found->idiag_inode == 0 ? PeerSocket::kReleased : PeerSocket::kHeld;
}

}  // namespace tolm::gateway::core::httpserver
