// The one error type of the system: a plain message text.
#pragma once

#include <stdexcept>
#include <string>

namespace quro {

/// A failed operation hands back an error that carries only its message; callers show or log
/// `errorDescription()`.
class MessageError : public std::runtime_error {
public:
    explicit MessageError(std::string message) : std::runtime_error(std::move(message)) {}

    std::string errorDescription() const { return what(); }
};

} // namespace quro
