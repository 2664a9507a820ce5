// Puts the access token back into a background download found again after a restart.
//
// The background session keeps such a download's URL with its "api_key" value left empty, so no
// token lies on the disk. This fills it with the token of the known server one of whose addresses
// has the URL's scheme, host and port (the first such server with a token, in the order given), so
// the request is again the one first made, byte for byte. With no such server the download goes on
// with the value empty and fails like any download the server refuses; the line logged (category
// "DownloadManager") names the URL without its query. A URL without an "api_key" item is left
// alone and no server is asked for. Background uploads are authorized again the same way, their
// line naming "the upload" in the category given.
//
// Threads: called where the session calls its restore hook (see
// `HttpSessionConfiguration::authorizeRestoredRequest`); `servers` must be callable there.
#pragma once

#include "connection/ApiClient.h"
#include "platform/HttpRequest.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class RestoredDownloadAuthorizer {
public:
    /// The servers whose tokens may be put back, with their clients' addresses.
    using KnownServers = std::function<std::vector<std::shared_ptr<ApiClient>>()>;

    static constexpr std::string_view tokenQueryName = "api_key";

    explicit RestoredDownloadAuthorizer(KnownServers servers);
    /// `transfer`: what the log line calls the request ("download", "upload").
    RestoredDownloadAuthorizer(KnownServers servers, std::string transfer, std::string category);

    void operator()(platform::HttpRequest& request) const;

private:
    KnownServers servers_;
    std::string transfer_ = "download";
    std::string category_ = "DownloadManager";
};

} // namespace quro
