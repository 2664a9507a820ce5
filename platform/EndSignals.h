// The signals that ask the application to end: SIGTERM from a session that ends, SIGINT and SIGHUP
// from a terminal. A session or a terminal sends them to the whole process group, the web
// engine's processes included; those would end at once (a launcher still starting one takes the
// application down with it), before the application has ended as asked and reported what plays.
// So the processes the application starts never take them: they are blocked in every thread but
// one of their own, which takes them for the handlers the application installs, and children
// start with them blocked. A web process ends with its connection to the application.
//
// Threads: `keepEndSignalsFromChildren` once, first thing in main, before any thread starts.
#pragma once

#include <csignal>

namespace quro::platform {

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread and process
/// started from here on, and starts the one thread that takes them.
void keepEndSignalsFromChildren();

/// Gives them their default action and unblocks them again; async-signal-safe, for a child
/// between fork and exec that runs a program for the user, which ends with the session as
/// programs do (the default action first: a handler of ours must not run in that child).
void restoreEndSignals();

/// While it lives, the calling thread takes them, so that a program started from it by a launcher
/// that runs no code of ours in its child starts with them unblocked. A signal that arrives
/// meanwhile runs the application's handler here instead of in its own thread.
class EndSignalsTakenInThisThread {
public:
    EndSignalsTakenInThisThread();
    ~EndSignalsTakenInThisThread();
    EndSignalsTakenInThisThread(const EndSignalsTakenInThisThread&) = delete;
    EndSignalsTakenInThisThread& operator=(const EndSignalsTakenInThisThread&) = delete;

private:
    sigset_t before_;
};

} // namespace quro::platform
