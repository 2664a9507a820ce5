/*
 * Stores the last served port as decimal text in a file named served-port inside the given folder.
 */
#include "webhost/LastServedPort.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace quro {

LastServedPort::LastServedPort(std::filesystem::path folder)
    : file_(std::move(folder) / "served-port") {}

std::optional<std::uint16_t> LastServedPort::load() const {
    std::ifstream in(file_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // A missing or empty file, any trailing byte such as a newline, a number above 65535 or port 0
    // all give none.
    if (error != std::errc() || end != text.data() + text.size() || port == 0)
        return std::nullopt;
    return port;
}

void LastServedPort::save(std::uint16_t port) const {
    std::error_code error;
    platform::createPrivateFolders(file_.parent_path(), error);
    char text[8];
    const auto written = std::to_chars(text, text + sizeof text, port);
    // When the folder cannot be created, the write is skipped and that error is logged instead.
    if (!error)
        error = platform::writeFileAtomically(file_, std::string_view(text, written.ptr - text));
    if (error)
        log("Could not keep the served port: " + error.message(), "AppDelegate");
}

} // namespace quro
