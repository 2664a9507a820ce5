// One running instance per data folder, and what a second start hands to it.
//
// Each data folder has its own application id on the session bus, so a start with another
// folder runs as an instance of its own; a start with the folder of a running instance hands
// over what it was given and ends: its quick action through the application action "shortcut"
// (a string: the quick action's id), its URLs through the application's "open" and otherwise an
// activation. Without a session bus every start registers on its own. The bus is a convenience:
// the data folder's lock (DataFolderClaim) is what keeps a second process out of a folder in use,
// and a start that finds it held asks whether the instance answers (`lookAt`) and hands over
// within a bound of its own (`handOver`), so that a stopped or hung one is not waited for. A start
// that holds the folder and still finds its id taken (an instance that is ending) hands over
// through its own registration (`registerHandingOver` and g_application_run).
//
// Threads: main thread only; the primary instance hears "shortcut" on the main context.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GApplication GApplication;
typedef struct _GSimpleAction GSimpleAction;

namespace quro {

class ApplicationInstance {
public:
    /// The application id for `dataRoot`: the bundle identifier for `defaultRoot`, otherwise the
    /// bundle identifier, ".d" and 32 hex digits of the SHA-256 of the folder's absolute, normalised
    /// path (so two spellings of one folder share an id).
    static std::string applicationId(const std::filesystem::path& dataRoot,
                                     const std::filesystem::path& defaultRoot);

    /// What an instance on the session bus answered.
    enum class Answer {
        answered, ///< its actions, as a hand-over first asks of it
        nobody,   ///< no session bus (DBUS_SESSION_BUS_ADDRESS), or no instance with the id on it
        silent,   ///< an instance has the id but did not answer in time: stopped, or its main loop hangs
    };

    /// Asks the instance registered under `id` for its actions, waiting at most `timeout`.
    static Answer lookAt(const std::string& id, std::chrono::milliseconds timeout);

    /// Hands the instance registered under `id` what a start was given, as the GApplication of a
    /// second start would, but within `timeout` in all (GLib's own hand-over waits up to 25 s for
    /// each call, so an instance that stops after answering a look would keep the start waiting):
    /// the quick action `shortcutId` when set, then `urls` to open, or else an activation.
    /// `answered` once the instance took all of it; `nobody` when it left the bus; `silent` when
    /// it did not take it in time, or refused it.
    static Answer handOver(const std::string& id, const std::optional<std::string>& shortcutId,
                           const std::vector<std::string>& urls, std::chrono::milliseconds timeout);

    /// The GApplication flags: the application opens URLs, and is unique per id when a session
    /// bus is known (DBUS_SESSION_BUS_ADDRESS), else every start is its own instance.
    static int flags();

    /// Adds the action "shortcut" to `application` (not yet registered); in the primary instance
    /// each quick action a later start hands over reaches `onShortcut`. `application` must
    /// outlive this object.
    ApplicationInstance(GApplication* application,
                        std::function<void(const std::string& shortcutId)> onShortcut);
    ~ApplicationInstance();
    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    /// Registers the application. When an instance with the same id runs already, hands it
    /// `shortcutId` (when set) and answers true: the caller's g_application_run then hands over
    /// its URLs or an activation and returns. False in the primary instance (and when the
    /// registration failed, which is logged: the application then runs on its own).
    bool registerHandingOver(const std::optional<std::string>& shortcutId);

private:
    GApplication* application_;
    GSimpleAction* action_;
    std::function<void(const std::string&)> onShortcut_;
};

} // namespace quro
