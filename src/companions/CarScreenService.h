// The car screen as a D-Bus service, so that a head-unit bridge can browse the library and start
// playback: interface "org.quro.Client.CarScreen1" at "/org/quro/Client/CarScreen" on the
// application's session-bus connection.
//
//   ChildCount(au path) -> (u count)
//   ContentItem(au path) -> (a{sv} item)   identifier s, title s, subtitle s, container b,
//                                          playable b, streaming b, artwork s (a local file)
//   BeginLoadingChildItems(au path) -> ()
//   InitiatePlayback(au path) -> (s report)  "" once playback started; "<name> Selected" for a
//                                          server chosen in the servers tab
//   UpdateContext(b endpointAvailable) -> ()
//   NowPlayingIdentifiers() -> (as identifiers)
//   signals ReloadData(), ItemChanged(s identifier, a{sv} item), NowPlayingChanged(as identifiers)
//
// A failure, and a path past the tree, is the D-Bus error "org.quro.Client.CarScreen1.Error.Failed"
// carrying the reason as its message. Reading never changes the tree. Text from servers is sent
// whole: a NUL, which would end a bus string, becomes U+FFFD. Artwork is only
// ever a path below the artwork cache, never a URL (those carry the access token).
//
// Only callers of our own user are answered (others get AccessDenied), since the items name the
// user's library. Threads: made, called and destroyed on the main thread; every method runs and
// replies there, and signals are sent from there.
#pragma once

#include "companions/CarScreenContent.h"
#include "companions/PlayableContentManager.h"

#include <gio/gio.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class CarScreenService : public CarScreenContent, public std::enable_shared_from_this<CarScreenService> {
public:
    static constexpr const char* kInterfaceName = "org.quro.Client.CarScreen1";
    static constexpr const char* kObjectPath = "/org/quro/Client/CarScreen";
    static constexpr const char* kFailedError = "org.quro.Client.CarScreen1.Error.Failed";

    /// The uid of a caller by its bus name, or none when it cannot be learnt (then it is refused).
    using CallerUid = std::function<void(const std::string& sender, std::function<void(std::optional<uid_t>)> answer)>;

    /// Makes the content manager through `makeManager` (handing it this service as its screen) and
    /// registers the object on `connection`. Null when registering failed (logged). `callerUid`
    /// empty: asked of the bus daemon.
    static std::shared_ptr<CarScreenService> start(
        GDBusConnection* connection,
        const std::function<std::shared_ptr<PlayableContentManager>(std::weak_ptr<CarScreenContent> screen)>& makeManager,
        CallerUid callerUid = {});

    ~CarScreenService() override;
    CarScreenService(const CarScreenService&) = delete;
    CarScreenService& operator=(const CarScreenService&) = delete;

    void reloadData() override;
    void contentItemChanged(const ContentItem& item) override;
    void setNowPlayingIdentifiers(const std::vector<std::string>& identifiers) override;

    struct Private {};
    CarScreenService(Private, GDBusConnection* connection, CallerUid callerUid);

private:
    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    void dispatch(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void emit(const char* signal, GVariant* parameters);

    GDBusConnection* connection_;
    CallerUid callerUid_;
    guint registration_ = 0;
    std::shared_ptr<PlayableContentManager> manager_;
};

/// `text` as a bus string: NUL as U+FFFD, bytes that are not UTF-8 replaced.
std::string busText(std::string_view text);

/// `item` as the dictionary the service hands out.
GVariant* contentItemVariant(const ContentItem& item);

} // namespace quro
