// People of the relay other than the page's user, for page tests: each signed up through the
// relay's test provider as a core client with its own store.
#pragma once

#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "crypto/encoding.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace page_peers {

namespace fs = std::filesystem;

// People of the relay other than the user: each a person signed up through the test provider
// with one device, its store in a folder of the suite's own.
class Peers {
public:
    explicit Peers(std::string base) : base_(std::move(base)) {
        char pattern[] = "/tmp/quendal-peers-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~Peers() {
        clients_.clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Signs `name` up as "{name}.123" with the display name `display`; publishes its device
    // and key packages.
    void sign_up(const std::string &name, const std::string &display) {
        auto begun = login::start_test(base_, name);
        ASSERT_TRUE(begun) << begun.error().message();
        auto result = login::wait(std::move(begun->started), begun->verifier);
        ASSERT_TRUE(result) << result.error().message();
        auto &signup = std::get<login::LoginResult::Signup>(result->value);
        auto st = store::Store::open(dir_ / (name + ".db"), key(), false);
        ASSERT_TRUE(st) << st.error().message();
        auto pub = st->create_account_key();
        ASSERT_TRUE(pub) << pub.error().message();
        auto session = login::signup(base_, signup.token, name + ".123", *pub);
        ASSERT_TRUE(session) << session.error().message();
        ASSERT_TRUE(st->create_identity(session->person + "/desk"));
        auto c = net::Client::make(std::move(*st), base_, net::own_store_services());
        ASSERT_TRUE(c) << c.error().message();
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        c->set_timing(fast);
        c->set_incoming_check([](const std::vector<std::string> &) { return false; });
        auto published = c->publish_device(*session);
        ASSERT_TRUE(published) << published.error().message();
        clients_.emplace(name, std::move(*c));
        auto &peer = dev(name);
        ASSERT_TRUE(peer.publish_key_packages(5));
        ASSERT_TRUE(peer.set_display_name(display));
    }

    // The peer's client, signed in again when its connection died.
    net::Client &dev(const std::string &name) {
        auto &c = *clients_.at(name);
        if (!c.require_connected() || c.is_dead()) {
            auto connected = c.connect();
            EXPECT_TRUE(connected) << connected.error().message();
        }
        return c;
    }

    // The peer makes the room `room_name` and adds the person with `nickname`.
    std::string room_with(const std::string &name, const std::string &room_name,
                          const std::string &nickname) {
        auto made = dev(name).create_room(room_name);
        EXPECT_TRUE(made) << made.error().message();
        if (!made)
            return {};
        auto added = dev(name).add_person(*made, nickname);
        EXPECT_TRUE(added) << added.error().message();
        return *made;
    }

    void post(const std::string &name, const std::string &room, const std::string &text) {
        auto posted = dev(name).post_with_mentions(room, text, {});
        ASSERT_TRUE(posted) << posted.error().message();
    }

    // The peer sends the room an application message nobody can read: the relay's "moved on"
    // answer to a first try names the room's group and epoch.
    void send_unreadable(const std::string &name, const std::string &room) {
        mls::PrivateMessage garbage;
        garbage.group_id = {1, 2, 3};
        garbage.encrypted_sender_data.assign(40, 7);
        garbage.ciphertext.assign(64, 9);
        for (int attempt = 0; attempt < 2; ++attempt) {
            mls::MLSMessage m;
            m.message = garbage;
            mls::Writer w;
            mls::write(w, m);
            auto bytes = std::move(w).take();
            ASSERT_TRUE(bytes);
            ::json::Sorted body = ::json::Sorted::object();
            body["room"] = room;
            body["bytes"] = encoding::b64(*bytes);
            auto reply = dev(name).request("send", std::move(body));
            ASSERT_TRUE(reply) << reply.error().message();
            if (!reply->refused)
                return;
            ASSERT_TRUE(reply->room_group && reply->room_epoch) << *reply->refused;
            garbage.group_id = encoding::hex_decode(*reply->room_group).value();
            garbage.epoch = std::stoull(*reply->room_epoch);
        }
        FAIL() << "the relay kept refusing the message";
    }

    // A test request through the peer's connection; gives its "ok" value.
    ::json::Sorted test_op(const std::string &name, const std::string &op, ::json::Sorted body) {
        auto reply = dev(name).request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }

private:
    static std::vector<std::uint8_t> key() { return std::vector<std::uint8_t>(32, 0x42); }
    std::string base_;
    fs::path dir_;
    std::map<std::string, std::optional<net::Client>> clients_;
};

} // namespace page_peers
