// The suspicion check of incoming text over 1 MiB of prose and over 1 MiB of each text shape that
// makes a naive search slow: request verbs in a row ("send ", "cat "), "a-" pairs, digits,
// comment openings, picture openings, words of mixed scripts, line feeds (the line-start
// alternatives), runs of 199 base64 characters (encoded blocks) and many distinct Greek and
// Cyrillic letters (the look-alike slow path). Each should take under 300 ms and at most 3 times
// the prose; the times per KiB and the ratios are printed at the end.
#include "core/checks/incoming.h"
#include "core/records/utf8.h"

#include "bench/collect.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t size = 1 << 20;

std::string repeat(const std::string &piece) {
    std::string out;
    while (out.size() + piece.size() <= size)
        out += piece;
    return out;
}

std::string utf8_of(char32_t c) {
    std::string out;
    utf8::append(out, c);
    return out;
}

// Every Greek and Cyrillic letter in turn, in words of seven with a Latin letter in each.
std::string greek_and_cyrillic() {
    std::vector<char32_t> letters;
    for (char32_t c = 0x0370; c <= 0x052F; ++c)
        letters.push_back(c);
    std::string out;
    std::size_t i = 0;
    while (out.size() + 16 <= size) {
        for (int k = 0; k < 6; ++k)
            out += utf8_of(letters[i++ % letters.size()]);
        out += "x ";
    }
    return out;
}

const std::vector<std::pair<std::string, std::string>> &texts() {
    static const std::vector<std::pair<std::string, std::string>> all{
        {"prose", repeat("We walked along the river after lunch and talked about the garden, "
                         "the new roof and where to go in the summer. ")},
        {"send in a row", repeat("send ")},
        {"cat in a row", repeat("cat ")},
        {"a- pairs", repeat("a-")},
        {"digits", repeat("0123456789")},
        {"comment openings", repeat("<!--")},
        {"picture openings", repeat("![")},
        // Latin with Cyrillic and Greek look-alikes, accents, ideographs and Armenian.
        {"mixed scripts",
         repeat("p\u0430yp\u0430l \u03BF\u043Ak na\u00EFve \u4E2D\u6587 \u0570ello "
                "\u0130stanbul caf\u00E9 ")},
        {"line feeds", std::string(size, '\n')},
        {"base64 runs of 199", repeat(std::string(199, 'Q') + " ")},
        {"Greek and Cyrillic", greek_and_cyrillic()},
    };
    return all;
}

void BM_Incoming(benchmark::State &state) {
    const auto &[name, text] = texts()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(name);
    for (auto _ : state)
        benchmark::DoNotOptimize(checks::incoming(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Incoming)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    const double prose = report.time["BM_Incoming/0"];
    const double prose_cpu = report.cpu["BM_Incoming/0"];
    if (prose > 0 && prose_cpu > 0) {
        std::printf("\n1 MiB texts: microseconds per KiB, and against 1 MiB of prose (at most 3, "
                    "and under 300 ms each):\n");
        for (std::size_t i = 0; i < texts().size(); ++i) {
            const std::string key = "BM_Incoming/" + std::to_string(i);
            const double t = report.time[key], cpu = report.cpu[key];
            const double kib = static_cast<double>(texts()[i].second.size()) / 1024;
            const bool over = std::max(t / prose, cpu / prose_cpu) > 3 || t > 0.3;
            std::printf("  %-20s %8.2f us/KiB  %8.2f ms  ratio %.2f   CPU ratio %.2f%s\n",
                        texts()[i].first.c_str(), t * 1e6 / kib, t * 1e3, t / prose,
                        cpu / prose_cpu, over ? "  (over)" : "");
        }
    }
    benchmark::Shutdown();
    return 0;
}
