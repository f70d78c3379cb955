// The drafts tests' world on the stand-in relay: alice's two devices ("a1.db", "a2.db") and her
// agent ("a3.db") share one account key, bob ("b.db") has his own, and one device ("n.db") has no
// account key yet.
#pragma once

#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace draft_world {

inline const std::string kAlice(32, 'a');

class World : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    const std::map<std::string, std::string> identities{
        {"a1.db", kAlice + "/laptop"},
        {"a2.db", kAlice + "/desk"},
        {"a3.db", kAlice + "/agent.0123456789ab.laptop"},
        {"b.db", std::string(32, 'b') + "/pc"},
        {"n.db", std::string(32, 'c') + "/new"}};

    void SetUp() override {
        relay = relay_devices::start_relay(relay_devices::make(dir.path(), identities, {"n.db"}));
        ASSERT_NE(relay->port(), 0);
    }

    // A signed-in client of the device's store.
    net::Client client(const std::string &file) {
        auto st = store::Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(st);
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->connect());
        return std::move(*c);
    }
};

} // namespace draft_world
