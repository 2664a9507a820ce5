// A name server that hears every question and answers none until told: for tests of what waits on
// name resolution. It listens on UDP port 53 of a loopback address and names itself, with the
// longest time-out the C library allows, in a resolv.conf mounted over /etc/resolv.conf in a mount
// namespace of the calling thread's own (see PrivateTmpfs.h): threads that thread starts afterwards
// resolve through it, the rest of the machine never sees it. Needs root, as the tests run in CI.
#pragma once

#include "support/PollUntil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quro::testing {

class SilentNameServer {
public:
    SilentNameServer() {
        const auto folder = std::filesystem::temp_directory_path() / ("quro-silent-dns-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        resolvConf_ = folder / "resolv.conf";
        // An address of its own in 127/8, so that parallel tests never share a port 53.
        const std::string address = "127.53." + std::to_string((::getpid() >> 8) & 0xff) + "." +
                                    std::to_string(1 + ::getpid() % 254);
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            why_ = std::string("cannot listen on ") + address + ":53: " + std::strerror(errno);
            return;
        }
        std::ofstream(resolvConf_) << "nameserver " << address << "\noptions timeout:30 attempts:5\n";
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("cannot mount a resolv.conf: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        listener_ = std::thread([this] { listen(); });
    }

    ~SilentNameServer() {
        answerAll();
        ending_ = true;
        if (listener_.joinable())
            listener_.join();
        if (mounted_)
            ::umount2("/etc/resolv.conf", MNT_DETACH);
        if (socket_ >= 0)
            ::close(socket_);
        std::error_code ignored;
        std::filesystem::remove_all(resolvConf_.parent_path(), ignored);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool running() const { return mounted_; }
    /// Why it does not run.
    const std::string& why() const { return why_; }

    /// Waits until some question has come.
    bool waitForQuestion() {
        return pollUntil([this] { return questions_ > 0; });
    }

    /// From now on every question, and each one heard so far, is answered: no such name.
    void answerAll() {
        std::lock_guard lock(mutex_);
        answering_ = true;
        for (const auto& [question, from] : heard_)
            answer(question, from);
        heard_.clear();
    }

private:
    struct Heard {
        std::string question;
        sockaddr_in from;
    };

    void listen() {
        while (!ending_) {
            pollfd readable{socket_, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            char datagram[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto size = ::recvfrom(socket_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 12)
                continue;
            ++questions_;
            std::lock_guard lock(mutex_);
            if (answering_)
                answer(std::string(datagram, static_cast<std::size_t>(size)), from);
            else
                heard_.push_back({std::string(datagram, static_cast<std::size_t>(size)), from});
        }
    }

    /// The question sent back as a reply saying the name does not exist.
    void answer(std::string reply, const sockaddr_in& to) const {
        reply[2] = static_cast<char>(reply[2] | 0x80);
        reply[3] = static_cast<char>((reply[3] & 0xf0) | 3);
        ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::filesystem::path resolvConf_;
    int socket_ = -1;
    bool mounted_ = false;
    std::string why_;
    std::thread listener_;
    std::atomic<bool> ending_{false};
    std::atomic<int> questions_{0};
    std::mutex mutex_;
    bool answering_ = false;
    std::vector<Heard> heard_;
};

} // namespace quro::testing
