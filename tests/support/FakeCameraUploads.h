// The fake server's camera-upload endpoints: the history (GET) and the upload (POST) of
// "/quro/Devices/CameraUploads", and what the uploads carried.
#pragma once

#include "support/FakeQuroServer.h"

#include <map>
#include <string>
#include <vector>

namespace quro::testing {

inline constexpr const char* kCameraUploadsPath = "/quro/Devices/CameraUploads";

/// A history reply listing `ids` (the base64 identifiers), each entry with all four keys.
std::string cameraUploadHistory(const std::vector<std::string>& ids);

/// Answers the history with `history` and every upload with `upload`.
void routeCameraUploads(FakeQuroServer& server, FakeReply history, FakeReply upload = FakeReply(204));

/// One upload the server received: its query values decoded, its raw query, type and body.
struct ReceivedUpload {
    std::map<std::string, std::string> query;
    std::string rawQuery;
    std::string contentType;
    std::string body;
};

std::vector<ReceivedUpload> cameraUploadsReceived(const FakeQuroServer& server);
/// The history a server keeping what it receives answers: a reply listing every upload so far.
std::string cameraUploadHistoryOfReceived(const FakeQuroServer& server);
std::size_t historyRequestsReceived(const FakeQuroServer& server);

} // namespace quro::testing
