#include "platform/Keychain.h"

#include "platform/DataRoot.h"
#include "platform/KeychainFile.h"
#include "platform/KeychainSecretService.h"
#include "platform/Log.h"
#include "platform/NoDestructor.h"

#include <glib.h>
#include <mutex>

namespace quro::platform {

namespace {

std::mutex sharedMutex;

// Both outlive every service that keeps secrets, also in exit handlers.
std::shared_ptr<Keychain>& replacementSlot() {
    static NoDestructor<std::shared_ptr<Keychain>> replacement;
    return *replacement;
}

std::shared_ptr<Keychain>& chosenSlot() {
    static NoDestructor<std::shared_ptr<Keychain>> chosen;
    return *chosen;
}

} // namespace

std::shared_ptr<Keychain> Keychain::shared() {
    std::lock_guard lock(sharedMutex);
    if (const auto& replacement = replacementSlot())
        return replacement;
    auto& chosen = chosenSlot();
    if (!chosen)
        chosen = makeDefaultKeychain();
    return chosen;
}

void Keychain::setShared(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(sharedMutex);
    if (!keychain)
        chosenSlot().reset();
    replacementSlot() = std::move(keychain);
}

std::shared_ptr<Keychain> makeDefaultKeychain() {
    if (KeychainSecretService::answers()) {
        log("Keychain items are kept in the Secret Service", "KeychainHelper");
        return std::make_shared<KeychainSecretService>();
    }
    const auto file = DataRoot::keychainFile();
    log("No Secret Service answers on the session bus; keychain items are kept in " + file.string(),
        "KeychainHelper");
    return std::make_shared<KeychainFile>(file);
}

bool isKeychainAttributeText(std::string_view text) {
    // With an explicit length g_utf8_validate also refuses NUL bytes, which neither D-Bus
    // strings nor our file format should carry in an attribute.
    if (text.empty())
        return true;
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

} // namespace quro::platform
