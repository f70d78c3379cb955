#include "app/state/key_store.h"
#include "app/state/key_store_schema.h"

#include <libsecret/secret.h>

namespace state {

const SecretSchema *store_key_schema() {
    static const SecretSchema s = {
        "org.quendal.StoreKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

GHashTable *attributes(const std::string &service, const std::string &user) {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>(service.c_str()));
    g_hash_table_insert(table, const_cast<char *>("username"), const_cast<char *>(user.c_str()));
    return table;
}

} // namespace

OsKeyStore::OsKeyStore(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

std::expected<std::optional<crypto::Secret>, std::string> OsKeyStore::get() {
    auto service = open_service();
    if (!service)
        return std::unexpected(
            "the OS key store could not be opened for the store key: " + service.error() +
            ". On Linux this needs an unlocked Secret Service (GNOME Keyring "
            "or KWallet); quendal never keeps the key in a file.");
    GHashTable *attrs = attributes(service_, user_);
    GError *error = nullptr;
    // Locked items are listed too (and unlocked when the service allows), so that a locked key
    // ring is told apart from a missing item.
    GList *items = secret_service_search_sync(
        *service, store_key_schema(), attrs,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_hash_table_unref(attrs);
    g_object_unref(*service);
    if (error)
        return std::unexpected("the store key could not be read from the OS key store: " +
                               take_message(error));
    if (!items)
        return std::optional<crypto::Secret>();
    SecretItem *item = SECRET_ITEM(items->data);
    std::expected<std::optional<crypto::Secret>, std::string> result;
    SecretValue *value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (!value) {
        result = std::unexpected(std::string(
            "the store key could not be read from the OS key store: the key ring is locked"));
    } else {
        gsize size = 0;
        const gchar *bytes = secret_value_get(value, &size);
        if (size != 32)
            result = std::unexpected("the store key in the OS key store is " +
                                     std::to_string(size) + " bytes, not 32");
        else
            result = crypto::Secret(bytes, bytes + size);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

std::expected<void, std::string> OsKeyStore::set(std::span<const std::uint8_t> key) {
    auto service = open_service();
    if (!service)
        return std::unexpected("the OS key store could not be opened for the store key: " +
                               service.error());
    g_object_unref(*service);
    SecretValue *value =
        secret_value_new(reinterpret_cast<const gchar *>(key.data()),
                         static_cast<gssize>(key.size()), "application/octet-stream");
    GError *error = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        store_key_schema(), SECRET_COLLECTION_DEFAULT, "quendal store key", value, nullptr, &error,
        "service", service_.c_str(), "username", user_.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored)
        return std::unexpected("the store key could not be saved in the OS key store: " +
                               take_message(error));
    return {};
}

std::expected<void, std::string> OsKeyStore::remove() {
    GError *error = nullptr;
    secret_password_clear_sync(store_key_schema(), nullptr, &error, "service", service_.c_str(),
                               "username", user_.c_str(), nullptr);
    if (error)
        return std::unexpected("the store key could not be removed from the OS key store: " +
                               take_message(error));
    return {};
}

} // namespace state
