// Starting an account over: the relay resets the account to a new account key
// ("{base}/account/reset"), and this device becomes its first device again.
#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/profile.h"

namespace net {

Result<void> Client::start_over(const login::Session &session) {
    auto pending = store_.start_over_pending();
    if (!pending)
        return std::unexpected(Error::store(pending.error()));
    Bytes key;
    if (*pending) {
        auto stored = store_.account_key_public();
        if (!stored)
            return std::unexpected(Error::store(stored.error()));
        if (!*stored)
            return std::unexpected(Error::store(store::StoreError::db(
                "a start-over is in flight but the store holds no account key")));
        key = std::move(**stored);
    } else {
        if (auto ready = store_.start_over_ready(); !ready)
            return std::unexpected(Error::store(ready.error()));
        auto made = store_.begin_start_over();
        if (!made)
            return std::unexpected(Error::store(made.error()));
        key = std::move(*made);
    }
    json::Sorted body = json::Sorted::object();
    body["accountKey"] = hex(key);
    HttpRequest post;
    post.method = "POST";
    post.url = base_ + "/account/reset";
    post.body = json::write(body);
    post.header("content-type", "application/json");
    post.header("authorization", session.bearer());
    login::protocol(post);
    auto response = http_.send(post);
    if (!response)
        return std::unexpected(response.error());
    if (auto ok = expect_ok(std::move(*response)); !ok)
        return std::unexpected(ok.error());
    return {};
}

Result<Client> start_over_after_login(store::Store store, std::string_view address,
                                      const login::Session &session, std::string_view identity) {
    auto client = Client::make(std::move(store), address, own_store_services());
    if (!client)
        return std::unexpected(client.error());
    if (auto r = client->start_over(session); !r)
        return std::unexpected(r.error());
    auto held = client->store().identity();
    if (!held)
        return std::unexpected(Error::store(held.error()));
    if (!*held)
        if (auto made = client->store().create_identity(identity); !made)
            return std::unexpected(Error::store(made.error()));
    // The account's own key and nickname, as sign-up pins them: the records this device signs
    // from now on are checked against them, and its own name screens show the nickname.
    auto person = client->person();
    if (!person)
        return std::unexpected(person.error());
    auto own_key = client->store().account_key_public();
    if (!own_key)
        return std::unexpected(Error::store(own_key.error()));
    if (*own_key)
        if (auto r = client->store().pin_person_key(
                *person, **own_key,
                session.nickname.empty() ? std::nullopt
                                         : std::optional<std::string_view>(session.nickname));
            !r)
            return std::unexpected(Error::store(r.error()));
    // The key the sign-in named, when it is not the new one, is the one this account signed
    // its names with before: kept, so that those records are still known as its own.
    if (session.account_key.size() == 32 && *own_key && session.account_key != **own_key)
        if (auto r = client->store().set_local_setting(profile::former_key_setting,
                                                       json::Sorted(hex(session.account_key)));
            !r)
            return std::unexpected(Error::store(r.error()));
    if (auto r = client->publish_device(session); !r)
        return std::unexpected(r.error());
    if (auto r = client->connect(); !r)
        return std::unexpected(r.error());
    if (auto r = client->publish_key_packages(2); !r)
        return std::unexpected(r.error());
    if (auto r = client->store().start_over_finished(); !r)
        return std::unexpected(Error::store(r.error()));
    return std::move(*client);
}

} // namespace net
