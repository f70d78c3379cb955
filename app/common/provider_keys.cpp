/*
 * Reads, writes and deletes one secret per provider through libsecret's blocking calls. Each of
 * the three operations opens the service first, builds the lookup attributes from the provider id,
 * makes one call and turns a GError into a sentence for the caller. The small structs release the
 * connection and the attribute table on every return path, and no state is kept here between
 * calls.
 */
#include "app/common/provider_keys.h"

#include "app/state/key_store_schema.h"

#include <libsecret/secret.h>

namespace agents {

namespace {

// Takes ownership of the error: the message is copied before g_error_free releases it, so the
// caller must not use the pointer afterwards. Null gives "unknown error".
std::string take_message(GError *error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// The service connection, released when dropped.
struct Service {
    // Null until open fills it, so after a failed open there is nothing to release.
    SecretService *service = nullptr;
    ~Service() {
        if (service)
            g_object_unref(service);
    }
};

std::expected<void, std::string> open(Service &out) {
    GError *error = nullptr;
    out.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!out.service)
        return std::unexpected("the OS key store could not be opened for this provider's key: " +
                               take_message(error));
    return {};
}

// The item's attributes; the table borrows `user`.
struct Attributes {
    GHashTable *table;
    // The table stores bare pointers and has no free functions, so the string passed in must
    // outlive it; callers therefore keep user as a local declared before attrs, which makes it the
    // later one to be destroyed.
    explicit Attributes(const std::string &user)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>("quendal"));
        g_hash_table_insert(table, const_cast<char *>("username"),
                            const_cast<char *>(user.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

std::string user_of(std::string_view id) {
    return "provider-" + std::string(id);
}

} // namespace

std::expected<std::optional<std::string>, std::string> OsProviderKeys::get(std::string_view id) {
    Service service;
    if (auto opened = open(service); !opened)
        return std::unexpected(opened.error());
    const std::string user = user_of(id);
    Attributes attrs(user);
    GError *error = nullptr;
    SecretValue *value = secret_service_lookup_sync(service.service, state::store_key_schema(),
                                                    attrs.table, nullptr, &error);
    // Null comes back both on failure and when no item matches, so the error is tested first.
    if (error)
        return std::unexpected("this provider's key could not be read from the OS key store: " +
                               take_message(error));
    if (!value)
        return std::optional<std::string>();
    gsize size = 0;
    const gchar *bytes = secret_value_get(value, &size);
    // The bytes belong to value, so they are copied, by length, before the unref.
    std::string key(bytes, size);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(key));
}

std::expected<void, std::string> OsProviderKeys::set(std::string_view id, std::string_view key) {
    Service service;
    if (auto opened = open(service); !opened)
        return opened;
    const std::string user = user_of(id);
    Attributes attrs(user);
    SecretValue *value =
        secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    GError *error = nullptr;
    // The label is not part of attrs, so get and remove do not depend on its wording.
    const std::string label = "quendal model provider " + std::string(id);
    gboolean stored =
        secret_service_store_sync(service.service, state::store_key_schema(), attrs.table,
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    // Released before the result is tested, so that both outcomes drop it.
    secret_value_unref(value);
    if (!stored)
        return std::unexpected("this provider's key could not be saved in the OS key store: " +
                               take_message(error));
    return {};
}

std::expected<void, std::string> OsProviderKeys::remove(std::string_view id) {
    Service service;
    if (auto opened = open(service); !opened)
        return opened;
    const std::string user = user_of(id);
    Attributes attrs(user);
    GError *error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_service_clear_sync(service.service, state::store_key_schema(), attrs.table, nullptr,
                              &error);
    if (error)
        return std::unexpected("this provider's key could not be removed from the OS key store: " +
                               take_message(error));
    return {};
}

} // namespace agents
