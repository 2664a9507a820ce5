// Which local account owns the far end of a TCP connection between two processes of this
// machine: the kernel's socket table, asked through NETLINK_SOCK_DIAG with the connection's
// address pair. A server on the loopback interface uses it to tell its own user's processes from
// those of other accounts, whatever the files it serves allow.
//
//     if (tcpPeerOwner(acceptedSocket) != ::geteuid())
//         refuse();
//
// The answer is the account that created the peer's socket, in this process's user namespace.
// A peer that has already closed its socket has none: the kernel keeps no owner for it.
#pragma once

#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace quro::platform {

/// The owner of the socket at the other end of `connectedSocket`, a connected IPv4 or IPv6 TCP
/// socket; none when the peer is not on this machine, has closed its socket, or the kernel
/// cannot be asked.
std::optional<uid_t> tcpPeerOwner(int connectedSocket);

/// As above, for the connection between `local` (this end) and `peer`, IPv4 or IPv6 addresses
/// of one family: for a server that has the addresses of a connection it just accepted.
std::optional<uid_t> tcpPeerOwner(const sockaddr* local, const sockaddr* peer);

} // namespace quro::platform
