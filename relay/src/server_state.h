// The relay's state while it serves: every store, and the signed-in connections that frames
// are pushed to. The relay runs on one thread.
#pragma once

#include "relay/src/agent_lists.h"
#include "relay/src/answers.h"
#include "relay/src/asks.h"
#include "relay/src/auth.h"
#include "relay/src/directory.h"
#include "relay/src/drafts.h"
#include "relay/src/file_store.h"
#include "relay/src/invites.h"
#include "relay/src/key_resets.h"
#include "relay/src/membership.h"
#include "relay/src/pairing.h"
#include "relay/src/reports.h"
#include "relay/src/rooms.h"
#include "relay/src/server.h"
#include "relay/src/settings.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class SignedIn;

// A signed-in connection as the other connections see it: something to push frames to.
struct Pushable {
    virtual ~Pushable() = default;
    virtual void push(std::string frame) = 0;
    // Closes the connection with this close code and reason.
    virtual void end(std::uint16_t code, std::string reason) = 0;
};

struct Server {
    Options options;
    Directory directory;
    Auth auth;
    RoomLog rooms;
    SettingsStore settings;
    RequestAnswers answers;
    Invites invites;
    Membership membership;
    FileStore files;
    Reports reports;
    // The signed-in connections by identity.
    std::multimap<std::string, std::weak_ptr<Pushable>> live;
    // "testDrop": ops whose next request drops its connection, and whether it is carried out.
    std::map<std::string, bool> drops;
    KeyResets key_resets;
    Asks asks;
    Pairings pairings;
    // "testDrop" with "oneIn": ops whose every request drops its connection by chance, one in
    // `one_in`, carried out or not by chance too.
    struct RandomDrop {
        std::uint64_t one_in = 0;
        std::mt19937_64 random;
    };
    std::map<std::string, RandomDrop> random_drops;
    DraftStore drafts;
    AgentLists agent_lists;
    // "testHold": ops whose next request (of that identity, when one is named) waits for
    // "testRelease", or drops its connection, and the requests held so far.
    struct Hold {
        std::string identity; // empty: any
        bool drop = false;
    };
    std::map<std::string, Hold> holds;
    struct Held {
        std::string op;
        std::weak_ptr<SignedIn> conn;
        ::json::Sorted frame;
    };
    std::vector<Held> held;
    // "testSilent": later requests of an op go unanswered (none) or are answered that many
    // milliseconds late.
    std::map<std::string, std::optional<std::uint64_t>> silences;

    PushFn pusher() {
        return [this](const std::string &identity, const std::string &frame) {
            push_to(identity, frame, nullptr);
        };
    }

    void push_to_person(const std::string &person, const std::string &frame, const Pushable *skip,
                        bool devices_only = false) {
        const std::string prefix = person + "/";
        for (auto it = live.lower_bound(prefix); it != live.end() && it->first.starts_with(prefix);
             ++it) {
            if (devices_only && it->first.compare(prefix.size(), 6, "agent.") == 0)
                continue;
            if (auto conn = it->second.lock(); conn && conn.get() != skip)
                conn->push(frame);
        }
    }

    // Closes every signed-in connection of the identity.
    void end_all(const std::string &identity, std::uint16_t code, const std::string &reason) {
        auto [from, to] = live.equal_range(identity);
        for (auto it = from; it != to; ++it)
            if (auto conn = it->second.lock())
                conn->end(code, reason);
    }

    void push_to(const std::string &identity, const std::string &frame, const Pushable *skip) {
        auto [from, to] = live.equal_range(identity);
        for (auto it = from; it != to; ++it)
            if (auto conn = it->second.lock(); conn && conn.get() != skip)
                conn->push(frame);
    }
};

// Milliseconds since the epoch, by the system clock.
std::int64_t now_ms();

// A decimal number up to `max`; the error text says so and quotes the text.
std::expected<unsigned, std::string> parse_unsigned(std::string_view text, unsigned max);

} // namespace relay
