// Sending by e-mail through the desktop portal (org.freedesktop.portal.Email ComposeEmail on
// org.freedesktop.portal.Desktop): the user's mail program opens a new message with the subject,
// the body and the files attached (handed over as open file descriptors).
//
// Availability: where no portal with an e-mail interface answers on the session bus, `isAvailable`
// stays false and `compose` reports false.
//
// Threads: make, use and release it on the main thread; the answers come there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro::platform {

class EmailPortal {
public:
    struct Message {
        std::optional<std::string> subject;
        std::optional<std::string> body;
        std::vector<std::filesystem::path> attachments;
    };

    virtual ~EmailPortal() = default;

    /// Whether the portal's e-mail interface has answered (it is asked when the object is made).
    virtual bool isAvailable() const = 0;
    /// Calls `answer` once the question is settled (at once when it is).
    virtual void whenSettled(std::function<void(bool available)> answer) = 0;
    /// Asks the portal to open the composer; `done(false)` when it is not available, an attachment
    /// cannot be opened, or the call fails.
    virtual void compose(const Message& message, std::function<void(bool)> done) = 0;
};

/// The portal on the session bus, or on the bus at `busAddress` when one is given.
std::unique_ptr<EmailPortal> makeDesktopEmailPortal(std::optional<std::string> busAddress = std::nullopt);

} // namespace quro::platform
