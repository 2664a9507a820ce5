/*
 * Collects what the page asks to share, builds a ShareContent on a serial background queue and
 * presents it on the main queue. Each share gets its own ShareStaging from makeStaging_, held by
 * the close callback, so its staged files live until the dialog closes. They are then removed, or,
 * after a hand-off to another application, kept in kept_ under mutex_ until the next share. Weak
 * pointers let each step stop once the handler is gone.
 */
#include "webhost/SocialSharingHandler.h"

#include "platform/MainQueue.h"
#include "webhost/BridgeHelpers.h"

#include <glib.h>

namespace quro {

std::string ShareContent::plainText() const {
    std::string joined = text.value_or("");
    if (link)
        joined += (joined.empty() ? "" : "\n") + *link;
    return joined;
}

SocialSharingHandler::SocialSharingHandler(MakeStaging makeStaging, Present present)
    : makeStaging_(std::move(makeStaging))
    , present_(std::move(present))
    , queue_(std::make_shared<platform::SerialQueue>("share")) {}

SocialSharingHandler::~SocialSharingHandler() {
    // Collections still queued finish before the stagings they made are dropped.
    queue_.reset();
}

void SocialSharingHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (didReceiveScriptMessage.name != "share")
        return;
    const auto& body = didReceiveScriptMessage.body;
    std::vector<std::string> files;
    if (const auto* list = safeObjectForKey(body, "files"); list && list->is_array())
        for (const auto& entry : *list)
            if (entry.is_string())
                files.push_back(entry.get<std::string>());
    shareInternal(textForKey(body, "message"), textForKey(body, "subject"), std::move(files), textForKey(body, "url"));
}

void SocialSharingHandler::shareInternal(std::optional<std::string> message, std::optional<std::string> subject,
                                         std::vector<std::string> files, std::optional<std::string> url) {
    {
        // A new share ends the wait of files handed to another application by earlier ones.
        std::lock_guard lock(mutex_);
        kept_.clear();
    }
    std::weak_ptr<SocialSharingHandler> weak = weak_from_this();
    // The task copies makeStaging_ and owns its inputs, so the background work reads no member of
    // the handler.
    queue_->async([weak, makeStaging = makeStaging_, message = std::move(message), subject = std::move(subject),
                   files = std::move(files), url = std::move(url)] {
        auto staging = makeStaging();
        ShareContent content;
        content.text = message;
        content.subject = subject;
        for (const auto& file : files)
            if (auto shared = staging->getFile(file))
                content.files.push_back(*shared);
        if (url) {
            // A URL whose encoded form glib rejects is shared as text instead, on its own line
            // after any message.
            const auto encoded = URLEncodedString(*url);
            if (g_uri_is_valid(encoded.c_str(), G_URI_FLAGS_NONE, nullptr))
                content.link = encoded;
            else
                content.text = content.text ? *content.text + "\n" + *url : *url;
        }
        // The subject stands in as text only when nothing else is left, including when every file
        // failed to resolve.
        if (!content.text && content.files.empty() && !content.link && subject)
            content.text = subject;
        std::shared_ptr<ShareStaging> held(std::move(staging));
        platform::MainQueue::async([weak, content = std::move(content), held]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            self->present_(content, [weak, held](Outcome outcome) mutable {
                // held is emptied by the first call, so a repeated onClosed does nothing; if the
                // handler is gone by then, the files are removed even after a hand-off.
                if (!held)
                    return;
                auto staging = std::move(held);
                auto self = weak.lock();
                if (self && outcome == Outcome::handedToApplication) {
                    std::lock_guard lock(self->mutex_);
                    self->kept_.push_back(std::move(staging));
                    return;
                }
                staging->cleanupStoredFiles();
            });
        });
    });
}

} // namespace quro
