/*
 * Turns a table entry and its argument expressions into one script string. scriptFor picks one
 * template per PageReach. The named overload first checks the name against the entry's listed
 * names, or takes any plain identifier when namedByPage is set, then puts it in place of the '*'.
 */
#include "webhost/PageEntryPoints.h"

#include "webhost/JsLiteral.h"

namespace quro {
namespace {

// Joins with ", ", so {"1", "x"} gives "1, x" and no arguments give an empty string.
std::string argumentList(std::initializer_list<std::string_view> arguments) {
    std::string list;
    for (const auto argument : arguments) {
        if (!list.empty())
            list += ", ";
        list += argument;
    }
    return list;
}

// Compares whole space-separated words, so "resolveApp" does not match "resolveAppVersion".
bool listed(std::string_view names, std::string_view name) {
    while (!names.empty()) {
        const auto end = names.find(' ');
        if (names.substr(0, end) == name)
            return true;
        if (end == std::string_view::npos)
            break;
        names.remove_prefix(end + 1);
    }
    return false;
}

/// "if(window.A&&window.A.b)" for the objects holding the callee "A.b.c"; for a lone name, the name.
std::string guardOf(std::string_view path) {
    const auto last = path.rfind('.');
    // A lone name such as "onWolStatus" is guarded by window.onWolStatus itself.
    if (last == std::string_view::npos)
        return "window." + std::string(path);
    std::string guard;
    // For "AppHost.init.resolveAppName", the dots at 7 and 12 give
    // "window.AppHost&&window.AppHost.init". The last component, the function itself, is not
    // tested.
    for (std::size_t dot = path.find('.'); dot != std::string_view::npos && dot <= last; dot = path.find('.', dot + 1)) {
        if (!guard.empty())
            guard += "&&";
        guard += "window." + std::string(path.substr(0, dot));
    }
    return guard;
}

std::string scriptFor(PageReach reach, std::string_view path, std::initializer_list<std::string_view> arguments) {
    const std::string call = std::string(path) + "(" + argumentList(arguments) + ")";
    switch (reach) {
    case PageReach::global:
        return call + ";";
    case PageReach::guardedGlobal:
        return "if(" + guardOf(path) + "){window." + call + ";}";
    case PageReach::module: {
        // The module is the text before the first dot, so "appRouter.showItem" requires
        // 'appRouter' and calls appRouter.showItem inside the callback.
        const auto module = std::string(path.substr(0, path.find('.')));
        return "require(['" + module + "'], function (" + module + ") { " + call + "; });";
    }
    case PageReach::assignment:
        // All arguments are joined after " = "; one argument "\"wifi\"" gives
        // navigator.connection.type = "wifi";.
        return std::string(path) + " = " + argumentList(arguments) + ";";
    case PageReach::onDeviceReady:
        return "document.addEventListener('deviceready', function () { if (typeof " + std::string(path) +
               " === 'function') { " + call + "; } }, false);";
    }
    return {};
}

} // namespace

std::string pageScript(const PageEntryPoint& entry, std::initializer_list<std::string_view> arguments) {
    return scriptFor(entry.reach, entry.path, arguments);
}

std::optional<std::string> pageScript(const PageEntryPoint& entry, std::string_view name,
                                      std::initializer_list<std::string_view> arguments) {
    const auto star = entry.path.find('*');
    // A path without '*', or a name failing isPlainJavaScriptIdentifier, yields no script.
    if (star == std::string_view::npos || !isPlainJavaScriptIdentifier(name))
        return std::nullopt;
    if (!listed(entry.names, name) && !entry.namedByPage)
        return std::nullopt;
    std::string path(entry.path);
    // Only the first '*' is replaced: "*.onEvent" with "MpvVideoPlayer" becomes
    // "MpvVideoPlayer.onEvent".
    path.replace(star, 1, name);
    return scriptFor(entry.reach, path, arguments);
}

} // namespace quro
