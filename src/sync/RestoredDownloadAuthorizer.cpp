/*
 * Fills the token query item of a restored request by matching the request's origin against each
 * known client's addresses. operator() returns early for URLs without the item, asks servers_ for
 * clients only when the URL has an origin, and stops at the first matching client that has a
 * token. With none it logs and leaves the URL as it is.
 */
#include "sync/RestoredDownloadAuthorizer.h"

#include "platform/Log.h"
#include "platform/UrlComponents.h"

#include <algorithm>
#include <optional>

namespace quro {

namespace {

using platform::UrlComponents;

bool hasAddressAt(const ApiClient& client, const std::string& origin) {
    // The candidate addresses and the current server address are all compared, so a server reached
    // through any of them matches.
    auto addresses = client.candidateAddresses();
    if (auto current = client.serverAddress())
        addresses.push_back(*current);
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& address) { return UrlComponents::origin(address) == origin; });
}

std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

} // namespace

RestoredDownloadAuthorizer::RestoredDownloadAuthorizer(KnownServers servers) : servers_(std::move(servers)) {}

RestoredDownloadAuthorizer::RestoredDownloadAuthorizer(KnownServers servers, std::string transfer, std::string category)
    : servers_(std::move(servers)), transfer_(std::move(transfer)), category_(std::move(category)) {}

void RestoredDownloadAuthorizer::operator()(platform::HttpRequest& request) const {
    if (!UrlComponents::hasQueryItem(request.url, tokenQueryName))
        return;
    std::optional<std::string> token;
    if (const auto origin = UrlComponents::origin(request.url); origin && servers_)
        for (const auto& client : servers_())
            if (client && hasAddressAt(*client, *origin))
                if ((token = client->accessToken()))
                    break;
    if (!token) {
        log("No signed-in server for the " + transfer_ + " of " + std::string(withoutQuery(request.url)) +
                " found again; it goes on without a token",
            category_);
        return;
    }
    request.url = UrlComponents::withQueryValue(request.url, tokenQueryName, *token);
}

} // namespace quro
