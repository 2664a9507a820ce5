// The servers the user signed in to, with their tokens: kept in the keychain as the page hands
// them over and applied to the connection manager.
#pragma once

#include "QuroKitModel/NativeCredentials.h"
#include "platform/Json.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class ConnectionManager;

/// A token goes only to the addresses it was given at: a server in `incoming` whose token is the
/// one `held` keeps for its Id, but which names an address the held record does not, gets the held
/// record's addresses back (a new address brings a sign-in, and so a token, of its own). Answers
/// whether anything changed.
bool keepTokensAtTheirAddresses(NativeCredentials& incoming, const std::optional<NativeCredentials>& held);

/// The truth is the keychain item "SERVER_CREDENTIALS_KEY": the page's text, stored byte for
/// byte unless a token would move (see `updateCredentials`), readable in the background, not
/// synchronizable. Dates in that text (`DateLastAccessed`)
/// are numbers of milliseconds since 1970, whatever rule records use elsewhere.
///
/// Nothing reports an error to the caller. Log lines go to category "NativeCredentialsManager"
/// and never carry the credentials: a decoding failure is described by kind and place only.
/// Callable from any thread.
class NativeCredentialsManager {
public:
    static constexpr std::string_view credentialsKey = "SERVER_CREDENTIALS_KEY";

    /// Binds to `connectionManager` without keeping it alive, then starts: on the first run after
    /// installation the stored item is deleted (an earlier installation's credentials are not
    /// used); otherwise the stored text, if any, is applied as by `updateConnectionManager`.
    explicit NativeCredentialsManager(std::weak_ptr<ConnectionManager> connectionManager);
    virtual ~NativeCredentialsManager() = default;
    NativeCredentialsManager(const NativeCredentialsManager&) = delete;
    NativeCredentialsManager& operator=(const NativeCredentialsManager&) = delete;

    /// Applies the stored text if there is one.
    virtual void loadCredentials();

    /// The stored text decoded; none when there is none or it does not decode (nothing is logged
    /// or deleted then).
    virtual std::optional<NativeCredentials> credentials();

    /// Decodes `credentials` first: a text that decodes replaces the stored one and its servers are
    /// applied; one that does not is logged and dropped, and the stored credentials stay as they
    /// were. A record that would move a stored token to another address keeps the stored
    /// addresses (`keepTokensAtTheirAddresses`); the text is then stored as re-encoded.
    virtual void updateCredentials(const std::string& credentials);

    /// Decodes `credentials` and applies its servers to the connection manager (nothing happens
    /// when the manager is gone). A text that does not decode is logged; when the stored item holds
    /// that same text it is deleted, so a broken stored text is not tried again, while good stored
    /// credentials are never removed for another caller's broken text. The clients stay as they were.
    virtual void updateConnectionManager(const std::string& credentials);

    /// How credentials texts are decoded: dates in milliseconds since 1970.
    static json::DecodingOptions decodingOptions();

private:
    /// Logs a failure (the error's description only) and answers none.
    std::optional<NativeCredentials> decodeLoggingFailure(const std::string& credentials) const;
    void apply(const NativeCredentials& credentials) const;

    std::weak_ptr<ConnectionManager> connectionManager_;
};

} // namespace quro
