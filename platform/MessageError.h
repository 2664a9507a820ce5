// The one error type of the system: a message text.
#pragma once

#include <stdexcept>
#include <string>

namespace quro {

/// A failed operation hands back an error that carries its message; callers show or log
/// `errorDescription()`. An error of a peer that never answered (no connection, a time-out, a
/// dropped connection) says so, for callers that tell it from one that answered wrongly.
class MessageError : public std::runtime_error {
public:
    explicit MessageError(std::string message) : std::runtime_error(std::move(message)) {}

    static MessageError noAnswer(std::string message) {
        MessageError error(std::move(message));
        error.noAnswer_ = true;
        return error;
    }

    std::string errorDescription() const { return what(); }
    bool isNoAnswer() const { return noAnswer_; }

private:
    bool noAnswer_ = false;
};

} // namespace quro
