// The process's audio session: how the system should treat our playback (a movie, or audio).
//
// Linux has no session to configure, so the shared session accepts every request; the interface
// keeps the failure path for a backend that can refuse. Safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace quro::platform {

class AudioSession {
public:
    enum class Category { moviePlayback, audioPlayback };

    static AudioSession& sharedInstance();
    virtual ~AudioSession() = default;

    /// Sets the category and, when that worked, activates the session. Answers the failure's
    /// description, or none on success.
    virtual std::optional<std::string> activate(Category category);
};

} // namespace quro::platform
