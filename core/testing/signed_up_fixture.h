// People signed up through the stand-in relay's test provider, each device a store file of its
// own ("{name}-{device}.db"), published with its key packages; clients made once per opening of
// a store, so a test can close and reopen stores between steps.
#pragma once

#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace signed_up {

class People : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::map<std::string, std::string> identity_of; // file -> identity
    std::map<std::string, std::string> person;      // name -> person id
    std::map<std::string, std::optional<net::Client>> clients;
    std::map<std::string, login::Session> sessions; // name -> the sign-up's session

    void SetUp() override {
        relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, relay_args());
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
    }
    // The relay's command line after "--port 0".
    virtual std::vector<std::string> relay_args() { return {"--test-ops"}; }
    void TearDown() override { clients.clear(); }

    // Where a device's store lies; its folder of kept files is the folder beside it.
    virtual std::filesystem::path store_path(const std::string &file) { return dir / file; }

    // Signs `name` up (nickname name.123); each device gets its store with the person's account
    // key and the identity person/device, published, with five key packages unless `packages`
    // is false.
    void sign_up(const std::string &name, const std::vector<std::string> &devices,
                 bool packages = true) {
        auto begun = login::start_test(relay->base(), name);
        ASSERT_TRUE(begun) << begun.error().message();
        auto result = login::wait(std::move(begun->started), begun->verifier);
        ASSERT_TRUE(result) << result.error().message();
        auto &signup = std::get<login::LoginResult::Signup>(result->value);
        std::optional<crypto::Secret> account;
        for (const auto &device : devices) {
            const std::string file = name + "-" + device + ".db";
            auto st = store::Store::open(store_path(file), test_support::key(), false);
            ASSERT_TRUE(st) << st.error().message();
            if (account) {
                ASSERT_TRUE(st->import_account_key(std::span<const std::uint8_t>(*account)));
            } else {
                auto pub = st->create_account_key();
                ASSERT_TRUE(pub) << pub.error().message();
                auto made = login::signup(relay->base(), signup.token, name + ".123", *pub);
                ASSERT_TRUE(made) << made.error().message();
                sessions.insert_or_assign(name, *made);
                person[name] = made->person;
                account = *st->export_account_key();
            }
            const std::string identity = person[name] + "/" + device;
            ASSERT_TRUE(st->create_identity(identity));
            identity_of[file] = identity;
            {
                auto c =
                    net::Client::make(std::move(*st), relay->base(), net::own_store_services());
                ASSERT_TRUE(c) << c.error().message();
                auto published = c->publish_device(sessions.at(name));
                ASSERT_TRUE(published) << published.error().message();
            }
            clients.erase(file);
            if (packages) {
                ASSERT_TRUE(dev(file).publish_key_packages(5));
            }
        }
    }

    // `name` starts over on a new computer: a new account key in a fresh store
    // ("{name}-{device}.db"), the relay's reset to it, the device published with two key
    // packages; the old devices leave the directory.
    void start_over(const std::string &name, const std::string &device) {
        const std::string file = name + "-" + device + ".db";
        auto st = store::Store::open(store_path(file), test_support::key(), false);
        ASSERT_TRUE(st) << st.error().message();
        const std::string identity = person[name] + "/" + device;
        auto c =
            net::start_over_after_login(std::move(*st), relay->base(), sessions.at(name), identity);
        ASSERT_TRUE(c) << c.error().message();
        identity_of[file] = identity;
        clients.erase(file);
    }

    // The device's connected client, made once per opening of its store.
    net::Client &dev(const std::string &file) {
        auto &slot = clients[file];
        if (slot)
            return *slot;
        auto st = store::Store::open(store_path(file), test_support::key(), true);
        EXPECT_TRUE(st) << st.error().message();
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        EXPECT_TRUE(c) << c.error().message();
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        c->set_timing(fast);
        auto connected = c->connect();
        EXPECT_TRUE(connected) << connected.error().message();
        c->set_incoming_check([](const std::vector<std::string> &) { return false; });
        c->note_key_package_top_up(true);
        slot.emplace(std::move(*c));
        return *slot;
    }
    // Closes the device's store and opens it again, connected.
    net::Client &reopen(const std::string &file) {
        clients.erase(file);
        return dev(file);
    }
    void await_push(const std::string &file) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!dev(file).peek_notices() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string &id(const std::string &file) { return identity_of.at(file); }

    net::SyncReport pass(const std::string &file) {
        auto r = dev(file).sync_all();
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(net::SyncReport{});
    }

    // A request of the first device's client; its "ok" value.
    ::json::Sorted test_op(const std::string &op, ::json::Sorted body) {
        auto reply = dev(identity_of.begin()->first).request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }
    std::uint64_t count(const std::string &op) {
        ::json::Sorted body = ::json::Sorted::object();
        body["op"] = op;
        return test_op("testCount", body).get<std::uint64_t>();
    }
    std::vector<std::string> relay_members(const std::string &room) {
        ::json::Sorted body = ::json::Sorted::object();
        body["room"] = room;
        return test_op("testRoom", body)["members"].get<std::vector<std::string>>();
    }
    // The next `times` requests of `op` get `reply`.
    void script(const std::string &op, ::json::Sorted reply, std::uint64_t times = 1) {
        ::json::Sorted body = ::json::Sorted::object();
        body["op"] = op;
        body["reply"] = std::move(reply);
        body["times"] = times;
        test_op("testNext", body);
    }
    void script_err(const std::string &op, const std::string &err, std::uint64_t times = 1) {
        ::json::Sorted reply = ::json::Sorted::object();
        reply["err"] = err;
        script(op, std::move(reply), times);
    }

    // Posts `text` into the room from the device and sends its outbox.
    void post(const std::string &file, const std::string &room, const std::string &text) {
        auto &c = dev(file);
        ASSERT_TRUE(c.store().send_message_with_mentions(
            room, message::new_id(), text, {}, *net::now_ms(), [](const auto &) { return false; }));
        auto synced = c.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
    }
    // The texts of the room's messages on the device, as its store lists them.
    std::vector<std::string> texts(const std::string &file, const std::string &room) {
        std::vector<std::string> out;
        auto ms = dev(file).store().messages(room);
        EXPECT_TRUE(ms) << ms.error().message();
        for (const auto &m : ms.value_or(std::vector<store::Message>{}))
            out.push_back(m.text);
        return out;
    }

    std::string make_room(const std::string &file, const std::string &name) {
        auto made = dev(file).create_room(name);
        EXPECT_TRUE(made) << made.error().message();
        return made.value_or("");
    }
    bool holds(const std::string &file, const std::string &room, const std::string &member) {
        auto r = dev(file).store().room_has_member(room, member);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(false);
    }
    // Adds the devices' identities to the room from `adder`; each joins from its Welcome.
    void add_and_join(const std::string &adder, const std::string &room,
                      const std::vector<std::string> &files) {
        std::vector<std::string> identities;
        for (const auto &f : files)
            identities.push_back(id(f));
        auto added = dev(adder).add(room, identities);
        ASSERT_TRUE(added) << added.error().message();
        for (const auto &f : files) {
            await_push(f);
            auto joined = pass(f);
            EXPECT_TRUE(joined.welcome_failures.empty()) << joined.welcome_failures.front().second;
            ASSERT_TRUE(holds(f, room, id(f))) << f;
        }
    }
};

} // namespace signed_up
