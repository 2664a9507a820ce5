// The listening end of the watch link: a Unix stream socket in a folder only this user can enter,
// one peer at a time, and frames both ways.
//
// Bytes are read frame by frame: a peer sending faster than we handle makes us hold one frame at
// most, not everything it sent. The listen queue takes a burst of connects.
//
// A peer whose user id (SO_PEERCRED) differs from ours is refused before it can send a byte that
// counts: the link hands out every server token. A newer peer of our user replaces the older one
// (the watch reconnected). A frame that does not read is logged and dropped; a length beyond
// kMaxWatchFrameBytes ends that connection. The bytes queued for a peer never pass
// `kMaxQueuedBytes`: a frame that would pass it is refused and ends that connection, as that peer
// stopped reading (what the session keeps on disk goes again once the watch is back). Nothing a
// peer sends ends the process. A sender with much to say (a backlog) sends while `queuedBytes` is
// small and goes on when told `drained`, so it never owes that much.
//
// Threads: one I/O thread of its own runs every callback, one at a time; a callback must not call
// `stop` or destroy the socket. `send` and `isConnected` may be called from any thread.
#pragma once

#include "QuroKitWatchConnectivity/WatchFrame.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace quro {

class WatchSocket {
public:
    /// The user id of the process at the other end of a connected socket, or none.
    using PeerUid = std::function<std::optional<uid_t>(int fd)>;

    struct Callbacks {
        std::function<void()> connected;
        std::function<void()> disconnected;
        std::function<void(WatchFrame frame)> frame;
        /// Everything queued has been handed to the peer.
        std::function<void()> drained;
    };

    /// SO_PEERCRED.
    static std::optional<uid_t> socketPeerUid(int fd);

    /// `$XDG_RUNTIME_DIR/quro/watch.sock`; none without XDG_RUNTIME_DIR.
    static std::optional<std::filesystem::path> defaultPath();

    WatchSocket(std::filesystem::path path, Callbacks callbacks, PeerUid peerUid = socketPeerUid);
    ~WatchSocket();
    WatchSocket(const WatchSocket&) = delete;
    WatchSocket& operator=(const WatchSocket&) = delete;

    /// Makes the folder (0700, ours, not a link), replaces a stale socket file and listens.
    /// Fails with a logged reason when the folder is not safe, or another process listens there.
    bool start();
    void stop();

    /// Queues the frame for the peer; false when no peer is connected, the frame cannot be
    /// written, or it would take the queue past `kMaxQueuedBytes` (the peer is then closed).
    /// Queued bytes are lost when the peer goes away.
    bool send(const WatchFrame& frame);

    bool isConnected() const { return peer_.load() >= 0; }
    /// The bytes queued for the peer and not yet taken by it.
    std::size_t queuedBytes();
    /// The most memory held at once for reading a peer's bytes: one frame and a read chunk at most.
    std::size_t largestReadBuffer() const { return largestReadBuffer_.load(); }

    /// The most bytes one read from a peer takes.
    static constexpr std::size_t kReadChunkBytes = 16384;
    /// The most bytes queued for a peer: two frames of the largest size.
    static constexpr std::size_t kMaxQueuedBytes = 2 * kMaxWatchFrameBytes;
    const std::filesystem::path& path() const { return path_; }

private:
    void run();
    void accept();
    void readPeer();
    void writePeer();
    void closePeer();
    void wake();
    void noteHeld();

    const std::filesystem::path path_;
    Callbacks callbacks_;
    PeerUid peerUid_;
    int listener_ = -1;
    int wakeFd_ = -1;
    std::atomic<int> peer_{-1};
    std::atomic<bool> stopping_{false};
    std::mutex outgoingMutex_;
    std::string outgoing_;
    /// The connected peer stopped reading; the I/O thread closes it. Guarded by outgoingMutex_.
    bool overflowed_ = false;
    WatchFrameReader reader_;
    std::atomic<std::size_t> largestReadBuffer_{0};
    std::thread thread_;
};

} // namespace quro
