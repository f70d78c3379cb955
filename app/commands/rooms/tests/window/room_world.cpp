/*
 * Builds the shared setup for tests against the app's window: the running app as device A, a
 * relay, and separate stores for B, C and D. It is built once, on first use; a step that fails
 * leaves its reason in failure_ and ends the build. Work on A goes through with_a under the app's
 * account lock, while another device is opened anew by each dev call. A room is made by A and then
 * grown by a change, a sync, the newcomers' joins and a role record, in that order.
 */
#include "app/commands/rooms/tests/window/room_world.h"

#include "app/state/state.h"
#include "core/net/own_store.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_sync.h"
#include "core/store/wallclock.h"
#include "desktop/app.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace room_world {

namespace {

std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only the request time is set, to 10 seconds; the other timings keep their defaults.
net::Timing fast() {
    net::Timing t;
    t.request = std::chrono::seconds(10);
    return t;
}

} // namespace

// The static local runs the setup once per process. It yields a World even when make gave up, so a
// caller has to look at failure() before using it.
World &World::get() {
    static World *world = [] {
        auto *w = new World();
        w->make();
        // The world is never destroyed (the program's threads may use it until the end): at
        // exit the relay stops, which removes the folder of its file bodies, and the stores'
        // folder goes.
        std::atexit([] {
            world->relay_.reset();
            // The error_code form keeps a folder that cannot be removed from throwing during exit.
            std::error_code ec;
            std::filesystem::remove_all(world->dir_.path(), ec);
        });
        return w;
    }();
    return *world;
}

void World::make() {
    app_ = &app_fixture::App::get();
    if (!app_->started()) {
        failure_ = "the app did not start: " + app_->failure();
        return;
    }
    keys_ = relay_devices::make(dir_.path(), {{"b.db", kB}, {"c.db", kC}, {"d.db", kDAgent}});
    auto &account = *app_->shell().state->account;
    // Held until make returns, so that no command holding this lock sees the account while its
    // client is taken out and rebuilt.
    std::unique_lock lock(account.mutex);
    auto &inner = account.inner;
    if (!inner.client) {
        failure_ = "the app's store is not open: " + inner.store_failure.value_or("");
        return;
    }
    // Device A is the app's own store, given an identity and an account key here.
    store::Store st = std::move(*inner.client).into_store();
    // The store has been moved out, so the emptied client is dropped. An early return before the
    // emplace below leaves the app without a client.
    inner.client.reset();
    auto sig = st.create_identity(kA);
    auto pub = st.create_account_key();
    if (!sig || !pub) {
        failure_ = "device A could not be made";
        return;
    }
    // A's keys join the maps here because the pins, the relay and the vouched keys below are all
    // made from them.
    keys_.signature[kA] = *sig;
    keys_.account[kAPerson] = *pub;
    const std::map<std::string, std::string> nicknames{
        {kAPerson, "alice"}, {kBPerson, "bob"}, {kCPerson, "carol"}, {kDPerson, "dave"}};
    for (const auto &[person, key] : keys_.account)
        if (person != kAPerson)
            (void)st.pin_person_key(person, key, nicknames.at(person));
    // Each store closes at the end of its turn, so that dev can open the same file later.
    for (const auto &file : {"b.db", "c.db", "d.db"}) {
        auto other = store::Store::open(dir_ / file, test_support::key(), true);
        if (!other) {
            failure_ = other.error().message();
            return;
        }
        auto id = other->identity();
        // The first 32 characters of an identity name its person, in the form used as key in
        // keys_.account; a device skips its own person when pinning.
        const std::string own = (*id)->first.substr(0, 32);
        for (const auto &[person, key] : keys_.account)
            if (person != own)
                (void)other->pin_person_key(person, key, nicknames.at(person));
    }
    relay_ = relay_devices::start_relay(keys_);
    if (relay_->port() == 0) {
        failure_ = "the relay did not start";
        return;
    }
    auto client = net::Client::make(std::move(st), relay_->base(), net::own_store_services());
    if (!client) {
        failure_ = client.error().message();
        return;
    }
    client->set_timing(fast());
    for (const auto &[identity, key] : keys_.signature)
        client->vouched_keys()[identity] = key;
    client->set_incoming_check([](const std::vector<std::string> &) { return false; });
    // The client goes back into the account before it connects, so a failed connect leaves it
    // there with connected still false.
    inner.client.emplace(std::move(*client));
    inner.server = relay_->base();
    inner.connected = false;
    if (auto c = inner.client->connect(); !c) {
        failure_ = c.error().message();
        return;
    }
    inner.connected = true;
    if (auto named = inner.client->set_display_name("Alice"); !named) {
        failure_ = named.error().message();
        return;
    }
}

// The lock is held for the whole body. A body must not wait for a page command that takes the
// lock, nor call room_with, add or count, which enter with_a again.
void World::with_a(const std::function<void(net::Client &)> &body) {
    auto &account = *app_->shell().state->account;
    std::unique_lock lock(account.mutex);
    ASSERT_TRUE(account.inner.client);
    body(*account.inner.client);
}

// The old client is closed before the file is opened again. Each call therefore ends the life of
// the client that an earlier call for the same file returned.
net::Client &World::dev(const std::string &file) {
    auto &slot = open_[file];
    slot.reset();
    if (auto c = relay_devices::connect(dir_ / file, relay_->base(), keys_))
        slot.emplace(std::move(*c));
    return *slot;
}

::json::Sorted World::test_op(const std::string &op, ::json::Sorted body) {
    // The request travels over B's connection and reopens B, which makes earlier references to B's
    // client stale.
    auto reply = dev("b.db").request(op, std::move(body));
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply)
        return {};
    EXPECT_FALSE(reply->err) << *reply->err;
    return reply->ok_value;
}

// With no files the room holds A alone, and the role record that add sends is left out.
std::string World::room_with(const std::string &name, const std::vector<std::string> &files) {
    std::string room;
    with_a([&](net::Client &a) {
        auto made = a.create_room(name);
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
    });
    if (!files.empty())
        add(room, files);
    return room;
}

// One key package per newcomer is collected first, and all of them enter a single change. An
// ASSERT inside a lambda ends that lambda only, so the later steps still run.
void World::add(const std::string &room, const std::vector<std::string> &files) {
    std::vector<Bytes> kps;
    for (const auto &f : files) {
        auto kp = dev(f).store().key_package();
        ASSERT_TRUE(kp) << kp.error().message();
        kps.push_back(*kp);
    }
    std::string name;
    // The relay keeps the Welcomes A's sync delivers and pushes each to its newcomer.
    with_a([&](net::Client &a) {
        name = a.store().room_name(room)->value_or("");
        auto change = a.store().send_change(room, message::new_id(), kps, {}, real_now());
        ASSERT_TRUE(change) << change.error().message();
        auto synced = a.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        // One Welcome is due for each newcomer: two files need a count of 2.
        ASSERT_EQ(synced->welcomes_delivered, files.size());
    });
    for (const auto &f : files)
        relay_devices::join_pushed_welcome(dev(f), room);
    with_a([&](net::Client &a) {
        // The role head, which newcomers need to trust the room's roles.
        auto named = relay_devices::named_with_roles(a.store(), room, name);
        ASSERT_TRUE(named);
        ASSERT_TRUE(a.store().send_envelope(room, {message::new_id(), *named}, real_now(),
                                            [](const auto &) { return false; }));
        ASSERT_TRUE(a.sync_room(room));
        a.send_profiles_after_add(room);
    });
}

// Only a missing answer fails the test here. A refusal is an answer with ok false, which the
// caller judges.
app_fixture::Answer World::call(std::string_view command, const nlohmann::json &args) {
    auto answer = app_->call(command, args.dump());
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(app_fixture::Answer{});
}

void World::count_changed() {
    // The listener is installed once and later calls just set the counter to zero; a second
    // listener would count each event twice.
    auto r = app_->script(R"(
        if (!window.__changedStop) {
          window.__changed = 0;
          window.__changedStop = await window.__QUENDAL__.listen('changed', () => { window.__changed++; });
        }
        window.__changed = 0;
        return true;)");
    EXPECT_TRUE(r) << r.error();
}

int World::changed() {
    // Events travel behind the answer; give them a moment to arrive.
    auto r =
        app_->script("await new Promise((res) => setTimeout(res, 100)); return window.__changed;");
    EXPECT_TRUE(r) << r.error();
    // A failed script gives -1, which no real count can equal.
    return r ? nlohmann::json::parse(*r).get<int>() : -1;
}

// Runs on A's store under the account lock; -1 stands for a failed query or one without a value.
std::int64_t World::count(const std::string &sql) {
    std::int64_t n = -1;
    with_a([&](net::Client &a) {
        auto v = a.store().conn().query_int(sql);
        ASSERT_TRUE(v) << v.error().message();
        n = v->value_or(-1);
    });
    return n;
}

} // namespace room_world
