// The search command's work (the store's search, then labels of rooms and authors and snippets
// of at most 50 results) against the store's own search of the same query, over 100,000
// messages in 100 rooms by 40 people, for a query with 200 hits. Prints both and the ratio.
#include "app/commands/rooms/search.h"
#include "bench/collect.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// message_count must stay a multiple of hit_count, and the quotient above 7, for the hit rule in
// bench_store to give exactly hit_count hits.
constexpr int message_count = 100000;
constexpr int room_count = 100;
constexpr int people = 40;
constexpr int hit_count = 200;
// The filler words are all "w" followed by digits, so this word occurs only where bench_store puts
// it.
const char *query = "quarry";

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// An id of 32 hex digits made from i + 1, so person(0) ends in "01" and no id is all zeros.
std::string person(int i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", i + 1);
    return buf;
}

// Fills the store once, on the first call, and hands the same one to both benchmarks. The
// directory is declared before the store, so at exit it is destroyed after the store that has its
// file inside.
store::Store &bench_store() {
    static test_support::TempDir dir;
    static store::Store s = [] {
        auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
        must(opened.has_value(), "opening the store");
        must(opened->create_identity(person(0) + "/desk").has_value(), "identity");
        // Person 0 is the store's own identity, so pins start at 1. Each of the other 39 gets a
        // distinct 32-byte key and a nickname.
        for (int p = 1; p < people; ++p)
            must(opened
                     ->pin_person_key(person(p), std::vector<std::uint8_t>(32, p),
                                      "nick" + std::to_string(p))
                     .has_value(),
                 "pin");
        auto &c = opened->conn();
        // One transaction holds all the inserts, 200,000 of them for the messages alone. Without
        // it each insert would be a transaction of its own.
        must(c.exec("BEGIN").has_value(), "BEGIN");
        for (int r = 0; r < room_count; ++r) {
            const std::string id = "room-" + std::to_string(r), name = "Room " + std::to_string(r);
            must(c.run("INSERT INTO rooms (id, name) VALUES (?1, ?2)", id, name).has_value(),
                 "room");
            must(c.run("INSERT INTO room_names (room, name) VALUES (?1, ?2)", id, name).has_value(),
                 "room name");
        }
        std::vector<std::string> words;
        // 100003 is prime, so the 5000 words are distinct: i = 1 gives "w7919" and i = 13 gives
        // 102947 % 100003, "w2944". The largest product, 4999 * 7919, still fits an int.
        for (int i = 0; i < 5000; ++i)
            words.push_back("w" + std::to_string(i * 7919 % 100003));
        // Both statements number their parameters alike (?1 id, ?2 time, ?3 text, ?4 room, ?5
        // author) although their columns differ in order. That lets one bind_all call below serve
        // both.
        auto msg = c.prepare("INSERT INTO messages (id, room, author, author_kind, sent_at, text)"
                             " VALUES (?1, ?4, ?5, 'person', ?2, ?3)");
        auto row = c.prepare("INSERT INTO search (body, message_id, room, author, sent_at, file)"
                             " VALUES (?3, ?1, ?4, ?5, ?2, NULL)");
        // The fixed seed gives the same texts on every run. The generator relies on unsigned
        // arithmetic wrapping at 2^32.
        std::uint32_t x = 12345;
        for (int i = 0; i < message_count; ++i) {
            std::string text;
            // 100000 / 200 is 500, so messages 7, 507, ... 99507 are the hits. As 500 is a
            // multiple of room_count they all fall in room-7, and their authors alternate between
            // person(7) and person(27).
            const bool hit = i % (message_count / hit_count) == 7;
            for (int w = 0; w < 40; ++w) {
                x = x * 1103515245u + 12345u;
                // The query goes in before the 21st filler word, so a hit has 41 words and the
                // others 40.
                if (hit && w == 20)
                    text += std::string(" ") + query;
                // The shift drops the generator's low bits, which repeat with a short period.
                text += " " + words[(x >> 8) % words.size()];
            }
            std::string id = "m" + std::to_string(i);
            std::string room = "room-" + std::to_string(i % room_count);
            std::string author = person(i % people) + "/dev";
            // Every message needs a row in both tables. Each statement is reset after its run so
            // that it can be bound again for the next message.
            for (auto *st : {&*msg, &*row}) {
                must(st->bind_all(id, std::int64_t{1000} + i, text, room, author).has_value(),
                     "bind");
                must(st->run().has_value(), "insert");
                must(st->reset().has_value(), "reset");
            }
        }
        must(c.exec("COMMIT").has_value(), "COMMIT");
        return std::move(*opened);
    }();
    return s;
}

void BM_StoreSearch(benchmark::State &state) {
    auto &s = bench_store();
    for (auto _ : state) {
        auto hits = s.search(query, {});
        if (!hits || hits->size() != hit_count)
            state.SkipWithError("unexpected hits");
        benchmark::DoNotOptimize(hits);
    }
}

// The store finds 200 hits, but the command returns at most search_results of them, so a full page
// is the expected size here, not hit_count.
void BM_SearchCommand(benchmark::State &state) {
    auto &s = bench_store();
    for (auto _ : state) {
        auto found = commands::search_messages(s, query, std::nullopt);
        if (!found || found->size() != commands::search_results)
            state.SkipWithError("unexpected results");
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_StoreSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommand)->Unit(benchmark::kMillisecond);

} // namespace

// The two times are printed multiplied by 1000, so 0.012 appears as 12.00 ms. The ratio is only
// reported: the exit status is 0 even above 3.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    double store_only = report.by_function["BM_StoreSearch"];
    double command = report.by_function["BM_SearchCommand"];
    if (store_only > 0 && command > 0)
        std::printf("\nsearch command: %.2f ms; the store's search: %.2f ms; ratio %.2f "
                    "(at most 3)\n",
                    command * 1e3, store_only * 1e3, command / store_only);
    benchmark::Shutdown();
    return 0;
}
