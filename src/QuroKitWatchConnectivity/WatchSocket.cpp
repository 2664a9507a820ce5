/*
 * Serves the watch link as a listening Unix socket with at most one peer, driven by one I/O
 * thread. start checks the folder and any earlier socket file, binds, and launches run, which
 * polls an eventfd, the listener and the peer. Other threads call send, which appends encoded
 * frames to outgoing_ under outgoingMutex_ and writes the eventfd to wake the loop. The loop
 * accepts peers of the same user, reads frame by frame through a WatchFrameReader, writes the
 * queue, and reports each event through the callbacks. closePeer clears the peer and its queue
 * under the same lock, so send cannot queue for a closed peer.
 */
#include "QuroKitWatchConnectivity/WatchSocket.h"

#include "platform/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quro {
namespace {

constexpr std::string_view kCategory = "WCSession";

std::string errnoText() { return std::strerror(errno); }

// sun_path must hold the path plus its terminating zero, so a path as long as the field is
// refused.
bool addressFor(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// lstat is used, not stat, so a symbolic link in the folder's place fails the directory check. The
// folder must belong to the effective user, and it ends with mode 0700.
bool safeFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log("Cannot make the watch socket folder: " + errnoText(), kCategory);
        return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        log("The watch socket folder is not a folder of this user: " + folder.string(), kCategory);
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        log("Cannot restrict the watch socket folder: " + errnoText(), kCategory);
        return false;
    }
    return true;
}

} // namespace

// SO_PEERCRED gives the uid of the connecting process. A failure or short answer gives no uid,
// which accept refuses.
std::optional<uid_t> WatchSocket::socketPeerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

std::optional<std::filesystem::path> WatchSocket::defaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::nullopt;
    return std::filesystem::path(runtime) / "quro" / "watch.sock";
}

WatchSocket::WatchSocket(std::filesystem::path path, Callbacks callbacks, PeerUid peerUid)
    : path_(std::move(path))
    , callbacks_(std::move(callbacks))
    , peerUid_(std::move(peerUid)) {}

WatchSocket::~WatchSocket() { stop(); }

bool WatchSocket::start() {
    // Already running counts as success.
    if (thread_.joinable())
        return true;
    if (!safeFolder(path_.parent_path()))
        return false;
    sockaddr_un address{};
    if (!addressFor(path_, address)) {
        log("The watch socket path is too long: " + path_.string(), kCategory);
        return false;
    }
    struct stat info {};
    // An existing socket file is probed first. If a connect succeeds, another process is listening
    // and start gives up; otherwise the file is stale and removed so bind can reuse the path.
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            log("Something other than a socket lies at " + path_.string(), kCategory);
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            log("Another process serves the watch at " + path_.string(), kCategory);
            return false;
        }
        ::unlink(path_.c_str());
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // chmod comes after bind and before listen, so the socket file is owner-only before any peer
    // can be accepted.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, SOMAXCONN) != 0) {
        log("Cannot listen for the watch: " + errnoText(), kCategory);
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Reset before the thread starts, so a start after stop runs the loop again.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: stopping_ and wake end the poll, and join waits for run to return. Only then
// are descriptors closed, so the thread never polls a closed one.
void WatchSocket::stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    wake();
    thread_.join();
    closePeer();
    ::close(listener_);
    ::close(wakeFd_);
    listener_ = wakeFd_ = -1;
    ::unlink(path_.c_str());
}

bool WatchSocket::send(const WatchFrame& frame) {
    // A quick check without the lock; the check under the lock decides.
    if (peer_.load() < 0)
        return false;
    std::string bytes;
    try {
        bytes = encodeWatchFrame(frame);
    } catch (const WatchFrameError& error) {
        log(std::string("Cannot send a watch frame: ") + error.what(), kCategory);
        return false;
    }
    bool queued = false;
    {
        std::lock_guard lock(outgoingMutex_);
        // Under the lock that closing the peer empties the queue with: a frame queued after that
        // would go to the next peer.
        if (peer_.load() < 0)
            return false;
        // Checked here, not when the peer is writable: a peer that never reads never is.
        if (outgoing_.size() + bytes.size() <= kMaxQueuedBytes) {
            outgoing_ += bytes;
            queued = true;
        } else {
            // The frame is refused, and the flag makes run close the peer on its next pass.
            overflowed_ = true;
        }
    }
    wake();
    return queued;
}

std::size_t WatchSocket::queuedBytes() {
    std::lock_guard lock(outgoingMutex_);
    return outgoing_.size();
}

// The eventfd counter adds up writes and one read in run clears it, so many wakes cost one loop
// pass.
void WatchSocket::wake() {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0)
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void WatchSocket::run() {
    while (!stopping_) {
        bool wantsWrite = false;
        {
            std::lock_guard lock(outgoingMutex_);
            wantsWrite = !outgoing_.empty();
        }
        const int peer = peer_.load();
        // The peer slot is polled only when a peer exists. It asks for POLLOUT only with bytes
        // queued, so an idle writable socket does not spin the loop.
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listener_, POLLIN, 0}, {peer, short(POLLIN | (wantsWrite ? POLLOUT : 0)), 0}};
        if (::poll(fds, peer >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log("Watch socket poll failed: " + errnoText(), kCategory);
            return;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
        }
        if (stopping_)
            return;
        bool overflowed = false;
        {
            std::lock_guard lock(outgoingMutex_);
            overflowed = overflowed_;
        }
        // send runs on other threads and only sets the flag; the close itself happens here on the
        // I/O thread.
        if (overflowed && peer_.load() >= 0) {
            log("Closed the watch connection: the peer does not take what is sent", kCategory);
            closePeer();
        }
        if (fds[1].revents & POLLIN)
            accept();
        // The comparison skips this round's peer events when accept just replaced the peer that
        // was polled.
        if (peer >= 0 && peer == peer_.load()) {
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
                readPeer();
            if (peer_.load() >= 0 && (fds[2].revents & POLLOUT))
                writePeer();
        }
    }
}

void WatchSocket::accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // Without a uid function, or without an answer from it, the peer is refused.
    const auto uid = peerUid_ ? peerUid_(fd) : std::nullopt;
    if (!uid || *uid != ::geteuid()) {
        log("Refused a watch peer of another user (uid " + (uid ? std::to_string(*uid) : std::string("unknown")) + ")",
            kCategory);
        ::close(fd);
        return;
    }
    if (peer_.load() >= 0) {
        log("A new watch peer replaces the connected one", kCategory);
        closePeer();
    }
    // A fresh reader and a cleared flag keep bytes and overflow of the last peer from carrying
    // over.
    reader_ = WatchFrameReader();
    {
        std::lock_guard lock(outgoingMutex_);
        overflowed_ = false;
    }
    peer_ = fd;
    if (callbacks_.connected)
        callbacks_.connected();
}

void WatchSocket::readPeer() {
    // Frame by frame: never more than the rest of the current frame is read, so a peer sending
    // fast makes us hold one frame, not all it sent.
    char buffer[kReadChunkBytes];
    bool ended = false;
    for (;;) {
        // wanted is 0 while a whole frame waits, and then no recv is made. With a prefix of 300
        // and 104 bytes held, at most min(buffer, 200) bytes are read.
        const std::size_t room = std::min(sizeof buffer, reader_.wanted());
        const ssize_t count = room ? ::recv(peer_.load(), buffer, room, 0) : 0;
        if (count > 0) {
            reader_.feed(buffer, static_cast<std::size_t>(count));
            noteHeld();
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (room) {
            // A recv of 0 with room means end of stream, and any error other than EAGAIN or
            // EWOULDBLOCK ends it too. EAGAIN only means nothing more for now.
            ended = !(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
        bool took = false;
        while (auto body = reader_.next()) {
            took = true;
            try {
                auto frame = decodeWatchFrameBody(*body);
                body.reset();
                if (callbacks_.frame)
                    callbacks_.frame(std::move(frame));
            } catch (const WatchFrameError& error) {
                log(std::string("Dropped a watch frame: ") + error.what(), kCategory);
            }
            // The frame callback may have led to the peer being closed; reading stops then.
            if (peer_.load() < 0)
                return;
        }
        // Stops on end of stream, on failure, or when a pass neither read nor took anything,
        // leaving the rest to the next poll.
        if (ended || reader_.failed() || (count <= 0 && !took))
            break;
    }
    if (reader_.failed())
        log("Closed the watch connection: a frame longer than " + std::to_string(kMaxWatchFrameBytes) + " bytes",
            kCategory);
    if (ended || reader_.failed())
        closePeer();
}

// Raises largestReadBuffer_ to the reader's held memory when that is larger. compare_exchange_weak
// refreshes largest on failure, so the loop ends once a value at least as large is stored.
void WatchSocket::noteHeld() {
    const std::size_t held = reader_.held();
    std::size_t largest = largestReadBuffer_.load();
    while (held > largest && !largestReadBuffer_.compare_exchange_weak(largest, held)) {
    }
}

void WatchSocket::writePeer() {
    bool broken = false;
    bool drained = false;
    {
        std::lock_guard lock(outgoingMutex_);
        while (!outgoing_.empty()) {
            // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
            const ssize_t written = ::send(peer_.load(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
            if (written > 0) {
                outgoing_.erase(0, static_cast<std::size_t>(written));
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            // A write of 0 or an error other than EAGAIN counts as broken. EAGAIN means the kernel
            // buffer is full, and POLLOUT will resume the write.
            broken = !(written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
        drained = outgoing_.empty();
    }
    if (broken) {
        log("Closed the watch connection: the peer does not take what is sent", kCategory);
        closePeer();
    } else if (drained && callbacks_.drained) {
        callbacks_.drained();
    }
}

void WatchSocket::closePeer() {
    int fd = -1;
    {
        // With the queue's lock: whoever sees the peer gone sees its queue gone too.
        std::lock_guard lock(outgoingMutex_);
        // The exchange makes closing happen once: a second call finds -1 and returns without
        // calling disconnected again.
        fd = peer_.exchange(-1);
        if (fd < 0)
            return;
        outgoing_.clear();
        overflowed_ = false;
    }
    ::close(fd);
    // Called outside the lock, after the descriptor is closed.
    if (callbacks_.disconnected)
        callbacks_.disconnected();
}

} // namespace quro
