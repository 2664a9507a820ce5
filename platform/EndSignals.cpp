/*
 * Keeps SIGINT, SIGTERM and SIGHUP from child processes: they are blocked everywhere except in one
 * dedicated thread. Children then start with them blocked. `restoreEndSignals` undoes this in a
 * child, and `EndSignalsTakenInThisThread` unblocks them for one scope.
 */
#include "platform/EndSignals.h"

#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quro::platform {

namespace {

sigset_t endSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

} // namespace

void keepEndSignalsFromChildren() {
    const sigset_t signals = endSignals();
    // Threads made later inherit this mask, and children keep it across fork and exec.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Lives as long as the process; a signal sent to it runs whatever handler is installed.
    std::thread([signals] {
        // As the only thread with them unblocked, it receives the process-directed ones.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        for (;;)
            ::pause();
    }).detach();
}

void restoreEndSignals() {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &byDefault, nullptr);
    const sigset_t signals = endSignals();
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

EndSignalsTakenInThisThread::EndSignalsTakenInThisThread() {
    const sigset_t signals = endSignals();
    // The previous mask is kept so that the destructor restores it exactly.
    pthread_sigmask(SIG_UNBLOCK, &signals, &before_);
}

EndSignalsTakenInThisThread::~EndSignalsTakenInThisThread() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

} // namespace quro::platform
