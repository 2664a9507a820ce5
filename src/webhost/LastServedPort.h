// The loopback port that served the page last time, kept in the web view's data folder.
//
// The page's storage (its servers and sign-ins) belongs to its origin, and the origin includes the
// port: starting on the same port as before keeps the page where its storage is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quro {

class LastServedPort {
public:
    /// Kept in `folder` (the web view's data folder of the data root by default).
    explicit LastServedPort(std::filesystem::path folder);

    /// The port written last; none when nothing readable was written.
    std::optional<std::uint16_t> load() const;
    /// Replaces the kept port; a failure is logged and leaves the old one.
    void save(std::uint16_t port) const;

private:
    std::filesystem::path file_;
};

} // namespace quro
