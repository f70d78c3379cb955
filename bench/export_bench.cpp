// The data export of 100,000 messages in 200 rooms on a real encrypted store, with a kept file
// in every room, against writing the store's history snapshot alone into a file. Run without
// arguments; it prints the ratio after the benchmark table (at most 4).
#include "core/export/export.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/snapshot/snapshot.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// Both timed functions share one store, which made() fills on the first call and hands out again
// afterwards. BM_SnapshotAlone writes the history alone into a file, BM_ExportMyData runs the
// whole export, and each iteration gets a fresh output directory. Keep records the real time of
// each run while the table is printed, and main looks up the two runs by their full names and
// divides them. A failed step ends the process through fail(), so no ratio comes from a partly
// filled store.
const std::string me(32, 'a');
const std::string author = std::string(32, 'b') + "/laptop";
constexpr int room_count = 200;
constexpr std::int64_t message_count = 100'000;

// Callers dereference a result straight after their check, so this must not return.
[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    test_support::abort_run();
}

// The remainder spreads messages evenly: message 0 goes to room-0, message 199 to room-199 and
// message 200 to room-0 again, which gives 500 messages a room.
std::string room_id(std::int64_t i) {
    return "room-" + std::to_string(i % room_count);
}

// A kept file of 4 KiB for the message, sealed into the store's folder of kept files.
message::FileRef kept_file(store::Store &s, const std::string &room, const std::string &ref) {
    auto path = keep::kept_path(s, room, ref);
    if (!path)
        fail(path.error().message());
    std::filesystem::create_directories(path->parent_path());
    auto out = files::File::create(*path);
    if (!out)
        fail("create");
    auto key = crypto::random_bytes(files::key_size);
    // The sealer takes over the open file, so out must not be used from here on.
    auto sealer = files::Sealer::with_key(std::move(*out), key);
    if (!sealer)
        fail(sealer.error().message());
    const std::string plain(4096, 'k');
    if (!sealer->write_all(
            std::span(reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size())))
        fail("seal");
    // Finishing uses up the sealer and yields the digest that the file reference below has to
    // carry.
    auto sealed = std::move(*sealer).finish();
    if (!sealed)
        fail(sealed.error().message());
    // The size is that of the plain text, 4096, not of the sealed file. The random key exists only
    // here once the function returns, so the reference must carry it.
    return {"notes.txt", "application/octet-stream", plain.size(),
            ref,         snapshot::hex(key),         snapshot::hex(sealed->sha256)};
}

// The store is declared after the directory, so it is destroyed first, while the directory object
// still exists.
struct Made {
    test_support::TempDir dir;
    std::optional<store::Store> store;
};

Made &made() {
    static Made m;
    // The store is put in place only as the last step below, so a filled optional means that the
    // whole setup is done.
    if (m.store)
        return m;
    auto s = store::Store::open(m.dir / "store.db", test_support::key(), false);
    if (!s)
        fail(s.error().message());
    if (auto r = s->import_account_key(account_fixture::key_text(1)); !r)
        fail(r.error().message());
    if (auto r = s->create_identity(me + "/desk"); !r)
        fail(r.error().message());
    auto &conn = s->conn();
    // One transaction covers all the inserts, so the 100,000 messages don't each pay for a commit
    // of their own.
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        fail(tx.error().text);
    for (int r = 0; r < room_count; ++r) {
        if (!conn.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room_id(r)) ||
            !conn.run("INSERT INTO room_names (room, name) VALUES (?1, ?2)", room_id(r),
                      "Room number " + std::to_string(r)))
            fail("room");
    }
    for (std::int64_t i = 0; i < message_count; ++i) {
        store::Message m;
        m.id = "m" + std::to_string(i);
        m.room = room_id(i);
        m.author = author;
        m.sent_at = 1'700'000'000'000 + i * 1000;
        m.text = "message number " + std::to_string(i) + " with a few words of ordinary chat in it";
        if (auto r = store::insert_message(conn, m, {}); !r)
            fail(r.error().message());
        // The first 200 messages fall into 200 different rooms, so this gives each room exactly
        // one file. Message m7 lies in room-7 and its file has the reference "refm7".
        if (i < room_count) {
            if (auto r =
                    store::insert_files(conn, m.room, m.id, {kept_file(*s, m.room, "ref" + m.id)});
                !r)
                fail(r.error().message());
        }
    }
    if (auto r = tx->commit(); !r)
        fail(r.error().text);
    // The reference is rebuilt here from the number alone and must match the "ref" + m.id used at
    // the insert.
    for (std::int64_t i = 0; i < room_count; ++i)
        if (auto r = s->mark_file_kept(room_id(i), "refm" + std::to_string(i), 1); !r)
            fail(r.error().message());
    m.store.emplace(std::move(*s));
    return m;
}

void BM_SnapshotAlone(benchmark::State &state) {
    // Called before the loop, so that filling the store is not timed.
    auto &m = made();
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir out;
        state.ResumeTiming();
        auto f = files::File::create(out / "history.jsonl");
        if (!f)
            fail("create");
        snapshot::FileWriter w(*f);
        auto n = m.store->export_snapshot(w, false, std::nullopt);
        if (!n)
            fail(n.error().message());
        // Closing belongs to the timed work, and its result is checked because a write error may
        // show only here.
        if (!f->close())
            fail("close");
        benchmark::DoNotOptimize(*n);
    }
}

void BM_ExportMyData(benchmark::State &state) {
    auto &m = made();
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir out;
        state.ResumeTiming();
        auto report = data_export::export_my_data(*m.store, out.path(), "desk", 1'750'237'503'000);
        if (!report)
            fail(report.error().text());
        // An export that left files out would do less work and make the ratio look better than it
        // is.
        if (report->files_copied != room_count)
            fail("not every kept file was copied");
        benchmark::DoNotOptimize(report->messages);
    }
}

// The fixed count becomes part of the run's name ("/iterations:3"). Whoever changes it must change
// the names that main looks up.
BENCHMARK(BM_SnapshotAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportMyData)->Unit(benchmark::kMillisecond)->Iterations(3);

class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        // The time is per iteration in the run's own unit. Both benchmarks use milliseconds, so
        // their ratio needs no conversion.
        for (const auto &r : runs)
            ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    // A run that a filter left out is not in the map and reads as 0. Without the snapshot's time
    // no ratio is printed; with 400 ms alone and 1,000 ms exported it is 2.50.
    const double alone = keep.ms["BM_SnapshotAlone/iterations:3"];
    const double exported = keep.ms["BM_ExportMyData/iterations:3"];
    if (alone > 0)
        printf("export_my_data / export_snapshot: %.2f (at most 4)\n", exported / alone);
    return 0;
}
