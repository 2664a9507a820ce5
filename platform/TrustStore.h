// The user's decisions about server certificates, in a file of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro::platform {

/// A decision bound to one server certificate and the host it was made for.
struct HostTrustDecision {
    /// Compared without case and without IPv6 brackets.
    std::string host;
    /// What identifies the server certificate (its public-key text).
    std::string key;
    std::int64_t status = 0;
    /// The server certificate as last seen, PEM, for the layers that must be handed it.
    std::string certificatePem;

    friend bool operator==(const HostTrustDecision&, const HostTrustDecision&) = default;
};

/// Kept in DataRoot::trustFile() (one JSON object), apart from the settings that the page can
/// write. Holds host-bound decisions, and integers keyed by text: decisions of the old form,
/// stored without a host. Every read takes the file as it is now; every write replaces it
/// atomically (temporary file, fsync, rename; mode 0600). A file that is not a JSON object reads
/// as empty and is set aside as "trust.json.corrupt" at the next write; a host-bound entry of the
/// wrong shape is skipped. Failures are logged in category "TrustStore" and never reported.
///
/// Every write of a host-bound decision posts kTrustDecisionDidChangeNotification on the default
/// center, on the writing thread, after the file is written and with no lock held; its object is
/// the HostTrustDecision. Thread-safe.
class TrustStore {
public:
    /// None when nothing, or no integer, is stored under `key`.
    static std::optional<std::int64_t> value(std::string_view key);
    static void setValue(std::string_view key, std::int64_t value);

    /// The decision for `host` and `key`, if one is stored.
    static std::optional<HostTrustDecision> hostDecision(std::string_view host, std::string_view key);
    /// Stores `decision`, replacing the one for its host and key.
    static void setHostDecision(HostTrustDecision decision);
    /// Moves the integer stored under `oldKey` into `decision` (as its status), stores that and
    /// removes the old entry, in one step: an old decision serves the first host it is met on,
    /// and no other. None, and nothing written, when no integer is stored under `oldKey`.
    static std::optional<std::int64_t> adoptValue(std::string_view oldKey, HostTrustDecision decision);
    /// Removes the decision for `host` and `key`, so that the next connection asks again. True when
    /// there was one. Announces nothing: a forgotten decision grants nothing from now on.
    static bool removeHostDecision(std::string_view host, std::string_view key);
    /// Every host-bound decision, in the order stored.
    static std::vector<HostTrustDecision> hostDecisions();

    /// `host` lower-cased (ASCII), without the brackets of an IPv6 literal.
    static std::string normalizedHost(std::string_view host);
};

/// Posted for every host-bound decision written; see TrustStore.
inline constexpr std::string_view kTrustDecisionDidChangeNotification = "TrustDecisionDidChange";

} // namespace quro::platform
