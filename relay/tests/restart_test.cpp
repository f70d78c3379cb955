// The relay started with a database file keeps its accounts, devices, rooms and their logs when
// it is stopped and started again on another port.
#include "core/net/net.h"
#include "core/testing/relay_process.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class RelayRestart : public signed_up::People {
protected:
    void SetUp() override { start(); }
    void start() {
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH,
            std::vector<std::string>{"--test-ops", "--db", (dir / "relay.db").string()});
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
    }
    // Every client goes, the relay stops, and a new one starts on the same database.
    void restart() {
        clients.clear();
        relay.reset();
        start();
    }
};

TEST_F(RelayRestart, KeepsAccountsRoomsAndTheirLogsInItsDatabase) {
    sign_up("ann", {"laptop"});
    sign_up("cat", {"desk"});
    const std::string room = make_room("ann-laptop.db", "Plans");
    add_and_join("ann-laptop.db", room, {"cat-desk.db"});
    post("ann-laptop.db", room, "before the restart");

    restart();
    // Both devices sign in again; cat reads what was posted before, and they talk on.
    pass("cat-desk.db");
    EXPECT_EQ(texts("cat-desk.db", room), std::vector<std::string>{"before the restart"});
    post("cat-desk.db", room, "after the restart");
    pass("ann-laptop.db");
    EXPECT_EQ(texts("ann-laptop.db", room),
              (std::vector<std::string>{"before the restart", "after the restart"}));
    EXPECT_EQ(relay_members(room).size(), 2u);
}

} // namespace
