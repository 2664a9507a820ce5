/*
 * Starts a helper program as a child that the kernel kills when the starting thread ends, and
 * stops it again with SIGTERM and a wait. startTiedProcess finds the program and builds argv
 * before the fork. The child then moves into its own process group, takes its standard streams
 * from /dev/null or `output`, and closes every other descriptor before exec. endTiedProcess reaps
 * the child.
 */
#include "support/TiedProcess.h"

#include <glib.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quro::testing {

pid_t startTiedProcess(const std::vector<std::string>& arguments, int output) {
    if (arguments.empty())
        return -1;
    // Everything the exec needs is made before the fork: between the two only system calls run.
    gchar* found = g_find_program_in_path(arguments.front().c_str());
    if (!found)
        return -1;
    const std::string program = found;
    g_free(found);
    // The arguments are copied because execv takes non-const char pointers, and these point into
    // the copy's strings.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing < 0)
        return -1;
    // Taken before the fork so the child can tell whether it was already orphaned before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the request was made.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(output >= 0 ? output : nothing, STDOUT_FILENO);
        ::dup2(nothing, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(nothing);
    return child;
}

void endTiedProcess(pid_t process) {
    if (process <= 0)
        return;
    ::kill(process, SIGTERM);
    // The wait is retried only when a signal interrupted it. Any other failure, such as a child
    // that was already reaped, ends the loop.
    while (::waitpid(process, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace quro::testing
