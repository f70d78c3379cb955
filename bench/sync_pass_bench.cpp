// Sync passes (net::Client::sync_all) over 10, 100 and 500 idle rooms through the stand-in
// relay, each followed by as many bare round trips ("testDelay" with 0 ms) on the same
// connection. The ratio, printed on stderr, is what one idle room costs in round trips; it should
// stay at or below 3. The passes run with no settle wait, whose fixed 200 ms would hide the
// rooms' share. It also says whether an idle pass wrote to the store, which would end the
// store's memory of unchanged rooms.
#include "bench/steps.h"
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
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
const std::string kAlice = std::string(32, 'a') + "/laptop";

using bench_support::fail;
using bench_support::must;

struct World {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> client;
    std::size_t rooms = 0;

    World() {
        auto st = must(store::Store::open(dir / "a.db", test_support::key(), false), "open");
        auto key = must(st.create_identity(kAlice), "identity");
        must(st.create_account_key(), "account key");
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH,
            std::vector<std::string>{"--test-ops", "--device", kAlice + "=" + encoding::hex(key)});
        if (!relay->port())
            fail("the relay did not start");
        client.emplace(must(
            net::Client::make(std::move(st), relay->base(), net::own_store_services()), "client"));
        net::Timing timing;
        timing.settle = 0ms;
        client->set_timing(timing);
        must(client->connect(), "connect");
    }

    // Makes rooms until there are n, then runs one pass so that the first pass's settings and
    // key packages stay out of the measured ones.
    void grow_to(std::size_t n) {
        for (; rooms < n; ++rooms)
            must(client->create_room("room " + std::to_string(rooms)), "create room");
        must(client->sync_all(), "first pass");
    }
};

World &world() {
    static World w;
    return w;
}

// What one pass cost against as many bare round trips run right after it.
struct Paired {
    double ratio = 0, pass = 0, trips = 0;
};
std::map<std::int64_t, Paired> paired;

double round_trips(World &w, std::int64_t n) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        json::Sorted body = json::Sorted::object();
        body["ms"] = 0;
        must(must(w.client->request("testDelay", std::move(body)), "round trip").ok(),
             "round trip");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration times a pass and then n round trips, so that both meet the machine in the same
// state; the figure kept is the median of the iterations' ratios. The time reported is the pass's.
void BM_IdlePass(benchmark::State &state) {
    auto &w = world();
    const auto n = state.range(0);
    w.grow_to(static_cast<std::size_t>(n));
    std::vector<Paired> runs;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto report = must(w.client->sync_all(), "pass");
        const double pass =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(pass);
        if (!report.room_failures.empty())
            fail("a room failed: " + report.room_failures.front().second);
        const double trips = round_trips(w, n);
        runs.push_back({pass / trips, pass, trips});
    }
    std::sort(runs.begin(), runs.end(),
              [](const Paired &a, const Paired &b) { return a.ratio < b.ratio; });
    paired[n] = runs[runs.size() / 2];
    state.counters["round_trips_per_room"] = paired[n].ratio;
}

BENCHMARK(BM_IdlePass)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The store's memory of quiet room checks lasts only while passes write nothing.
    if (!paired.empty()) {
        auto &w = world();
        auto before = must(w.client->store().conn().change_mark(), "change mark");
        must(w.client->sync_all(), "pass");
        auto after = must(w.client->store().conn().change_mark(), "change mark");
        std::fprintf(stderr, "sync_pass_bench: an idle pass %s the store\n",
                     before == after ? "left unchanged" : "wrote to");
    }
    for (const auto &[n, run] : paired)
        std::fprintf(stderr,
                     "sync_pass_bench: a pass over %lld idle rooms costs %.2f round trips per "
                     "room (median run: %.4f s against %.4f s for %lld round trips)%s\n",
                     static_cast<long long>(n), run.ratio, run.pass, run.trips,
                     static_cast<long long>(n), run.ratio > 3 ? "; above 3" : "");
    return 0;
}
