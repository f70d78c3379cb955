// The page's bridge in the real window (run under xvfb-run): a command's round trip from the page
// and back, and answers of 1 MiB and 28 MiB. Prints the time per call and the ratio of the two
// answer sizes (the larger must cost at most 40 times the smaller).
#include "app/testing/app_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using nlohmann::json;

app_fixture::App &app() {
    app_fixture::App &a = app_fixture::App::get();
    if (!a.started()) {
        std::fprintf(stderr, "the app did not start: %s\n", a.failure().c_str());
        std::exit(1);
    }
    return a;
}

void BM_RoundTrip(benchmark::State &state) {
    auto bound = app().bind(
        "rooms", [](const dispatcher::Args &) -> dispatcher::Result { return json::array(); });
    constexpr int calls = 100;
    for (auto _ : state) {
        auto r = app().script("for (let i = 0; i < " + std::to_string(calls) +
                              "; ++i) await __QUENDAL__.invoke('rooms', {}); return 1;");
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * calls);
}

void BM_Answer(benchmark::State &state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    std::string text(size, 'A');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('A' + i % 26);
    auto answer = std::make_shared<const json>(std::move(text));
    auto bound = app().bind(
        "photo_data", [answer](const dispatcher::Args &) -> dispatcher::Result { return *answer; });
    for (auto _ : state) {
        auto r = app().script("const v = await __QUENDAL__.invoke('photo_data', "
                              "{room: 'r', message: 'm', index: 0}); return v.length;",
                              std::chrono::minutes(5));
        if (!r || *r != std::to_string(size)) {
            state.SkipWithError(r ? ("answer of length " + *r).c_str() : r.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The machine may be busy with other work: each size runs five times and the fastest counts.
BENCHMARK(BM_Answer)
    ->Arg(1)
    ->Arg(28)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min",
                        [](const std::vector<double> &v) {
                            return *std::min_element(v.begin(), v.end());
                        })
    ->DisplayAggregatesOnly(true);

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> per_iteration_ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "min"))
                per_iteration_ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    app(); // start-up is not measured
    Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    auto &t = report.per_iteration_ms;
    if (t.contains("BM_RoundTrip/min_time:2.000"))
        std::printf("\nbridge round trip: %.3f ms per call\n",
                    t["BM_RoundTrip/min_time:2.000"] / 100);
    double one = t["BM_Answer/1/min_time:1.000/repeats:5_min"];
    double big = t["BM_Answer/28/min_time:1.000/repeats:5_min"];
    if (one > 0 && big > 0)
        std::printf("answer of 28 MiB: %.1f ms, of 1 MiB: %.1f ms (fastest of five), ratio %.1f "
                    "(at most 40)\n",
                    big, one, big / one);
    benchmark::Shutdown();
    return 0;
}
