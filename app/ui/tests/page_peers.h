// People of the relay other than the page's user, for page tests and the page's benchmarks:
// each signed up through the relay's test provider as a core client with its own store.
#pragma once

#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_suite.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace page_peers {

namespace fs = std::filesystem;

// A PNG of one colour, with stored (uncompressed) deflate blocks.
inline std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height,
                                     std::array<std::uint8_t, 3> rgb) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto be32 = [](std::vector<std::uint8_t> &b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    auto chunk = [&](const char *type, const std::vector<std::uint8_t> &data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        std::vector<std::uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        std::uint32_t crc = 0xFFFFFFFFu;
        for (auto b : typed)
            crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
        out.insert(out.end(), typed.begin(), typed.end());
        be32(out, crc ^ 0xFFFFFFFFu);
    };
    std::vector<std::uint8_t> header;
    be32(header, width);
    be32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", header);
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x)
            raw.insert(raw.end(), rgb.begin(), rgb.end());
    }
    std::vector<std::uint8_t> z{0x78, 0x01};
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (raw.empty())
            break;
    }
    std::uint32_t a = 1, b = 0;
    for (auto byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    be32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out;
}

// Another person on the same relay: signed up through the relay's test provider, one device
// with its key packages published, a core client of the test, its store in a folder of its own.
// Its steps answer what went wrong, empty when nothing did.
struct Peer {
    fs::path dir = test_support::make_temp_dir("quendal-peer");
    std::optional<net::Client> client;
    std::optional<login::Session> session;
    ~Peer() {
        agent.reset();
        client.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Signs `name` up as "{name}.123" with the display name `display`, its device "desk".
    std::string sign_up(const std::string &relay, const std::string &name,
                        const std::string &display) {
        auto begun = login::start_test(relay, name);
        if (!begun)
            return begun.error().message();
        auto result = login::wait(std::move(begun->started), begun->verifier);
        if (!result)
            return result.error().message();
        auto &signup = std::get<login::LoginResult::Signup>(result->value);
        auto st = store::Store::open(dir / "desk.db", key(), false);
        if (!st)
            return st.error().message();
        auto pub = st->create_account_key();
        if (!pub)
            return pub.error().message();
        auto made = login::signup(relay, signup.token, name + ".123", *pub);
        if (!made)
            return made.error().message();
        session = *made;
        if (auto identity = st->create_identity(session->person + "/desk"); !identity)
            return identity.error().message();
        auto c = net::Client::make(std::move(*st), relay, net::own_store_services());
        if (!c)
            return c.error().message();
        client.emplace(std::move(*c));
        quick();
        if (auto published = client->publish_device(*session); !published)
            return published.error().message();
        if (auto connected = client->connect(); !connected)
            return connected.error().message();
        if (auto packages = client->publish_key_packages(5); !packages)
            return packages.error().message();
        if (auto named = client->set_display_name(display); !named)
            return named.error().message();
        return "";
    }

    // Makes the peer's agent `id` on its device "desk": its own store and client, its identity
    // vouched for by the peer's account key and published, with key packages of its own. It is
    // in no room until the peer adds it.
    std::string make_agent(const std::string &relay, const std::string &id) {
        auto identity = agent::agent_identity(session->person, id, "desk");
        if (!identity)
            return identity.error();
        auto st = store::Store::open(dir / ("agent-" + id + ".db"), key(), false);
        if (!st)
            return st.error().message();
        auto signature = st->create_identity(*identity);
        if (!signature)
            return signature.error().message();
        auto vouch = client->store().vouch_agent(*identity, *signature);
        if (!vouch)
            return vouch.error().message();
        if (auto published = client->publish_agent_device(*identity, *signature, *vouch);
            !published)
            return published.error().message();
        auto c = net::Client::make(std::move(*st), relay, net::own_store_services());
        if (!c)
            return c.error().message();
        agent.emplace(std::move(*c));
        agent_identity = *identity;
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        agent->set_timing(fast);
        agent->set_incoming_check([](const std::vector<std::string> &) { return false; });
        if (auto connected = agent->connect(); !connected)
            return connected.error().message();
        if (auto packages = agent->publish_key_packages(5); !packages)
            return packages.error().message();
        return "";
    }
    std::optional<net::Client> agent;
    std::string agent_identity;

    // Starts over on a new device with an empty store: a new account key, signed in, in no room
    // yet.
    std::string start_over(const std::string &relay, const std::string &device) {
        client.reset();
        auto st = store::Store::open(dir / (device + ".db"), key(), false);
        if (!st)
            return st.error().message();
        auto c = net::start_over_after_login(std::move(*st), relay, *session,
                                             session->person + "/" + device);
        if (!c)
            return c.error().message();
        client.emplace(std::move(*c));
        quick();
        return "";
    }

private:
    static std::vector<std::uint8_t> key() { return std::vector<std::uint8_t>(32, 0x42); }
    void quick() {
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        client->set_timing(fast);
        client->set_incoming_check([](const std::vector<std::string> &) { return false; });
    }
};

// People of the relay other than the user, by name.
class Peers {
public:
    explicit Peers(std::string base) : base_(std::move(base)) {}

    void sign_up(const std::string &name, const std::string &display) {
        auto &peer = peers_[name];
        peer = std::make_unique<Peer>();
        ASSERT_EQ(peer->sign_up(base_, name, display), "");
    }
    void start_over(const std::string &name, const std::string &device) {
        ASSERT_EQ(peers_.at(name)->start_over(base_, device), "");
    }

    // The peer's agent (see Peer::make_agent), its id 12 hexadecimal digits.
    void make_agent(const std::string &name, const std::string &id) {
        ASSERT_EQ(peers_.at(name)->make_agent(base_, id), "");
    }
    const std::string &agent_identity(const std::string &name) {
        return peers_.at(name)->agent_identity;
    }
    const std::string &person(const std::string &name) { return peers_.at(name)->session->person; }

    // The peer's agent's client, signed in again when its connection died.
    net::Client &agent(const std::string &name) {
        auto &c = *peers_.at(name)->agent;
        if (!c.require_connected() || c.is_dead()) {
            auto connected = c.connect();
            EXPECT_TRUE(connected) << connected.error().message();
        }
        return c;
    }
    // The peer adds its agent to the room, and the agent takes its place there.
    void add_agent(const std::string &name, const std::string &room) {
        auto added = dev(name).add(room, {agent_identity(name)});
        ASSERT_TRUE(added) << added.error().message();
        auto joined = agent(name).sync_all();
        ASSERT_TRUE(joined) << joined.error().message();
    }
    // The peer's agent posts on its own, as an agent's answer that nobody reviewed.
    void agent_post(const std::string &name, const std::string &room, const std::string &text) {
        auto synced = agent(name).sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        auto posted = agent(name).post_with_mentions(room, text, {});
        ASSERT_TRUE(posted) << posted.error().message();
    }

    // The peer's client, signed in again when its connection died.
    net::Client &dev(const std::string &name) {
        auto &c = *peers_.at(name)->client;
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

    // The peer posts `text` with one picture; gives the post's id, empty when it failed.
    std::string post_picture(const std::string &name, const std::string &room,
                             const std::string &text, const std::string &file,
                             const std::vector<std::uint8_t> &bytes) {
        auto up = dev(name).upload_bytes(room, file, "image/png", bytes);
        EXPECT_TRUE(up) << up.error().message();
        if (!up)
            return {};
        const std::string id = message::new_id();
        auto posted = dev(name).post_full(id, room, text, std::nullopt, {*up}, {}, std::nullopt);
        EXPECT_TRUE(posted) << posted.error().message();
        return posted ? id : std::string();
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
    std::string base_;
    std::map<std::string, std::unique_ptr<Peer>> peers_;
};

// A page suite whose user signs up through the browser, on a relay that takes test requests,
// beside `peers` that the suite signs up once as core clients.
template <class Suite> class PeerSuite : public page_harness::PageSuite<Suite> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .prepare = page_account::register_browser};
    }
    static std::vector<std::string> relay_args() { return {"--test-ops"}; }

protected:
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
        page_harness::PageSuite<Suite>::TearDownTestSuite();
    }
    static inline Peers *peers = nullptr;
};

} // namespace page_peers
