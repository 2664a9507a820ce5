/*
 * Implements the loopback forwarder as one thread that polls a wake pipe, the listening socket and
 * both sockets of each carried connection, accepting clients by opening a fresh connection to the
 * target port and then moving bytes between the two sides. Other threads never touch the sockets
 * or the pair list; they queue a function through onThread, write a byte to the wake pipe and
 * block on a condition variable until the thread has run it. The constructor creates the pipe and
 * the listener before it starts the thread, and the destructor joins that thread before it cuts
 * connections and closes descriptors.
 */
#include "support/TcpForwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quro::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

/// Closes with a reset, as a peer that went away without a word.
void reset(int fd) {
    // Linger on with a zero time-out makes close send a reset instead of an orderly end, so the
    // peer sees "connection reset" rather than end of stream.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

/// Sends what the socket takes now without waiting; false if the peer is gone.
bool sendSome(int fd, std::string& pending) {
    // A partial send drops the sent bytes from the front and loops; EAGAIN means the socket buffer
    // is full, so the rest stays for a later POLLOUT and still counts as success. MSG_NOSIGNAL
    // keeps a vanished peer from raising SIGPIPE.
    while (!pending.empty()) {
        const auto sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        pending.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

TcpForwarder::TcpForwarder(int targetPort) : targetPort_(targetPort) {
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    // port_ is still 0 here, so the kernel picks the port that comeBack will reuse later.
    listenAgain();
    if (listener_ < 0)
        throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { run(); });
}

TcpForwarder::~TcpForwarder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // stopping_ is set under the lock before the byte is written, so the thread sees it as soon as
    // it wakes.
    [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1);
    thread_.join();
    // Runs after the join, when no other thread can touch pairs_.
    cutAll();
    if (listener_ >= 0)
        ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string TcpForwarder::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpForwarder::listenAgain() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto address = loopback(port_);
    socklen_t length = sizeof address;
    // getsockname reads back the port the kernel chose; on any failure listener_ stays -1 and the
    // port is left as it was.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // For example, a first bind to port 0 might get 41234, which becomes port_, and every later
    // listenAgain binds 41234 again.
    port_ = ntohs(address.sin_port);
    listener_ = fd;
}

void TcpForwarder::cutAll() {
    // Both ends are reset, so client and server each see the connection cut rather than closed.
    for (const auto& pair : pairs_) {
        reset(pair.client);
        reset(pair.server);
    }
    pairs_.clear();
}

void TcpForwarder::onThread(std::function<void()> change) {
    std::unique_lock lock(mutex_);
    changes_.push_back(std::move(change));
    // Tickets pair each caller with its change: if two callers post tickets 1 and 2 and the thread
    // runs both in one batch, changesRun_ becomes 2 and both return. Only the forwarding thread
    // raises changesRun_, so this must be called from another thread.
    const auto ticket = ++changesPosted_;
    [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1);
    done_.wait(lock, [&] { return changesRun_ >= ticket; });
}

void TcpForwarder::setTarget(int targetPort) {
    // Only connections accepted afterwards use the new port; existing pairs keep their server
    // sockets.
    onThread([this, targetPort] { targetPort_ = targetPort; });
}

void TcpForwarder::goAway() {
    onThread([this] {
        cutAll();
        // With listener_ at -1, run stops polling it and nothing listens on the port, so connects
        // are refused.
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    });
}

void TcpForwarder::comeBack() {
    onThread([this] {
        // When already listening, comeBack does nothing.
        if (listener_ < 0)
            listenAgain();
    });
}

std::size_t TcpForwarder::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void TcpForwarder::run() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::vector<pollfd> fds;
        // The wake pipe is always entry 0 and the listener entry 1 when present; after firstPair
        // each pair takes two entries, client then server.
        fds.push_back({wake_[0], POLLIN, 0});
        if (listener_ >= 0)
            fds.push_back({listener_, POLLIN, 0});
        const std::size_t firstPair = fds.size();
        for (const auto& pair : pairs_) {
            // A side is read only while everything read from it has been passed on and the pair is
            // not ending, so a slow reader stalls only its own pair; POLLOUT is asked for only
            // while bytes wait.
            const short fromClient = pair.toServer.empty() && !pair.ending ? POLLIN : 0;
            const short fromServer = pair.toClient.empty() && !pair.ending ? POLLIN : 0;
            fds.push_back({pair.client, static_cast<short>(fromClient | (pair.toClient.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({pair.server, static_cast<short>(fromServer | (pair.toServer.empty() ? 0 : POLLOUT)), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Changes run first and the round restarts, because a change may close sockets in fds or
        // erase pairs and leave the indexes stale.
        if (fds[0].revents) {
            char drained[64];
            // Reads up to 64 bytes, so several wake bytes drain at once; any left over only cause
            // one more wake.
            [[maybe_unused]] auto ignored = ::read(wake_[0], drained, sizeof drained);
            std::vector<std::function<void()>> changes;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                changes.swap(changes_);
            }
            for (auto& change : changes)
                change();
            {
                std::lock_guard lock(mutex_);
                // The count is raised only after every change in the batch has run, which is what
                // lets waiting callers return.
                changesRun_ += changes.size();
            }
            done_.notify_all();
            // The sockets polled may be gone.
            continue;
        }
        // connect blocks on this thread; if it fails, the client is reset at once instead of being
        // left accepted with nothing behind it.
        if (listener_ >= 0 && fds[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const auto target = loopback(targetPort_);
                if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
                    pairs_.push_back({client, server, {}, {}, false});
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                } else {
                    if (server >= 0)
                        ::close(server);
                    reset(client);
                }
            }
        }
        // Only the pairs that were polled: one accepted just now has no entry in `fds` yet.
        const std::size_t polledPairs = (fds.size() - firstPair) / 2;
        std::vector<std::size_t> ended;
        for (std::size_t index = 0; index < polledPairs; ++index) {
            const auto clientEvents = fds[firstPair + index * 2].revents;
            const auto serverEvents = fds[firstPair + index * 2 + 1].revents;
            if ((clientEvents || serverEvents) && !carry(pairs_[index], clientEvents, serverEvents, buffer))
                ended.push_back(index);
        }
        // Erasing from the highest index down keeps the lower recorded indexes valid; these closes
        // are orderly, not resets.
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            ::close(pairs_[*it].client);
            ::close(pairs_[*it].server);
            pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
}

bool TcpForwarder::carry(Pair& pair, short clientEvents, short serverEvents, std::vector<char>& buffer) {
    const auto readInto = [&](int from, std::string& pending) {
        const auto count = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count > 0)
            pending.append(buffer.data(), static_cast<std::size_t>(count));
        else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            pair.ending = true;
    };
    // Hung up or failed without anything left to read: neither side can be served any more.
    if (((clientEvents | serverEvents) & (POLLHUP | POLLERR)) && !((clientEvents | serverEvents) & POLLIN))
        return false;
    // POLLHUP and POLLERR also lead to a read, so that recv reports the end (0) or the error and
    // marks the pair as ending.
    if (clientEvents & (POLLIN | POLLHUP | POLLERR) && pair.toServer.empty() && !pair.ending)
        readInto(pair.client, pair.toServer);
    if (serverEvents & (POLLIN | POLLHUP | POLLERR) && pair.toClient.empty() && !pair.ending)
        readInto(pair.server, pair.toClient);
    // Both directions are flushed on every call, whichever socket had the events.
    if (!sendSome(pair.server, pair.toServer) || !sendSome(pair.client, pair.toClient))
        return false;
    // Once ending, neither side is read again, so the pair closes as soon as both buffers have
    // been sent.
    return !(pair.ending && pair.toServer.empty() && pair.toClient.empty());
}

} // namespace quro::testing
