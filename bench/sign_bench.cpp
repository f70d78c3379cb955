// Ed25519 signatures over a 200-byte message: libsodium's own signing with a ready expanded key,
// crypto::Ed25519Signer (the key expanded once) and ed25519_sign (the seed expanded on every
// call). Prints the rates and their ratios to libsodium's at the end.
#include "bench/collect.h"
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Built on the first call and shared by all three benchmarks, so they sign with the same key. The
// bytes start 3, 10, 17.
const Bytes &seed() {
    static const Bytes s = [] {
        Bytes out(crypto::ed25519_seed_size);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return out;
    }();
    return s;
}

// The cast keeps the low eight bits: i = 20 gives 261, which is stored as 5.
const Bytes &message() {
    static const Bytes m = [] {
        Bytes out(200);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(i * 13 + 1);
        return out;
    }();
    return m;
}

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

void BM_SodiumSign(benchmark::State &state) {
    // sodium_init returns 0 the first time and 1 once the library is set up, so a repeated run of
    // this function passes too.
    must(sodium_init() >= 0, "sodium_init");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto::Secret sk(crypto_sign_SECRETKEYBYTES);
    // The key pair is derived before the loop, so the rate covers signing alone.
    crypto_sign_seed_keypair(pk, sk.data(), seed().data());
    const Bytes &m = message();
    unsigned char sig[crypto_sign_BYTES];
    for (auto _ : state) {
        crypto_sign_detached(sig, nullptr, m.data(), m.size(), sk.data());
        // These two calls make the compiler treat the bytes of sig as used, so it cannot drop the
        // signing.
        benchmark::DoNotOptimize(sig);
        benchmark::ClobberMemory();
    }
    must(crypto_sign_verify_detached(sig, m.data(), m.size(), pk) == 0, "libsodium's signature");
}

void BM_SignerSign(benchmark::State &state) {
    auto signer = crypto::Ed25519Signer::from_seed(seed());
    must(signer.has_value(), "the signer");
    const Bytes &m = message();
    Bytes sig;
    for (auto _ : state) {
        sig = signer->sign(m);
        benchmark::DoNotOptimize(sig.data());
    }
    // Ed25519 signing is deterministic, so the same seed and message must give the same bytes by
    // either route. Only the last signature is compared, outside the timed loop.
    must(sig == crypto::ed25519_sign(seed(), m).value(), "the signer's signature");
}

void BM_SeedSign(benchmark::State &state) {
    const Bytes &m = message();
    Bytes sig;
    for (auto _ : state) {
        sig = crypto::ed25519_sign(seed(), m).value();
        benchmark::DoNotOptimize(sig.data());
    }
    must(crypto::ed25519_verify(crypto::ed25519_from_seed(seed())->public_key, m, sig),
         "ed25519_sign's signature");
}

BENCHMARK(BM_SodiumSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignerSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeedSign)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    const double sodium = report.by_function["BM_SodiumSign"];
    const double signer = report.by_function["BM_SignerSign"];
    const double seeded = report.by_function["BM_SeedSign"];
    // The values are times per signature, so a ratio of rates is libsodium's time over the
    // other's: 20 µs against 25 µs gives 0.80. The line is left out unless all three times are
    // above zero, which also keeps the divisions valid.
    if (sodium > 0 && signer > 0 && seeded > 0)
        std::printf("\nEd25519 signatures of 200 bytes per second: libsodium %.0f; Ed25519Signer "
                    "%.0f, ratio %.2f (at least 0.8); ed25519_sign %.0f, ratio %.2f\n",
                    1 / sodium, 1 / signer, sodium / signer, 1 / seeded, sodium / seeded);
    benchmark::Shutdown();
    return 0;
}
