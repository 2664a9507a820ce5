/*
 * Checks that a test process which dies by abort after starting a private bus leaves neither the
 * bus daemon running nor its output pipe held open. The parent starts a registered child that
 * points its standard output and error at a pipe the parent made. The child starts PrivateBus in a
 * given folder, writes the daemon's pid to a file and aborts. The parent then waits, within one
 * shared deadline, for end of file on the pipe and for the daemon to end.
 */
#include "support/PrivateBus.h"

#include "support/ChildProcess.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;

/// A test process that starts a private bus and aborts. Its standard output and error are the
/// descriptor given, as a test's are ctest's pipe.
void startBusThenAbort(const std::vector<std::string>& arguments) {
    // The descriptor arrives as text because child arguments are strings. After dup2 the original
    // is closed so only the standard descriptors hold the pipe's write end.
    const int output = std::stoi(arguments.at(0));
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::close(output);
    testing::PrivateBus bus(arguments.at(1), {});
    // The pid is written before abort so the parent can find the daemon. abort runs no
    // destructors, so the bus object's own cleanup never runs.
    std::ofstream(arguments.at(2)) << bus.pid() << '\n';
    std::abort();
}
const bool abortingChildRegistered = testing::registerChildMain("private-bus-then-abort", startBusThenAbort);

bool isGone(pid_t process) {
    // Signal 0 only tests whether the process exists. ESRCH means it does not; any other failure
    // counts as still there.
    if (::kill(process, 0) != 0)
        return errno == ESRCH;
    // Ended but not yet reaped by whoever inherited it.
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    // Z is a zombie and X a dead process, read from the third field of /proc/<pid>/stat.
    return state == "Z" || state == "X";
}

TEST(PrivateBus, ItsDaemonEndsWithATestProcessThatAbortsAndHoldsNoneOfItsOutput) {
    testing::TestDataRoot root;
    const auto folder = root.path() / "bus";
    std::filesystem::create_directories(folder);
    const auto pidFile = root.path() / "daemon.pid";
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    ::fcntl(output[0], F_SETFD, FD_CLOEXEC);

    // Right after this the parent closes its write end, so the only writers left are the child and
    // anything it started.
    const pid_t child = testing::startChild("private-bus-then-abort",
                                            {std::to_string(output[1]), folder.string(), pidFile.string()});
    ::close(output[1]);
    ASSERT_NE(child, -1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    pid_t daemon = 0;
    std::ifstream(pidFile) >> daemon;
    ASSERT_GT(daemon, 0) << "the child started no bus";

    // The reader of the test's output sees its end once every holder has closed it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{output[0], POLLIN, 0};
        char buffer[256];
        // A readable pipe that gives a zero-byte read means every write end is closed. Data read
        // is thrown away, and polling goes on in 100 ms steps until the deadline.
        ended = ::poll(&readable, 1, 100) == 1 && ::read(output[0], buffer, sizeof buffer) == 0;
    }
    ::close(output[0]);
    EXPECT_TRUE(ended) << "something still holds the aborted test's output";

    // Uses the deadline of the pipe wait, so both waits together take at most about ten seconds.
    while (!isGone(daemon) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(isGone(daemon)) << "dbus-daemon " << daemon << " outlived the test process";
    // Kills a leftover daemon so it does not outlive the test run.
    if (!isGone(daemon))
        ::kill(daemon, SIGKILL);
}

} // namespace
} // namespace quro
