// What a folder holds, to compare before and after a program that must leave it as it was.
#pragma once

#include "support/FileBytes.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quro::testing {

/// Every entry at and below `folder`, links not followed, with its mode, owner, time of change and
/// bytes: what a program that touches nothing leaves as it was.
inline std::vector<std::string> folderState(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    auto note = [&](const std::filesystem::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        entries.push_back(path.string() + " " + mode + " " + std::to_string(info.st_uid) + " " +
                          std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                          " " + (S_ISREG(info.st_mode) ? fileBytes(path) : std::string()));
    };
    note(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        note(entry.path());
    return entries;
}

} // namespace quro::testing
