// Opening an up-to-date store (key check, write-ahead log, one migration transaction, the MLS
// storage's check) and creating a new one (all schema steps).
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

void BM_OpenUpToDateStore(benchmark::State &state) {
    test_support::TempDir dir;
    auto path = dir / "store.db";
    if (auto s = store::Store::open(path, test_support::key(), false); !s) {
        state.SkipWithError(s.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto s = store::Store::open(path, test_support::key(), true);
        if (!s) {
            state.SkipWithError(s.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(s->conn().raw());
    }
}
BENCHMARK(BM_OpenUpToDateStore)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_CreateNewStore(benchmark::State &state) {
    test_support::TempDir dir;
    int n = 0;
    bool failed = false;
    for (auto _ : state) {
        auto path = dir / ("store-" + std::to_string(n++) + ".db");
        {
            // Closing (the final checkpoint) counts as part of creating.
            auto s = store::Store::open(path, test_support::key(), false);
            if (!s) {
                state.SkipWithError(s.error().message().c_str());
                failed = true;
            }
        }
        if (failed)
            break;
        state.PauseTiming();
        std::error_code ec;
        for (const char *suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path.string() + suffix, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateNewStore)->Unit(benchmark::kMillisecond)->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
