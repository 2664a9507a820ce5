// Drives the running application's car screen over the session bus, as a head-unit bridge would:
// counts, items, loads, playback, context updates and a walk through the browse tree.
#include "TerminalText.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = R"(Usage: quro-carscreen [--bus-name NAME] COMMAND [ARGUMENT]

Commands (PATH is indexes joined by "/", such as 0/1/2; "/" alone is the root):
  count PATH        number of children of the node at PATH
  item PATH         the node's content item, one key=value per line
  load PATH         load the node's children
  play PATH         start playback of the item at PATH (a server-tab path selects the server)
  context on|off    tell the application the car's endpoint became available or not
  now-playing       the media identifiers of what the car screen started, one per line
  walk [DEPTH]      load, count and list every node down to DEPTH (default 2)

The application is reached on the session bus under NAME: org.quro.client for the default data
folder; an instance with another data folder logs its name when it offers the car screen.
)";

constexpr const char* kInterface = "org.quro.Client.CarScreen1";
constexpr const char* kPath = "/org/quro/Client/CarScreen";

// Holds the session-bus connection and the target name. main fills both before run, and every
// helper reaches the car-screen object through call.
struct Client {
    GDBusConnection* connection = nullptr;
    std::string busName = "org.quro.client";

    /// The reply, or none after printing the error's message to `errors`.
    GVariant* call(const char* method, GVariant* parameters, const char* replyType, FILE* errors = stderr) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, busName.c_str(), kPath, kInterface, method, parameters,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (!reply) {
            g_dbus_error_strip_remote_error(error);
            std::fprintf(errors, "%s\n", quro::terminalText(error->message).c_str());
            g_error_free(error);
        }
        return reply;
    }
};

// Accepts "/" for the root (an empty path) or indexes joined by single slashes. It rejects empty
// parts from a leading, trailing or doubled slash, non-digits, and parts over nine digits. The
// nine-digit cap keeps each value below 10^9, so stoul cannot throw and the value fits a guint32.
// Example: "0/12" gives {0, 12}, while "0/" gives nullopt.
std::optional<std::vector<guint32>> parsePath(const std::string& text) {
    std::vector<guint32> path;
    if (text == "/")
        return path;
    std::size_t start = 0;
    // The <= lets the last part, which has no slash after it, be read; find returns npos there and
    // min clamps it to the end.
    while (start <= text.size()) {
        const auto end = std::min(text.find('/', start), text.size());
        const auto part = text.substr(start, end - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        path.push_back(static_cast<guint32>(std::stoul(part)));
        start = end + 1;
    }
    return path;
}

std::string pathText(const std::vector<guint32>& path) {
    if (path.empty())
        return "/";
    std::string text;
    for (auto index : path)
        text += (text.empty() ? "" : "/") + std::to_string(index);
    return text;
}

GVariant* pathArgument(const std::vector<guint32>& path) {
    // An empty path becomes an empty au array, which stands for the root. The floating tuple is
    // consumed by the call it is passed to.
    GVariant* array = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, path.data(), path.size(), sizeof(guint32));
    return g_variant_new_tuple(&array, 1);
}

// Child count of the node, or nullopt once call has printed why it failed.
std::optional<guint32> count(const Client& client, const std::vector<guint32>& path) {
    GVariant* reply = client.call("ChildCount", pathArgument(path), "(u)");
    if (!reply)
        return std::nullopt;
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    g_variant_unref(reply);
    return value;
}

/// The item's dictionary (a{sv}), or null.
GVariant* item(const Client& client, const std::vector<guint32>& path) {
    GVariant* reply = client.call("ContentItem", pathArgument(path), "(a{sv})");
    if (!reply)
        return nullptr;
    // The child holds its own reference, so the tuple can be released while the dictionary lives
    // on until the caller unrefs it.
    GVariant* dictionary = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return dictionary;
}

/// The value, escaped for the terminal: it comes from a server.
std::string text(GVariant* dictionary, const char* key) {
    const gchar* value = nullptr;
    // "&s" borrows the string from the dictionary without copying, so it is escaped while the
    // dictionary is still referenced; a missing key yields empty text.
    return quro::terminalText(g_variant_lookup(dictionary, key, "&s", &value) ? value : "");
}

bool flag(GVariant* dictionary, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(dictionary, key, "b", &value) && value;
}

bool voidCall(const Client& client, const char* method, GVariant* parameters, FILE* errors = stderr) {
    GVariant* reply = client.call(method, parameters, nullptr, errors);
    if (reply)
        g_variant_unref(reply);
    return reply != nullptr;
}

// Lists the children of path as tab-separated lines of path, identifier, title and kind, and
// descends into containers while the child path is shorter than depth. With the default depth 2,
// the root's children are listed and opened, and their children are listed but not opened. No load
// is requested for the root, and failed loads are only printed. A failed count lists nothing, and
// a child whose item fails is skipped.
void walk(const Client& client, const std::vector<guint32>& path, std::size_t depth) {
    if (!path.empty())
        voidCall(client, "BeginLoadingChildItems", pathArgument(path));
    const auto children = count(client, path);
    for (guint32 index = 0; children && index < *children; ++index) {
        auto child = path;
        child.push_back(index);
        GVariant* dictionary = item(client, child);
        if (!dictionary)
            continue;
        const bool container = flag(dictionary, "container");
        std::printf("%s\t%s\t%s\t%s%s\n", pathText(child).c_str(), text(dictionary, "identifier").c_str(),
                    text(dictionary, "title").c_str(), container ? "container" : "item",
                    flag(dictionary, "playable") ? ",playable" : "");
        g_variant_unref(dictionary);
        if (container && child.size() < depth)
            walk(client, child, depth);
    }
}

int run(const Client& client, const std::string& command, const std::optional<std::string>& argument) {
    // Prints the complaint and yields nullopt when the argument is absent or not a valid path, so
    // each command below only has to check the result.
    const auto needPath = [&]() -> std::optional<std::vector<guint32>> {
        auto path = argument ? parsePath(*argument) : std::nullopt;
        if (!path)
            std::fprintf(stderr, "quro-carscreen: %s needs a PATH such as 0/1\n", command.c_str());
        return path;
    };
    if (command == "count") {
        auto path = needPath();
        auto value = path ? count(client, *path) : std::nullopt;
        if (!value)
            return 1;
        std::printf("%u\n", *value);
    } else if (command == "item") {
        auto path = needPath();
        GVariant* dictionary = path ? item(client, *path) : nullptr;
        if (!dictionary)
            return 1;
        // Text keys print only when present, while the three flags always print, as false when
        // absent.
        for (const char* key : {"identifier", "title", "subtitle", "artwork"})
            if (g_variant_lookup_value(dictionary, key, nullptr))
                std::printf("%s=%s\n", key, text(dictionary, key).c_str());
        for (const char* key : {"container", "playable", "streaming"})
            std::printf("%s=%s\n", key, flag(dictionary, key) ? "true" : "false");
        g_variant_unref(dictionary);
    } else if (command == "load") {
        auto path = needPath();
        // Errors from load and play go to stdout, next to the command's normal output.
        if (!path || !voidCall(client, "BeginLoadingChildItems", pathArgument(*path), stdout))
            return 1;
        std::printf("loaded\n");
    } else if (command == "play") {
        auto path = needPath();
        GVariant* reply = path ? client.call("InitiatePlayback", pathArgument(*path), "(s)", stdout) : nullptr;
        if (!reply)
            return 1;
        const gchar* report = nullptr;
        g_variant_get(reply, "(&s)", &report);
        // An empty report prints "playing"; any other report is text from the application and is
        // escaped.
        std::printf("%s\n", *report ? quro::terminalText(report).c_str() : "playing");
        g_variant_unref(reply);
    } else if (command == "context" && argument && (*argument == "on" || *argument == "off")) {
        if (!voidCall(client, "UpdateContext", g_variant_new("(b)", *argument == "on")))
            return 1;
    } else if (command == "now-playing") {
        GVariant* reply = client.call("NowPlayingIdentifiers", nullptr, "(as)");
        if (!reply)
            return 1;
        GVariantIter* iterator = nullptr;
        const gchar* identifier = nullptr;
        g_variant_get(reply, "(as)", &iterator);
        while (g_variant_iter_next(iterator, "&s", &identifier))
            std::printf("%s\n", quro::terminalText(identifier).c_str());
        g_variant_iter_free(iterator);
        g_variant_unref(reply);
    } else if (command == "walk") {
        std::size_t depth = 2;
        if (argument) {
            // Only a single digit from 1 to 5 passes, so stoul below always succeeds.
            if (argument->empty() || argument->size() > 1 || argument->find_first_not_of("12345") != std::string::npos) {
                std::fprintf(stderr, "quro-carscreen: walk takes a depth from 1 to 5\n");
                return 2;
            }
            depth = std::stoul(*argument);
        }
        walk(client, {}, depth);
    } else {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Client client;
    std::vector<std::string> words;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--help" || argument == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        // A trailing --bus-name with no value is kept as an ordinary word and ends up as a command
        // or argument.
        if (argument == "--bus-name" && index + 1 < argc)
            client.busName = argv[++index];
        else
            words.push_back(argument);
    }
    // One command and at most one argument; anything else prints the usage with status 2.
    if (words.empty() || words.size() > 2) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    GError* error = nullptr;
    client.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!client.connection) {
        std::fprintf(stderr, "quro-carscreen: no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    const int status = run(client, words[0], words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt);
    g_object_unref(client.connection);
    return status;
}
