/*
 * Ends the process on a fatal engine error, first passing it to an optional installed handler, and
 * lets that handler be swapped under a mutex.
 */
#include "playback/MpvFatalError.h"

#include "platform/NoDestructor.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quro {
namespace {

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

MpvFatalErrorHandler& installedHandler() {
    // The engine's threads may fail while the process exits.
    static platform::NoDestructor<MpvFatalErrorHandler> handler;
    return *handler;
}

} // namespace

void endWithMpvError(std::string_view name, std::string_view reason) {
    // The handler is copied under the lock and called outside it, so a handler that calls
    // setMpvFatalErrorHandler does not deadlock.
    MpvFatalErrorHandler handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = installedHandler();
    }
    const std::string nameText(name);
    const std::string reasonText(reason);
    if (handler)
        handler(nameText, reasonText);
    // The message is printed and the process aborted whether or not a handler ran.
    std::fprintf(stderr, "%s: %s\n", nameText.c_str(), reasonText.c_str());
    std::fflush(stderr);
    std::abort();
}

MpvFatalErrorHandler setMpvFatalErrorHandler(MpvFatalErrorHandler handler) {
    std::lock_guard lock(handlerMutex());
    // Returns the previous handler; an empty one means none was installed.
    return std::exchange(installedHandler(), std::move(handler));
}

} // namespace quro
