// Where the native player's stream recorder hands a checked recording: the offline library of its
// server, which sits above playback.
#pragma once

#include <filesystem>
#include <string>

namespace quro {

class StreamRecordLibrary {
public:
    virtual ~StreamRecordLibrary() = default;

    /// Takes the recording at `file` (a temporary file of ours): finds the item on its server,
    /// moves the file to the item's place in the on-disk layout, named after `title` with the
    /// file's extension, and reports it as downloaded. On every failure the file is deleted and the
    /// reason logged under "StreamRecord". Returns at once; any thread.
    virtual void saveStreamRecord(const std::filesystem::path& file, const std::string& title,
                                  const std::string& itemId, const std::string& serverId) = 0;
};

} // namespace quro
