// A backlog of queued posts on a real encrypted store, at 100 and at 10,000 queued:
// - BM_SendBacklog: the posts are sent through the stand-in relay and the room's log is read back
//   (net::Client::sync_room), "per_post" the cost of one post;
// - BM_ReadBackQueued: the room's own entries are applied back (store::Store::apply, pages of
//   100) while every post still waits in the outbox unanswered, as after answers that were lost.
// Each prints on stderr the time per post at 10,000 against the time per post at 100, in real time
// and in this process's processor time (which a loaded machine disturbs less).
#include "bench/steps.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

namespace {

// The same identity is used for the store, the relay's device list, the vouched keys and the
// sender of the entries read back, so these have to agree.
const std::string kAlice = std::string(32, 'a') + "/laptop";
const store::IncomingCheck no_findings = [](const std::vector<std::string> &) { return false; };
const room_check::VouchCheck all_vouched = [](const room_check::Added &) { return true; };

using bench_support::fail;
using bench_support::must;

// Wall-clock milliseconds since the Unix epoch, used to stamp posts and entries. Durations are
// taken from the steady clock instead, which clock adjustments do not move.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This process's processor time, s.
double cpu_seconds() {
    // This clock adds up the time of all threads of the process, so it can run ahead of real time.
    // Work done in another process is not in it.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per post, summed over the iterations.
struct Spent {
    double real = 0, cpu = 0;
    int posts = 0;

    // Adds to the totals instead of replacing them: 20 calls with n = 100 leave posts at 2,000.
    // The processor clock is read inside the span of the real one, so the cost of reading it falls
    // into the real time.
    template <class F> void time(int n, F &&f) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        f();
        cpu += cpu_seconds() - c0;
        real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        posts += n;
    }
};

// Queues `n` posts in the room; gives their sealed bytes in order.
std::vector<std::vector<std::uint8_t>> queue_posts(store::Store &s, const std::string &room, int n,
                                                   int &counter) {
    std::vector<std::vector<std::uint8_t>> sealed;
    const auto at = now_ms();
    for (int i = 0; i < n; ++i) {
        // The counter belongs to the caller and runs on across calls, so no two posts queued with
        // the same counter share a text. The times are at, at + 1, at + 2 and so on, in queue
        // order.
        message::Post p;
        p.text =
            "a post of ordinary length, some words of chat, number " + std::to_string(counter++);
        sealed.push_back(
            must(s.send_envelope(room, {message::new_id(), p}, at + i, no_findings), "queue"));
    }
    return sealed;
}

void expect_empty_outbox(store::Store &s) {
    // An empty optional also compares unequal to 0, so a query without a value fails too and is
    // reported as -1.
    if (auto left = must(s.conn().query_int("SELECT count(*) FROM outbox"), "count"); left != 0)
        fail(std::to_string(left.value_or(-1)) + " entries are still queued");
}

// Alice alone in a room made through the stand-in relay, one per backlog size.
struct RelayWorld {
    // Members are destroyed in reverse order: the client first, with the store it holds, then the
    // relay, then the directory the database file lies in.
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    std::optional<net::Client> client;
    std::string room;
    int counter = 0;

    RelayWorld() {
        // Declared outside the block because the key is needed after the first store is gone, for
        // the relay's command line and for the vouched keys.
        std::vector<std::uint8_t> key;
        {
            // The identity has to exist before the relay starts, as its key is passed as an
            // argument. The block ends this store's life before the same file is opened again
            // below.
            auto st = must(store::Store::open(dir / "a.db", test_support::key(), false), "open");
            key = must(st.create_identity(kAlice), "identity");
            must(st.create_account_key(), "account key");
        }
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH,
            std::vector<std::string>{"--test-ops", "--device", kAlice + "=" + encoding::hex(key)});
        if (!relay->port())
            fail("the relay did not start");
        auto st = must(store::Store::open(dir / "a.db", test_support::key(), true), "open");
        client.emplace(must(
            net::Client::make(std::move(st), relay->base(), net::own_store_services()), "client"));
        must(client->connect(), "connect");
        // The key and the incoming check are in place before the room is made and synced.
        client->vouched_keys()[kAlice] = key;
        client->set_incoming_check(no_findings);
        room = must(client->create_room("backlog"), "create room");
        // Syncs the new room once here, so that this first pass is not counted in the first timed
        // one.
        must(client->sync_room(room), "sync");
    }
};

// Filled by the benchmarks through references and read by print_ratio after the run. References
// into a std::map stay valid when other sizes are added.
std::map<int, Spent> sent, read_back; // by backlog size

void BM_SendBacklog(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // A fresh relay, store and room for each call, so the 10,000 case does not inherit the posts
    // of the 100 case. Iterations within one call share the room, whose log grows by n each time.
    RelayWorld w;
    Spent &spent = sent[n];
    for (auto _ : state) {
        // Queuing is kept out of both measurements: benchmark's timer is paused and Spent has not
        // started.
        state.PauseTiming();
        queue_posts(w.client->store(), w.room, n, w.counter);
        state.ResumeTiming();
        net::SyncReport report;
        spent.time(n, [&] { report = must(w.client->sync_room(w.room), "send"); });
        state.PauseTiming();
        // A sync can return without an error and still list posts that failed, so the report is
        // checked, and then the outbox. A post left queued would make the timing cover less than n
        // posts.
        if (!report.failed_posts.empty())
            fail(std::to_string(report.failed_posts.size()) + " posts failed");
        expect_empty_outbox(w.client->store());
        state.ResumeTiming();
    }
    // The rate flag multiplies n by the iterations and divides by the time, and the invert flag
    // turns that into seconds per post: 100 posts over 20 iterations in 4 s give 4 / 2,000 = 0.002
    // s.
    state.counters["per_post"] = benchmark::Counter(
        n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadBackQueued(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    constexpr std::size_t page = 100;
    test_support::TempDir dir;
    auto s = must(store::Store::open(dir / "a.db", test_support::key(), false), "open");
    must(s.create_identity(kAlice), "identity");
    must(s.create_room("r", "r"), "room");
    int counter = 0;
    Spent &spent = read_back[n];
    for (auto _ : state) {
        state.PauseTiming();
        // Read before queuing, as the posts are to take the places from here on: with first = 7
        // the entries get 7, 8, 9 and so on. Later iterations go on from wherever the store then
        // stands.
        auto first = must(s.next_seq("r"), "position");
        std::vector<room_sync::Entry> entries;
        const auto at = now_ms();
        for (auto &bytes : queue_posts(s, "r", n, counter)) {
            room_sync::Entry e;
            // entries.size() is the index of this entry only until it is pushed, so the place is
            // set before push_back.
            e.place = first + entries.size();
            e.time = at;
            e.sender = kAlice;
            e.bytes = std::move(bytes);
            entries.push_back(std::move(e));
        }
        state.ResumeTiming();
        spent.time(n, [&] {
            // The end of a page is cut to the number of entries: 10,000 make 100 full pages, while
            // 250 would make pages of 100, 100 and 50. Copying the entries into a page is part of
            // the timed work.
            for (std::size_t from = 0; from < entries.size(); from += page) {
                std::vector<room_sync::Entry> part(
                    entries.begin() + static_cast<std::ptrdiff_t>(from),
                    entries.begin() +
                        static_cast<std::ptrdiff_t>(std::min(entries.size(), from + page)));
                auto applied = must(s.apply("r", part, all_vouched, no_findings), "apply");
                // Each entry must be recognised as this device's own post. Any other outcome would
                // mean that a different path through apply was timed.
                for (const auto &a : applied)
                    if (!std::holds_alternative<room_sync::Applied::Own>(a))
                        fail("an own post was not read as this device's own");
            }
        });
        state.PauseTiming();
        // Applying the entries has to clear their outbox rows. This also means that the next
        // iteration starts with exactly n queued.
        expect_empty_outbox(s);
        state.ResumeTiming();
    }
    state.counters["per_post"] = benchmark::Counter(
        n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The iteration counts are fixed because each iteration adds to the store or log: 20 rounds of 100
// make 2,000 posts, one round of 10,000 makes 10,000. Real time is used, so waiting for the relay
// counts.
BENCHMARK(BM_SendBacklog)->Arg(100)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendBacklog)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBackQueued)
    ->Arg(100)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadBackQueued)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Prints nothing if either size is missing, as when a filter left it out.
void print_ratio(const char *what, const std::map<int, Spent> &spent) {
    auto small = spent.find(100), large = spent.find(10'000);
    if (small == spent.end() || large == spent.end())
        return;
    // Milliseconds per post: 4 s over 2,000 posts give 2 ms. The ratio divides the large backlog
    // by the small, so 1 means that the backlog size makes no difference.
    auto per_post = [](double s, int posts) { return s / posts * 1e3; };
    const auto &a = small->second, &b = large->second;
    std::fprintf(stderr,
                 "outbox_backlog_bench: %s: a post at 10,000 queued %.3f ms (processor %.3f ms), "
                 "at 100 %.3f ms (processor %.3f ms): ratio %.2f (processor %.2f), at most 2\n",
                 what, per_post(b.real, b.posts), per_post(b.cpu, b.posts),
                 per_post(a.real, a.posts), per_post(a.cpu, a.posts),
                 per_post(b.real, b.posts) / per_post(a.real, a.posts),
                 per_post(b.cpu, b.posts) / per_post(a.cpu, a.posts));
}

} // namespace

// The ratios are only printed; the exit code is 0 whatever they are. Printing waits until the run
// is over, when both maps are complete.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratio("sent and read back through the relay", sent);
    print_ratio("read back while queued", read_back);
    return 0;
}
