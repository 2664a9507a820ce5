// What desktop-file-validate says of a desktop entry.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace quro::testing {

/// Its complaints about `file`, empty when it finds none (and a line saying so when it failed).
inline std::string desktopFileComplaints(const std::filesystem::path& file) {
    const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, count);
        if (::pclose(pipe) != 0)
            output += "\n(desktop-file-validate failed)";
    }
    return output;
}

} // namespace quro::testing
