// Idle sync passes (net::Client::sync_all, which plans the keep jobs) through the stand-in relay
// for two accounts in one room each: one whose store holds no files and one whose store holds
// 100,000 kept files. Prints the ratio of the two passes' medians (it should be at most 2).
//
// The kept files are written into the store's tables directly, as received messages leave
// them, so the fill takes seconds instead of the hours that posting them would.
#include "bench/steps.h"
#include "core/files/keep.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench_support::fail;
using bench_support::must;

// World starts one relay process and connects two accounts to it, then fills the store of one with
// kept files and lets each do a first pass. Both benchmarks run the same idle_pass on their
// account: it times sync_all by hand, checks that the pass had nothing to do, and adds the time to
// that account's list in pass_times. After the runs main takes the median of each list and prints
// their ratio.
constexpr int kept_files = 100'000;
const std::string kEmpty = std::string(32, 'a') + "/laptop";
const std::string kFull = std::string(32, 'b') + "/laptop";

// The directory comes first, so the client with its open store is destroyed before it.
struct Account {
    test_support::TempDir dir;
    std::optional<net::Client> client;
};

// Writes rows only, no files on disk. The room must exist already, as both tables are filled for
// the id that create_room returned.
void fill_kept_files(store::Store &st, const std::string &room) {
    auto &c = st.conn();
    must(c.exec("BEGIN"), "BEGIN");
    for (int n = 0; n < kept_files; ++n) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", n + 1);
        // One millisecond apart, so the messages have distinct times; the same value serves as the
        // time the file was kept.
        const std::int64_t sent = 1'700'000'000'000 + n;
        must(c.run("INSERT INTO messages (id, room, author, author_kind, sent_at, text)"
                   " VALUES (?1, ?2, ?3, 'person', ?4, 'a picture')",
                   std::string(id), room, kFull, sent),
             "message");
        // With kept_at set, the row counts as a file that is already there, so planning has to
        // look at it but should find nothing to fetch.
        must(c.run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key,"
                   " sha256, kept_at) VALUES (?1, ?2, 1000, 'image/jpeg', ?3, ?4, ?5, ?6)",
                   std::string(id), "photo-" + std::to_string(n) + ".jpg",
                   "ref-" + std::to_string(n), std::string(64, '1'), std::string(64, '2'), sent),
             "file");
    }
    must(c.exec("COMMIT"), "COMMIT");
}

// The relay is declared first and so destroyed last, after both clients. The constructor needs two
// loops: the relay takes the device keys on its command line, so both identities must exist before
// it starts, and the clients can connect only after that.
struct World {
    std::unique_ptr<test_support::RelayProcess> relay;
    Account empty, full;

    World() {
        std::vector<std::string> args{"--test-ops"};
        std::optional<store::Store> stores[2];
        // Index 0 is the account without files and 1 the full one, in these arrays as in
        // pass_times.
        Account *accounts[2] = {&empty, &full};
        const std::string *identities[2] = {&kEmpty, &kFull};
        for (int i = 0; i < 2; ++i) {
            stores[i].emplace(
                must(store::Store::open(accounts[i]->dir / "store.db", test_support::key(), false),
                     "open"));
            auto key = must(stores[i]->create_identity(*identities[i]), "identity");
            must(stores[i]->create_account_key(), "account key");
            // Photos are kept without end, so the age of the filled-in pictures never matters to a
            // pass.
            must(
                keep::set_device_keep(*stores[i], keep::FileKind::Photo, keep::KeepTime::forever()),
                "keep time");
            args.push_back("--device");
            args.push_back(*identities[i] + "=" + encoding::hex(key));
        }
        relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
        // A port of 0 means that the relay is not listening, and the clients would have nothing to
        // connect to.
        if (!relay->port())
            fail("the relay did not start");
        for (int i = 0; i < 2; ++i) {
            auto &a = *accounts[i];
            a.client.emplace(must(
                net::Client::make(std::move(*stores[i]), relay->base(), net::own_store_services()),
                "client"));
            net::Timing timing;
            timing.settle = 0ms;
            a.client->set_timing(timing);
            must(a.client->connect(), "connect");
            auto room = must(a.client->create_room("pictures"), "create room");
            // The fill comes before the first pass, so that whatever the new rows cause on first
            // sight happens there and not in a timed pass.
            if (&a == &full)
                fill_kept_files(a.client->store(), room);
            must(a.client->sync_all(), "first pass");
        }
    }
};

World &world() {
    static World w;
    return w;
}

std::vector<double> pass_times[2];

void idle_pass(benchmark::State &state, Account &a, std::vector<double> &times) {
    for (auto _ : state) {
        // The clock covers sync_all alone; the checks further down stay outside the measured time.
        auto t0 = std::chrono::steady_clock::now();
        auto report = must(a.client->sync_all(), "pass");
        const double pass =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // UseManualTime makes this call necessary in each iteration, as the library then takes its
        // times from here.
        state.SetIterationTime(pass);
        if (!report.room_failures.empty())
            fail("a room failed: " + report.room_failures.front().second);
        // A pass that found files to fetch would not be idle, and its time would say nothing about
        // the cost of looking through kept files.
        if (!report.keep_failures.empty() || !a.client->take_keep_jobs().empty())
            fail("the idle pass found files to fetch");
        // The library may call the benchmark several times while it looks for an iteration count,
        // so the list also holds the passes of those trial runs.
        times.push_back(pass);
    }
}

void BM_IdlePassNoFiles(benchmark::State &state) {
    idle_pass(state, world().empty, pass_times[0]);
}
void BM_IdlePassKeptFiles(benchmark::State &state) {
    idle_pass(state, world().full, pass_times[1]);
}

BENCHMARK(BM_IdlePassNoFiles)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_IdlePassKeptFiles)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseManualTime();

// Takes a copy, so sorting leaves the caller's list as it was. For an even count it gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    world(); // both stores are made before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark that was filtered out leaves its list empty and its median 0, and then no ratio
    // is printed. With medians of 1.0 ms for none and 1.5 ms for kept, it is 1.50.
    const double none = median(pass_times[0]), kept = median(pass_times[1]);
    if (none > 0 && kept > 0)
        std::fprintf(stderr,
                     "keep_pass_bench: an idle pass with %d kept files takes %.3f ms, with none "
                     "%.3f ms: ratio %.2f (at most 2)\n",
                     kept_files, kept * 1e3, none * 1e3, kept / none);
    return 0;
}
