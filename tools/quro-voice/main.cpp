// quro-voice: resolves a play-media request against the most recently used server, as a voice
// assistant would, and hands the result to the running application through its "play-media"
// action on the session bus.
#include "companions/PlayMediaIntentHandler.h"
#include "companions/VoiceIntentReceiver.h"
#include "connection/ConnectionManager.h"
#include "platform/DataFolderClaim.h"
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "webhost/ApplicationInstance.h"
#include "TerminalText.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace quro;

constexpr const char* kUsage = R"(Usage: quro-voice [--data-dir DIR] [--no-handoff] REQUEST

Finds what a voice request asks for on the most recently used server and has the running
application play it (music natively, a movie in the page).

REQUEST is one of:
  --song NAME | --album NAME | --artist NAME | --movie NAME   search by kind
  --search NAME                                                search every kind
  --music                                                      50 random songs
  --item KIND:SERVER/ID ...   these media items (KIND: song, album, artist, movie)

Options:
  --data-dir DIR   the application's data folder (default: $XDG_DATA_HOME/quro)
  --no-handoff     only print what the request resolves to

Each resolved item is printed as "<kind> <identifier> <title>". Exit status: 0 handed over (or
resolved, with --no-handoff), 1 nothing found or the server answered with something that is no
reply (the reason is printed), 2 usage, 3 not signed in, 4 the application did not take it, 5 the
server did not answer (no connection, a time-out), 6 the data folder is not used (another account
owns it or could have written into it, or it holds a link out of it: the reason is printed).
)";

// The values are the exit statuses listed in kUsage; notFound and badAnswer share 1.
enum Exit {
    ok = 0,
    notFound = 1,
    badAnswer = 1,
    usage = 2,
    loginRequired = 3,
    notTaken = 4,
    noAnswer = 5,
    refusedFolder = 6
};

// hasRequest records whether a request option set the intent; parse returns no options without
// one.
struct Options {
    std::optional<std::string> dataDir;
    bool handOff = true;
    PlayMediaIntent intent;
    bool hasRequest = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    // Each search option replaces the intent's single mediaSearch, so with several the last one
    // wins; --music leaves the name empty.
    const auto search = [&](MediaKind kind, std::optional<std::string> name) {
        MediaSearch request;
        request.mediaType = kind;
        request.mediaName = std::move(name);
        options.intent.mediaSearch = request;
        options.hasRequest = true;
    };
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const bool hasValue = index + 1 < argc;
        if (argument == "--data-dir" && hasValue) {
            options.dataDir = argv[++index];
        } else if (argument == "--no-handoff") {
            options.handOff = false;
        } else if (argument == "--music") {
            search(MediaKind::music, std::nullopt);
        } else if ((argument == "--song" || argument == "--album" || argument == "--artist" ||
                    argument == "--movie" || argument == "--search") &&
                   hasValue) {
            // The kind is the option without its dashes, so --album looks up "album"; --search
            // uses the unknown kind to search every kind.
            const auto kind = argument == "--search" ? MediaKind::unknown : *mediaKindFromName(argument.substr(2));
            search(kind, std::string(argv[++index]));
        } else if (argument == "--item" && hasValue) {
            // Consumes the following arguments up to the next one starting with "--". Each must be
            // KIND:REST with a known kind, and REST is kept whole as the identifier, so
            // song:abc/42 gives identifier abc/42 of kind song.
            while (index + 1 < argc && std::strncmp(argv[index + 1], "--", 2) != 0) {
                const std::string item = argv[++index];
                const auto colon = item.find(':');
                const auto kind = colon == std::string::npos ? std::nullopt : mediaKindFromName(item.substr(0, colon));
                if (!kind) {
                    std::fprintf(stderr, "quro-voice: an item is KIND:SERVER/ID, not '%s'\n", item.c_str());
                    return std::nullopt;
                }
                options.intent.mediaItems.push_back({item.substr(colon + 1), *kind, std::nullopt});
            }
            // The request counts only if at least one item was read.
            options.hasRequest = !options.intent.mediaItems.empty();
        } else {
            std::fprintf(stderr, "quro-voice: unknown or incomplete option '%s'\n\n%s", argument.c_str(), kUsage);
            return std::nullopt;
        }
    }
    if (!options.hasRequest) {
        std::fputs(kUsage, stderr);
        return std::nullopt;
    }
    return options;
}

/// org.freedesktop.Application.ActivateAction("play-media", [<json>], {}) on the instance of
/// `applicationId`.
bool handOff(const std::string& applicationId, const std::string& intentJson) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "quro-voice: no session bus: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    // Derives the object path from the application id: dots become slashes and dashes underscores,
    // so a.b-c gives /a/b_c.
    std::string path = "/" + applicationId;
    for (auto& c : path)
        if (c == '.')
            c = '/';
        else if (c == '-')
            c = '_';
    GVariantBuilder parameters;
    g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
    // The intent travels as the single variant of the av parameter list. g_variant_new consumes
    // the builder, and nullptr gives the empty a{sv}.
    g_variant_builder_add(&parameters, "v", g_variant_new_string(intentJson.c_str()));
    // NO_AUTO_START makes the call fail when the application is not already running instead of
    // starting it; the wait is 10 seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, applicationId.c_str(), path.c_str(), "org.freedesktop.Application", "ActivateAction",
        g_variant_new("(sava{sv})", VoiceIntentReceiver::kActionName, &parameters, nullptr), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::fprintf(stderr, "quro-voice: the application did not take the request: %s\n",
                     terminalText(error->message).c_str());
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options)
        return usage;
    // Marks this thread as the main queue's before the data root and connection code run.
    platform::MainQueue::markMainThread();
    platform::DataRoot::set(options->dataDir ? std::filesystem::path(*options->dataDir)
                                             : platform::DataRoot::defaultPath());
    // Judged as the application judges it, before anything in it is read; its lock is the running
    // application's, beside which this reads.
    const auto root = platform::DataRoot::chosen();
    // A non-empty reason stops the tool with status 6 before the handler or connection code reads
    // the folder.
    if (const auto why = platform::DataFolderClaim(root).whyNotUsed(); !why.empty()) {
        std::fprintf(stderr, "quro-voice: the data folder %s is not used: %s.\n",
                     terminalText(root.string()).c_str(), terminalText(why).c_str());
        return refusedFolder;
    }

    const PlayMediaIntentHandler handler(ConnectionManager::make());
    std::optional<PlayMediaIntentHandler::Resolution> resolution;
    // Storing the answer through a main-queue task means resolution is written on the same thread
    // that polls it in runUntil below.
    handler.resolveMediaItems(options->intent, [&resolution](PlayMediaIntentHandler::Resolution answer) {
        platform::MainQueue::async([&resolution, answer] { resolution = answer; });
    });
    // Waits up to 70 seconds; giving up is reported like a server that did not answer.
    if (!platform::MainQueue::runUntil([&] { return resolution.has_value(); }, std::chrono::seconds(70))) {
        std::fputs("quro-voice: the server did not answer in time\n", stderr);
        return noAnswer;
    }
    if (resolution->status == PlayMediaIntentHandler::ResolutionStatus::loginRequired) {
        std::fputs("quro-voice: not signed in to any server\n", stderr);
        return loginRequired;
    }
    if (resolution->status == PlayMediaIntentHandler::ResolutionStatus::noAnswer) {
        std::fputs("quro-voice: the server did not answer\n", stderr);
        return noAnswer;
    }
    if (resolution->status == PlayMediaIntentHandler::ResolutionStatus::badAnswer) {
        std::fprintf(stderr, "quro-voice: the server's answer is no reply: %s\n",
                     terminalText(resolution->reason).c_str());
        return badAnswer;
    }
    // Any status other than success that is not handled above is reported as nothing found.
    if (resolution->status != PlayMediaIntentHandler::ResolutionStatus::success) {
        std::fputs("quro-voice: nothing found\n", stderr);
        return notFound;
    }
    for (const auto& item : resolution->items)
        std::printf("%s %s %s\n", std::string(mediaKindName(item.type)).c_str(), terminalText(item.identifier).c_str(),
                    terminalText(item.title.value_or("")).c_str());
    // Flushing makes the resolved list appear before the hand-off's own output or error, even when
    // stdout is a pipe.
    std::fflush(stdout);
    if (!options->handOff)
        return ok;

    // Only the resolved items are passed on, not the original search.
    PlayMediaIntent resolved;
    resolved.mediaItems = resolution->items;
    // The handler's response only sets the wording of the final line; the hand-off happens either
    // way.
    const bool inApp = handler.handlePlayMedia(resolved) == PlayMediaIntentHandler::Response::continueInApp;
    // The id is computed from both the chosen and the default data folders.
    const auto id = ApplicationInstance::applicationId(platform::DataRoot::path(), platform::DataRoot::defaultPath());
    if (!handOff(id, json::encode(resolved)))
        return notTaken;
    std::printf("handed to %s (%s)\n", id.c_str(), inApp ? "continue in app" : "handle in app");
    return ok;
}
