// The world of the room-command tests: the program's real start-up in this process (device A is
// its window and its store), devices B and C and another person's agent D as core clients on
// stores of their own, and the stand-in relay on loopback that knows all of them. Made once per
// process, as the program is.
#pragma once

#include "app/shell/lib.h"
#include "app/testing/app_fixture.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/room_check.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace room_world {

using Bytes = std::vector<std::uint8_t>;

inline const std::string kAPerson(32, 'a');
inline const std::string kBPerson(32, 'b');
inline const std::string kCPerson(32, 'c');
inline const std::string kDPerson(32, 'd');
inline const std::string kA = kAPerson + "/laptop";
inline const std::string kB = kBPerson + "/desk";
inline const std::string kC = kCPerson + "/pc";
inline const std::string kDAgent = kDPerson + "/agent.dddddddddddd.pc";

class World {
public:
    // The world, made on first use; failure() says why it could not be made.
    static World &get();
    const std::string &failure() const { return failure_; }

    app_fixture::App &app() { return *app_; }
    test_support::RelayProcess &relay() { return *relay_; }
    // The account public key of a person of the world.
    const Bytes &account_key(const std::string &person) { return keys_.account.at(person); }
    // Runs `body` with the account locked and its relay client (device A).
    void with_a(const std::function<void(net::Client &)> &body);
    // The core client of b.db, c.db or d.db, connected (opened afresh on each call).
    net::Client &dev(const std::string &file);
    // A test request through B's connection; gives its "ok" value.
    ::json::Sorted test_op(const std::string &op, ::json::Sorted body);
    // A makes a room through the core and adds the devices of `files` through the relay.
    std::string room_with(const std::string &name, const std::vector<std::string> &files);
    // `files` join A's room from the Welcomes A queued for them.
    void add(const std::string &room, const std::vector<std::string> &files);
    // A page call that must be answered; the answer (ok or rejected).
    app_fixture::Answer call(std::string_view command, const nlohmann::json &args);
    // Starts counting "changed" events in the page; changed() gives the count since.
    void count_changed();
    int changed();
    // SQL count over A's store.
    std::int64_t count(const std::string &sql);

private:
    World() = default;
    void make();
    app_fixture::App *app_ = nullptr;
    std::string failure_;
    test_support::TempDir dir_;
    relay_devices::Keys keys_;
    std::unique_ptr<test_support::RelayProcess> relay_;
    std::map<std::string, std::optional<net::Client>> open_;
};

} // namespace room_world
