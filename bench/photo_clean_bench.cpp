// Cleaning a 20 MB JPEG against copying the same bytes in the same run. The picture is made in
// memory: a JFIF header, an Exif block with an orientation, an XMP block and a comment, the
// tables, then 20 MB of entropy-coded data as a camera writes it (every FF stuffed with 00, a
// restart marker every 4 KiB) and the end marker. Prints the ratio clean / copy, which must stay
// at most 4.
#include "core/photo/photo.h"

#include "bench/collect.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using photo::Bytes;

void segment(Bytes &out, std::uint8_t code, const Bytes &payload) {
    const std::size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, code, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

const Bytes &picture() {
    static const Bytes jpeg = [] {
        constexpr std::size_t scan_bytes = 20 * 1000 * 1000;
        Bytes out{0xFF, 0xD8};
        segment(out, 0xE0, text(std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
        Bytes exif = text(std::string_view("Exif\0\0", 6));
        const auto tiff = photo::exif_orientation_tiff(6);
        exif.insert(exif.end(), tiff.begin(), tiff.end());
        exif.resize(exif.size() + 20000, 0x2A); // the rest of a camera's Exif block, a preview
        segment(out, 0xE1, exif);
        Bytes xmp = text(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
        xmp.resize(xmp.size() + 8000, ' ');
        segment(out, 0xE1, xmp);
        segment(out, 0xFE, text("a comment"));
        segment(out, 0xDB, Bytes(65, 1));
        segment(out, 0xC0, {8, 0x0F, 0xA0, 0x17, 0x70, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
        segment(out, 0xC4, Bytes(200, 3));
        segment(out, 0xDD, {0x10, 0});
        segment(out, 0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
        std::mt19937_64 random(7);
        std::uint8_t restart = 0;
        const std::size_t start = out.size();
        while (out.size() - start < scan_bytes) {
            for (int k = 0; k < 4096; ++k) {
                const auto b = static_cast<std::uint8_t>(random());
                out.push_back(b);
                if (b == 0xFF)
                    out.push_back(0x00);
            }
            out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + (restart++ & 7))});
        }
        out.insert(out.end(), {0xFF, 0xD9});
        return out;
    }();
    return jpeg;
}

void BM_Copy(benchmark::State &state) {
    const Bytes &jpeg = picture();
    for (auto _ : state) {
        Bytes copy(jpeg.begin(), jpeg.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

void BM_Clean(benchmark::State &state) {
    const Bytes &jpeg = picture();
    for (auto _ : state) {
        auto cleaned = photo::clean(jpeg);
        if (!cleaned || cleaned->removed.size() != 3) {
            state.SkipWithError("the picture did not clean");
            return;
        }
        benchmark::DoNotOptimize(cleaned->bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(BM_Clean)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("picture: %zu bytes\n", picture().size());
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    const double copy = report.by_function["BM_Copy"], clean = report.by_function["BM_Clean"];
    if (copy <= 0 || clean <= 0)
        return 1;
    const double ratio = clean / copy;
    std::printf("cleaning %.1f ms, copying %.1f ms: ratio %.2f (at most 4)\n", clean * 1e3,
                copy * 1e3, ratio);
    return ratio <= 4 ? 0 : 1;
}
