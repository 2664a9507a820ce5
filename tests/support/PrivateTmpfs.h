// A small file system for tests of a full disk: a tmpfs mounted in a mount namespace of the calling
// thread's own, which the threads it starts afterwards share and the rest of the machine never sees.
// Needs the right to make namespaces and mount (root, as the tests run in CI).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace quro::testing {

class PrivateTmpfs {
public:
    /// Mounts a tmpfs of `size` bytes over `folder` (which must exist); see `mounted`.
    PrivateTmpfs(std::filesystem::path folder, std::uint64_t size) : folder_(std::move(folder)) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace: ") + std::strerror(errno);
            return;
        }
        // Mounts made here must not reach the namespace this thread came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("mounts stay shared: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~PrivateTmpfs() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    /// Why it is not mounted.
    const std::string& why() const { return why_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace quro::testing
