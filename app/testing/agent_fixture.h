// An agent of an account on this computer, made the way setting an agent up makes one: its store
// in the profile's agents folder (agents/{id}.db, with the account store's key), the agent
// identity of the owner's person on the owner's device, vouched with the account key and
// published by the owner's client, its key packages published over its own connection, and
// added by the owner to rooms. state::open_agent_clients then opens it as the program does.
#pragma once

#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace agent_fixture {

struct Agent {
    std::string id;                // 12 lower-case hexadecimal digits
    std::string identity;          // person/agent.{id}.{device}
    std::vector<std::uint8_t> key; // its signature public key
    std::filesystem::path store;   // profile/agents/{id}.db
};

// Where the program looks for the agent's store.
inline std::filesystem::path store_path(const std::filesystem::path &profile,
                                        const std::string &id) {
    return profile / "agents" / (id + ".db");
}

// Makes the agent `id` of the owner's account (`owner` is a connected client of the owner's
// device) with `packages` one-time key packages and a last-resort one, and adds it to each of
// `rooms`. Test failures are recorded; none on failure. The agent's store is closed again.
inline std::optional<Agent> make_agent(net::Client &owner, const std::filesystem::path &profile,
                                       const std::string &id, std::span<const std::uint8_t> key,
                                       const std::vector<std::string> &rooms = {},
                                       std::uint64_t packages = 5) {
    auto me = owner.identity();
    EXPECT_TRUE(me) << me.error().message();
    if (!me)
        return std::nullopt;
    const auto slash = me->find('/');
    auto identity = agent::agent_identity(me->substr(0, slash), id, me->substr(slash + 1));
    EXPECT_TRUE(identity) << identity.error();
    if (!identity)
        return std::nullopt;
    Agent made{id, *identity, {}, store_path(profile, id)};
    std::filesystem::create_directories(made.store.parent_path());
    auto st = store::Store::open(made.store, key, false);
    EXPECT_TRUE(st) << st.error().message();
    if (!st)
        return std::nullopt;
    auto signature = st->create_identity(made.identity);
    EXPECT_TRUE(signature) << signature.error().message();
    if (!signature)
        return std::nullopt;
    made.key = *signature;
    auto vouch = owner.store().vouch_agent(made.identity, made.key);
    EXPECT_TRUE(vouch) << vouch.error().message();
    if (!vouch)
        return std::nullopt;
    auto published = owner.publish_agent_device(made.identity, made.key, *vouch);
    EXPECT_TRUE(published) << published.error().message();
    if (!published)
        return std::nullopt;
    {
        auto client = net::Client::make(std::move(*st), owner.base(), net::own_store_services());
        EXPECT_TRUE(client) << client.error().message();
        if (!client)
            return std::nullopt;
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        client->set_timing(fast);
        auto connected = client->connect();
        EXPECT_TRUE(connected) << connected.error().message();
        if (!connected)
            return std::nullopt;
        auto stocked = client->publish_key_packages(packages);
        EXPECT_TRUE(stocked) << stocked.error().message();
        if (!stocked)
            return std::nullopt;
    }
    for (const auto &room : rooms) {
        auto added = owner.add(room, {made.identity});
        EXPECT_TRUE(added) << room << ": " << added.error().message();
        if (!added)
            return std::nullopt;
    }
    return made;
}

} // namespace agent_fixture
