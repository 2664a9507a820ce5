#include "platform/TrustStore.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "TrustStore";

std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

enum class FileState { absent, valid, corrupt };

FileState readDecisions(const fs::path& file, nlohmann::json& decisions) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return FileState::absent;
    std::stringstream text;
    text << in.rdbuf();
    decisions = nlohmann::json::parse(text.str(), nullptr, false);
    if (decisions.is_discarded() || !decisions.is_object()) {
        decisions = nlohmann::json::object();
        return FileState::corrupt;
    }
    return FileState::valid;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void writeDecisions(const fs::path& file, const nlohmann::json& decisions) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    const fs::path temporary = file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log("Cannot write " + temporary.string() + ": " + std::strerror(errno), kCategory);
        return;
    }
    const bool written = writeAll(fd, decisions.dump()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        log("Cannot write " + file.string() + ": " + std::strerror(errno), kCategory);
        ::unlink(temporary.c_str());
    }
}

} // namespace

std::optional<std::int64_t> TrustStore::value(std::string_view key) {
    std::lock_guard lock(storeMutex());
    nlohmann::json decisions;
    if (readDecisions(DataRoot::trustFile(), decisions) != FileState::valid)
        return std::nullopt;
    auto found = decisions.find(std::string(key));
    if (found == decisions.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<std::int64_t>();
}

void TrustStore::setValue(std::string_view key, std::int64_t value) {
    std::lock_guard lock(storeMutex());
    const fs::path file = DataRoot::trustFile();
    nlohmann::json decisions;
    if (readDecisions(file, decisions) == FileState::corrupt) {
        std::error_code error;
        fs::rename(file, file.string() + ".corrupt", error);
        log("Set aside an unreadable " + file.filename().string(), kCategory);
    }
    decisions[std::string(key)] = value;
    writeDecisions(file, decisions);
}

} // namespace quro::platform
