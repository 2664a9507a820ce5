/*
 * Opens the user's mail composer through the desktop portal. Construction starts an asynchronous
 * chain: a connection (to the session bus or to a given address), then a proxy for the e-mail
 * interface, and the portal counts as available only when that proxy has a cached "version"
 * property. `settle` runs once the chain ends, successfully or not, and answers every
 * `whenSettled` waiter. The chain carries a `shared_ptr` to `State`, so it can finish after the
 * portal object is destroyed; `released` then makes it drop what it got. `compose` opens each
 * attachment and passes the descriptors in a `GUnixFDList`, naming them in the options by their
 * index in that list.
 */
#include "platform/EmailPortal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace quro::platform {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Email";

// Shared with pending bus requests, which may finish after the portal object is gone.
struct State {
    GDBusProxy* proxy = nullptr;
    bool settled = false;
    bool released = false;
    std::vector<std::function<void(bool)>> waiting;

    // A proxy is made even when no portal runs, but then it has no cached properties, so "version"
    // is the test.
    bool available() const {
        if (!proxy)
            return false;
        GVariant* version = g_dbus_proxy_get_cached_property(proxy, "version");
        if (!version)
            return false;
        g_variant_unref(version);
        return true;
    }

    // `settled` is set and the list moved out before answering, so an answer that calls
    // `whenSettled` is answered at once instead of changing the list being walked.
    void settle() {
        settled = true;
        auto answers = std::move(waiting);
        for (auto& answer : answers)
            answer(available());
    }
};

class DesktopEmailPortal final : public EmailPortal {
public:
    explicit DesktopEmailPortal(const std::optional<std::string>& busAddress)
        : state_(std::make_shared<State>()), cancellable_(g_cancellable_new()) {
        // The heap-held `shared_ptr` travels through the callbacks; `withConnection` either frees
        // it or hands it to `proxyArrived`, which frees it.
        auto* held = new std::shared_ptr<State>(state_);
        if (busAddress) {
            // Authenticates as a client and registers with the bus as a message bus connection.
            g_dbus_connection_new_for_address(
                busAddress->c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable_, &DesktopEmailPortal::connected, held);
        } else {
            g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &DesktopEmailPortal::busArrived, held);
        }
    }

    ~DesktopEmailPortal() override {
        state_->released = true;
        // Cancels only the connection request; the proxy request is made without this cancellable,
        // so `proxyArrived` relies on `released`.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (state_->proxy)
            g_object_unref(state_->proxy);
        state_->proxy = nullptr;
    }

    bool isAvailable() const override { return state_->available(); }

    void whenSettled(std::function<void(bool)> answer) override {
        if (state_->settled)
            answer(state_->available());
        else
            state_->waiting.push_back(std::move(answer));
    }

    void compose(const Message& message, std::function<void(bool)> done) override {
        if (!isAvailable()) {
            done(false);
            return;
        }
        GUnixFDList* descriptors = g_unix_fd_list_new();
        GVariantBuilder handles;
        g_variant_builder_init(&handles, G_VARIANT_TYPE("ah"));
        for (const auto& file : message.attachments) {
            const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // `g_unix_fd_list_append` keeps its own duplicate, so the opened descriptor is closed
            // right away; the index is its place in the list.
            const int index = descriptor < 0 ? -1 : g_unix_fd_list_append(descriptors, descriptor, nullptr);
            if (descriptor >= 0)
                ::close(descriptor);
            // A file that cannot be opened or added abandons the whole message without calling the
            // portal.
            if (index < 0) {
                g_variant_builder_clear(&handles);
                g_object_unref(descriptors);
                done(false);
                return;
            }
            // An "h" value is an index into the descriptor list sent with the call.
            g_variant_builder_add(&handles, "h", index);
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        if (message.subject)
            g_variant_builder_add(&options, "{sv}", "subject", g_variant_new_string(message.subject->c_str()));
        if (message.body)
            g_variant_builder_add(&options, "{sv}", "body", g_variant_new_string(message.body->c_str()));
        // Always present, as an empty array when there are no attachments.
        g_variant_builder_add(&options, "{sv}", "attachment_fds", g_variant_builder_end(&handles));
        // The first argument is the parent window; the builder pointer in `g_variant_new` ends
        // `options`.
        g_dbus_proxy_call_with_unix_fd_list(
            state_->proxy, "ComposeEmail", g_variant_new("(sa{sv})", "", &options), G_DBUS_CALL_FLAGS_NONE, -1,
            descriptors, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Any reply counts as success; a failed call (including an error reply) gives
                // false.
                const std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_finish(G_DBUS_PROXY(source), nullptr, result, &error);
                g_clear_error(&error);
                if (reply)
                    g_variant_unref(reply);
                (*done)(reply != nullptr);
            },
            new std::function<void(bool)>(std::move(done)));
        // Drops only this function's reference; the call was given the list.
        g_object_unref(descriptors);
    }

private:
    static void busArrived(GObject*, GAsyncResult* result, gpointer data) {
        // The error is discarded; a null connection settles as unavailable in `withConnection`.
        GDBusConnection* connection = g_bus_get_finish(result, nullptr);
        withConnection(connection, data);
    }
    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        withConnection(connection, data);
    }
    static void withConnection(GDBusConnection* connection, gpointer data) {
        auto* held = static_cast<std::shared_ptr<State>*>(data);
        // Without a connection, the portal settles as unavailable (its proxy stays null). When
        // released, it does not settle at all, since nobody is left to answer.
        if (!connection || (*held)->released) {
            if (connection)
                g_object_unref(connection);
            if (!(*held)->released)
                (*held)->settle();
            delete held;
            return;
        }
        // Making the proxy loads the interface's properties: "version" answers when the portal runs.
        g_dbus_proxy_new(connection, G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, nullptr, kName, kPath, kInterface,
                         nullptr, &DesktopEmailPortal::proxyArrived, held);
        // Drops this function's reference once the request holds the connection.
        g_object_unref(connection);
    }
    static void proxyArrived(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        auto& state = **held;
        // A failed request gives null, and settling then answers unavailable.
        GDBusProxy* proxy = g_dbus_proxy_new_finish(result, nullptr);
        if (state.released) {
            if (proxy)
                g_object_unref(proxy);
            return;
        }
        state.proxy = proxy;
        state.settle();
    }

    std::shared_ptr<State> state_;
    GCancellable* cancellable_;
};

} // namespace

std::unique_ptr<EmailPortal> makeDesktopEmailPortal(std::optional<std::string> busAddress) {
    return std::make_unique<DesktopEmailPortal>(busAddress);
}

} // namespace quro::platform
