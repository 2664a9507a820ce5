// A loopback network of a test's own, where another local account can hold ports and the
// ephemeral ports are few, for tests of servers that bind a port the kernel picks: nothing else on
// the machine is crowded. Needs root (the namespace, and sockets made by another account), as the
// tests run in CI.
#pragma once

#include "support/ForeignAccountSocket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quro::testing {

/// Brings up the loopback interface of the calling thread's network namespace; false when it
/// cannot.
inline bool bringLoopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = control >= 0 && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    if (control >= 0)
        ::close(control);
    return up;
}

/// Runs `body` on a thread of its own inside a new network namespace whose loopback is up (both
/// families, where the kernel has IPv6); threads it starts stay there. `prepare` runs in the new
/// namespace before its loopback comes up. Answers why it could not, without running `body`;
/// empty once it ran.
inline std::string runOnPrivateLoopback(const std::function<void()>& body,
                                        const std::function<void()>& prepare = {}) {
    std::string why;
    std::exception_ptr failure;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("no network namespace: ") + std::strerror(errno);
            return;
        }
        if (prepare)
            prepare();
        if (!bringLoopbackUp()) {
            why = "no loopback in the namespace";
            return;
        }
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure)
        std::rethrow_exception(failure);
    return why;
}

/// In the calling thread's network namespace: the ports the kernel picks from, for a bind to port 0
/// and a connection's own end alike.
inline void setEphemeralPorts(std::uint16_t first, std::uint16_t last) {
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << first << ' ' << last << '\n';
}

/// Listening sockets of another account on the loopback address of `family` (AF_INET or AF_INET6)
/// at every port from `first` to `last`, closed with the object.
class PortsHeldByAnotherAccount {
public:
    PortsHeldByAnotherAccount(int family, std::uint16_t first, std::uint16_t last) {
        for (std::uint32_t port = first; port <= last && why_.empty(); ++port) {
            const int fd = socketOfAccount(kOtherAccount, family);
            if (fd < 0) {
                why_ = "no other account to hold ports";
                break;
            }
            held_.push_back(fd);
            sockaddr_storage address{};
            socklen_t length = 0;
            if (family == AF_INET6) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
                ipv6.sin6_family = AF_INET6;
                ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
                ipv6.sin6_addr = in6addr_loopback;
                length = sizeof ipv6;
            } else {
                auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
                ipv4.sin_family = AF_INET;
                ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
                ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                length = sizeof ipv4;
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
                why_ = "cannot hold port " + std::to_string(port) + ": " + std::strerror(errno);
        }
    }
    ~PortsHeldByAnotherAccount() {
        for (const int fd : held_)
            ::close(fd);
    }
    PortsHeldByAnotherAccount(const PortsHeldByAnotherAccount&) = delete;
    PortsHeldByAnotherAccount& operator=(const PortsHeldByAnotherAccount&) = delete;

    /// Why not every port is held; empty when all are.
    const std::string& why() const { return why_; }

private:
    std::vector<int> held_;
    std::string why_;
};

} // namespace quro::testing
