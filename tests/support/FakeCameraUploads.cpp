#include "support/FakeCameraUploads.h"

#include <nlohmann/json.hpp>

namespace quro::testing {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string decoded(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

} // namespace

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
        while (start <= request.query.size()) {
            const auto end = std::min(request.query.find('&', start), request.query.size());
            const auto item = request.query.substr(start, end - start);
            const auto equals = item.find('=');
            if (equals != std::string::npos)
                upload.query.emplace(decoded(item.substr(0, equals)), decoded(item.substr(equals + 1)));
            start = end + 1;
        }
        uploads.push_back(std::move(upload));
    }
    return uploads;
}

std::size_t historyRequestsReceived(const FakeQuroServer& server) {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path == kCameraUploadsPath)
            ++count;
    return count;
}

} // namespace quro::testing
