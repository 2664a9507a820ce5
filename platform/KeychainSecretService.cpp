/*
 * Keeps keychain items in the desktop Secret Service through libsecret, and probes the session bus
 * for that service. Items use a per-instance schema, with a dataFolder attribute naming the data
 * root that wrote them. After each search, itemsOf keeps only the items that belong to this
 * instance's folder. Each operation checks attributes, takes the instance mutex, gets the service,
 * searches, then acts on the kept items, mapping GLib errors to statuses with statusOf. answers
 * dials the bus itself in a private main context with a timeout, apart from libsecret.
 */
#include "platform/KeychainSecretService.h"

#include "platform/DataRoot.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace quro::platform {

// schema.name points into name, so the two are kept together in one heap object owned by the
// instance.
struct KeychainSecretService::Schema {
    std::string name;
    SecretSchema schema{};
};

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kAccessibleDefault = "default";
constexpr const char* kAccessibleAfterFirstUnlock = "afterFirstUnlock";
// Attribute that records the data root of an item, so several data roots of the same user keep
// separate items in one shared keyring.
constexpr const char* kDataFolder = "dataFolder";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

/// Owns the items a search answered.
class ItemList {
public:
    // An empty list holds nullptr. g_list_free_full accepts that, so destroying an empty list does
    // nothing.
    ItemList() = default;
    explicit ItemList(GList* list)
        : list_(list) {}
    ~ItemList() { g_list_free_full(list_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    // Swapping hands the old list to other, whose destructor frees it.
    ItemList& operator=(ItemList&& other) noexcept {
        std::swap(list_, other.list_);
        return *this;
    }

    bool empty() const { return list_ == nullptr; }
    // The pointers are borrowed. They stay valid only while this list lives and are not referenced
    // again.
    std::vector<SecretItem*> items() const {
        std::vector<SecretItem*> result;
        for (GList* node = list_; node; node = node->next)
            result.push_back(SECRET_ITEM(node->data));
        return result;
    }

private:
    GList* list_ = nullptr;
};

/// Answers the status for a failure, and frees the error.
int statusOf(GError* error) {
    // Any error other than cancellation or a locked collection counts as the service being
    // unavailable. This includes a null error, which g_error_matches does not match.
    int status = KeychainStatus::notAvailable;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        status = KeychainStatus::userCanceled;
    else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        status = KeychainStatus::interactionNotAllowed;
    g_clear_error(&error);
    return status;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

AttributesPtr newAttributes() {
    // Both keys and values are g_strdup copies freed by the table, so put never shares caller
    // memory.
    return AttributesPtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* table, const char* name, const std::string& value) {
    // Replaces any earlier value of the same name, freeing both old strings.
    g_hash_table_replace(table, g_strdup(name), g_strdup(value.c_str()));
}

// The full attribute set written with an item. It includes the dataFolder marker, so items stored
// or rewritten here always name this folder.
AttributesPtr attributesOf(const KeychainItem& item, const KeychainDataFolder& folder) {
    auto table = newAttributes();
    put(table.get(), kDataFolder, folder.path);
    put(table.get(), "account", item.account);
    put(table.get(), "generic", item.generic);
    put(table.get(), "accessGroup", item.accessGroup);
    put(table.get(), "synchronizable", boolText(item.synchronizable));
    put(table.get(), "accessible",
        item.accessible == KeychainAccessibility::afterFirstUnlock ? kAccessibleAfterFirstUnlock
                                                                   : kAccessibleDefault);
    return table;
}

// dataFolder is left out, because unmarked items must be found too; belongsTo filters them
// afterwards. With any, synchronizable is left out so both states match.
AttributesPtr attributesOf(const KeychainQuery& query) {
    auto table = newAttributes();
    put(table.get(), "account", query.account);
    put(table.get(), "generic", query.generic);
    put(table.get(), "accessGroup", query.accessGroup);
    if (query.synchronizable != KeychainSynchronizable::any)
        put(table.get(), "synchronizable", boolText(query.synchronizable == KeychainSynchronizable::yes));
    return table;
}

// A missing attribute reads as empty text. synchronizable is true only for exactly "true", and any
// accessible text other than afterFirstUnlock reads as the default.
KeychainItem itemWithAttributesOf(SecretItem* secretItem) {
    AttributesPtr attributes(secret_item_get_attributes(secretItem));
    auto text = [&](const char* name) {
        const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes.get(), name));
        return std::string(value ? value : "");
    };
    KeychainItem item;
    item.account = text("account");
    item.generic = text("generic");
    item.accessGroup = text("accessGroup");
    item.synchronizable = text("synchronizable") == "true";
    item.accessible = text("accessible") == kAccessibleAfterFirstUnlock
                          ? KeychainAccessibility::afterFirstUnlock
                          : KeychainAccessibility::platformDefault;
    return item;
}

ValuePtr secretOf(const std::string& bytes) {
    // The explicit length keeps NUL bytes in the value, which may be any bytes.
    return ValuePtr(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType));
}

bool isValid(const KeychainQuery& query) {
    return isKeychainAttributeText(query.account) && isKeychainAttributeText(query.generic) &&
           isKeychainAttributeText(query.accessGroup);
}

bool isValid(const KeychainItem& item) {
    return isKeychainAttributeText(item.account) && isKeychainAttributeText(item.generic) &&
           isKeychainAttributeText(item.accessGroup);
}

/// The address GIO would use, without its last resort of launching a bus.
std::string sessionBusAddress() {
    // An empty variable is treated like an unset one.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    // Only an existing socket counts. For example, XDG_RUNTIME_DIR "/run/user/1000" gives
    // "unix:path=/run/user/1000/bus" when that path is a socket, and an empty address otherwise.
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {};
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

struct PendingConnection {
    // Filled by onConnected; it stays nullptr when the connection failed or was cancelled.
    GDBusConnection* connection = nullptr;
    bool done = false;
};

void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingConnection*>(data);
    // The error is dropped: a null connection is the only failure signal the caller needs.
    pending->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    pending->done = true;
}

gboolean onConnectTimeout(gpointer cancellable) {
    // Cancelling makes the pending connect finish with an error, so onConnected still runs and
    // sets done.
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

/// Connects in `context`, the thread-default context, cancelling the attempt after `timeout`:
/// a socket whose peer never answers must not block the caller. The bus greeting is left to the
/// caller, because GIO sends it without a way to cancel it.
GDBusConnection* connectWithin(const std::string& address, GMainContext* context,
                               std::chrono::milliseconds timeout) {
    PendingConnection pending;
    GCancellable* cancellable = g_cancellable_new();
    // Without the message-bus flag GIO sends no Hello, so busCallAnswers can send it later with a
    // timeout.
    g_dbus_connection_new_for_address(address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                      cancellable, onConnected, &pending);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer, onConnectTimeout, cancellable, nullptr);
    // The timer is attached to the same context the loop iterates, so it can fire while the loop
    // waits.
    g_source_attach(timer, context);
    // pending lives on this stack frame, so the loop must not return before onConnected has run.
    while (!pending.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    return pending.connection;
}

bool busCallAnswers(GDBusConnection* connection, const char* method, GVariant* parameters,
                    const char* replyType, std::chrono::milliseconds timeout, GVariant** reply) {
    *reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, parameters,
                                         G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                         static_cast<gint>(timeout.count()), nullptr, nullptr);
    // nullptr covers failure, timeout and a reply of another type, because replyType is checked by
    // GIO.
    return *reply != nullptr;
}

bool secretsNameOwnedOrActivatable(GDBusConnection* connection, std::chrono::milliseconds timeout) {
    GVariant* reply = nullptr;
    // Hello must come first: a message bus answers no other call from a connection that has not
    // registered.
    if (!busCallAnswers(connection, "Hello", nullptr, "(s)", timeout, &reply))
        return false;
    g_variant_unref(reply);
    // If NameHasOwner itself fails, the bus may still be able to start the service, so the
    // activatable list is still asked.
    if (busCallAnswers(connection, "NameHasOwner", g_variant_new("(s)", kSecretsBusName), "(b)", timeout,
                       &reply)) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned)
            return true;
    }
    if (!busCallAnswers(connection, "ListActivatableNames", nullptr, "(as)", timeout, &reply))
        return false;
    bool activatable = false;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    // The loop runs to the end rather than breaking, so g_variant_iter_loop releases its own
    // state. A match only sets the flag.
    while (g_variant_iter_loop(names, "&s", &name))
        activatable = activatable || g_strcmp0(name, kSecretsBusName) == 0;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return activatable;
}

} // namespace

KeychainDataFolder KeychainDataFolder::current() {
    std::error_code error;
    auto canonical = [&error](const std::filesystem::path& path) {
        // On failure absolute falls back to lexically_normal; otherwise the resolved path is used,
        // so two spellings of the same folder give equal text.
        auto absolute = std::filesystem::absolute(path, error);
        auto resolved = std::filesystem::weakly_canonical(absolute, error);
        return error ? absolute.lexically_normal() : resolved;
    };
    const auto folder = canonical(DataRoot::path());
    // Items without a dataFolder marker belong only to the default data root. A different root
    // never sees or changes them.
    return {folder.string(), folder == canonical(DataRoot::defaultPath())};
}

KeychainSecretService::KeychainSecretService(std::string schemaName)
    : KeychainSecretService(KeychainDataFolder::current(), std::move(schemaName)) {}

KeychainSecretService::KeychainSecretService(KeychainDataFolder folder, std::string schemaName)
    : schema_(std::make_unique<Schema>())
    , folder_(std::move(folder)) {
    schema_->name = std::move(schemaName);
    auto& schema = schema_->schema;
    // libsecret stores and matches the schema name, so different schema names keep separate items.
    schema.name = schema_->name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[3] = {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN};
    schema.attributes[4] = {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The remaining attribute entries stay zeroed from schema{}, and libsecret reads the first
    // nameless entry as the end of the list.
    schema.attributes[5] = {kDataFolder, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

KeychainSecretService::~KeychainSecretService() = default;

bool KeychainSecretService::answers(std::chrono::milliseconds timeout) {
    // No address means no bus, so there is nothing to probe and the file backend is chosen.
    const auto address = sessionBusAddress();
    if (address.empty())
        return false;
    GMainContext* context = g_main_context_new();
    // As thread-default, this context receives the connect callback, so the loop in connectWithin
    // runs independently of any main loop of the caller.
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = connectWithin(address, context, timeout);
    bool answered = false;
    if (connection) {
        answered = secretsNameOwnedOrActivatable(connection, timeout);
        // The probe connection is closed at once; libsecret later makes its own connection.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answered;
}

namespace {

// SECRET_SERVICE_OPEN_SESSION sets up the session that secrets are transferred in. The answer is
// null with error set on failure.
ServicePtr connectService(GError** error) {
    return ServicePtr(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error));
}

/// Finds the items of `schema` matching `attributes` on a connection to the service (each item
/// keeps it). Answers success with them in `found`, itemNotFound when none match, or the
/// service's failure.
int findItems(const SecretSchema& schema, GHashTable* attributes, SecretSearchFlags flags, ItemList& found) {
    GError* error = nullptr;
    auto service = connectService(&error);
    if (!service)
        return statusOf(error);
    // The list is taken even when error is set, so anything the search answered is still freed.
    found = ItemList(secret_service_search_sync(service.get(), &schema, attributes, flags, nullptr, &error));
    if (error)
        return statusOf(error);
    return found.empty() ? KeychainStatus::itemNotFound : KeychainStatus::success;
}

/// Whether `secretItem` belongs to `folder`: it names that folder, or names none and the folder
/// owns such items.
bool belongsTo(SecretItem* secretItem, const KeychainDataFolder& folder) {
    AttributesPtr attributes(secret_item_get_attributes(secretItem));
    const auto* named = static_cast<const char*>(g_hash_table_lookup(attributes.get(), kDataFolder));
    // Example: an item naming "/data/a" belongs only to the folder "/data/a". An item naming no
    // folder belongs only to the default data root.
    return named ? folder.path == named : folder.ownsUnmarkedItems;
}

/// The items of `found` that belong to `folder`, those that name it first.
std::vector<SecretItem*> itemsOf(const ItemList& found, const KeychainDataFolder& folder) {
    std::vector<SecretItem*> marked;
    std::vector<SecretItem*> unmarked;
    for (SecretItem* secretItem : found.items()) {
        if (!belongsTo(secretItem, folder))
            continue;
        AttributesPtr attributes(secret_item_get_attributes(secretItem));
        (g_hash_table_contains(attributes.get(), kDataFolder) ? marked : unmarked).push_back(secretItem);
    }
    marked.insert(marked.end(), unmarked.begin(), unmarked.end());
    return marked;
}

/// Deletes every item of `items`; answers success, itemNotFound when there is none, or the first
/// failure.
int deleteItems(const std::vector<SecretItem*>& items) {
    if (items.empty())
        return KeychainStatus::itemNotFound;
    GError* error = nullptr;
    for (SecretItem* secretItem : items)
        if (!secret_item_delete_sync(secretItem, nullptr, &error))
            return statusOf(error);
    return KeychainStatus::success;
}

} // namespace

int KeychainSecretService::add(const KeychainItem& item) {
    if (!isValid(item))
        return KeychainStatus::param;
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    auto service = connectService(&error);
    if (!service)
        return statusOf(error);

    auto identity = newAttributes();
    put(identity.get(), "account", item.account);
    put(identity.get(), "accessGroup", item.accessGroup);
    put(identity.get(), "synchronizable", boolText(item.synchronizable));
    // The search does not ask to unlock, so a duplicate is found even in a locked collection
    // without prompting. The generic attribute and the accessibility are not part of the identity.
    ItemList existing(secret_service_search_sync(service.get(), &schema_->schema, identity.get(),
                                                 SECRET_SEARCH_ALL, nullptr, &error));
    if (error)
        return statusOf(error);
    // Items of other data roots with the same identity do not count as duplicates.
    if (!itemsOf(existing, folder_).empty())
        return KeychainStatus::duplicateItem;

    const std::string label = "Quro: " + item.account;
    // The item goes to the default collection, named by its alias.
    if (!secret_service_store_sync(service.get(), &schema_->schema, attributesOf(item, folder_).get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), secretOf(item.value).get(),
                                   nullptr, &error))
        return statusOf(error);
    return KeychainStatus::success;
}

int KeychainSecretService::update(const KeychainQuery& query, const KeychainChanges& changes) {
    if (!isValid(query))
        return KeychainStatus::param;
    std::lock_guard lock(mutex_);
    ItemList found;
    // SECRET_SEARCH_UNLOCK lets the service unlock locked items, which may prompt the user. A
    // refusal comes back as an error that statusOf maps.
    if (const int status = findItems(schema_->schema, attributesOf(query).get(),
                                     SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), found);
        status != KeychainStatus::success)
        return status;

    const auto own = itemsOf(found, folder_);
    if (own.empty())
        return KeychainStatus::itemNotFound;
    GError* error = nullptr;
    const auto secret = secretOf(changes.value);
    for (SecretItem* secretItem : own) {
        // An item that is still locked cannot be written, and this answers before any write to it.
        if (secret_item_get_locked(secretItem))
            return KeychainStatus::interactionNotAllowed;
        if (!secret_item_set_secret_sync(secretItem, secret.get(), nullptr, &error))
            return statusOf(error);
        if (!changes.accessible)
            continue;
        // The attributes are rebuilt from the stored ones and written as a whole set. This also
        // gives an unmarked item this folder's marker.
        auto item = itemWithAttributesOf(secretItem);
        item.accessible = *changes.accessible;
        if (!secret_item_set_attributes_sync(secretItem, &schema_->schema, attributesOf(item, folder_).get(), nullptr,
                                             &error))
            return statusOf(error);
    }
    return KeychainStatus::success;
}

KeychainMatch KeychainSecretService::copyMatchingOne(const KeychainQuery& query) {
    if (!isValid(query))
        return {KeychainStatus::param, std::nullopt};
    std::lock_guard lock(mutex_);
    ItemList found;
    if (const int status = findItems(schema_->schema, attributesOf(query).get(),
                                     SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                     found);
        status != KeychainStatus::success)
        return {status, std::nullopt};
    const auto own = itemsOf(found, folder_);
    if (own.empty())
        return {KeychainStatus::itemNotFound, std::nullopt};

    SecretItem* secretItem = own.front();
    ValuePtr secret(secret_item_get_secret(secretItem));
    // A null secret means the value could not be loaded, because the item stayed locked.
    if (!secret)
        return {KeychainStatus::interactionNotAllowed, std::nullopt};
    auto item = itemWithAttributesOf(secretItem);
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    // The value is copied with its length, so NUL bytes survive.
    item.value.assign(bytes, length);
    return {KeychainStatus::success, std::move(item)};
}

int KeychainSecretService::deleteMatching(const KeychainQuery& query) {
    if (!isValid(query))
        return KeychainStatus::param;
    std::lock_guard lock(mutex_);
    ItemList found;
    const int status = findItems(schema_->schema, attributesOf(query).get(),
                                 SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), found);
    // itemsOf can leave nothing even when the search found items of other folders; deleteItems
    // then answers itemNotFound.
    return status == KeychainStatus::success ? deleteItems(itemsOf(found, folder_)) : status;
}

int KeychainSecretService::deleteAllGenericPasswords() {
    std::lock_guard lock(mutex_);
    auto nonSynchronizable = newAttributes();
    // Only non-synchronizable items of this schema are searched, and itemsOf limits them to this
    // folder.
    put(nonSynchronizable.get(), "synchronizable", "false");
    ItemList found;
    const int status = findItems(schema_->schema, nonSynchronizable.get(),
                                 SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), found);
    return status == KeychainStatus::success ? deleteItems(itemsOf(found, folder_)) : status;
}

} // namespace quro::platform
