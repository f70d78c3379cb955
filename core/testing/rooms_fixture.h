// Stores with a device identity, and MLS groups made and joined directly through the library
// on those stores, for tests of what reads and uses a room's group.
#pragma once

#include "core/rooms/group.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rooms_fixture {

using Bytes = std::vector<std::uint8_t>;

// A new store at `dir/name` holding `identity` with its signature key pair.
inline store::Store device(const test_support::TempDir &dir, const std::string &name,
                           std::string_view identity) {
    auto s = store::Store::open(dir / name, test_support::key(), false);
    EXPECT_TRUE(s) << s.error().message();
    auto sig = s->create_identity(identity);
    EXPECT_TRUE(sig) << sig.error().message();
    return std::move(*s);
}

inline mls::KeyPackage key_package_of(const Bytes &wire) {
    mls::Reader r(wire);
    mls::MLSMessage m;
    EXPECT_TRUE(mls::read(r, m));
    return std::get<mls::KeyPackage>(m.message);
}

// A room row and a group holding only this store's device, under `group_id` (the room id's
// bytes when empty).
inline void make_group(store::Store &s, const std::string &room, Bytes group_id = {}) {
    ASSERT_TRUE(s.conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room));
    if (group_id.empty())
        group_id.assign(room.begin(), room.end());
    auto me = rooms::me(s.conn());
    ASSERT_TRUE(me) << me.error().message();
    auto p = s.provider();
    auto g = mls::Group::create(p, p.suite(), group_id, me->credential, me->signature_key,
                                rooms::room_leaf_options(std::time(nullptr)),
                                rooms::room_group_config());
    ASSERT_TRUE(g) << g.error().message();
}

// The owner commits Adds of one fresh key package of each newcomer and merges; the newcomers
// join from the Welcome into rooms of the same id.
inline void add_members(store::Store &owner, const std::string &room,
                        std::vector<store::Store *> newcomers) {
    auto p = owner.provider();
    auto g = rooms::group_in(p, owner.conn(), room);
    ASSERT_TRUE(g) << g.error().message();
    mls::CommitOptions options;
    for (auto *n : newcomers) {
        auto kp = n->key_package();
        ASSERT_TRUE(kp) << kp.error().message();
        options.proposals.push_back(mls::Proposal{mls::Add{key_package_of(*kp)}});
    }
    auto out = g->commit(p, options);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(g->merge_pending_commit(p));
    for (auto *n : newcomers) {
        ASSERT_TRUE(n->conn().run("INSERT OR IGNORE INTO rooms (id, name) VALUES (?1, ?1)", room));
        auto np = n->provider();
        auto staged = mls::Group::stage_welcome(np, *out->welcome, rooms::room_group_config());
        ASSERT_TRUE(staged) << staged.error().message();
        auto joined = mls::Group::join(np, std::move(*staged));
        ASSERT_TRUE(joined) << joined.error().message();
    }
}

// Every row of the MLS tables, as text, to compare a store's MLS state before and after.
inline std::vector<std::string> mls_rows(store::Store &s) {
    std::vector<std::string> out;
    for (const char *sql : {"SELECT hex(group_id) || data_type || hex(data) FROM mls_group_data",
                            "SELECT hex(public_key) || hex(key_pair) FROM mls_signature_keys",
                            "SELECT hex(hash_ref) || hex(key_package) FROM mls_key_packages",
                            "SELECT hex(public_key) || hex(key_pair) FROM mls_encryption_keys",
                            "SELECT hex(psk_id) || hex(psk_bundle) FROM mls_psks"}) {
        auto st = s.conn().query(std::string(sql) + " ORDER BY 1");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->each([&](db::Statement &row) { out.push_back(row.text(0)); }));
    }
    return out;
}

// Row counts of every table of the store, to see exactly what an operation wrote.
inline std::map<std::string, std::int64_t> table_counts(store::Store &s) {
    std::map<std::string, std::int64_t> out;
    std::vector<std::string> tables;
    auto st = s.conn().query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                             "LIKE 'sqlite_%' AND name NOT LIKE 'search_%' ORDER BY name");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->each([&](db::Statement &row) { tables.push_back(row.text(0)); }));
    for (const auto &t : tables)
        out[t] = s.conn().query_int("SELECT count(*) FROM \"" + t + "\"")->value_or(-1);
    return out;
}

// The tables whose row counts differ, with the change.
inline std::map<std::string, std::int64_t>
changed(const std::map<std::string, std::int64_t> &before,
        const std::map<std::string, std::int64_t> &after) {
    std::map<std::string, std::int64_t> out;
    for (const auto &[t, n] : after) {
        auto b = before.find(t);
        std::int64_t was = b == before.end() ? 0 : b->second;
        if (n != was)
            out[t] = n - was;
    }
    return out;
}

// Joins a room from a Welcome's MLS message bytes directly through the library.
inline void join_from(store::Store &s, const std::string &room, const Bytes &welcome_bytes) {
    mls::Reader r(welcome_bytes);
    mls::MLSMessage m;
    ASSERT_TRUE(mls::read(r, m));
    ASSERT_TRUE(s.conn().run("INSERT OR IGNORE INTO rooms (id, name) VALUES (?1, ?1)", room));
    auto p = s.provider();
    auto staged =
        mls::Group::stage_welcome(p, std::get<mls::Welcome>(m.message), rooms::room_group_config());
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(mls::Group::join(p, std::move(*staged)));
}

} // namespace rooms_fixture
