// A throwaway D-Bus session bus of our own, for tests that need a bus with a chosen set of
// activatable services (and no others). The daemon ends with the test process, however that ends
// (TiedProcess.h).
#pragma once

#include "support/TiedProcess.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace quro::testing {

class PrivateBus {
public:
    /// Starts dbus-daemon listening in `folder`; each name in `activatableNames` gets a service
    /// file whose program does nothing, so the name is activatable but never owned. A bus that
    /// does not deliver replies accepts connections and then never answers a call.
    PrivateBus(const std::filesystem::path& folder, const std::vector<std::string>& activatableNames,
               bool deliversReplies = true) {
        const auto services = folder / "services";
        std::filesystem::create_directories(services);
        for (const auto& name : activatableNames)
            std::ofstream(services / (name + ".service"))
                << "[D-BUS Service]\nName=" << name << "\nExec=/bin/false\n";
        const auto config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder.string()
                              << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
                              << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                              << (deliversReplies ? "<allow receive_sender=\"*\"/>" : "")
                              << "<allow own=\"*\"/></policy></busconfig>";

        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("dbus-daemon: no pipe");
        pid_ = startTiedProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
                                pipe[1]);
        ::close(pipe[1]);
        // The address line appears once the bus listens.
        char character = 0;
        while (pid_ > 0 && ::read(pipe[0], &character, 1) == 1 && character != '\n')
            address_ += character;
        ::close(pipe[0]);
        if (address_.empty()) {
            endTiedProcess(pid_);
            throw std::runtime_error("dbus-daemon did not start or printed no address");
        }
    }

    ~PrivateBus() { endTiedProcess(pid_); }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace quro::testing
