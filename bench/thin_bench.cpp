// Thinning kept files: commands::thin_now over 1,000 and over 10,000 kept files that are all due
// (the device keeps other files "0"), each re-checked, its copy removed and its mark cleared.
// Between runs the copies and marks are put back with the clock paused. Prints the ratio of the
// two (at most 12: the cost grows with the files, not with their square).
#include "app/commands/storage/keep_times.h"
#include "app/state/state.h"
#include "bench/collect.h"
#include "core/files/keep.h"
#include "core/net/own_store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// File n belongs to room n % 10, so 1,000 files make 100 per room and 10,000 make 1,000.
constexpr int rooms = 10;
// A fixed time in milliseconds, used both for the marks and as the time passed to thin_now, so the
// result does not depend on the day of the run.
constexpr std::int64_t now = 1'800'000'000'000;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// dir is declared first and so destroyed last, after the account whose client owns the store
// inside it.
struct ThinWorld {
    test_support::TempDir dir;
    state::Account account;
    std::vector<std::string> paths;

    explicit ThinWorld(int files) {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        must(st.has_value(), "opening the store");
        must(st->create_identity(std::string(32, 'b') + "/pc").has_value(), "identity");
        auto &c = st->conn();
        // One transaction for the whole setup; otherwise SQLite would commit each of the 20,000
        // inserts for 10,000 files separately.
        must(c.exec("BEGIN").has_value(), "BEGIN");
        for (int r = 0; r < rooms; ++r)
            must(c.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", "room-" + std::to_string(r))
                     .has_value(),
                 "room");
        for (int n = 0; n < files; ++n) {
            char id[33];
            // 32 hexadecimal digits and the terminator fill the 33 bytes exactly. n = 9 gives an
            // id ending in 0a.
            std::snprintf(id, sizeof id, "%032x", n + 1);
            const std::string room = "room-" + std::to_string(n % rooms);
            const std::string ref = "ref-" + std::to_string(n);
            must(c.run("INSERT INTO messages (id, room, author, author_kind, sent_at, text)"
                       " VALUES (?1, ?2, 'p/d', 'person', ?3, 'a file')",
                       std::string(id), room, now - n)
                     .has_value(),
                 "message");
            must(c.run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key,"
                       " sha256, kept_at) VALUES (?1, 'f.pdf', 1000, 'application/pdf', ?2, ?3,"
                       " ?4, ?5)",
                       std::string(id), ref, std::string(64, '1'), std::string(64, '2'), now)
                     .has_value(),
                 "file");
            // The path is worked out while st is still at hand and kept for put_back. Each ref is
            // different, so the files do not share a copy.
            auto path = keep::kept_path(*st, room, ref);
            must(path.has_value(), "the kept path");
            paths.push_back(path->native());
        }
        must(c.exec("COMMIT").has_value(), "COMMIT");
        must(keep::set_device_keep(*st, keep::FileKind::Photo, keep::KeepTime::forever())
                 .has_value(),
             "device photos");
        // The PDF rows count as other files. With a keep time of zero they are due even though
        // their mark equals now, so thin_now should find them all.
        must(keep::set_device_keep(*st, keep::FileKind::Other, keep::KeepTime::zero()).has_value(),
             "device files");
        // put_back opens files with O_CREAT, which does not make missing directories, so each
        // room's directory must exist beforehand.
        for (int r = 0; r < rooms; ++r)
            std::filesystem::create_directories(st->files_dir() / ("room-" + std::to_string(r)));
        // The store moves into the client here, so everything that uses st has to come before.
        // Later access goes through the account's client, which this benchmark does not connect.
        auto made =
            net::Client::make(std::move(*st), "http://127.0.0.1:9", net::own_store_services());
        must(made.has_value(), "the client");
        account.inner.client.emplace(std::move(*made));
    }

    // The copies on disk and their marks, as before a thinning.
    void put_back() {
        for (const auto &p : paths) {
            // The copies are empty files, whatever size their rows state. Each descriptor is
            // closed at once, so 10,000 files do not use up the process's limit.
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            must(fd >= 0, "a kept copy");
            ::close(fd);
        }
        must(account.inner.client->store()
                 .conn()
                 .run("UPDATE message_files SET kept_at = ?1", now)
                 .has_value(),
             "the marks");
    }
};

void BM_ThinNow(benchmark::State &state) {
    const int files = static_cast<int>(state.range(0));
    // The library may call this function several times while it looks for an iteration count, and
    // each call builds a new world outside the timed loop.
    ThinWorld world(files);
    for (auto _ : state) {
        state.PauseTiming();
        // Thinning removes the copies and marks, so without this the second iteration would find
        // nothing to do.
        world.put_back();
        state.ResumeTiming();
        auto thinned = commands::thin_now(world.account, now);
        // A wrong count marks the run as failed, so a pass that skipped files is not reported as a
        // fast one.
        if (!thinned || thinned->count != static_cast<std::uint64_t>(files))
            state.SkipWithError("the thinning did not remove every file");
    }
}

BENCHMARK(BM_ThinNow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    // The minimum time set at registration is part of the name, so the two must change together.
    const double small = report.time["BM_ThinNow/1000/min_time:1.000"];
    const double large = report.time["BM_ThinNow/10000/min_time:1.000"];
    // Ten times the files should cost about ten times as much: 20 ms and 220 ms give 11.00, while
    // a quadratic cost would come near 100.
    if (small > 0 && large > 0)
        std::printf("\n1,000 files: %.1f ms, 10,000 files: %.1f ms, ratio %.2f (at most 12)\n",
                    small * 1e3, large * 1e3, large / small);
    benchmark::Shutdown();
    return 0;
}
