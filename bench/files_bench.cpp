// Sealing and opening 256 MiB against raw single-core AES-256-GCM and SHA-256 of OpenSSL,
// measured in the same run. Prints each speed and the ratios at the end.
#include "core/files/files.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// The same 256 MiB of pseudo-random bytes go through the raw cipher, the raw hash, sealing into a
// file and opening that file again. BM_Seal leaves the file in a shared directory and its digest
// in last_seal, and BM_Open needs both, so it has to run later. Each benchmark reports the bytes
// it processed; Collect keeps the resulting speed by function name, and main prints the speeds and
// their ratios to the raw cipher.
constexpr std::size_t total = 256u << 20;
// The total must stay a multiple of this, as BM_Seal passes whole chunks only: 256 of them.
constexpr std::size_t chunk = 1u << 20;

const files::Bytes &plain() {
    static const files::Bytes data = [] {
        files::Bytes b(total);
        // A shift-and-xor generator with a fixed start gives the same bytes on each run. The start
        // must not be 0, since the state would then stay 0.
        std::uint64_t x = 88172645463325252ull;
        for (auto &c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return data;
}

test_support::TempDir &dir() {
    static test_support::TempDir d;
    return d;
}

const files::Bytes key = test_support::key(3);

// AES-256-GCM over 256 MiB in pieces of 65,536 bytes, with the key schedule prepared once.
void BM_RawAes256Gcm(benchmark::State &state) {
    auto gcm = crypto::AesGcm::make(key);
    // One output buffer serves all pieces. It has the sealed size because a sealed piece is longer
    // than its plain text.
    files::Bytes out(files::sealed_piece_size);
    const auto &p = plain();
    for (auto _ : state) {
        // The piece number i goes into the nonce, so the 4,096 pieces of a pass each get a
        // different one.
        for (std::size_t at = 0, i = 0; at < total; at += files::piece_size, ++i) {
            auto nonce = files::nonce_bytes(i, false);
            (void)gcm->seal_into(nonce, {}, std::span(p.data() + at, files::piece_size), out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_RawSha256(benchmark::State &state) {
    const auto &p = plain();
    for (auto _ : state) {
        crypto::Sha256 h;
        // The steps have the size of sealed pieces, and std::min cuts the last one to what is
        // left, so the hash never reads past the buffer.
        for (std::size_t at = 0; at < total; at += files::sealed_piece_size)
            h.update(std::span(p.data() + at, std::min(files::sealed_piece_size, total - at)));
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Empty until BM_Seal has finished a file; BM_Open takes that as the sign that there is nothing to
// open.
files::Sealed last_seal;

void BM_Seal(benchmark::State &state) {
    const auto &p = plain();
    for (auto _ : state) {
        // Each iteration writes under the same name, so the file that stays behind is the one
        // last_seal describes.
        auto f = files::File::create(dir() / "sealed");
        auto s = files::Sealer::with_key(std::move(*f), key);
        for (std::size_t at = 0; at < total; at += chunk)
            if (!s->write_all(std::span(p.data() + at, chunk)))
                state.SkipWithError("write failed");
        auto sealed = std::move(*s).finish();
        if (!sealed)
            state.SkipWithError("finish failed");
        last_seal = std::move(*sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_Open(benchmark::State &state) {
    // This happens when a filter picks BM_Open alone. The return comes before the timing loop is
    // entered.
    if (last_seal.sha256.empty()) {
        state.SkipWithError("run BM_Seal first");
        return;
    }
    files::Bytes buf(chunk);
    for (auto _ : state) {
        auto f = files::File::open_read(dir() / "sealed");
        auto o = files::Opener::make(std::move(*f), key, last_seal.sha256, total);
        std::size_t got = 0;
        // A read may return less than the buffer holds, so the loop goes on until it gets 0 and
        // adds up the lengths. An error leaves only this inner loop.
        for (;;) {
            auto n = o->read(buf);
            if (!n) {
                state.SkipWithError(n.error().message().c_str());
                break;
            }
            if (*n == 0)
                break;
            got += *n;
        }
        if (got != total)
            state.SkipWithError("short read");
    }
    // The library turns this into bytes_per_second, by default over the CPU time of the
    // benchmark's thread and not over real time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

BENCHMARK(BM_RawAes256Gcm)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Benchmarks run in the order of registration, so sealing must stay above opening.
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each run's bytes per second so that main can print the ratios.
class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> speed;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Only plain runs count: the mean or median of repetitions has the same function name
            // and would overwrite the speed. With repetitions the last one stays.
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                speed[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    auto mib = [](double v) { return v / (1 << 20); };
    auto &s = report.speed;
    // A benchmark that was filtered out or skipped has no entry and reads as 0, which the checks
    // below use to leave out its lines.
    double aes = s["BM_RawAes256Gcm"], sha = s["BM_RawSha256"];
    if (aes > 0) {
        std::printf("\nraw AES-256-GCM, one core: %8.0f MiB/s\n", mib(aes));
        if (sha > 0) {
            std::printf("raw SHA-256, one core:     %8.0f MiB/s\n", mib(sha));
            // Times per byte add up, not speeds. With 4,000 MiB/s for the cipher and 2,000 for the
            // hash, both in turn reach 1,333 MiB/s, a ratio of 0.33.
            double serial = 1.0 / (1.0 / aes + 1.0 / sha);
            std::printf("AES-GCM then SHA-256 on one core, no I/O: %8.0f MiB/s (ratio %.2f)\n",
                        mib(serial), serial / aes);
        }
        // Adding 3 to the name skips "BM_", so "BM_Seal" prints as "Seal".
        for (const char *name : {"BM_Seal", "BM_Open"})
            if (s[name] > 0)
                std::printf("%-8s %8.0f MiB/s, ratio to raw AES-256-GCM %.2f\n", name + 3,
                            mib(s[name]), s[name] / aes);
    }
    benchmark::Shutdown();
    return 0;
}
