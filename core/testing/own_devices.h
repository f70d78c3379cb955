// Two devices of one person (a1 and a2, real stores sharing the account key) and a device of
// another person (b), connected to the stand-in relay; a1 makes a room and adds a2 to it.
#pragma once

#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace own_devices {

inline const std::string kPerson = std::string(32, 'a');
inline const std::string kA1 = kPerson + "/laptop";
inline const std::string kA2 = kPerson + "/phone";
inline const std::string kB = std::string(32, 'b') + "/pc";

class OwnDevices : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::map<std::string, std::string> identity_of{{"a1.db", kA1}, {"a2.db", kA2}, {"b.db", kB}};
    relay_devices::Keys keys;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> a1, a2, b;
    std::string room;

    void SetUp() override {
        keys = relay_devices::make(dir.path(), identity_of);
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
        a1 = relay_devices::connect(dir / "a1.db", relay->base(), keys);
        a2 = relay_devices::connect(dir / "a2.db", relay->base(), keys);
        b = relay_devices::connect(dir / "b.db", relay->base(), keys);
        ASSERT_TRUE(a1 && a2 && b);
        for (auto *c : {&*a1, &*a2, &*b})
            c->note_key_package_top_up(true);
        auto made = a1->create_room("Own");
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
        add_to_room(*a2);
    }
    void TearDown() override {
        a1.reset();
        a2.reset();
        b.reset();
    }

    // a1 adds the device's client to the room; it joins from the pushed Welcome.
    void add_to_room(net::Client &device) {
        auto kp = device.store().key_package();
        ASSERT_TRUE(kp) << kp.error().message();
        const std::vector<std::vector<std::uint8_t>> kps{*kp};
        auto change = a1->store().send_change(room, message::new_id(), kps, {}, *net::now_ms());
        ASSERT_TRUE(change) << change.error().message();
        ASSERT_TRUE(a1->sync_room(room));
        relay_devices::join_pushed_welcome(device, room);
    }

    // A request of the client; its "ok" value.
    ::json::Sorted op(net::Client &c, const std::string &name, ::json::Sorted body) {
        auto reply = c.request(name, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        return reply ? reply->ok_value : ::json::Sorted{};
    }

    // a1 posts `n` plain messages into the room.
    void post_many(int n, const std::string &prefix = "m") {
        for (int i = 0; i < n; ++i) {
            auto posted = a1->post_with_mentions(room, prefix + std::to_string(i), {});
            ASSERT_TRUE(posted) << posted.error().message();
        }
    }

    std::uint64_t message_count(net::Client &c) {
        auto n = c.store().conn().query_int("SELECT COUNT(*) FROM messages WHERE room = ?1", room);
        EXPECT_TRUE(n && *n);
        return n && *n ? static_cast<std::uint64_t>(**n) : 0;
    }
};

} // namespace own_devices
