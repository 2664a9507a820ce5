// Serves a www folder on the loopback web server, prints the start URL, and runs until stdin
// closes: the baseline of the start-up benchmark loads its page from the same server as quro.
#include "platform/LoopbackWebServer.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quro_bench_serve_www WWW_FOLDER BASE_PORT\n";
        return 2;
    }
    quro::platform::LoopbackWebServer server(argv[1]);
    if (!server.startServer(static_cast<std::uint16_t>(std::stoul(argv[2]))))
        return 1;
    std::printf("%s\n", quro::platform::LoopbackWebServer::startURL(server.port(), "index.html", "").c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
