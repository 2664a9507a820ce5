// Typed reads of the user's settings and the generic writes through which the page changes them.
#pragma once

#include "QuroKitModel/SubtitleStyles.h"
#include "platform/SettingsStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quro {

/// The settings live in the standard suite of the data root. The page writes them as texts
/// (booleans as "true"/"false", lists as separated texts, the camera folders as a JSON array); "syncActive" alone is a JSON boolean.
/// Texts are compared exactly. No read fails: an absent or malformed value gives the default of
/// its key. Nothing is cached, so a value written anywhere in the process is seen by the next read.
/// Any component may make its own instance; all read and write the same store.
class AppSettings {
public:
    /// Called with the raw text now stored under the observed key, or none when it was removed or
    /// is not a text; on the writer's thread, after the change.
    using TextObserver = std::function<void(const std::optional<std::string>& text)>;
    using ObserverId = platform::SettingsStore::ObserverId;

    /// Takes the standard suite of the data root current at construction.
    AppSettings();

    /// Stores `value` as text under any key, unchecked. Both writes answer why the settings file
    /// does not hold them (the value holds in memory all the same); nothing when it does.
    std::error_code setValue(std::string_view key, std::string_view value);
    std::error_code removeValue(std::string_view key);
    /// The text stored under `key`; none when absent or not a text.
    std::optional<std::string> text(std::string_view key) const;

    /// "cameraUploadServers" split at every ","; absent: empty; an empty text: one empty id.
    std::vector<std::string> cameraUploadServers() const;
    /// "cameraUploadFolders": the texts of a JSON array of texts; any other text (the earlier
    /// form) split at every "||"; absent or an empty text: empty.
    std::vector<std::string> cameraUploadFolders() const;
    /// "cameraUploadAllFolders" is exactly "true"; absent: false.
    bool cameraUploadAllFolders() const;
    /// "photoLibraryRoot", the folder that stands in for the photo library; absent: none.
    std::optional<std::string> photoLibraryRoot() const;
    /// "syncOnlyOnWifi" is anything but exactly "false"; absent: true.
    bool getSyncOnlyOnWifi() const;
    /// "cameraUploadOnlyOnWifi" is anything but exactly "false"; absent: true.
    bool cameraUploadOnlyOnWifi() const;
    /// "cameraUploadProgressEnabled" is exactly "true"; absent: false.
    bool cameraUploadProgressEnabled() const;
    /// "downloadProgressEnabled" is exactly "true"; absent: false.
    bool getDownloadProgressEnabled() const;
    /// "saveStreamServers" split at every ","; absent reads as the empty text: one empty id.
    std::vector<std::string> getSaveStreamServers() const;
    /// "skipForwardLength" in milliseconds: decimal digits with an optional leading "+" or "-",
    /// nothing else, within 64 bits; otherwise (absent, empty, malformed) 10000.
    std::int64_t getSkipForwardLength() const;
    /// "skipBackLength", read as `getSkipForwardLength`.
    std::int64_t getSkipBackLength() const;
    /// "localplayersubtitleappearance3" decoded as JSON; absent or undecodable: the defaults.
    SubtitleStyles getSubtitleStyles() const;
    /// "castReceiverApplicationId": the receiver application cast sessions launch, eight hex
    /// digits (upper-cased here); absent or another text: `kDefaultCastReceiverApplicationId`.
    std::string castReceiverApplicationId() const;
    /// The platform's default media receiver.
    static constexpr const char* kDefaultCastReceiverApplicationId = "CC1AD845";
    /// "syncActive" by the store's boolean reading; absent: false.
    bool getSyncActive() const;
    /// Stores a JSON boolean under "syncActive".
    void setSyncActive(bool active);

    /// Told whenever "cameraUploadServers" changes, whoever wrote it.
    ObserverId observeCameraUploadServers(TextObserver observer);
    /// Told whenever "cameraUploadProgressEnabled" changes, whoever wrote it.
    ObserverId observeCameraUploadProgressEnabled(TextObserver observer);
    void removeObserver(ObserverId id);

private:
    ObserverId observeText(std::string_view key, TextObserver observer);

    platform::SettingsStore& userDefault;
};

} // namespace quro
