// The leak check over 100 KB and 200 KB of prose and of texts on which the plain backtracking
// forms of its searches take time far beyond the text's length: digit runs that end in a letter
// (phone numbers), "a." repeated (e-mail addresses and passwords in addresses) and "A-" repeated
// (home addresses). Prints each text's time against the prose's (at most 3) and 200 KB against
// 100 KB (at most 2.2).
#include "bench/collect.h"
#include "core/checks/leak.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kProse =
    "The meeting moved to Thursday at 10:30, after Maria wrote that the train from Berlin was "
    "late again. We agreed to keep the draft short: three sections, a summary and a list of open "
    "questions (about 2,000 words in all). Version 2.4.1 fixed the crash, but the report still "
    "shows 15 failures out of 1,200 runs on the old machines. If you need the numbers, they are in "
    "the shared folder under reports/2024; ask Tom for access if it does not open.\n"
    "Nobody expected the review to take this long. The second reader asked for a table of the "
    "costs per month, which we did not have, and for a note on why the old supplier was dropped "
    "in March. I will write both over the weekend and send them round on Monday morning.\n";

struct Text {
    const char *name;
    std::string_view unit;
};

constexpr Text kTexts[] = {
    {"prose", kProse},
    {"digit runs", "012345678901234567890123a "},
    {"a.", "a."},
    {"A-", "A-"},
};

// Whole copies of `unit`, as many as fit in `bytes`.
std::string fill(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes)
        out += unit;
    return out;
}

void BM_Outgoing(benchmark::State &state) {
    const Text &text = kTexts[state.range(0)];
    const std::string input = fill(text.unit, static_cast<std::size_t>(state.range(1)));
    const checks::NeverMention never;
    std::size_t found = 0;
    for (auto _ : state) {
        found = checks::outgoing(input, never).size();
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(std::string(text.name) + ", " + std::to_string(found) + " findings");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}

BENCHMARK(BM_Outgoing)
    ->ArgsProduct({{0, 1, 2, 3}, {100'000, 200'000}})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    auto time = [&](int text, int bytes) {
        return report.cpu["BM_Outgoing/" + std::to_string(text) + "/" + std::to_string(bytes)];
    };
    const double prose = time(0, 100'000);
    if (prose > 0) {
        std::printf("\n%-12s %12s %12s %16s %16s\n", "text", "100 KB (ms)", "200 KB (ms)",
                    "to prose (<= 3)", "200/100 (<= 2.2)");
        for (int i = 0; i < static_cast<int>(std::size(kTexts)); ++i) {
            const double small = time(i, 100'000);
            const double large = time(i, 200'000);
            if (small <= 0 || large <= 0)
                continue;
            std::printf("%-12s %12.1f %12.1f %16.2f %16.2f\n", kTexts[i].name, small * 1e3,
                        large * 1e3, small / prose, large / small);
        }
    }
    benchmark::Shutdown();
    return 0;
}
