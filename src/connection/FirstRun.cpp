#include "connection/FirstRun.h"

namespace quro {

bool isFirstRun() {
    return isFirstRun(platform::SettingsStore::group());
}

bool isFirstRun(platform::SettingsStore& suite) {
    using Value = platform::SettingsStore::Value;
    bool hasRunOnce = false;
    // Read and set in one step, so that only one of several first callers sees false.
    suite.update("hasRunOnce", [&hasRunOnce](const std::optional<Value>& current) -> std::optional<Value> {
        hasRunOnce = platform::SettingsStore::booleanReading(current);
        return hasRunOnce ? current : std::optional<Value>(true);
    });
    return !hasRunOnce;
}

} // namespace quro
