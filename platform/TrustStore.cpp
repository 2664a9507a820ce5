/*
 * Stores certificate trust decisions as one JSON object in DataRoot::trustFile(): integers at the
 * top level keyed by text, and an array under "hostDecisions" of objects with host, key, status
 * and certificate. Every public method takes one process-wide mutex, reads the file again, and
 * writes any change back through writeFileAtomically, so nothing is cached between calls. Changes
 * go through decisionsForWriting, which moves a corrupt file aside and starts from an empty
 * object. Host-bound entries are written by put, which replaces the entry with the same host and
 * key or appends one. Hosts are normalized before they are stored, and the change notification is
 * posted only after the lock scope has closed.
 */
#include "platform/TrustStore.h"

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/PrivateFiles.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "TrustStore";
// Not base64 of any length, so never the key of an old-form entry.
constexpr const char* kHostDecisions = "hostDecisions";

// A function-local static is built on first use, so its order of initialization does not matter.
// It serializes each read-modify-write of the file within this process.
std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

// absent means the file could not be opened. corrupt means its text is not JSON, or is JSON but
// not an object.
enum class FileState { absent, valid, corrupt };

FileState readDecisions(const fs::path& file, nlohmann::json& decisions) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return FileState::absent;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and the
    // next check handles it.
    decisions = nlohmann::json::parse(text.str(), nullptr, false);
    if (decisions.is_discarded() || !decisions.is_object()) {
        // Callers that go on to write start from an empty object, never from a partial parse.
        decisions = nlohmann::json::object();
        return FileState::corrupt;
    }
    return FileState::valid;
}

void writeDecisions(const fs::path& file, const nlohmann::json& decisions) {
    std::error_code error;
    // The folder is created with private permissions before the write. Its own error code is not
    // examined here; only a failed write is logged.
    platform::createPrivateFolders(file.parent_path(), error);
    if (const auto failure = writeFileAtomically(file, decisions.dump()))
        log("Cannot write " + file.string() + ": " + failure.message(), kCategory);
}

// An entry is dropped, as none, unless host, key and certificate are strings and status is an
// integer. A status stored as 1.0 therefore rejects the whole entry.
std::optional<HostTrustDecision> decisionFrom(const nlohmann::json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    // The returned pointer points into `entry` and stays valid only as long as `entry` does.
    const auto text = [&](const char* name) -> const std::string* {
        auto found = entry.find(name);
        return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const auto status = entry.find("status");
    const std::string* host = text("host");
    const std::string* key = text("key");
    const std::string* certificate = text("certificate");
    if (!host || !key || !certificate || status == entry.end() || !status->is_number_integer())
        return std::nullopt;
    return HostTrustDecision{*host, *key, status->get<std::int64_t>(), *certificate};
}

nlohmann::json entryOf(const HostTrustDecision& decision) {
    return {{"host", decision.host}, {"key", decision.key}, {"status", decision.status},
            {"certificate", decision.certificatePem}};
}

/// Reads the file for a change; a corrupt one is set aside.
nlohmann::json decisionsForWriting(const fs::path& file) {
    nlohmann::json decisions;
    if (readDecisions(file, decisions) == FileState::corrupt) {
        std::error_code error;
        // The unreadable bytes stay available under the new name. `decisions` is already an empty
        // object, so the caller's write creates a fresh file.
        fs::rename(file, file.string() + ".corrupt", error);
        log("Set aside an unreadable " + file.filename().string(), kCategory);
    }
    return decisions;
}

/// Replaces the entry for the decision's host and key, or adds one.
void put(nlohmann::json& decisions, const HostTrustDecision& decision) {
    // operator[] creates a missing member as null, which the next check replaces with an empty
    // array.
    auto& list = decisions[kHostDecisions];
    if (!list.is_array())
        list = nlohmann::json::array();
    for (auto& entry : list) {
        const auto stored = decisionFrom(entry);
        // Hosts are compared exactly, so callers pass hosts that are already normalized. Malformed
        // entries never match and are kept unchanged.
        if (stored && stored->host == decision.host && stored->key == decision.key) {
            entry = entryOf(decision);
            return;
        }
    }
    list.push_back(entryOf(decision));
}

void announce(const HostTrustDecision& decision) {
    NotificationCenter::defaultCenter().post(Notification(std::string(kTrustDecisionDidChangeNotification), decision));
}

} // namespace

// Any state other than valid reads as none, including a corrupt file, and the file is not moved.
std::optional<std::int64_t> TrustStore::value(std::string_view key) {
    std::lock_guard lock(storeMutex());
    nlohmann::json decisions;
    if (readDecisions(DataRoot::trustFile(), decisions) != FileState::valid)
        return std::nullopt;
    auto found = decisions.find(std::string(key));
    if (found == decisions.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<std::int64_t>();
}

void TrustStore::setValue(std::string_view key, std::int64_t value) {
    std::lock_guard lock(storeMutex());
    const fs::path file = DataRoot::trustFile();
    nlohmann::json decisions = decisionsForWriting(file);
    decisions[std::string(key)] = value;
    writeDecisions(file, decisions);
}

// No lock is taken here because hostDecisions takes the non-recursive mutex itself. For example,
// "[FE80::1]" is looked up as "fe80::1".
std::optional<HostTrustDecision> TrustStore::hostDecision(std::string_view host, std::string_view key) {
    const std::string wanted = normalizedHost(host);
    for (auto& decision : hostDecisions())
        if (decision.host == wanted && decision.key == key)
            return std::move(decision);
    return std::nullopt;
}

void TrustStore::setHostDecision(HostTrustDecision decision) {
    decision.host = normalizedHost(decision.host);
    {
        std::lock_guard lock(storeMutex());
        const fs::path file = DataRoot::trustFile();
        nlohmann::json decisions = decisionsForWriting(file);
        put(decisions, decision);
        writeDecisions(file, decisions);
    }
    // The notification is posted after the lock is released, so an observer can call back into the
    // store without locking the mutex twice on the same thread.
    announce(decision);
}

std::optional<std::int64_t> TrustStore::adoptValue(std::string_view oldKey, HostTrustDecision decision) {
    decision.host = normalizedHost(decision.host);
    {
        std::lock_guard lock(storeMutex());
        const fs::path file = DataRoot::trustFile();
        nlohmann::json decisions;
        // Unlike setValue, a corrupt file is not set aside here, and nothing is written.
        if (readDecisions(file, decisions) != FileState::valid)
            return std::nullopt;
        auto found = decisions.find(std::string(oldKey));
        if (found == decisions.end() || !found->is_number_integer())
            return std::nullopt;
        decision.status = found->get<std::int64_t>();
        // The old key is erased and the new entry is added in the same JSON object, so one atomic
        // replace records both changes.
        decisions.erase(found);
        put(decisions, decision);
        writeDecisions(file, decisions);
    }
    log("Bound an earlier decision to " + decision.host + " alone", kCategory);
    announce(decision);
    return decision.status;
}

bool TrustStore::removeHostDecision(std::string_view host, std::string_view key) {
    const std::string wanted = normalizedHost(host);
    std::lock_guard lock(storeMutex());
    const fs::path file = DataRoot::trustFile();
    nlohmann::json decisions;
    if (readDecisions(file, decisions) != FileState::valid)
        return false;
    auto list = decisions.find(kHostDecisions);
    if (list == decisions.end() || !list->is_array())
        return false;
    const auto before = list->size();
    for (auto entry = list->begin(); entry != list->end();) {
        const auto stored = decisionFrom(*entry);
        // The stored host is normalized too, so an entry kept with upper case or brackets still
        // matches. Every matching entry is removed, not only the first.
        if (stored && normalizedHost(stored->host) == wanted && stored->key == key)
            entry = list->erase(entry);
        else
            ++entry;
    }
    // An unchanged size means no entry matched, so the file is not rewritten and false is
    // returned.
    if (list->size() == before)
        return false;
    writeDecisions(file, decisions);
    log("Forgot the decision for " + wanted, kCategory);
    return true;
}

std::vector<HostTrustDecision> TrustStore::hostDecisions() {
    std::lock_guard lock(storeMutex());
    nlohmann::json decisions;
    std::vector<HostTrustDecision> result;
    if (readDecisions(DataRoot::trustFile(), decisions) != FileState::valid)
        return result;
    auto list = decisions.find(kHostDecisions);
    if (list == decisions.end() || !list->is_array())
        return result;
    // Malformed entries are skipped, and the rest keep their stored order.
    for (const auto& entry : *list)
        if (auto decision = decisionFrom(entry))
            result.push_back(std::move(*decision));
    return result;
}

// Brackets are stripped only when both ends are present, and only ASCII A-Z is lowered. For
// example, "[FE80::A]" becomes "fe80::a" and "Example.COM" becomes "example.com"; other bytes pass
// through unchanged.
std::string TrustStore::normalizedHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string lowered(host);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

} // namespace quro::platform
