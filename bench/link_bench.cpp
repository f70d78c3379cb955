// Approving a new device into 100 rooms (net::Client::link_approve, without history: the rooms
// hold no messages) against adding another fresh device of the same person to the same rooms with
// 100 separate net::Client::add calls, through the stand-in relay in the same run. The rounds
// alternate which goes first, since every device added makes the rooms' next change larger. The
// ratio, printed on stderr, should stay at or below 1.3.
#include "bench/steps.h"
#include "core/net/directory.h"
#include "core/net/link_session.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/new_device_link.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Also the number of key packages adds() publishes, one for each of its add calls. The summary on
// stderr spells out "100 adds", so that text has to change along with this value.
constexpr std::size_t kRooms = 100;

using bench_support::fail;
using bench_support::must;

// Works only once World's constructor has signed ann up: the first login as ann yields a Signup,
// and later ones are expected to yield the Session that approve() hands to the new device.
login::Session sign_in(const std::string &base) {
    auto begun = must(login::start_test(base, "ann"), "sign-in");
    auto result = must(login::wait(std::move(begun.started), begun.verifier), "sign-in result");
    if (auto *s = std::get_if<login::Session>(&result.value))
        return *s;
    fail("the sign-in gave no session");
}

// Members are destroyed in reverse order, so the client goes before the relay it talks to, and the
// folder holding the stores goes last.
struct World {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> e;
    std::string person;
    std::vector<std::string> rooms;
    int devices = 0;

    World() {
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH, std::vector<std::string>{"--test-ops"});
        if (!relay->port())
            fail("the relay did not start");
        auto begun = must(login::start_test(relay->base(), "ann"), "sign-up");
        auto result = must(login::wait(std::move(begun.started), begun.verifier), "sign-up");
        // The relay has just been started and ann has no account on it yet, so the result must
        // hold a Signup; std::get throws on anything else.
        auto &signup = std::get<login::LoginResult::Signup>(result.value);
        auto st = must(store::Store::open(dir / "e.db", test_support::key(), false), "open");
        auto pub = must(st.create_account_key(), "account key");
        auto session = must(login::signup(relay->base(), signup.token, "ann.123", pub), "signup");
        person = session.person;
        must(st.create_identity(person + "/e"), "identity");
        e.emplace(must(net::Client::make(std::move(st), relay->base(), net::own_store_services()),
                       "client"));
        net::Timing timing;
        timing.settle = 0ms;
        e->set_timing(timing);
        must(e->publish_device(session), "publish");
        must(e->connect(), "connect");
        e->set_incoming_check([](const std::vector<std::string> &) { return false; });
        e->note_key_package_top_up(true);
        for (std::size_t i = 0; i < kRooms; ++i)
            rooms.push_back(must(e->create_room("room " + std::to_string(i)), "create room"));
        must(e->sync_all(), "first pass");
    }

    // A fresh store with a device identity of ann.
    store::Store fresh(std::string &identity) {
        // The counter gives each device its own identity and its own store file. The substr(33)
        // below skips the 32 digits of the person id and the slash, so the first device, ending in
        // "/d0", is kept in d0.db.
        identity = person + "/d" + std::to_string(devices++);
        auto st = must(
            store::Store::open(dir / (identity.substr(33) + ".db"), test_support::key(), false),
            "open");
        must(st.create_identity(identity), "identity");
        return st;
    }

    // Seconds of link_approve for a new device into every room.
    double approve() {
        std::string identity;
        auto st = fresh(identity);
        auto job = must(net::NewDeviceLink::with_code(std::move(st), relay->base(),
                                                      sign_in(relay->base()), "123456"),
                        "job");
        job.set_prepare_client([](net::Client &c) {
            c.set_incoming_check([](const std::vector<std::string> &) { return false; });
            c.note_key_package_top_up(true);
        });
        // The code has to be the one the job above was made with.
        auto s = must(e->open_pairing("code", linking::Password::code("123456")), "open");
        // The new device's side runs on a thread of its own while this one polls. With a deferred
        // launch it would not start before n.get(), and the loop below would wait for a candidate
        // that never comes.
        auto n = std::async(std::launch::async,
                            [job = std::move(job)]() mutable { return std::move(job).run("d"); });
        for (;;) {
            auto candidate = must(e->link_poll(s, 500ms), "poll");
            if (candidate)
                break;
        }
        // The clock starts once the candidate is there, so sign-in and pairing are not counted.
        const auto start = Clock::now();
        must(e->link_approve(std::move(s)), "approve");
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        // Waited for after the time is taken, so that the new device's remaining work is not
        // counted but is also over before the next measurement starts.
        must(n.get(), "the new device");
        return took;
    }

    // Seconds of one add per room for another device, published with a key package per room.
    double adds() {
        std::string identity;
        auto st = fresh(identity);
        auto key = must(st.identity(), "identity")->second;
        auto vouch = must(e->store().vouch(key), "vouch");
        must(e->publish_device_for(identity, key, vouch), "publish");
        auto c = must(net::Client::make(std::move(st), relay->base(), net::own_store_services()),
                      "client");
        must(c.connect(), "connect");
        must(c.publish_key_packages(kRooms), "packages");
        // Vouching, publishing the device and its key packages, and connecting are done by now;
        // the adds alone are timed.
        const auto start = Clock::now();
        for (const auto &room : rooms)
            must(e->add(room, {identity}), "add");
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

void BM_ApproveAgainstAdds(benchmark::State &state) {
    World w;
    double approving = 0, adding = 0;
    int round = 0;
    for (auto _ : state) {
        // Over two rounds the order is approve, adds, adds, approve. Approvals then run with 0 and
        // 3 devices added before them, the adds with 1 and 2, so both sides carry the same total
        // of 3.
        if (round++ % 2 == 0) {
            approving += w.approve();
            adding += w.adds();
        } else {
            adding += w.adds();
            approving += w.approve();
        }
    }
    state.counters["approve_s"] = approving / round;
    state.counters["adds_s"] = adding / round;
    std::fprintf(stderr,
                 "link_bench: approving %.3f s, 100 adds %.3f s, ratio %.2f (at most 1.3)\n",
                 approving / round, adding / round, approving / adding);
}

// An even count lets each order occur equally often, and a fixed one keeps the library from
// calling the function again with other counts, each call building a new World. The reported time
// includes each round's setup; the counters hold just the timed spans.
BENCHMARK(BM_ApproveAgainstAdds)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
