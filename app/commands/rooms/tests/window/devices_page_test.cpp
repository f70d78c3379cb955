// The devices commands from the page, on device A of the room world: the directory's rows with
// an agent's key beside this device, the shown name, and removals the relay answers.
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/state/state.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using namespace room_world;
using nlohmann::json;

TEST(DevicesPage, ListShowAndRemove) {
    auto &w = World::get();
    ASSERT_TRUE(w.failure().empty()) << w.failure();
    auto call = [&](std::string_view command, const json &args) {
        auto a = w.call(command, args);
        return a.ok ? a.value : json("error: " + a.value.get<std::string>());
    };
    // A's person in the directory, with an agent's key listed beside A's device; the rows show
    // the nickname pinned here.
    const std::string agent = kAPerson + "/agent.0123456789ab.laptop";
    w.test_op("testDirectory", {{"person", kAPerson},
                                {"nickname", "alice.101"},
                                {"accountKey", encoding::hex(w.account_key(kAPerson))},
                                {"listAlso", ::json::Sorted::array({agent})}});
    // The own nickname pinned for this test only: the other tests start with the one before.
    std::optional<std::string> before;
    w.with_a([&](net::Client &a) {
        before = a.store().person_nickname(kAPerson).value_or(std::nullopt);
        ASSERT_TRUE(a.store().set_own_nickname("alice"));
    });
    struct Unpin {
        World &w;
        std::optional<std::string> nickname;
        ~Unpin() {
            w.with_a([this](net::Client &a) {
                (void)a.store().conn().run("UPDATE person_keys SET nickname = ?1 WHERE person = ?2",
                                           nickname, kAPerson);
            });
        }
    } unpin{w, before};
    w.count_changed();
    EXPECT_EQ(call("devices", json::object()), json({{{"id", "agent.0123456789ab.laptop"},
                                                      {"name", "agent.0123456789ab.laptop"},
                                                      {"nickname", "alice"},
                                                      {"current", false},
                                                      {"agentKey", true}},
                                                     {{"id", "laptop"},
                                                      {"name", "laptop"},
                                                      {"nickname", "alice"},
                                                      {"current", true},
                                                      {"agentKey", false}}}));
    {
        auto &account = *w.app().shell().state->account;
        std::lock_guard held(account.mutex);
        EXPECT_EQ(account.inner.own_device_count, 1u);
    }
    EXPECT_EQ(call("device_name", json::object()), "laptop");

    EXPECT_EQ(call("remove_device", {{"id", "   "}}), "error: a device is needed");
    EXPECT_EQ(call("remove_device", {{"id", " laptop "}}),
              "error: this is the device you are using");
    EXPECT_EQ(w.changed(), 0);
    EXPECT_EQ(call("remove_device", {{"id", "old-phone"}}), 0);
    EXPECT_EQ(w.changed(), 1);
    w.test_op("testDirectory", {{"person", kAPerson}, {"listAlso", ::json::Sorted::array()}});
}

} // namespace
