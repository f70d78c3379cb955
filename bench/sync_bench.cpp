// Reading a room of 10,000 posts through the stand-in relay (net::Client::sync_room, pages of
// 100) against applying the same entries to the store directly (store::Store::apply), each
// time on a fresh copy of the reader's store. The relay's share is printed on stderr as the
// ratio of the two.
#include "bench/steps.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

namespace {

using namespace std::chrono_literals;
constexpr int posts = 10'000;
const std::string kAlice = std::string(32, 'a') + "/laptop";
const std::string kBob = std::string(32, 'b') + "/desk";

using bench_support::fail;
using bench_support::must;

// The constructor prepares a room with both devices in it and 10,000 posts bob has not read. It
// collects those entries once, so both benchmarks work on the same data.
struct World {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string room;
    std::vector<room_sync::Entry> entries; // bob's unread part of the log
    std::map<std::string, std::vector<std::uint8_t>> keys;

    // Needs the relay running and keys filled, so the constructor calls it only after both. Each
    // client vouches for both devices' keys, and its incoming check matches no text.
    net::Client client(const std::filesystem::path &file) {
        auto st = must(store::Store::open(file, test_support::key(), true), "open");
        auto c = must(net::Client::make(std::move(st), relay->base(), net::own_store_services()),
                      "client");
        must(c.connect(), "connect");
        for (const auto &[id, key] : keys)
            c.vouched_keys()[id] = key;
        c.set_incoming_check([](const std::vector<std::string> &) { return false; });
        return c;
    }

    World() {
        // Each store is closed at the end of its turn; client() opens the file again later. The
        // keys are kept by device id, because the relay's arguments and client() both need them.
        for (const auto &[file, id] : {std::pair{"a.db", kAlice}, std::pair{"b.db", kBob}}) {
            auto st = must(store::Store::open(dir / file, test_support::key(), false), "open");
            keys[id] = must(st.create_identity(id), "identity");
            must(st.create_account_key(), "account key");
        }
        std::vector<std::string> args{"--test-ops"};
        for (const auto &[id, key] : keys)
            args.insert(args.end(), {"--device", id + "=" + encoding::hex(key)});
        relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
        if (!relay->port())
            fail("the relay did not start");
        auto a = client(dir / "a.db");
        room = must(a.create_room("bench"), "create room");
        auto b = client(dir / "b.db");
        // The order matters: b must first make a key package, a then puts it into the change that
        // adds b, and a's sync sends that change to the relay.
        auto kp = must(b.store().key_package(), "key package");
        std::vector<std::vector<std::uint8_t>> kps{kp};
        must(a.store().send_change(room, "add", kps, {}, 0), "change");
        must(a.sync_room(room), "sync");
        // b joins from the Welcome the relay pushes to it.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
            std::optional<net::Notice::Welcome> w;
            for (const auto &n : b.take_notices_settling())
                if (const auto *welcome = n.get<net::Notice::Welcome>())
                    w = *welcome;
            // The Welcome is handled before the deadline is checked, so one that arrives in the
            // last batch still counts. If a batch holds several, the last is used.
            if (w) {
                net::SyncReport joined;
                must(b.join_with_welcome(*w, joined), "join");
                break;
            }
            if (std::chrono::steady_clock::now() > until)
                fail("no Welcome came");
        }
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Posts are sealed into a's store first and sent together by the one sync after the loop.
        // Post i is stamped now + i, so the times rise by a millisecond.
        for (int i = 0; i < posts; ++i) {
            message::Post p;
            p.text = "post number " + std::to_string(i);
            must(a.store().send_envelope(room, {message::new_id(), p}, now + i,
                                         [](const auto &) { return false; }),
                 "seal");
        }
        must(a.sync_room(room), "send");
        // Pages are read from bob's next unread place and only gathered here, not applied. After a
        // page ending at place 100 the next starts at 101. This relies on a page that reports more
        // having brought at least one entry.
        for (auto from = must(b.store().next_seq(room), "position");;) {
            auto page = must(b.read_page(room, from), "read");
            auto &p = std::get<net::ReadPage::Entries>(page);
            for (auto &e : p.entries)
                entries.push_back(std::move(e));
            if (!p.more)
                break;
            from = entries.back().place + 1;
        }
    }

    // A fresh copy of bob's store before he read anything.
    std::filesystem::path copy(int n) {
        // SQLite may still hold committed data in the -wal file, so it is copied along with the
        // database under the matching name; without it the copy could lack recent commits. The
        // constructor's client for b.db is gone by now, so nothing here writes to it during the
        // copy.
        auto to = dir / ("copy" + std::to_string(n) + ".db");
        std::filesystem::remove(to);
        std::filesystem::copy_file(dir / "b.db", to);
        for (const char *side : {"-wal", "-shm"})
            if (std::filesystem::exists(dir / (std::string("b.db") + side)))
                std::filesystem::copy_file(dir / (std::string("b.db") + side),
                                           dir / ("copy" + std::to_string(n) + ".db" + side),
                                           std::filesystem::copy_options::overwrite_existing);
        return to;
    }
};

World &world() {
    static World w;
    return w;
}

// Mean seconds per iteration, stored by each benchmark under its own key and read by main for the
// ratio.
std::map<std::string, double> seconds;
// Shared by both benchmarks, so no two iterations get the same copy.
int copies = 0;

void BM_ReadThroughRelay(benchmark::State &state) {
    auto &w = world();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Copying, opening and connecting happen with the clock paused, so only sync_room is
        // measured.
        auto c = w.client(w.copy(++copies));
        state.ResumeTiming();
        // A separate clock feeds the ratio. It stops before c is destroyed, so closing the client
        // stays out of total, though the library's own time includes it.
        auto t0 = std::chrono::steady_clock::now();
        auto report = must(c.sync_room(w.room), "sync");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A read that stopped early would look cheap, so anything other than all 10,000 posts ends
        // the program.
        if (report.messages_received != posts)
            fail("bob read " + std::to_string(report.messages_received) + " posts");
    }
    seconds["relay"] = total / static_cast<double>(state.iterations());
}

void BM_ApplyAlone(benchmark::State &state) {
    auto &w = world();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto st = must(store::Store::open(w.copy(++copies), test_support::key(), true), "open");
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        // The callbacks accept every added device and match no text, so the time is that of
        // applying the entries without a relay.
        auto applied = must(st.apply(
                                w.room, w.entries, [](const room_check::Added &) { return true; },
                                [](const std::vector<std::string> &) { return false; }),
                            "apply");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(applied);
    }
    seconds["apply"] = total / static_cast<double>(state.iterations());
}

// Real time is used because the relay is a separate process: waiting for it would not show in this
// process's CPU time.
BENCHMARK(BM_ApplyAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // count is tested first because operator[] would insert a zero for a benchmark that a filter
    // left out. 3 s against 2 s prints as 1.50x.
    if (seconds.count("relay") && seconds.count("apply"))
        std::fprintf(stderr,
                     "sync_bench: reading %d posts through the relay costs %.2fx applying them "
                     "alone (%.3f s against %.3f s)\n",
                     posts, seconds["relay"] / seconds["apply"], seconds["relay"],
                     seconds["apply"]);
    return 0;
}
