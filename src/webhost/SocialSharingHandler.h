// The page's "share": a message text, a subject, files and a link, shown in the desktop's share
// dialog (ShareDialog). Nothing is answered to the page.
//
// The body keys "message", "subject", "files" (a list of texts; other entries are skipped) and
// "url" are read; a JSON null counts as missing. The files are collected on a background queue
// (ShareStaging: fetches block there), then the dialog is presented on the main queue. Items, in
// order: the message, each file that could be had, the link ("url" after URLEncodedString; a text
// that does not make a URL is shared as text). With none of those and a subject, the subject is
// the only item. When the dialog closes, the share's staged files are removed, unless one of them
// was handed to another application: those stay until the next share or the end of the process.
//
// Threads: messages arrive on the main thread; the presenter is called there.
#pragma once

#include "platform/SerialQueue.h"
#include "webhost/ScriptMessage.h"
#include "webhost/ShareStaging.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// What one share offers.
struct ShareContent {
    std::optional<std::string> text;
    std::vector<SharedFile> files;
    std::optional<std::string> link;
    /// Used by e-mail.
    std::optional<std::string> subject;

    /// The text and the link, one per line, for the clipboard and an e-mail's body.
    std::string plainText() const;
};

class SocialSharingHandler : public ScriptMessageHandler, public std::enable_shared_from_this<SocialSharingHandler> {
public:
    /// How the dialog ended: whether a file went to another application (it may still read it).
    enum class Outcome { closed, handedToApplication };
    using Present = std::function<void(const ShareContent& content, std::function<void(Outcome)> onClosed)>;
    using MakeStaging = std::function<std::unique_ptr<ShareStaging>()>;

    SocialSharingHandler(MakeStaging makeStaging, Present present);
    ~SocialSharingHandler() override;

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    void shareInternal(std::optional<std::string> message, std::optional<std::string> subject,
                       std::vector<std::string> files, std::optional<std::string> url);

private:
    MakeStaging makeStaging_;
    Present present_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::mutex mutex_;
    // Stagings whose files another application may still read.
    std::vector<std::shared_ptr<ShareStaging>> kept_;
};

} // namespace quro
