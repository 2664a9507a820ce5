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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Lives as long as the process; a signal sent to it runs whatever handler is installed.
    std::thread([signals] {
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        for (;;)
            ::pause();
    }).detach();
}

void restoreEndSignals() {
    const sigset_t signals = endSignals();
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

} // namespace quro::platform
