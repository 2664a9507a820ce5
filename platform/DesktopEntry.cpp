/*
 * Builds a desktop entry's text and writes it: execArgument quotes one argument for an Exec line,
 * execLine joins the program, the fixed arguments and any extra ones, and contents adds one action
 * group per quick action that passes the text checks. install makes the folder and replaces the
 * file atomically.
 */
#include "platform/DesktopEntry.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

namespace quro::platform {
namespace {

constexpr std::string_view kCategory = "DesktopEntry";

// Tab and newline count too: every byte below 0x20, and DEL.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A string value: the backslash is the one character the Desktop Entry format escapes for us.
std::string stringValue(std::string_view text) {
    std::string value;
    // Only the backslash changes, so control characters must be kept out before this.
    for (const char c : text) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

} // namespace

DesktopEntry::DesktopEntry(std::string applicationId, std::string program, std::vector<std::string> arguments,
                           std::string iconName)
    : applicationId_(std::move(applicationId))
    , program_(std::move(program))
    , arguments_(std::move(arguments))
    , iconName_(std::move(iconName)) {}

std::string DesktopEntry::execArgument(const std::string& argument) {
    // Any of these, or an empty argument, quotes the whole argument: "my file" is quoted, while
    // "50%" is not quoted but becomes "50%%".
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#`()";
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string quoted = quote ? "\"" : "";
    for (const char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        quoted += c;
        // Doubled everywhere, so the launcher never reads it as a field code such as %U.
        if (c == '%')
            quoted += '%';
    }
    if (quote)
        quoted += '"';
    // Quote escaping comes first, then string escaping: a\b becomes "a\\b", written to the file as
    // "a\\\\b".
    return stringValue(quoted);
}

std::string DesktopEntry::execLine(const std::vector<std::string>& extra) const {
    std::string line = execArgument(program_);
    for (const auto& argument : arguments_)
        line += " " + execArgument(argument);
    for (const auto& argument : extra)
        line += " " + execArgument(argument);
    return line;
}

std::string DesktopEntry::contents(const std::vector<DesktopAction>& actions) const {
    std::vector<std::pair<std::string, const DesktopAction*>> written;
    for (const auto& action : actions) {
        if (hasControlCharacter(action.title) || hasControlCharacter(action.id) ||
            !g_utf8_validate(action.title.data(), static_cast<gssize>(action.title.size()), nullptr) ||
            !g_utf8_validate(action.id.data(), static_cast<gssize>(action.id.size()), nullptr)) {
            log("A quick action with a control character or invalid text is left out", kCategory);
            continue;
        }
        // Keys count only written actions, so skipping leaves no gap: A, a bad one, C give
        // shortcut0 and shortcut1.
        written.emplace_back("shortcut" + std::to_string(written.size()), &action);
    }
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.4\n"
                       "Name=Quro\n"
                       "GenericName=Media Player\n"
                       "Comment=Plays the media of a Quro server\n"
                       "Exec=" + execLine({}) + " %U\n"
                       "Terminal=false\n"
                       "Categories=AudioVideo;Player;\n"
                       "MimeType=x-scheme-handler/quro;\n"
                       "StartupNotify=true\n";
    // An icon name with a control character is dropped without a log line.
    if (!iconName_.empty() && !hasControlCharacter(iconName_))
        text += "Icon=" + stringValue(iconName_) + "\n";
    if (!written.empty()) {
        text += "Actions=";
        for (const auto& [key, action] : written)
            text += key + ";";
        text += "\n";
    }
    for (const auto& [key, action] : written) {
        text += "\n[Desktop Action " + key + "]\n";
        text += "Name=" + stringValue(action->title) + "\n";
        // Action lines take no %U; "--shortcut" and the id follow the fixed arguments.
        text += "Exec=" + execLine({"--shortcut", action->id}) + "\n";
    }
    return text;
}

std::error_code DesktopEntry::install(const std::filesystem::path& folder, const std::vector<DesktopAction>& actions) const {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return error;
    return writeFileAtomically(folder / fileName(), contents(actions));
}

std::filesystem::path DesktopEntry::userApplicationsFolder() {
    return std::filesystem::path(g_get_user_data_dir()) / "applications";
}

} // namespace quro::platform
