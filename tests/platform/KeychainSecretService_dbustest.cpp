/*
 * Runs the shared keychain suite against the Secret Service keychain and checks its behaviour over
 * D-Bus. It covers the answers() probe on missing, silent, malformed and private buses, and the
 * attributes and label of stored items. It also checks isolation by schema name and
 * per-data-folder separation, including items stored without a folder attribute. SecretServiceView
 * reads the service's items directly, so the checks do not rely on the keychain's own reading
 * code.
 */
#include "platform/KeychainSecretService.h"
#include "support/KeychainBackendSuite.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>

namespace quro::testing {
namespace {

using platform::KeychainSecretService;
using platform::KeychainStatus;

/// A schema name of its own for every keychain, so tests sharing the keyring never meet.
std::string freshSchemaName() {
    std::random_device random;
    // Two random_device draws are concatenated, making a clash between concurrent runs unlikely.
    return "org.quro.client.test.P" + std::to_string(random()) + std::to_string(random());
}

std::shared_ptr<platform::Keychain> emptySecretServiceKeychain() {
    return std::make_shared<KeychainSecretService>(freshSchemaName());
}

INSTANTIATE_TEST_SUITE_P(SecretService, KeychainBackendBehaviour,
                         ::testing::Values(KeychainBackend{"SecretService", emptySecretServiceKeychain}),
                         keychainBackendName);

/// A Unix socket that accepts connections into its backlog and never says a word.
class SilentSocket {
public:
    // The address starts zeroed and the copy stops one byte short, so sun_path stays terminated.
    // listen with a backlog of 4 lets clients connect without any accept, so a client waits for a
    // reply that never comes.
    explicit SilentSocket(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
    }
    ~SilentSocket() { ::close(fd_); }
    // Copying is deleted so only one object ever closes fd_.
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

private:
    int fd_ = -1;
};

TEST(KeychainSecretServiceProbe, FindsTheSecretServiceOnThisBus) {
    EXPECT_TRUE(KeychainSecretService::answers());
}

TEST(KeychainSecretServiceProbe, GivesUpWithoutABusThatAnswers) {
    TestDataRoot folder;
    // The runtime folder is created empty, so looking for a bus there finds nothing.
    const auto runtime = folder.path() / "runtime";
    std::filesystem::create_directories(runtime);
    const SilentSocket silent(folder.path() / "silent");
    struct Case {
        const char* name;
        std::optional<std::string> busAddress;
    };
    const std::vector<Case> cases = {
        {"address of a missing socket", "unix:path=" + (folder.path() / "missing").string()},
        {"no address and no bus in the runtime folder", std::nullopt},
        {"peer that never answers", "unix:path=" + (folder.path() / "silent").string()},
        {"malformed address", "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        // The case for no address passes std::nullopt. Each case gets its own ScopedEnvironment.
        environment.set("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
        environment.set("XDG_RUNTIME_DIR", runtime.string());
        // A 300 ms budget; every case must make the probe return false rather than wait.
        EXPECT_FALSE(KeychainSecretService::answers(std::chrono::milliseconds(300)));
    }
}

TEST(KeychainSecretServiceProbe, GivesUpOnABusThatNeverReplies) {
    TestDataRoot folder;
    // The private bus is started with the secrets name and false. The probe must still return
    // false within 300 ms.
    PrivateBus bus(folder.path(), {"org.freedesktop.secrets"}, false);
    ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_FALSE(KeychainSecretService::answers(std::chrono::milliseconds(300)));
}

TEST(KeychainSecretServiceProbe, AcceptsAServiceThatIsOnlyActivatable) {
    struct Case {
        const char* name;
        std::vector<std::string> activatable;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"bus without a Secret Service", {"org.example.Other"}, false},
        {"Secret Service started on demand", {"org.freedesktop.secrets"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDataRoot folder;
        // Each case gets a fresh folder and bus. Only the case listing the secrets name as
        // activatable must make answers() true.
        PrivateBus bus(folder.path(), c.activatable);
        ScopedEnvironment environment;
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        EXPECT_EQ(KeychainSecretService::answers(), c.expected);
    }
}

/// Reads what the service shows of our items over D-Bus, bypassing libsecret.
class SecretServiceView {
public:
    SecretServiceView()
        : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~SecretServiceView() { g_clear_object(&bus_); }

    /// Object paths of the unlocked items carrying every attribute given.
    std::vector<std::string> search(const std::vector<std::pair<std::string, std::string>>& attributes) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [name, value] : attributes)
            g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "SearchItems", g_variant_new("(a{ss})", &builder), G_VARIANT_TYPE("(aoao)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        std::vector<std::string> paths;
        if (!reply)
            return paths;
        GVariantIter* unlocked = nullptr;
        GVariantIter* locked = nullptr;
        g_variant_get(reply, "(aoao)", &unlocked, &locked);
        const gchar* path = nullptr;
        // "&o" borrows each path without copying, and g_variant_iter_loop releases the previous
        // one on each step.
        while (g_variant_iter_loop(unlocked, "&o", &path))
            paths.emplace_back(path);
        g_variant_iter_free(unlocked);
        g_variant_iter_free(locked);
        g_variant_unref(reply);
        return paths;
    }

    std::string label(const std::string& item) {
        // Properties.Get on the item's object path returns the label wrapped in a variant; a
        // failed call yields an empty string.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", item.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!reply)
            return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

private:
    GDBusConnection* bus_;
};

TEST(KeychainSecretServiceItems, CarryTheSchemaTheAttributesAndAReadableLabel) {
    const auto schema = freshSchemaName();
    KeychainSecretService keychain(schema);
    ASSERT_EQ(keychain.add({.account = "SERVER_CREDENTIALS_KEY",
                            .generic = "SERVER_CREDENTIALS_KEY",
                            .accessGroup = "group.org.quro.client",
                            .synchronizable = false,
                            .accessible = platform::KeychainAccessibility::afterFirstUnlock,
                            .value = "value"}),
              KeychainStatus::success);

    SecretServiceView view;
    // The search shows how the item's fields are exposed: synchronizable as the string "false",
    // accessible as "afterFirstUnlock", plus the schema name as xdg:schema.
    const auto items = view.search({{"xdg:schema", schema},
                                    {"account", "SERVER_CREDENTIALS_KEY"},
                                    {"generic", "SERVER_CREDENTIALS_KEY"},
                                    {"accessGroup", "group.org.quro.client"},
                                    {"synchronizable", "false"},
                                    {"accessible", "afterFirstUnlock"}});
    ASSERT_EQ(items.size(), 1u);
    // The label is the account after a fixed prefix.
    EXPECT_EQ(view.label(items[0]), "Quro: SERVER_CREDENTIALS_KEY");

    EXPECT_EQ(keychain.deleteMatching({.account = "SERVER_CREDENTIALS_KEY",
                                       .generic = "SERVER_CREDENTIALS_KEY",
                                       .accessGroup = "group.org.quro.client"}),
              KeychainStatus::success);
    // After the delete, no item with this schema is left on the service.
    EXPECT_TRUE(view.search({{"xdg:schema", schema}}).empty());
}

TEST(KeychainSecretServiceItems, SchemasKeepTheirItemsApart) {
    KeychainSecretService first(freshSchemaName());
    KeychainSecretService second(freshSchemaName());
    ASSERT_EQ(first.add({.account = "key", .generic = "key", .accessGroup = "g", .value = "first"}),
              KeychainStatus::success);
    EXPECT_EQ(second.copyMatchingOne({.account = "key", .generic = "key", .accessGroup = "g"}).status,
              KeychainStatus::itemNotFound);
    EXPECT_EQ(second.deleteAllGenericPasswords(), KeychainStatus::itemNotFound);
    EXPECT_EQ(first.copyMatchingOne({.account = "key", .generic = "key", .accessGroup = "g"}).item->value,
              "first");
}

/// Stores an item as builds did before items named their data folder.
void storeUnmarkedItem(const std::string& schemaName, const std::string& account, const std::string& value) {
    // Declares the same five attributes but no dataFolder. The entry with a null name ends the
    // attribute list, and the remaining fields are zeroed.
    const SecretSchema schema{schemaName.c_str(),
                              SECRET_SCHEMA_NONE,
                              {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
                               {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    // Attributes are passed as name-value varargs ended by nullptr. synchronizable takes a
    // gboolean because the schema declares it boolean.
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "old item", value.c_str(), nullptr,
                                           &error, "account", account.c_str(), "generic", account.c_str(),
                                           "accessGroup", "g", "synchronizable", FALSE, "accessible", "default",
                                           nullptr))
        << (error ? error->message : "");
}

platform::KeychainItem itemOf(const std::string& account, const std::string& value) {
    return {.account = account, .generic = account, .accessGroup = "g", .value = value};
}

platform::KeychainQuery queryOf(const std::string& account) {
    return {.account = account, .generic = account, .accessGroup = "g"};
}

std::optional<std::string> valueIn(platform::Keychain& keychain, const std::string& account) {
    // Maps a missing item to std::nullopt so tests can compare values directly.
    auto match = keychain.copyMatchingOne(queryOf(account));
    return match.item ? std::optional(match.item->value) : std::nullopt;
}

TEST(KeychainSecretServiceFolders, EachDataFolderSeesAndDeletesOnlyItsOwnItems) {
    const auto schema = freshSchemaName();
    // Both keychains share one schema. The first constructor argument pairs a folder path with a
    // flag, and only main's flag is true.
    KeychainSecretService main({"/home/u/.local/share/quro", true}, schema);
    KeychainSecretService trial({"/tmp/trial", false}, schema);
    ASSERT_EQ(main.add(itemOf("SERVER_CREDENTIALS_KEY", "main servers")), KeychainStatus::success);

    // Trial cannot read, update or delete main's item, yet it can add its own under the same key.
    // Its delete-all then removes only its own item.
    EXPECT_EQ(trial.copyMatchingOne(queryOf("SERVER_CREDENTIALS_KEY")).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(trial.update(queryOf("SERVER_CREDENTIALS_KEY"), {.value = "changed", .accessible = std::nullopt}), KeychainStatus::itemNotFound);
    EXPECT_EQ(trial.deleteMatching(queryOf("SERVER_CREDENTIALS_KEY")), KeychainStatus::itemNotFound);
    EXPECT_EQ(trial.deleteAllGenericPasswords(), KeychainStatus::itemNotFound);
    ASSERT_EQ(trial.add(itemOf("SERVER_CREDENTIALS_KEY", "trial servers")), KeychainStatus::success)
        << "the same key in another folder is another item";
    EXPECT_EQ(trial.deleteAllGenericPasswords(), KeychainStatus::success);

    EXPECT_EQ(valueIn(main, "SERVER_CREDENTIALS_KEY"), "main servers");
    EXPECT_EQ(valueIn(trial, "SERVER_CREDENTIALS_KEY"), std::nullopt);
    SecretServiceView view;
    // The service holds exactly one item tagged with main's folder. The last line cleans it up.
    EXPECT_EQ(view.search({{"xdg:schema", schema}, {"dataFolder", "/home/u/.local/share/quro"}}).size(), 1u);
    EXPECT_EQ(main.deleteAllGenericPasswords(), KeychainStatus::success);
}

TEST(KeychainSecretServiceFolders, TheDefaultFolderKeepsTheItemsWrittenBeforeItemsNamedTheirFolder) {
    const auto schema = freshSchemaName();
    // The item carries no dataFolder attribute. Trial ignores it, while main reads it, rejects a
    // duplicate add, updates it and deletes it, leaving no item of this schema.
    storeUnmarkedItem(schema, "QURO_DEVICE_UUID", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    KeychainSecretService main({"/home/u/.local/share/quro", true}, schema);
    KeychainSecretService trial({"/tmp/trial", false}, schema);

    EXPECT_EQ(valueIn(trial, "QURO_DEVICE_UUID"), std::nullopt);
    EXPECT_EQ(trial.deleteAllGenericPasswords(), KeychainStatus::itemNotFound);
    EXPECT_EQ(valueIn(main, "QURO_DEVICE_UUID"), "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    EXPECT_EQ(main.add(itemOf("QURO_DEVICE_UUID", "other")), KeychainStatus::duplicateItem);
    EXPECT_EQ(main.update(queryOf("QURO_DEVICE_UUID"), {.value = "kept", .accessible = std::nullopt}),
              KeychainStatus::success);
    EXPECT_EQ(valueIn(main, "QURO_DEVICE_UUID"), "kept");
    EXPECT_EQ(main.deleteMatching(queryOf("QURO_DEVICE_UUID")), KeychainStatus::success);
    EXPECT_TRUE(SecretServiceView().search({{"xdg:schema", schema}}).empty());
}

} // namespace
} // namespace quro::testing
