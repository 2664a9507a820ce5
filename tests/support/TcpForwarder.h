// Stands between a client and a server on loopback, and can go away as a server or a network
// does: while away its port refuses connections and the connections it carried are cut (reset);
// back, it listens on the same port again, forwarding to the same or another server.
//
//     TcpForwarder forwarder(server.port());
//     ... download from forwarder.baseUrl() ...
//     forwarder.goAway();          // mid-body: the client sees its connection reset, then refusals
//     forwarder.comeBack();
//
// Threads: one thread carries every connection; the members may be called from any thread and
// return once the change took hold. A side that stops reading holds up only its own connection,
// as with a real network: the other connections go on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quro::testing {

class TcpForwarder {
public:
    /// Listens on 127.0.0.1 at a free port, forwarding to 127.0.0.1:`targetPort`.
    explicit TcpForwarder(int targetPort);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:PORT".
    std::string baseUrl() const;

    /// Later connections go to 127.0.0.1:`targetPort` (a server started again elsewhere).
    void setTarget(int targetPort);
    /// Cuts every connection and stops listening: connecting is refused until `comeBack`.
    void goAway();
    /// Listens on the same port again.
    void comeBack();
    /// Connections accepted so far.
    std::size_t accepted() const;

private:
    struct Pair {
        int client;
        int server;
        /// Bytes read from one side that the other has not taken yet; while they wait, nothing
        /// more is read from that side.
        std::string toServer;
        std::string toClient;
        /// One side has ended: the pair closes once what it sent has been passed on.
        bool ending = false;
    };

    void run();
    /// Runs `change` on the forwarding thread and waits for it.
    void onThread(std::function<void()> change);
    void listenAgain();
    void cutAll();
    /// Moves what `pair`'s sockets have ready; false once the pair is done.
    bool carry(Pair& pair, short clientEvents, short serverEvents, std::vector<char>& buffer);

    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::function<void()>> changes_;
    std::size_t changesRun_ = 0;
    std::size_t changesPosted_ = 0;
    bool stopping_ = false;
    int targetPort_;
    std::size_t accepted_ = 0;
    /// Forwarding thread only.
    std::vector<Pair> pairs_;
};

} // namespace quro::testing
