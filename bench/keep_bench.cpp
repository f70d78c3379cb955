// The keep rules over 100,000 message files in 1,000 rooms: planning the keep jobs, the storage
// view and the thinning plan, each against reading the file rows alone (store::Store::file_keeping)
// in the same run. Prints each ratio (each should be at most 2).
//
// Every tenth room keeps nothing ("0"), and its files are candidates that planning looks at and
// passes over; another tenth has times of its own; the rest go by the device's 30 days for photos
// and 90 for other files. Outside the "0" rooms nine files in ten are kept, the rest gone or
// waiting for a retry, so nothing reaches the relay.
#include "bench/collect.h"
#include "core/files/keep.h"
#include "core/files/keeping.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// World fills one store with rooms, messages and file rows, sets the keep times and then hands the
// store to a client with a fixed clock. The four benchmarks work on that one store: BM_FileRows
// gives the base time, and the other three run the planning, the storage view and the thinning
// plan over the same rows. Each checks its result against what the fill must lead to, so a broken
// fill shows as an error instead of a fast time. Collect gathers the times and main divides them
// by the base.
constexpr int room_count = 1000;
constexpr int files_per_room = 100;
constexpr std::int64_t day = 86'400'000;
// A fixed moment in milliseconds, so that the ages of the files, and with them the work measured,
// are the same whenever this runs.
constexpr std::int64_t now = 1'800'000'000'000;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// The client, which owns the store, is declared after the directory and so is destroyed before it.
struct World {
    test_support::TempDir dir;
    std::optional<net::Client> client;

    World() {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        must(st.has_value(), "opening the store");
        must(st->create_identity(std::string(32, 'b') + "/pc").has_value(), "identity");
        auto &c = st->conn();
        // All rows go in under one transaction; otherwise each of the more than 200,000 inserts
        // would commit by itself.
        must(c.exec("BEGIN").has_value(), "BEGIN");
        // Counts on across the rooms, n = r * 100 + i, so ids, file names and references are
        // unique in the whole store.
        int n = 0;
        for (int r = 0; r < room_count; ++r) {
            char room[16];
            std::snprintf(room, sizeof room, "room-%04d", r);
            must(c.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", std::string(room))
                     .has_value(),
                 "room");
            const bool keeps_nothing = r % 10 == 0;
            for (int i = 0; i < files_per_room; ++i, ++n) {
                char id[33];
                // 32 hex digits with leading zeros, plus the closing null byte. The last file, n =
                // 99,999, gets an id ending in 186a0.
                std::snprintf(id, sizeof id, "%032x", n + 1);
                // The age in days runs from 0 to 399. As 7919 and 400 share no factor, 400 files
                // in a row get 400 different ages in mixed order: 0, 319, 238 and so on. Files
                // therefore lie on both sides of the 7, 30 and 90 day limits.
                const std::int64_t sent = now - (static_cast<std::int64_t>(n) * 7919 % 400) * day;
                must(c.run("INSERT INTO messages (id, room, author, author_kind, sent_at, text)"
                           " VALUES (?1, ?2, 'p/d', 'person', ?3, 'some words of text')",
                           std::string(id), std::string(room), sent)
                         .has_value(),
                     "message");
                const bool photo = n % 3 == 0;
                // Kept, gone or waiting for a retry, written with the row.
                const int shape = keeps_nothing ? 0 : i % 10 == 3 ? 1 : i % 10 == 7 ? 2 : 3;
                // Shape 1 is gone, 2 waits for a retry, 3 is kept and 0 is none of these. A room
                // that keeps something has 10 gone, 10 waiting and 80 kept files. A CASE without
                // ELSE gives NULL, so the retry time and reason are set for shape 2 only and
                // kept_at for shape 3 only. The retry lies 1,000 days after now, so it is never
                // due under the fixed clock.
                must(c.run("INSERT INTO message_files (message_id, name, size, mime, file_ref,"
                           " key, sha256, gone, keep_next_at, keep_fail_count, keep_failed_reason,"
                           " kept_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
                           " CASE WHEN ?9 THEN ?10 END, ?9, CASE WHEN ?9 THEN 'later' END,"
                           " CASE WHEN ?11 THEN ?12 END)",
                           std::string(id), "file-" + std::to_string(n),
                           std::int64_t{1000} + n % 5000,
                           std::string(photo ? "image/jpeg" : "application/pdf"),
                           "ref-" + std::to_string(n), std::string(64, '1'), std::string(64, '2'),
                           std::int64_t{shape == 1}, std::int64_t{shape == 2}, now + 1000 * day,
                           std::int64_t{shape == 3}, sent)
                         .has_value(),
                     "file");
            }
        }
        must(c.exec("COMMIT").has_value(), "COMMIT");
        must(keep::set_device_keep(*st, keep::FileKind::Photo, *keep::KeepTime::days(30))
                 .has_value(),
             "device photos");
        must(keep::set_device_keep(*st, keep::FileKind::Other, *keep::KeepTime::days(90))
                 .has_value(),
             "device files");
        // The room names are formatted exactly as in the fill, so the settings land on the rooms
        // made there.
        for (int r = 0; r < room_count; ++r) {
            char room[16];
            std::snprintf(room, sizeof room, "room-%04d", r);
            // Rooms 0, 10, 20 and so on, 100 in all, get zero for both kinds; it takes both to
            // keep nothing.
            if (r % 10 == 0)
                for (auto kind : {keep::FileKind::Photo, keep::FileKind::Other})
                    must(keep::set_room_keep(*st, room, kind, keep::KeepTime::zero()).has_value(),
                         "room zero");
            // Another 100 rooms get a shorter time for photos than the device's and no end for
            // other files. The remaining 800 have no setting of their own.
            if (r % 10 == 5) {
                must(keep::set_room_keep(*st, room, keep::FileKind::Photo, *keep::KeepTime::days(7))
                         .has_value(),
                     "room photos");
                must(
                    keep::set_room_keep(*st, room, keep::FileKind::Other, keep::KeepTime::forever())
                        .has_value(),
                    "room files");
            }
        }
        // The store moves into the client, so st is not usable after this and the benchmarks reach
        // it through store(). Nothing here calls connect.
        auto made =
            net::Client::make(std::move(*st), "http://127.0.0.1:9", net::own_store_services());
        must(made.has_value(), "the client");
        client.emplace(std::move(*made));
        // Planning must see the same now that the ages and retry times were computed from; with
        // the real clock the waiting files could fall due.
        client->set_keep_clock([] { return now; });
    }
    store::Store &store() { return client->store(); }
};

World &world() {
    static World w;
    return w;
}

void BM_FileRows(benchmark::State &state) {
    auto &st = world().store();
    for (auto _ : state) {
        auto rows = st.file_keeping();
        // All 100,000 rows must come back, or the base time would be too short and the ratios too
        // high.
        if (!rows || rows->size() != room_count * files_per_room)
            state.SkipWithError("the file rows could not be read");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_Planning(benchmark::State &state) {
    auto &c = *world().client;
    for (auto _ : state) {
        auto problems = c.plan_keep_arrivals();
        // The fill leaves nothing to fetch: files are kept, gone, not yet due or in a room that
        // keeps nothing. A job here would mean that more than the idle planning was timed.
        if (!problems.empty() || !c.take_keep_jobs().empty())
            state.SkipWithError("planning found work");
    }
}

void BM_StorageView(benchmark::State &state) {
    auto &st = world().store();
    for (auto _ : state) {
        // One entry per room is expected, also for the rooms that keep nothing.
        auto view = keep::storage_rooms(st);
        if (!view || view->size() != room_count)
            state.SkipWithError("the storage view failed");
        benchmark::DoNotOptimize(view);
    }
}

void BM_ThinPlan(benchmark::State &state) {
    auto &st = world().store();
    for (auto _ : state) {
        auto plan = keep::thin_plan(st, now);
        // Some files must be past their time. File 100, the first of room-0001, is a kept PDF 300
        // days old against a limit of 90. Nothing carries the plan out, so each iteration finds
        // targets again.
        if (!plan || plan->targets.empty())
            state.SkipWithError("the thin plan failed");
        benchmark::DoNotOptimize(plan);
    }
}

// MinTime adds a part to the run's full name, which is why main looks the times up by function
// name.
BENCHMARK(BM_FileRows)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Planning)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageView)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinPlan)->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    world(); // the store is made before any timing
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    // The times are in seconds whatever unit the table shows, hence the factor 1e3 when printing.
    const double rows = report.by_function["BM_FileRows"];
    if (rows > 0) {
        std::printf("\nfile rows alone: %.1f ms\n", rows * 1e3);
        // contains() keeps a benchmark that was filtered out from being printed as 0 ms.
        for (const char *name : {"BM_Planning", "BM_StorageView", "BM_ThinPlan"})
            if (report.by_function.contains(name))
                std::printf("%s: %.1f ms, ratio %.2f (at most 2)\n", name,
                            report.by_function[name] * 1e3, report.by_function[name] / rows);
    }
    benchmark::Shutdown();
    return 0;
}
