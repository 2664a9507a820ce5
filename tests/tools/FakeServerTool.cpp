// Starts the tests' fake media server by hand, to try the application against it:
//
//     build/dev/tests/quro-fake-server [--movies N] [--media FILE] [--audio FILE] [--rate KIB] [--outages]
//                                      [--picture-delay MS] [--https self-signed|cn-only|no-names]
//
// prints the address to type into the page and the user to sign in with, and answers until
// interrupted (Ctrl+C). Meanwhile it prints what it is told of playback: play sessions handed out,
// start, progress and stop reports and offline actions, with their bodies. "--rate" sends
// downloads of the media at about that many KiB a second, "--picture-delay" answers each picture
// that many milliseconds late; "--outages" puts the server behind a
// forwarder that goes away when "away" is typed (its connections cut, new ones refused) and comes
// back on "back". "--https" serves over TLS with a self-signed certificate made at start: one
// naming 127.0.0.1 and localhost as subject alternative names, one naming 127.0.0.1 only as its
// common name (as `openssl req -x509` makes it without extensions), or one naming no host at all.
#include "support/FakeMediaLibrary.h"
#include "support/TestAudio.h"
#include "support/TcpForwarder.h"
#include "support/TestCertificates.h"

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

/// Ten seconds of one colour (YUV4MPEG2), which the player can stream without any codec.
std::filesystem::path writeClip() {
    const auto path = std::filesystem::temp_directory_path() / "quro-fake-server-clip.y4m";
    std::ofstream out(path, std::ios::binary);
    constexpr int width = 320, height = 180;
    out << "YUV4MPEG2 W" << width << " H" << height << " F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n";
    for (int frame = 0; frame < 250; ++frame) {
        // The brightness steps once a second, so that playing can be told from a still picture.
        const auto luma = static_cast<char>(60 + (frame / 25) * 12);
        out << "FRAME\n" << std::string(width * height, luma) << std::string(width * height / 4, static_cast<char>(160))
            << std::string(width * height / 4, static_cast<char>(100));
    }
    return path;
}

/// A minute of a 440 Hz tone, for the music library.
std::filesystem::path writeTone() {
    const auto path = std::filesystem::temp_directory_path() / "quro-fake-server-tone.wav";
    quro::testing::writeWav(path, 60);
    return path;
}

bool isAboutPlayback(const std::string& path) {
    return path.find("/Sessions/Playing") != std::string::npos || path.ends_with("/PlaybackInfo") ||
           path.ends_with("/Sync/OfflineActions");
}

/// Prints the playback requests among `requests` from `from` on; answers how many there are.
std::size_t printPlaybackRequests(const std::vector<quro::testing::RecordedRequest>& requests, std::size_t from) {
    for (std::size_t index = from; index < requests.size(); ++index) {
        const auto& request = requests[index];
        if (request.method == "POST" && isAboutPlayback(request.path))
            std::printf("%s %s %s\n", request.method.c_str(), request.path.c_str(), request.body.c_str());
    }
    std::fflush(stdout);
    return requests.size();
}

int usage() {
    std::fprintf(stderr, "Usage: quro-fake-server [--movies N] [--media FILE] [--audio FILE] [--rate KIB] [--outages]\n"
                         "                        [--picture-delay MS] [--https self-signed|cn-only|no-names]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    quro::testing::FakeMediaLibrary::Options options;
    bool outages = false;
    std::optional<quro::testing::TestIdentity> identity;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--movies" && index + 1 < argc)
            options.movieCount = std::atoi(argv[++index]);
        else if (argument == "--media" && index + 1 < argc)
            options.mediaFile = argv[++index];
        else if (argument == "--audio" && index + 1 < argc)
            options.audioFile = argv[++index];
        else if (argument == "--rate" && index + 1 < argc)
            options.syncBytesPerSecond = static_cast<std::size_t>(std::max(1, std::atoi(argv[++index]))) * 1024;
        else if (argument == "--picture-delay" && index + 1 < argc)
            options.pictureDelay = std::chrono::milliseconds(std::max(0, std::atoi(argv[++index])));
        else if (argument == "--outages")
            outages = true;
        else if (argument == "--https" && index + 1 < argc) {
            const std::string mode = argv[++index];
            if (mode == "self-signed")
                identity = quro::testing::makeSelfSigned(quro::testing::kLoopbackNames);
            else if (mode == "cn-only")
                identity = quro::testing::makeSelfSigned({}, nullptr, "127.0.0.1");
            else if (mode == "no-names")
                identity = quro::testing::makeSelfSigned({});
            else
                return usage();
        }
        else
            return usage();
    }
    if (options.movieCount < 0)
        return usage();
    if (!options.mediaFile)
        options.mediaFile = writeClip();
    if (!options.audioFile)
        options.audioFile = writeTone();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto made = identity ? std::make_unique<quro::testing::FakeQuroServer>(
                               quro::testing::FakeQuroServer::TlsIdentity{*identity, {}})
                         : std::make_unique<quro::testing::FakeQuroServer>();
    quro::testing::FakeQuroServer& server = *made;
    quro::testing::FakeMediaLibrary library(server, options);
    std::unique_ptr<quro::testing::TcpForwarder> forwarder;
    if (outages)
        forwarder = std::make_unique<quro::testing::TcpForwarder>(server.port());
    std::printf("Fake Quro server \"%s\" at %s\nSign in as \"%s\" with the password \"%s\".\n"
                "Streams serve %s (music: %s). Ctrl+C stops it.\n",
                options.serverName.c_str(), (forwarder ? forwarder->baseUrl() : server.baseUrl()).c_str(),
                options.userName.c_str(), options.password.c_str(), options.mediaFile->c_str(),
                options.audioFile->c_str());
    if (forwarder)
        std::printf("Type \"away\" to take the server away, \"back\" to bring it back.\n");
    std::fflush(stdout);
    if (forwarder)
        std::thread([&forwarder] {
            for (std::string line; std::getline(std::cin, line);) {
                if (line == "away") {
                    forwarder->goAway();
                    std::printf("Away: connections cut, new ones refused.\n");
                } else if (line == "back") {
                    forwarder->comeBack();
                    std::printf("Back at %s.\n", forwarder->baseUrl().c_str());
                }
                std::fflush(stdout);
            }
        }).detach();
    std::size_t printed = 0;
    const timespec second{1, 0};
    while (sigtimedwait(&signals, nullptr, &second) < 0)
        printed = printPlaybackRequests(server.requests(), printed);
    printPlaybackRequests(server.requests(), printed);
    return 0;
}
