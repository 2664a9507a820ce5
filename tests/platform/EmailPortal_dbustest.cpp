/*
 * Tests sending mail through the desktop portal's e-mail interface, served by a fake on a private
 * bus. FakePortal claims the portal's well-known name and counts ComposeEmail calls. It records
 * the subject, body and attachment contents of each call, reading each attachment from a file
 * descriptor passed with the message, and answers every property read with 4. The first test waits
 * until the client settles as available, composes with one file, and removes that file before the
 * reply comes. The second, with no portal, expects unavailability and an immediate false from
 * compose.
 */
#include "platform/EmailPortal.h"
#include "platform/MainQueue.h"
#include "support/PrivateBus.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace quro::platform {
namespace {

using testing::PrivateBus;
using testing::TestDataRoot;

// ComposeEmail takes a string and an options dictionary and returns a request object path; version
// is the only property.
constexpr const char* kPortalIntrospection = R"(<node><interface name="org.freedesktop.portal.Email">
  <method name="ComposeEmail"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface></node>)";

// The desktop portal's e-mail interface: keeps what it was asked to send.
struct FakePortal {
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    // Each stays empty until a call carries that key, so a missing key differs from an empty
    // value.
    std::optional<std::string> subject, body;
    std::vector<std::string> attachments;
    int calls = 0;

    explicit FakePortal(const std::string& address) {
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable{&FakePortal::call, &FakePortal::property, nullptr, {}};
        registration = g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned)
            g_variant_unref(owned);
    }
    ~FakePortal() {
        g_dbus_connection_unregister_object(connection, registration);
        g_object_unref(connection);
    }

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<FakePortal*>(data);
        ++self.calls;
        // Only the options, the second argument, are read; the leading string is ignored.
        GVariant* options = g_variant_get_child_value(parameters, 1);
        const gchar* text = nullptr;
        // "&s" borrows the string inside the variant; it is copied into the std::string before
        // options is released.
        if (g_variant_lookup(options, "subject", "&s", &text))
            self.subject = text;
        if (g_variant_lookup(options, "body", "&s", &text))
            self.body = text;
        // Attachments arrive as handles, which are indexes into the descriptor list sent with the
        // message, not descriptors themselves.
        GVariant* handles = g_variant_lookup_value(options, "attachment_fds", G_VARIANT_TYPE("ah"));
        GUnixFDList* list = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
        // The loop ends at once if either the handles or the descriptor list is missing.
        for (gsize index = 0; handles && list && index < g_variant_n_children(handles); ++index) {
            gint32 handle = 0;
            g_variant_get_child(handles, index, "h", &handle);
            // g_unix_fd_list_get returns a duplicate descriptor that the caller owns, so it is
            // closed after reading.
            const int descriptor = g_unix_fd_list_get(list, handle, nullptr);
            std::string content;
            char buffer[256];
            // Reading at the running size keeps the result independent of the descriptor's own
            // offset; the loop ends on 0 at end of file or on -1 for an error.
            for (ssize_t count; (count = ::pread(descriptor, buffer, sizeof buffer, content.size())) > 0;)
                content.append(buffer, static_cast<std::size_t>(count));
            ::close(descriptor);
            self.attachments.push_back(content);
        }
        if (handles)
            g_variant_unref(handles);
        g_variant_unref(options);
        // The reply is a fixed request path, and the fake sends nothing more afterwards.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                              gpointer) {
        // Every property, whatever its name, reads as 4, which covers version.
        return g_variant_new_uint32(4);
    }
};

TEST(EmailPortal, ComposesWithSubjectBodyAndAttachedFiles) {
    TestDataRoot folder;
    MainQueue::markMainThread();
    PrivateBus bus(folder.path(), {});
    FakePortal portal(bus.address());
    const auto file = folder.path() / "file.png";
    std::ofstream(file) << "picture";

    // The client is pointed at the private bus by its address.
    const auto email = makeDesktopEmailPortal(bus.address());
    std::optional<bool> available;
    // Availability arrives later through whenSettled, so the queue is turned until the callback
    // has run.
    email->whenSettled([&](bool answer) { available = answer; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return available.has_value(); }));
    ASSERT_TRUE(*available);

    std::optional<bool> sent;
    email->compose({"A film", "Look\nhttps://example.org/", {file}}, [&](bool ok) { sent = ok; });
    // The file may go once the call is made: the portal holds it open.
    std::filesystem::remove(file);
    ASSERT_TRUE(MainQueue::runUntil([&] { return sent.has_value(); }));
    EXPECT_TRUE(*sent);
    EXPECT_EQ(portal.subject, "A film");
    EXPECT_EQ(portal.body, "Look\nhttps://example.org/");
    // The content is read through the descriptor after the file was removed, which holds only if
    // the file was opened before the removal.
    EXPECT_EQ(portal.attachments, std::vector<std::string>{"picture"});
}

TEST(EmailPortal, WithoutAPortalItIsNotOfferedAndComposesNothing) {
    TestDataRoot folder;
    MainQueue::markMainThread();
    PrivateBus bus(folder.path(), {});
    const auto email = makeDesktopEmailPortal(bus.address());
    std::optional<bool> available;
    email->whenSettled([&](bool answer) { available = answer; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return available.has_value(); }));
    EXPECT_FALSE(*available);
    std::optional<bool> sent;
    email->compose({"s", "b", {}}, [&](bool ok) { sent = ok; });
    // Without a portal the callback runs before compose returns, so no turning of the queue is
    // needed.
    EXPECT_EQ(sent, false);
}

} // namespace
} // namespace quro::platform
