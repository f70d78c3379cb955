// Devices of a test that syncs through the stand-in relay: store files with a device identity
// and their person's account key, a relay child that knows their signature keys, connected
// clients that vouch for them as look-ups would, and the message stating a room's role head.
#pragma once

#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace relay_devices {

using Bytes = std::vector<std::uint8_t>;

struct Keys {
    std::map<std::string, Bytes> signature; // identity -> MLS signature key
    std::map<std::string, Bytes> account;   // person -> account public key
};

// Makes the store of each file (name -> identity) with its identity. A person's first file in
// name order makes the account key, the person's later files import it; files named in
// `without_account` get none.
inline Keys make(const std::filesystem::path &dir,
                 const std::map<std::string, std::string> &identity_of,
                 const std::set<std::string> &without_account = {}) {
    Keys keys;
    std::map<std::string, crypto::Secret> exported; // person -> secret account key
    for (const auto &[file, identity] : identity_of) {
        auto st = store::Store::open(dir / file, test_support::key(), false);
        EXPECT_TRUE(st) << st.error().message();
        if (!st)
            return keys;
        auto sig = st->create_identity(identity);
        EXPECT_TRUE(sig) << sig.error().message();
        keys.signature[identity] = sig.value_or(Bytes{});
        if (without_account.contains(file))
            continue;
        const std::string person = identity.substr(0, identity.find('/'));
        if (auto it = exported.find(person); it != exported.end()) {
            EXPECT_TRUE(st->import_account_key(std::span<const std::uint8_t>(it->second)));
            continue;
        }
        auto pub = st->create_account_key();
        EXPECT_TRUE(pub) << pub.error().message();
        keys.account[person] = pub.value_or(Bytes{});
        auto secret = st->export_account_key();
        EXPECT_TRUE(secret) << secret.error().message();
        if (secret)
            exported.emplace(person, std::move(*secret));
    }
    return keys;
}

// Pins every other person's account key in the stores of `files`, as directory look-ups would.
inline void pin_others(const std::filesystem::path &dir,
                       const std::map<std::string, std::string> &identity_of, const Keys &keys,
                       const std::vector<std::string> &files) {
    for (const auto &file : files) {
        auto st = store::Store::open(dir / file, test_support::key(), true);
        ASSERT_TRUE(st) << st.error().message();
        const std::string &identity = identity_of.at(file);
        const std::string own = identity.substr(0, identity.find('/'));
        for (const auto &[person, key] : keys.account) {
            if (person != own) {
                ASSERT_TRUE(st->pin_person_key(person, key, "p" + person.substr(0, 4)));
            }
        }
    }
}

// A relay with its test requests on that knows the devices' signature keys.
inline std::unique_ptr<test_support::RelayProcess> start_relay(const Keys &keys) {
    std::vector<std::string> args{"--test-ops"};
    for (const auto &[identity, key] : keys.signature)
        args.insert(args.end(), {"--device", identity + "=" + encoding::hex(key)});
    return std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
}

// The store in `file` as a client connected to the relay at `base`, requests bounded to 10 s,
// every device's key vouched for and no incoming message screened out.
inline std::optional<net::Client> connect(const std::filesystem::path &file,
                                          const std::string &base, const Keys &keys) {
    auto st = store::Store::open(file, test_support::key(), true);
    EXPECT_TRUE(st) << st.error().message();
    if (!st)
        return std::nullopt;
    auto c = net::Client::make(std::move(*st), base, net::own_store_services());
    EXPECT_TRUE(c) << c.error().message();
    if (!c)
        return std::nullopt;
    net::Timing fast;
    fast.request = std::chrono::seconds(10);
    c->set_timing(fast);
    auto connected = c->connect();
    EXPECT_TRUE(connected) << connected.error().message();
    for (const auto &[identity, key] : keys.signature)
        c->vouched_keys()[identity] = key;
    c->set_incoming_check([](const std::vector<std::string> &) { return false; });
    return std::move(*c);
}

// Joins the newcomer to the room from the Welcome the relay pushed to it; the other notices
// queued meanwhile are dropped.
inline void join_pushed_welcome(net::Client &newcomer, const std::string &room) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<net::Notice::Welcome> welcome;
    while (!welcome && std::chrono::steady_clock::now() < until)
        for (const auto &n : newcomer.take_notices_settling())
            if (const auto *w = n.get<net::Notice::Welcome>(); w && w->room == room)
                welcome = *w;
    ASSERT_TRUE(welcome) << "no Welcome came for " << room;
    net::SyncReport report;
    auto joined = newcomer.join_with_welcome(*welcome, report);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_TRUE(*joined);
}

// The room message naming the room `name` with the role head the store states for it.
inline std::optional<message::Room> named_with_roles(store::Store &st, const std::string &room,
                                                     const std::string &name) {
    auto stated = st.role_head_statement(room, [&](std::string_view r) { return st.members(r); });
    EXPECT_TRUE(stated && *stated) << (stated ? "no head" : stated.error().message());
    if (!stated || !*stated)
        return std::nullopt;
    message::RoleHead head;
    head.n = (*stated)->first.record.n();
    head.hash = (*stated)->first.hash;
    if (const auto &e = (*stated)->second.effective)
        head.effective = message::Effective{e->owner, e->admins};
    head.keys = (*stated)->second.keys;
    message::Room named;
    named.name = name;
    named.roles = head;
    return named;
}

} // namespace relay_devices
