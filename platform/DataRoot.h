// The folder that holds every file of the application, and its fixed sub-folders.
#pragma once

#include <filesystem>

namespace quro::platform {

/// All files live below one root (`--data-dir`, default `$XDG_DATA_HOME/quro`). Each folder is
/// created on first use, except Documents (below). The root is chosen once at start-up, before any service reads it; tests
/// point it at a temporary folder.
class DataRoot {
public:
    /// `$XDG_DATA_HOME/quro`, or `~/.local/share/quro` when XDG_DATA_HOME is unset.
    static std::filesystem::path defaultPath();

    /// Chooses the root for the rest of the process (or the test).
    static void set(const std::filesystem::path& root);
    /// The root, made (0700) when missing.
    static std::filesystem::path path();
    /// The root as chosen, without making it.
    static std::filesystem::path chosen();

    /// DATA/Documents. Made once, on the first call under a root, and never again: a Documents that
    /// went away later (an unmounted disk, a moved folder) stays missing until it is back, so that
    /// nothing takes an empty new folder for the downloads that are gone. The root keeps a small
    /// marker file, ".documents-made", from then on.
    static std::filesystem::path documents();
    static std::filesystem::path library();      ///< DATA/Library
    static std::filesystem::path caches();       ///< DATA/Library/Caches
    static std::filesystem::path tmp();          ///< DATA/tmp
    static std::filesystem::path group();        ///< DATA/group, the app-group container
    static std::filesystem::path webkit();       ///< DATA/webkit, never served

    static std::filesystem::path settingsFile();      ///< DATA/settings.json
    static std::filesystem::path groupSettingsFile(); ///< DATA/group/settings.json
    static std::filesystem::path trustFile();         ///< DATA/trust.json
    static std::filesystem::path keychainFile();      ///< DATA/keychain.json
};

} // namespace quro::platform
