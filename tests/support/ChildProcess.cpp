/*
 * Keeps a registry from names to child entry points and starts the test binary again through
 * /proc/self/exe, with flags that name the child and the data root. runChildIfAsked must run first
 * in the test main. It sees those two leading flags, sets the data root, runs the registered
 * function with the remaining arguments and exits, so a child never reaches the test runner.
 */
#include "support/ChildProcess.h"

#include "platform/DataRoot.h"

#include <cstdlib>
#include <map>
#include <string_view>
#include <unistd.h>

namespace quro::testing {

namespace {

constexpr std::string_view kChildFlag = "--quro-child=";
constexpr std::string_view kDataRootFlag = "--quro-data-root=";

// A function-local static is built on first use, so registrations made from static initialisers in
// other files find it ready whatever their initialisation order.
std::map<std::string, ChildMain>& children() {
    static std::map<std::string, ChildMain> registered;
    return registered;
}

} // namespace

bool registerChildMain(const char* name, ChildMain main) {
    children()[name] = main;
    return true;
}

pid_t startChild(const std::string& name, const std::vector<std::string>& arguments) {
    // Everything the exec needs is made before the fork: between the two only the exec runs.
    std::vector<std::string> words = {"quro-test-child", std::string(kChildFlag) + name,
                                      std::string(kDataRootFlag) + platform::DataRoot::path().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv("/proc/self/exe", argv.data());
        // Reached only when exec fails; _exit leaves without running the parent's inherited atexit
        // handlers or flushing its buffers.
        _exit(127);
    }
    return child;
}

void runChildIfAsked(int argc, char** argv) {
    if (argc < 3 || !std::string_view(argv[1]).starts_with(kChildFlag) ||
        !std::string_view(argv[2]).starts_with(kDataRootFlag))
        return;
    const auto found = children().find(std::string(std::string_view(argv[1]).substr(kChildFlag.size())));
    // An unknown child name exits with 126, distinct from the 127 of a failed exec.
    if (found == children().end())
        std::_Exit(126);
    platform::DataRoot::set(std::string(std::string_view(argv[2]).substr(kDataRootFlag.size())));
    found->second(std::vector<std::string>(argv + 3, argv + argc));
    std::exit(0);
}

} // namespace quro::testing
