// What the agent command tests add to the room commands' world: the relay's directory knows A's
// and B's accounts, with vouched entries for A's and B's devices, and each side pins the other's
// nickname, so that A may publish identities of its account and B may look them up; and a second
// computer of A's account.
#pragma once

#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/commands.h"
#include "app/testing/computer_fixture.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace agents_world {

// A's second computer.
inline const std::string kA2 = room_world::kAPerson + "/desk2";

// The identity of A's agent `id` on A's computer `device`.
inline std::string agent_of(const std::string &id, const std::string &device) {
    return room_world::kAPerson + "/agent." + id + "." + device;
}

// Done once per process; test failures are recorded in the suite that first asks.
inline void account_in_directory() {
    static bool done = false;
    if (done)
        return;
    done = true;
    room_world::World &w = room_world::World::get();
    if (!w.failure().empty())
        return;
    for (const auto &[person, nickname] : std::vector<std::pair<std::string, std::string>>{
             {room_world::kAPerson, "alice.123"}, {room_world::kBPerson, "bob.123"}}) {
        ::json::Sorted entry = ::json::Sorted::object();
        entry["person"] = person;
        entry["nickname"] = nickname;
        entry["accountKey"] = encoding::hex(w.account_key(person));
        w.test_op("testDirectory", entry);
    }
    auto vouch_entry = [&](net::Client &c) {
        auto own = c.store().identity();
        ASSERT_TRUE(own && *own);
        auto vouch = c.store().vouch((*own)->second);
        ASSERT_TRUE(vouch);
        ::json::Sorted entry = ::json::Sorted::object();
        entry["identity"] = (*own)->first;
        entry["vouch"] = encoding::hex(*vouch);
        w.test_op("testDirectory", entry);
    };
    vouch_entry(w.dev("b.db"));
    w.with_a([&](net::Client &a) { vouch_entry(a); });
    ASSERT_TRUE(w.dev("b.db").store().conn().run(
        "UPDATE person_keys SET nickname = 'alice.123' WHERE person = ?1", room_world::kAPerson));
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run(
            "UPDATE person_keys SET nickname = 'bob.123' WHERE person = ?1", room_world::kBPerson));
    });
}

// A second computer of A's account as `identity`: its own profile and store, A's account key,
// published by A and signed in. `out` stays null when a step fails (the failure is recorded).
inline void second_computer(const std::string &identity, computer_fixture::Computer *&out) {
    room_world::World &w = room_world::World::get();
    auto made = computer_fixture::computer(w.relay().base());
    store::Store &st = made->store();
    auto sig = st.create_identity(identity);
    ASSERT_TRUE(sig) << sig.error().message();
    w.with_a([&](net::Client &a) {
        auto secret = a.store().export_account_key();
        ASSERT_TRUE(secret);
        ASSERT_TRUE(st.import_account_key(std::span<const std::uint8_t>(*secret)));
        auto vouch = a.store().vouch(*sig);
        ASSERT_TRUE(vouch);
        auto published = a.publish_device_for(identity, *sig, *vouch);
        ASSERT_TRUE(published) << published.error().message();
    });
    {
        state::AccountLock lock(made->app->account->mutex);
        auto connected = commands::connect_if_needed(lock);
        ASSERT_TRUE(connected) << connected.error();
    }
    out = made.release();
}

} // namespace agents_world
