// The names under which the application is known to the desktop, the keychain and its files.
#pragma once

#include <string_view>

namespace quro {

namespace platform {

/// Reverse-DNS identifier of the application: the log subsystem, the GTK application id and
/// the prefix of serial-queue labels.
inline constexpr std::string_view kBundleIdentifier = "org.quro.client";

/// The application's name where a person reads it (the page's about lines, `quro --check`).
/// Servers know the client by another, fixed name (DeviceInfoManager::getAppName).
inline constexpr std::string_view kAppDisplayName = "Quro for Linux";

/// Version shown to servers and the page; set by the build.
inline constexpr std::string_view kAppVersion = QURO_VERSION;

} // namespace platform

/// The application group shared by the application and its extensions: it names the keychain
/// access group, the shared settings suite and the container of the offline store.
struct QuroKitConstants {
    static constexpr std::string_view appGroupIdentifier = "group.org.quro.client";
};

} // namespace quro
