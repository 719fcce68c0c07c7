// Whether the client at the other end of a loopback TCP connection still holds its socket. A client that closes
// only its sending side and still waits for the answer, and one that closes its socket or whose process ends, send
// the same FIN; nothing on the server's side tells them apart. The client's own socket does: once no process holds
// it, the kernel keeps it orphaned until the connection ends. The server listens on loopback only, so that socket
// is on this host, where the kernel's socket table can be asked about it.
#pragma once

namespace tolm::gateway::core::httpserver {

enum class PeerSocket {
  kHeld,      // some process still holds the client's socket: it may still read the answer
  kReleased,  // no process holds it any more, or the connection was reset: nobody will read the answer
  kUnknown,   // not found, or the table could not be asked
};

// One lookup of the connection's other end in the kernel's table (one netlink exchange, which the kernel answers
// while it takes the request: it never waits). `fd` is the server's connected TCP socket.
PeerSocket PeerSocketOf(int fd);

}  // namespace tolm::gateway::core::httpserver
