// Identifiers of this installation: one stable per machine, and fresh random ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quro::platform {

/// This application's identifier for this account on this machine: an id derived from the
/// machine id (/etc/machine-id), a fixed application id and the account's user id, so it is the
/// same for every run of this application by one account, differs between the accounts of one
/// machine and from the ids other applications derive, and reveals neither the machine id nor the
/// account. Upper-case UUID text with hyphens (36 characters); none when the machine has no
/// readable machine id (some containers).
std::optional<std::string> vendorIdentifier();

/// As `vendorIdentifier`, for the account `user`.
std::optional<std::string> vendorIdentifier(uid_t user);

/// As `vendorIdentifier(user)`, for a data folder of the account other than its default one (by
/// its absolute path): each such folder runs as an installation of its own, so it has an id of its
/// own, also derived from the path. The default folder keeps `vendorIdentifier(user)`.
std::optional<std::string> vendorIdentifier(uid_t user, std::string_view dataFolder);

/// A new random (version 4) UUID as upper-case text with hyphens, 36 characters.
std::string makeUuidString();

} // namespace quro::platform
