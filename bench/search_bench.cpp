// Searching an index of 100,000 messages for a common and a rare term, and for a text of
// 10,000 repeated words (which costs what its one word costs: each distinct term is searched
// once), and removing the search rows of one message from it. Prints the ratio of the repeated
// search to the one-word search at the end.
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

constexpr int message_count = 100000;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// One store with 100,000 messages of 12 words each, written by the message writer: "common" is
// in every message, "rareword" in ten of them.
store::Store &bench_store() {
    static test_support::TempDir dir;
    static store::Store s = [] {
        auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
        must(opened.has_value(), "opening the store");
        auto &c = opened->conn();
        must(c.exec("BEGIN").has_value(), "BEGIN");
        must(c.run("INSERT INTO rooms (id, name) VALUES ('room', 'room')").has_value(), "room");
        std::vector<std::string> words;
        for (int i = 0; i < 5000; ++i)
            words.push_back("w" + std::to_string(i * 7919 % 100003));
        std::uint32_t x = 12345;
        for (int i = 0; i < message_count; ++i) {
            store::Message m;
            m.id = "m" + std::to_string(i);
            m.room = "room";
            m.author = "ann/d1";
            m.sent_at = std::int64_t{1000} + i;
            m.text = "common";
            for (int w = 0; w < 11; ++w) {
                x = x * 1103515245u + 12345u;
                m.text += " " + words[(x >> 8) % words.size()];
            }
            if (i % (message_count / 10) == 0)
                m.text += " rareword";
            must(store::insert_new_message(c, m).has_value(), "insert");
        }
        must(c.exec("COMMIT").has_value(), "COMMIT");
        return std::move(*opened);
    }();
    return s;
}

void search_for(benchmark::State &state, const char *text, std::size_t want) {
    auto &s = bench_store();
    for (auto _ : state) {
        auto hits = s.search(text, {});
        if (!hits || hits->size() != want)
            state.SkipWithError("unexpected hits");
        benchmark::DoNotOptimize(hits);
    }
}

void BM_SearchCommonTerm(benchmark::State &state) {
    search_for(state, "common", 200);
}
void BM_SearchRareTerm(benchmark::State &state) {
    search_for(state, "rareword", 10);
}
void BM_SearchRepeatedWord(benchmark::State &state) {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < 10000; ++i)
            t += i % 3 ? "common " : "Common, ";
        return t;
    }();
    search_for(state, text.c_str(), 200);
}

// Removing a message's search rows as deletions do (store::delete_search_rows: the row ids
// come from the message's links, then each row is deleted by row id). Each iteration removes
// another message's rows and puts them back (outside the timing).
void BM_DeleteMessageSearchRows(benchmark::State &state) {
    auto &c = bench_store().conn();
    int i = 0;
    for (auto _ : state) {
        std::string id = "m" + std::to_string((i++ * 7919) % message_count);
        must(store::delete_search_rows(c, id).has_value(), "delete");
        state.PauseTiming();
        auto m = store::message_in(c, "room", id);
        must(m && *m, "the message");
        must(store::index_message_text(c, id, "room", (*m)->author, (*m)->sent_at, (*m)->text,
                                       std::nullopt)
                 .has_value(),
             "put back");
        state.ResumeTiming();
    }
}

BENCHMARK(BM_SearchCommonTerm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareTerm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchRepeatedWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteMessageSearchRows)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    double one = report.by_function["BM_SearchCommonTerm"];
    double repeated = report.by_function["BM_SearchRepeatedWord"];
    if (one > 0 && repeated > 0)
        std::printf("\nsearch of 10,000 repeated words: %.2f ms; of the one word: %.2f ms; "
                    "ratio %.2f\n",
                    repeated * 1e3, one * 1e3, repeated / one);
    benchmark::Shutdown();
    return 0;
}
