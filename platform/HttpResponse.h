// What an HTTP task received, and how it failed.
#pragma once

#include "platform/HttpRequest.h"

#include <string>

namespace quro::platform {

/// The final response of a task (after redirects).
struct HttpResponse {
    /// The URL that answered, after redirects.
    std::string url;
    int statusCode = 0;
    /// Fields of the final response only, as received.
    HttpHeaders headers;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers.value(field); }
};

/// Failure codes; the numbers are those callers already compare against (-999 is a cancel).
enum class HttpErrorCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    badServerResponse = -1011,
    cannotDecodeContentData = -1016,
    invalidHeaderValue = -1020,
    notSupportedYet = -1021,
    fileDoesNotExist = -1100,
    noPermissionsToReadFile = -1102,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    cannotCreateFile = -3000,
    cannotWriteToFile = -3003,
    /// Ours (the platform has no number for it): writing on would leave less than the session's
    /// free-space reserve on the disk.
    notEnoughFreeSpace = -3100,
};

struct HttpError {
    HttpErrorCode code = HttpErrorCode::unknown;
    /// The text callers show or log.
    std::string message;
    /// What the transport said, for logs; may be empty.
    std::string detail;
    /// Set on the `cancelled` error of a download task cancelled with
    /// `cancelByProducingResumeData`: what `HttpSession::downloadTaskWithResumeData` continues from.
    std::optional<std::string> resumeData;

    int numericCode() const { return static_cast<int>(code); }
    const std::string& errorDescription() const { return message; }
};

/// The three answers of a finished data task: a body (possibly empty), the response when one
/// arrived, and an error when the task failed. A task with an error has no response.
struct HttpResult {
    std::string data;
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
};

} // namespace quro::platform
