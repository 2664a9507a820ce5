// Whether this is the first run after the application was installed.
#pragma once

#include "platform/SettingsStore.h"

namespace quro {

/// True on the first call after installation, false on every later call, in this run or later
/// ones. Reads and sets "hasRunOnce" in the app-group suite, whose file goes with the installation
/// (unlike the keychain, which outlives it). Calls from several threads at once answer true once.
bool isFirstRun();

/// As `isFirstRun`, on the given suite.
bool isFirstRun(platform::SettingsStore& suite);

} // namespace quro
