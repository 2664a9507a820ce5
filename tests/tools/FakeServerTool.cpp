// Starts the tests' fake media server by hand, to try the application against it:
//
//     build/dev/tests/quro-fake-server [--movies N] [--media FILE]
//
// prints the address to type into the page and the user to sign in with, and answers until
// interrupted (Ctrl+C).
#include "support/FakeMediaLibrary.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

int usage() {
    std::fprintf(stderr, "Usage: quro-fake-server [--movies N] [--media FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    quro::testing::FakeMediaLibrary::Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--movies" && index + 1 < argc)
            options.movieCount = std::atoi(argv[++index]);
        else if (argument == "--media" && index + 1 < argc)
            options.mediaFile = argv[++index];
        else
            return usage();
    }
    if (options.movieCount < 0)
        return usage();
    if (!options.mediaFile)
        options.mediaFile = writeClip();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    quro::testing::FakeQuroServer server;
    quro::testing::FakeMediaLibrary library(server, options);
    std::printf("Fake Quro server \"%s\" at %s\nSign in as \"%s\" with the password \"%s\".\n"
                "Streams serve %s. Ctrl+C stops it.\n",
                options.serverName.c_str(), server.baseUrl().c_str(), options.userName.c_str(),
                options.password.c_str(), options.mediaFile->c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
