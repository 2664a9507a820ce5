/*
 * Builds camera-upload history replies, routes the GET and POST of the upload path, and reads back
 * what the fake server recorded. Uploads are rebuilt from the recorded POST requests with their
 * query split into decoded pairs. cameraUploadHistoryOfReceived feeds their "Id" values back into
 * cameraUploadHistory, so a test can answer the history as a server that keeps every upload it
 * got.
 */
#include "support/FakeCameraUploads.h"

#include "platform/UrlComponents.h"

#include <nlohmann/json.hpp>

namespace quro::testing {

std::string cameraUploadHistory(const std::vector<std::string>& ids) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& id : ids)
        files.push_back({{"Name", "x.jpg"}, {"Id", id}, {"Album", "Camera Roll"}, {"MimeType", "image/jpeg"}});
    return nlohmann::json{{"DeviceId", "device"}, {"FilesUploaded", files}}.dump();
}

void routeCameraUploads(FakeQuroServer& server, FakeReply history, FakeReply upload) {
    server.route("GET", kCameraUploadsPath, std::move(history));
    server.route("POST", kCameraUploadsPath, std::move(upload));
}

std::vector<ReceivedUpload> cameraUploadsReceived(const FakeQuroServer& server) {
    std::vector<ReceivedUpload> uploads;
    for (const auto& request : server.requests()) {
        if (request.method != "POST" || request.path != kCameraUploadsPath)
            continue;
        ReceivedUpload upload;
        upload.rawQuery = request.query;
        upload.contentType = request.header("Content-Type").value_or("");
        upload.body = request.body;
        std::size_t start = 0;
        // Using <= lets the last item be read, even an empty one. For "Id=a&Name=x", end is 4 and
        // the item is "Id=a"; start becomes 5, end is clamped to 11 and the item is "Name=x"; then
        // start is 12 and the loop stops.
        while (start <= request.query.size()) {
            // find returns npos when there is no further '&', and min turns that into the query's
            // end.
            const auto end = std::min(request.query.find('&', start), request.query.size());
            const auto item = request.query.substr(start, end - start);
            // The item is split at its first '=', so a value may itself hold '='. An item without
            // '=' is dropped.
            const auto equals = item.find('=');
            if (equals != std::string::npos)
                upload.query.emplace(platform::UrlComponents::percentDecode(item.substr(0, equals)),
                                     platform::UrlComponents::percentDecode(item.substr(equals + 1)));
            start = end + 1;
        }
        uploads.push_back(std::move(upload));
    }
    return uploads;
}

std::string cameraUploadHistoryOfReceived(const FakeQuroServer& server) {
    std::vector<std::string> ids;
    for (const auto& upload : cameraUploadsReceived(server))
        if (const auto id = upload.query.find("Id"); id != upload.query.end())
            ids.push_back(id->second);
    return cameraUploadHistory(ids);
}

std::size_t historyRequestsReceived(const FakeQuroServer& server) {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path == kCameraUploadsPath)
            ++count;
    return count;
}

} // namespace quro::testing
