#include "platform/TcpPeerOwner.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quro::platform {

namespace {

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Copies the address and port of `address` (AF_INET or AF_INET6) into a diag socket id's fields.
bool fillEndpoint(const sockaddr* address, __be32 (&field)[4], __be16& port) {
    if (address->sa_family == AF_INET) {
        const auto& ipv4 = *reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(field, &ipv4.sin_addr, sizeof ipv4.sin_addr);
        port = ipv4.sin_port;
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto& ipv6 = *reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(field, &ipv6.sin6_addr, sizeof ipv6.sin6_addr);
        port = ipv6.sin6_port;
        return true;
    }
    return false;
}

} // namespace

std::optional<uid_t> tcpPeerOwner(int connectedSocket) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return std::nullopt;
    return tcpPeerOwner(reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&peer));
}

std::optional<uid_t> tcpPeerOwner(const sockaddr* local, const sockaddr* peer) {
    if (!local || !peer || local->sa_family != peer->sa_family)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST; // one socket by its exact address pair, no dump
    query.request.sdiag_family = static_cast<__u8>(peer->sa_family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // The peer's socket: its own address is our peer address, its far end is us.
    if (!fillEndpoint(peer, query.request.id.idiag_src, query.request.id.idiag_sport) ||
        !fillEndpoint(local, query.request.id.idiag_dst, query.request.id.idiag_dport))
        return std::nullopt;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    NetlinkSocket netlink;
    if (netlink.fd() < 0)
        return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query))
        return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    const ssize_t length = ::recv(netlink.fd(), answer, sizeof answer, 0);
    if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))))
        return std::nullopt; // also the short error answer: no such socket
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > static_cast<__u32>(length) ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A socket its process has closed (TIME_WAIT, or an orphan ending) belongs to no file, and
    // the kernel reports uid 0 for some of them: no owner to trust.
    if (message->idiag_inode == 0)
        return std::nullopt;
    return static_cast<uid_t>(message->idiag_uid);
}

} // namespace quro::platform
