/*
 * Turns download failures into short sentences for a person. One overload maps a transport or file
 * error code to a fixed phrase; the other maps an HTTP status that brought no file to a phrase
 * that ends with that status. Every input has a fallback text, so an unknown code or status still
 * gets a sentence.
 */
#include "sync/DownloadFailureReason.h"

namespace quro {

namespace {

// For example, ("The server had a problem", 503) gives "The server had a problem (HTTP 503)".
std::string withStatus(const char* text, int status) { return std::string(text) + " (HTTP " + std::to_string(status) + ")"; }

} // namespace

std::string downloadFailureReason(const platform::HttpError& error) {
    using platform::HttpErrorCode;
    switch (error.code) {
    case HttpErrorCode::cannotConnectToHost: return "The server did not answer";
    case HttpErrorCode::cannotFindHost: return "The server's address could not be found";
    case HttpErrorCode::networkConnectionLost: return "The connection to the server was lost";
    case HttpErrorCode::timedOut: return "The server stopped sending";
    case HttpErrorCode::badServerResponse:
        // Only a detail starting with "HTTP 5" counts as a server-side problem and is shown; any
        // other unusable answer gets the generic sentence.
        if (error.detail.starts_with("HTTP 5"))
            return "The server had a problem (" + error.detail + ")";
        return "The server's answer could not be used";
    case HttpErrorCode::secureConnectionFailed: return "No secure connection to the server could be made";
    case HttpErrorCode::serverCertificateUntrusted: return "The server's certificate is not trusted";
    case HttpErrorCode::cannotCreateFile: return "The file could not be created on the disk";
    case HttpErrorCode::cannotWriteToFile: return "The file could not be written; the disk may be full";
    case HttpErrorCode::notEnoughFreeSpace: return "Not enough free space on the disk";
    case HttpErrorCode::cancelled: return "The download was stopped";
    // Unlisted codes use the error's own message, or a generic sentence when that message is
    // empty.
    default: return error.message.empty() ? "The download did not finish" : error.message;
    }
}

std::string downloadFailureReason(int status) {
    // The checks run in order, so 404/410 and 401/403 are matched before the generic 4xx branch;
    // anything below 400 (204, 304, a redirect) reaches the last line.
    if (status == 404 || status == 410)
        return withStatus("The server no longer has this file", status);
    if (status == 401 || status == 403)
        return withStatus("The server refused the download; signing in again may help", status);
    if (status >= 500)
        return withStatus("The server had a problem", status);
    if (status >= 400)
        return withStatus("The server refused the download", status);
    return withStatus("The server sent no file", status);
}

} // namespace quro
