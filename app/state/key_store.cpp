/*
 * Keeps the 32-byte store key in the Secret Service through libsecret, as an item found by
 * service, user name and, for a profile, an item name that store_key_item supplies. Reading,
 * saving and removing each look up that name first, then open the service, then build the
 * attributes. A profile that has a store but no item name yet reads the older item without a
 * "profile" attribute, and get saves that key again under a name of the profile's own.
 */
#include "app/state/key_store.h"
#include "app/state/key_store_schema.h"

#include "app/state/state.h"

#include <libsecret/secret.h>

namespace state {

const SecretSchema *store_key_schema() {
    // Static because callers get a pointer to it. The entry with a null name ends the attribute
    // list. With SECRET_SCHEMA_DONT_MATCH_NAME a search compares the attributes alone and ignores
    // the schema name an item was stored under.
    static const SecretSchema s = {
        "org.quendal.StoreKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

namespace {

// Takes ownership of the error and frees it, so a caller must not use it afterwards; a null error
// gives "unknown error".
std::string take_message(GError *error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// Connects to the Secret Service with a session open for moving secrets.
std::expected<SecretService *, std::string> open_service() {
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return std::unexpected(take_message(error));
    return service;
}

// The table is made without free functions and holds bare pointers into the arguments, so the
// strings must outlive it. A null profile leaves the attribute out, and a search then matches
// items with any profile as well as those with none; has_profile tells them apart.
GHashTable *attributes(const std::string &service, const std::string &user,
                       const std::string *profile) {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>(service.c_str()));
    g_hash_table_insert(table, const_cast<char *>("username"), const_cast<char *>(user.c_str()));
    if (profile)
        g_hash_table_insert(table, const_cast<char *>("profile"),
                            const_cast<char *>(profile->c_str()));
    return table;
}

bool has_profile(SecretItem *item) {
    GHashTable *attrs = secret_item_get_attributes(item);
    bool found = attrs && g_hash_table_contains(attrs, "profile");
    if (attrs)
        g_hash_table_unref(attrs);
    return found;
}

using Found = std::expected<std::optional<crypto::Secret>, std::string>;

// The secret of the first item with these attributes (with `without_profile`, the first that has
// no "profile" attribute); none when there is no such item.
Found read_item(SecretService *service, GHashTable *attrs, bool without_profile) {
    GError *error = nullptr;
    // Locked items are listed too (and unlocked when the service allows), so that a locked key
    // ring is told apart from a missing item.
    GList *items = secret_service_search_sync(
        service, store_key_schema(), attrs,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    if (error)
        return std::unexpected("the store key could not be read from the OS key store: " +
                               take_message(error));
    SecretItem *item = nullptr;
    // The chosen item is only borrowed from the list, so the list is freed after the secret has
    // been copied out.
    for (GList *at = items; at && !item; at = at->next)
        if (!without_profile || !has_profile(SECRET_ITEM(at->data)))
            item = SECRET_ITEM(at->data);
    // Starts as a successful "no item", which is what the caller gets when the search matches
    // nothing suitable.
    Found result;
    if (item) {
        // An item still locked after the search tried to unlock it is reported as an error.
        // Returned as "none", it would look as if no key had ever been stored.
        SecretValue *value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        if (!value) {
            result = std::unexpected(std::string(
                "the store key could not be read from the OS key store: the key ring is locked"));
        } else {
            gsize size = 0;
            // The bytes belong to the SecretValue, so they are copied into the Secret before the
            // value is released.
            const gchar *bytes = secret_value_get(value, &size);
            if (size != 32)
                result = std::unexpected("the store key in the OS key store is " +
                                         std::to_string(size) + " bytes, not 32");
            else
                result = crypto::Secret(bytes, bytes + size);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

} // namespace

OsKeyStore::OsKeyStore(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

OsKeyStore OsKeyStore::for_profile(std::filesystem::path profile) {
    // Only the profile is set here; the service and user name keep the values of a default-made
    // store. An empty path acts like no profile at all.
    OsKeyStore keys;
    keys.profile_ = std::move(profile);
    return keys;
}

std::expected<std::optional<crypto::Secret>, std::string> OsKeyStore::get() {
    std::optional<std::string> name;
    if (!profile_.empty()) {
        auto kept = store_key_item(profile_, false);
        if (!kept)
            return std::unexpected(kept.error());
        name = std::move(*kept);
    }
    auto service = open_service();
    if (!service)
        return std::unexpected(
            "the OS key store could not be opened for the store key: " + service.error() +
            ". On Linux this needs an unlocked Secret Service (GNOME Keyring "
            "or KWallet); quendal never keeps the key in a file.");
    Found found;
    // There are three cases. Without a profile, or with a named item, the search runs directly,
    // and only the former has to skip items that carry a "profile" attribute. A profile with no
    // name but with a store.db falls back to the older item. With neither, nothing is searched and
    // the result is "none". The error_code overload keeps a failing file check from throwing; it
    // counts as no store.
    if (profile_.empty() || name) {
        GHashTable *attrs = attributes(service_, user_, name ? &*name : nullptr);
        found = read_item(*service, attrs, profile_.empty());
        g_hash_table_unref(attrs);
    } else if (std::error_code e; std::filesystem::exists(profile_ / "store.db", e)) {
        // A store from before profiles had their own item: its key is that item's.
        GHashTable *attrs = attributes(service_, user_, nullptr);
        found = read_item(*service, attrs, true);
        g_hash_table_unref(attrs);
    }
    g_object_unref(*service);
    // Runs only when the key came from the older item. Saving it under the profile's own name lets
    // the next get find it directly, and the older item stays in place. If saving fails, get fails
    // too, although the key was read.
    if (found && *found && !profile_.empty() && !name)
        if (auto saved = set(**found); !saved)
            return std::unexpected(saved.error());
    return found;
}

// The key should be 32 bytes long, because read_item refuses any other size when it is read back.
std::expected<void, std::string> OsKeyStore::set(std::span<const std::uint8_t> key) {
    std::optional<std::string> name;
    if (!profile_.empty()) {
        auto made = store_key_item(profile_, true);
        if (!made)
            return std::unexpected(made.error());
        name = std::move(*made);
    }
    auto service = open_service();
    if (!service)
        return std::unexpected("the OS key store could not be opened for the store key: " +
                               service.error());
    // This connection only shows that the service can be reached, which gives a clearer error; the
    // store call below is not handed it.
    g_object_unref(*service);
    SecretValue *value =
        secret_value_new(reinterpret_cast<const gchar *>(key.data()),
                         static_cast<gssize>(key.size()), "application/octet-stream");
    GHashTable *attrs = attributes(service_, user_, name ? &*name : nullptr);
    GError *error = nullptr;
    // Storing under attributes that an item already has updates that item, so saving a key twice
    // does not add a second one.
    gboolean stored =
        secret_password_storev_binary_sync(store_key_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                           "quendal store key", value, nullptr, &error);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!stored)
        return std::unexpected("the store key could not be saved in the OS key store: " +
                               take_message(error));
    return {};
}

std::expected<void, std::string> OsKeyStore::remove() {
    std::optional<std::string> name;
    if (!profile_.empty()) {
        auto kept = store_key_item(profile_, false);
        if (!kept)
            return std::unexpected(kept.error());
        // Without a name of its own the profile used the item from before, which other
        // profiles may use still: it stays.
        if (!*kept)
            return {};
        name = std::move(*kept);
    }
    auto service = open_service();
    if (!service)
        return std::unexpected("the OS key store could not be opened for the store key: " +
                               service.error());
    GHashTable *attrs = attributes(service_, user_, name ? &*name : nullptr);
    GError *error = nullptr;
    GList *items = secret_service_search_sync(
        *service, store_key_schema(), attrs, SecretSearchFlags(SECRET_SEARCH_ALL), nullptr, &error);
    g_hash_table_unref(attrs);
    g_object_unref(*service);
    // Without a name the search also returns the items of profiles under the same service and
    // user, and the has_profile test keeps their keys from being deleted. The loop stops at the
    // first failure and leaves the remaining items; finding no item counts as success.
    for (GList *at = items; at && !error; at = at->next)
        if (name || !has_profile(SECRET_ITEM(at->data)))
            secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error);
    g_list_free_full(items, g_object_unref);
    if (error)
        return std::unexpected("the store key could not be removed from the OS key store: " +
                               take_message(error));
    // The name is forgotten only after the deletions succeeded, so after a failure it is still
    // there for another attempt to find the item.
    if (name)
        return forget_store_key_item(profile_);
    return {};
}

} // namespace state
