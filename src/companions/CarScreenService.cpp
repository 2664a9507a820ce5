/*
 * Offers the car-screen browse tree on D-Bus and turns the tree's notifications into signals.
 * `start` makes the content manager first, then registers the object; the vtable's user data is a
 * heap `weak_ptr` to the service, and the registration's destroy notify frees it. Each call goes
 * from `onMethodCall` to an asynchronous uid lookup through `callerUid_`. Only a caller with this
 * process's uid reaches `dispatch`, which asks `manager_` and replies, either at once or later
 * through the `replyTo` and `reportTo` handlers. The `CarScreenContent` overrides go the other
 * way, from the manager to `emit`. Every string sent passes through `busText`.
 */
#include "companions/CarScreenService.h"

#include "platform/Log.h"

#include <unistd.h>

namespace quro {
namespace {

constexpr const char* kCategory = "CarScreen";
// Also used as the message for a path past the tree, in both `ChildCount` and `ContentItem`.
constexpr const char* kNoNode = BrowseTree::kNoNodeError;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.quro.Client.CarScreen1">
    <method name="ChildCount"><arg name="path" type="au" direction="in"/><arg name="count" type="u" direction="out"/></method>
    <method name="ContentItem"><arg name="path" type="au" direction="in"/><arg name="item" type="a{sv}" direction="out"/></method>
    <method name="BeginLoadingChildItems"><arg name="path" type="au" direction="in"/></method>
    <method name="InitiatePlayback"><arg name="path" type="au" direction="in"/><arg name="report" type="s" direction="out"/></method>
    <method name="UpdateContext"><arg name="endpointAvailable" type="b" direction="in"/></method>
    <method name="NowPlayingIdentifiers"><arg name="identifiers" type="as" direction="out"/></method>
    <signal name="ReloadData"/>
    <signal name="ItemChanged"><arg name="identifier" type="s"/><arg name="item" type="a{sv}"/></signal>
    <signal name="NowPlayingChanged"><arg name="identifiers" type="as"/></signal>
  </interface>
</node>)";

// The XML is parsed once, on first use, and kept for the life of the process. It declares a single
// interface, so index 0 is that interface.
GDBusInterfaceInfo* interfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

// Copies the first argument, an "au", into a path: [2, 0, 5] becomes {2, 0, 5}, and a count of 0
// gives an empty path.
BrowseTree::IndexPath indexPath(GVariant* parameters) {
    GVariant* array = g_variant_get_child_value(parameters, 0);
    gsize count = 0;
    const auto* values = static_cast<const guint32*>(g_variant_get_fixed_array(array, &count, sizeof(guint32)));
    BrowseTree::IndexPath path(values, values + count);
    // `g_variant_get_child_value` returns a new reference, so it is dropped once the values have
    // been copied out.
    g_variant_unref(array);
    return path;
}

// Each entry passes through `busText`, so a NUL or invalid UTF-8 from a server cannot make the
// array an invalid bus value. The result is floating and is taken over by the tuple or signal it
// is put into.
GVariant* stringList(const std::vector<std::string>& values) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& value : values)
        g_variant_builder_add(&builder, "s", busText(value).c_str());
    return g_variant_builder_end(&builder);
}

// Every failure uses the one error name, `kFailedError`. The reason travels as the message,
// cleaned by `busText`.
void replyFailed(GDBusMethodInvocation* invocation, const MessageError& error) {
    g_dbus_method_invocation_return_dbus_error(invocation, CarScreenService::kFailedError,
                                               busText(error.errorDescription()).c_str());
}

/// Replies to `invocation` once, with the handler's error or nothing.
PlayableContentManager::Handler replyTo(GDBusMethodInvocation* invocation) {
    // The extra reference keeps the invocation alive while the manager works. The reply takes the
    // reference GDBus handed over, and the unref drops this one. The handler must run exactly
    // once: if it never runs, the call stays unanswered.
    g_object_ref(invocation);
    return [invocation](std::optional<MessageError> error) {
        if (error)
            replyFailed(invocation, *error);
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
        g_object_unref(invocation);
    };
}

/// Replies to `invocation` once, with the handler's error or its report.
PlayableContentManager::ReportHandler reportTo(GDBusMethodInvocation* invocation) {
    g_object_ref(invocation);
    // On success the report is cleaned by `busText` and sent as the single "(s)" output.
    return [invocation](std::optional<MessageError> error, const std::string& report) {
        if (error)
            replyFailed(invocation, *error);
        else
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", busText(report).c_str()));
        g_object_unref(invocation);
    };
}

// Calls `GetConnectionUnixUser` on the bus daemon. Any failure, such as a sender that has left the
// bus, yields no reply, so `answer` gets none and the caller is refused.
void askBusForUid(GDBusConnection* connection, const std::string& sender, std::function<void(std::optional<uid_t>)> answer) {
    auto* held = new std::function<void(std::optional<uid_t>)>(std::move(answer));
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
        g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // The callback is owned here, so it is freed on success and on failure alike.
            std::unique_ptr<std::function<void(std::optional<uid_t>)>> callback(
                static_cast<std::function<void(std::optional<uid_t>)>*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            std::optional<uid_t> uid;
            if (reply) {
                guint32 value = 0;
                g_variant_get(reply, "(u)", &value);
                uid = value;
                g_variant_unref(reply);
            }
            (*callback)(uid);
        },
        held);
}

} // namespace

// Example: the bytes "a", NUL, "b" become "a", U+FFFD, "b". A lone 0xFF byte is later replaced by
// U+FFFD by `g_utf8_make_valid`.
std::string busText(std::string_view text) {
    // A bus string ends at its first NUL and must be UTF-8: a NUL from a server is shown as U+FFFD.
    std::string whole;
    // NULs must be replaced first, because the result is read back as a C string below and would
    // otherwise end at the first NUL.
    for (const char c : text)
        whole += c == '\0' ? std::string_view("\xEF\xBF\xBD") : std::string_view(&c, 1);
    gchar* valid = g_utf8_make_valid(whole.data(), static_cast<gssize>(whole.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// "identifier", "container", "playable" and "streaming" are always present. "title", "subtitle"
// and "artwork" appear only when set, and artwork is the file path as text.
GVariant* contentItemVariant(const ContentItem& item) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "identifier", g_variant_new_string(busText(item.identifier).c_str()));
    if (item.title)
        g_variant_builder_add(&builder, "{sv}", "title", g_variant_new_string(busText(*item.title).c_str()));
    if (item.subtitle)
        g_variant_builder_add(&builder, "{sv}", "subtitle", g_variant_new_string(busText(*item.subtitle).c_str()));
    g_variant_builder_add(&builder, "{sv}", "container", g_variant_new_boolean(item.container));
    g_variant_builder_add(&builder, "{sv}", "playable", g_variant_new_boolean(item.playable));
    g_variant_builder_add(&builder, "{sv}", "streaming", g_variant_new_boolean(item.streamingContent));
    if (item.artwork)
        g_variant_builder_add(&builder, "{sv}", "artwork", g_variant_new_string(busText(item.artwork->string()).c_str()));
    return g_variant_builder_end(&builder);
}

// The manager is made before registration, so it exists before any call can arrive. It receives
// the service as a `weak_ptr<CarScreenContent>`. When registration fails, the returned null drops
// the service and its destructor only releases the connection.
std::shared_ptr<CarScreenService> CarScreenService::start(
    GDBusConnection* connection,
    const std::function<std::shared_ptr<PlayableContentManager>(std::weak_ptr<CarScreenContent> screen)>& makeManager,
    CallerUid callerUid) {
    auto service = std::make_shared<CarScreenService>(Private{}, connection, std::move(callerUid));
    service->manager_ = makeManager(service);
    // Only method calls are handled; the interface has no properties.
    static const GDBusInterfaceVTable vtable = {&CarScreenService::onMethodCall, nullptr, nullptr, {}};
    GError* error = nullptr;
    // The registration holds a weak reference: calls after the service is gone are refused.
    auto* weak = new std::weak_ptr<CarScreenService>(service);
    service->registration_ = g_dbus_connection_register_object(
        connection, kObjectPath, interfaceInfo(), &vtable, weak,
        +[](gpointer data) { delete static_cast<std::weak_ptr<CarScreenService>*>(data); }, &error);
    // The message is read before the error is freed.
    if (!service->registration_) {
        log(std::string("The car screen cannot be offered on the bus: ") + error->message, kCategory);
        g_error_free(error);
        return nullptr;
    }
    return service;
}

// Holds its own reference on the connection until the destructor. The default lookup captures the
// raw pointer, which stays valid as long as this service lives.
CarScreenService::CarScreenService(Private, GDBusConnection* connection, CallerUid callerUid)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), callerUid_(std::move(callerUid)) {
    if (!callerUid_)
        callerUid_ = [connection = connection_](const std::string& sender, std::function<void(std::optional<uid_t>)> answer) {
            askBusForUid(connection, sender, std::move(answer));
        };
}

// The object is unregistered while the connection is still referenced; unregistering also runs the
// destroy notify that deletes the registration's `weak_ptr`.
CarScreenService::~CarScreenService() {
    if (registration_)
        g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
}

void CarScreenService::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The lock fails once the service has been destroyed; such a call is refused with
    // `UnknownObject`.
    auto self = static_cast<std::weak_ptr<CarScreenService>*>(data)->lock();
    if (!self) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "Gone");
        return;
    }
    // These references keep the invocation and its arguments alive across the asynchronous uid
    // lookup. They are released below once the call has been answered, either way.
    g_object_ref(invocation);
    g_variant_ref(parameters);
    // A weak reference, so a pending lookup does not keep the service alive. If the service is
    // gone by the answer, the caller gets `AccessDenied`.
    std::weak_ptr<CarScreenService> weak = self;
    self->callerUid_(sender ? sender : "", [weak, name = std::string(method), parameters, invocation](std::optional<uid_t> uid) {
        auto service = weak.lock();
        // Example: a caller with uid 1000 and this process running as 1000 is dispatched. An
        // unknown uid, or 0 while running as 1000, is denied.
        if (!service || !uid || *uid != ::getuid()) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Only this user's programs may use the car screen");
        } else {
            service->dispatch(name, parameters, invocation);
        }
        g_variant_unref(parameters);
        g_object_unref(invocation);
    });
}

// `BeginLoadingChildItems` and `InitiatePlayback` reply later, through their handlers. Every other
// branch replies before it returns.
void CarScreenService::dispatch(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "ChildCount") {
        const auto count = manager_->numberOfChildItems(indexPath(parameters));
        // An absent count means the path lies past the tree and becomes `Failed`. A node with zero
        // children still answers 0.
        if (!count) {
            g_dbus_method_invocation_return_dbus_error(invocation, kFailedError, kNoNode);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(*count)));
    } else if (method == "ContentItem") {
        const auto item = manager_->contentItem(indexPath(parameters));
        if (!item) {
            g_dbus_method_invocation_return_dbus_error(invocation, kFailedError, kNoNode);
            return;
        }
        // The dictionary is wrapped in a one-element tuple to match the "(a{sv})" output, and the
        // tuple takes over the floating dictionary.
        g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(std::array{contentItemVariant(*item)}.data(), 1));
    } else if (method == "BeginLoadingChildItems") {
        manager_->beginLoadingChildItems(indexPath(parameters), replyTo(invocation));
    } else if (method == "InitiatePlayback") {
        manager_->initiatePlayback(indexPath(parameters), reportTo(invocation));
    } else if (method == "UpdateContext") {
        gboolean available = FALSE;
        g_variant_get(parameters, "(b)", &available);
        manager_->didUpdateContext(available);
        // The reply carries no values and is sent only after the manager has taken the new
        // context.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "NowPlayingIdentifiers") {
        GVariant* list = stringList(manager_->nowPlayingIdentifiers());
        g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&list, 1));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// A null destination broadcasts the signal, and null parameters send it without arguments, as
// `ReloadData` needs.
void CarScreenService::emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, kInterfaceName, signal, parameters, nullptr);
}

void CarScreenService::reloadData() {
    emit("ReloadData", nullptr);
}

void CarScreenService::contentItemChanged(const ContentItem& item) {
    // The identifier is sent twice: as the first argument and again inside the dictionary.
    GVariant* values[] = {g_variant_new_string(busText(item.identifier).c_str()), contentItemVariant(item)};
    emit("ItemChanged", g_variant_new_tuple(values, 2));
}

void CarScreenService::setNowPlayingIdentifiers(const std::vector<std::string>& identifiers) {
    GVariant* list = stringList(identifiers);
    emit("NowPlayingChanged", g_variant_new_tuple(&list, 1));
}

} // namespace quro
