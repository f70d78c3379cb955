// An agent's client lent out to the agents' sync step while its first read is held at the relay,
// for the tests of what the program does while a client is away.
#pragma once

#include "app/background/agent_sync.h"
#include "app/commands/rooms/tests/window/agents_world.h"
#include "app/commands/rooms/tests/window/room_world.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace agents_world {

class LentClient {
public:
    LentClient(room_world::World &w, const std::string &id) : w_(w) {
        ::json::Sorted hold = ::json::Sorted::object();
        hold["op"] = "read";
        hold["identity"] = agent_of(id, "laptop");
        w_.test_op("testHold", hold);
        auto &account = *w_.app().shell().state->account;
        {
            std::lock_guard lock(account.mutex);
            account.inner.agents_signed_in.erase(id); // so the step signs it in and syncs
        }
        thread_ = std::thread([&w] {
            change_loop::sync_agent_clients(*w.app().shell().state, change_loop::Clock::system());
        });
        for (;;) {
            std::lock_guard lock(account.mutex);
            if (account.inner.agents_syncing.contains(id))
                break;
        }
    }
    LentClient(const LentClient &) = delete;
    LentClient &operator=(const LentClient &) = delete;

    // Lets the held read go and waits for the client to come back; the relay's count of released
    // requests.
    std::uint64_t release() {
        ::json::Sorted body = ::json::Sorted::object();
        body["op"] = "read";
        auto released = w_.test_op("testRelease", body);
        thread_.join();
        return released["released"].get<std::uint64_t>();
    }

private:
    room_world::World &w_;
    std::thread thread_;
};

} // namespace agents_world
