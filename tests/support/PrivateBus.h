// A throwaway D-Bus session bus of our own, for tests that need a bus with a chosen set of
// activatable services (and no others).
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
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

        const std::string configArgument = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", configArgument.c_str(), "--nofork", "--print-address", nullptr};
        int output = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                      nullptr, &pid_, nullptr, &output, nullptr, &error)) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("dbus-daemon: " + message);
        }
        // The address line appears once the bus listens.
        char character = 0;
        while (::read(output, &character, 1) == 1 && character != '\n')
            address_ += character;
        ::close(output);
        if (address_.empty())
            throw std::runtime_error("dbus-daemon printed no address");
    }

    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    GPid pid_ = 0;
    std::string address_;
};

} // namespace quro::testing
