// A program known to GIO by a command line alone and started by its own launcher, as an
// application that is no desktop entry is: nothing of ours runs between its fork and exec.
#pragma once

#include <gio/gio.h>

#include <string>

namespace quro::testing {

/// A new application (unref it) that runs `commandLine` with the local paths of the URIs it is
/// given as further arguments, spawned from the calling thread.
GAppInfo* makeForeignAppInfo(const std::string& commandLine);

} // namespace quro::testing
