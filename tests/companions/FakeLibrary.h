// A library source that answers from tables a test fills, records every question, and can hold
// answers back until the test releases them; and a car screen that records what it is told.
#pragma once

#include "companions/CarScreenContent.h"
#include "companions/MediaSource.h"
#include "connection/ApiClient.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quro::testing {

// Builds a library item of server s1 named "Name " plus its id, so id t2 reads back as identifier
// s1/t2 and title Name t2.
inline std::shared_ptr<BaseItemDto> libraryItem(std::string id, std::optional<std::string> type = std::nullopt,
                                                bool isFolder = false, std::optional<std::string> collectionType = std::nullopt) {
    auto item = std::make_shared<BaseItemDto>();
    item->Id = id;
    item->ServerId = "s1";
    item->Name = "Name " + id;
    item->Type = std::move(type);
    item->IsFolder = isFolder;
    item->CollectionType = std::move(collectionType);
    return item;
}

// Every question goes through answer(), which looks up the answers table, records the call, and
// then either completes at once or holds the completion.
class FakeLibrary : public MediaSource {
public:
    // One recorded question: the operation, server and parent, plus the subsection type and query
    // that only getItems fills; other operations leave type and query empty.
    struct Call {
        std::string operation;
        std::string serverId;
        std::optional<std::string> parentId;
        std::optional<LibrarySubsectionType> type;
        Query query;
    };

    /// Clients in the order `apiClients` gives them (most recent first).
    std::vector<std::shared_ptr<ApiClient>> clients;
    /// Answers by "operation" or "operation:parentId" (the latter wins); unlisted questions answer
    /// empty. Item questions are "items", or "audio" when they ask for audio only (playback).
    std::map<std::string, Items> answers;
    /// While set, completions wait in `held` until `release`.
    bool holdAnswers = false;

    // A copy taken under the same lock that answer() holds while recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Names calls the way answers keys them; for example, getItems with parent al gives items:al,
    // and getLatestMusic gives latest.
    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const auto& call : calls())
            names.push_back(call.operation + (call.parentId ? ":" + *call.parentId : ""));
        return names;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    /// Answers every held question now, in the order asked.
    void release() {
        // Takes the held completions out under the lock and runs them after letting go, so a
        // completion may ask the library again without deadlocking on mutex_.
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& answer : held)
            answer();
    }

    std::vector<std::shared_ptr<ApiClient>> apiClients() const override { return clients; }
    // Returns the first client whose serverId matches, or null when none does.
    std::shared_ptr<ApiClient> apiClient(const std::string& serverId) const override {
        for (const auto& client : clients)
            if (client->serverId() == serverId)
                return client;
        return nullptr;
    }

    void getLibraryViews(const std::string& serverId, ListCompletion completion) const override {
        answer({"views", serverId, std::nullopt, std::nullopt, {}}, std::move(completion));
    }
    void getItems(const std::string& serverId, const std::optional<std::string>& parentId, LibrarySubsectionType type,
                  const Query& query, ListCompletion completion) const override {
        // Only a MediaTypes value of exactly Audio makes the key audio; any other query is
        // recorded as items.
        const bool audio = query.count("MediaTypes") && query.at("MediaTypes") == "Audio";
        answer({audio ? "audio" : "items", serverId, parentId, type, query}, std::move(completion));
    }
    void getAlbumArtists(const std::string& s, const std::string& p, ListCompletion c) const override { answer({"albumArtists", s, p, {}, {}}, std::move(c)); }
    void getArtists(const std::string& s, const std::string& p, ListCompletion c) const override { answer({"artists", s, p, {}, {}}, std::move(c)); }
    void getComposers(const std::string& s, const std::string& p, ListCompletion c) const override { answer({"composers", s, p, {}, {}}, std::move(c)); }
    void getPlaylists(const std::string& s, const std::string& p, ListCompletion c) const override { answer({"playlists", s, p, {}, {}}, std::move(c)); }
    void getGenres(const std::string& s, const std::string& p, ListCompletion c) const override { answer({"genres", s, p, {}, {}}, std::move(c)); }
    void getTags(const std::string& s, const std::string& p, ListCompletion c) const override { answer({"tags", s, p, {}, {}}, std::move(c)); }
    void getLatestMusic(const std::string& s, ListCompletion c) const override { answer({"latest", s, {}, {}, {}}, std::move(c)); }
    void getRecentlyPlayed(const std::string& s, ListCompletion c) const override { answer({"recent", s, {}, {}, {}}, std::move(c)); }
    void getFrequentlyPlayed(const std::string& s, ListCompletion c) const override { answer({"frequent", s, {}, {}, {}}, std::move(c)); }
    void getFavoriteArtists(const std::string& s, ListCompletion c) const override { answer({"favoriteArtists", s, {}, {}, {}}, std::move(c)); }
    void getFavoriteSongs(const std::string& s, ListCompletion c) const override { answer({"favoriteSongs", s, {}, {}, {}}, std::move(c)); }
    void getFavoriteAlbums(const std::string& s, ListCompletion c) const override { answer({"favoriteAlbums", s, {}, {}, {}}, std::move(c)); }

private:
    // Looks up operation:parentId first, then operation alone. For example, items with parent al
    // finds items:al, items with parent x falls back to items, and a missing key completes with an
    // empty list.
    void answer(Call call, ListCompletion completion) const {
        Items items;
        std::unique_lock lock(mutex_);
        auto found = call.parentId ? answers.find(call.operation + ":" + *call.parentId) : answers.end();
        if (found == answers.end())
            found = answers.find(call.operation);
        if (found != answers.end())
            items = found->second;
        calls_.push_back(std::move(call));
        if (holdAnswers) {
            // The items are copied into the held completion, so later edits to answers do not
            // change a held answer.
            held_.push_back([completion = std::move(completion), items] { completion(items); });
            return;
        }
        // The lock is released before completing, so the completion can call back into the
        // library.
        lock.unlock();
        completion(items);
    }

    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
    mutable std::vector<std::function<void()>> held_;
};

// Car screen content that counts reloads and keeps each changed item and each now-playing list in
// the order it is told them.
class RecordingCarScreen : public CarScreenContent {
public:
    int reloads = 0;
    std::vector<ContentItem> changed;
    std::vector<std::vector<std::string>> nowPlaying;

    void reloadData() override { ++reloads; }
    void contentItemChanged(const ContentItem& item) override { changed.push_back(item); }
    void setNowPlayingIdentifiers(const std::vector<std::string>& identifiers) override { nowPlaying.push_back(identifiers); }
};

} // namespace quro::testing
