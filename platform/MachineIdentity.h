// Identifiers of this installation: one stable per machine, and fresh random ones.
#pragma once

#include <optional>
#include <string>

namespace quro::platform {

/// This application's identifier on this machine: an id derived from the machine id
/// (/etc/machine-id) and a fixed application id, so it is the same for every run of this
/// application on this machine, differs from the id other applications derive, and does not
/// reveal the machine id. Upper-case UUID text with hyphens (36 characters); none when the
/// machine has no readable machine id (some containers).
std::optional<std::string> vendorIdentifier();

/// A new random (version 4) UUID as upper-case text with hyphens, 36 characters.
std::string makeUuidString();

} // namespace quro::platform
