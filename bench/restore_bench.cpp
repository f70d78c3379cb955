// Restoring a backup folder's full piece of 100,000 messages in 200 rooms into a fresh store of
// the same person, against importing the same history from a plain snapshot file, on real
// encrypted stores and real folders. Run without arguments; it prints the ratio after the
// benchmark table.
#include "core/backup/recovery_key.h"
#include "core/backup/restore.h"
#include "core/backup/writing.h"
#include "core/checks/incoming.h"
#include "core/files/files.h"
#include "core/snapshot/snapshot.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Times two ways of filling an empty encrypted store with one history and prints their ratio.
// backup_made builds the source once: a store with the messages, its backup folder and recovery
// key, and a plain export of the same store. Each iteration then takes a new store from fresh,
// fills it through import_snapshot or restore_from_folder, and removes it with drop; the clock is
// paused while stores are made and removed. Keep notes the times by benchmark name, and main looks
// up both names for the ratio.
const std::string me(32, 'a');
const std::string author = std::string(32, 'b') + "/laptop";
constexpr int room_count = 200;
constexpr std::int64_t message_count = 100'000;

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    test_support::abort_run();
}

// Messages go round the rooms by remainder: 0, 200 and 400 all land in room-0, so each room gets
// 500. Numbers 0 to 199 pass through unchanged, so the same function names the rooms when they are
// inserted.
std::string room_id(std::int64_t i) {
    return "room-" + std::to_string(i % room_count);
}

struct Backup {
    test_support::TempDir dir;
    fs::path folder;
    std::optional<backup::RecoveryKey> key;
    int stores = 0;
};

// A store with the history, backed up into one full piece, and the same history as a plain
// snapshot file.
Backup &backup_made() {
    // The static is filled at the first call, which both benchmarks make before their loops, so
    // building the history is not timed.
    static Backup *made = [] {
        auto *b = new Backup;
        auto s = store::Store::open(b->dir / "store.db", test_support::key(), false);
        if (!s)
            fail(s.error().message());
        auto &st = *s;
        if (auto r = st.import_account_key(account_fixture::key_text(1)); !r)
            fail(r.error().message());
        if (auto r = st.create_identity(me + "/desk"); !r)
            fail(r.error().message());
        for (int r = 0; r < room_count; ++r)
            if (!st.conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room_id(r)))
                fail("room");
        {
            // One transaction holds all the inserts, so the store commits once and not 100,000
            // times.
            auto tx = db::Transaction::immediate(st.conn());
            if (!tx)
                fail(tx.error().text);
            for (std::int64_t i = 0; i < message_count; ++i) {
                store::Message m;
                m.id = "m" + std::to_string(i);
                m.room = room_id(i);
                m.author = author;
                // Messages lie one second apart, so neighbours within one room are 200 seconds
                // apart and no two share a time.
                m.sent_at = 1'700'000'000'000 + i * 1000;
                m.text =
                    "message number " + std::to_string(i) + " with a few words of ordinary chat";
                if (auto r = store::insert_message(st.conn(), m, {}); !r)
                    fail(r.error().message());
            }
            if (auto r = tx->commit(); !r)
                fail(r.error().text);
        }
        auto on = backup_folder::turn_folder_backup_on(st, b->dir / "chosen", 1);
        if (!on || !on->recovery_key)
            fail(on ? "no recovery key" : on.error().message());
        b->folder = on->folder;
        b->key.emplace(backup::RecoveryKey::parse(*on->recovery_key).value());
        // The result has two layers: an error, or a success that may hold no piece. Anything but
        // piece 1 ends the run.
        auto run = backup_folder::write_backup(st, 2);
        if (!run || !*run || (*run)->piece != 1u)
            fail(run ? "no full piece" : run.error().message());
        auto f = files::File::create(b->dir / "plain.jsonl");
        if (!f)
            fail("create");
        snapshot::FileWriter out(*f);
        if (auto n = st.export_snapshot(out, false, std::nullopt); !n)
            fail(n.error().message());
        // Closing is checked too, as a write error may surface only here and leave a short file
        // for the import.
        if (!f->close())
            fail("close");
        return b;
    }();
    return *made;
}

// A fresh store of the same person in a folder of its own; with the account key when asked.
store::Store fresh(Backup &b, bool account_key) {
    // The counter goes up before the name is formed, so the first folder is fresh-1 and b.stores
    // keeps the newest number for drop.
    const fs::path own = b.dir / ("fresh-" + std::to_string(++b.stores));
    fs::create_directories(own);
    auto s = store::Store::open(own / "store.db", test_support::key(), false);
    if (!s)
        fail(s.error().message());
    if (auto r = s->create_identity(me + "/phone"); !r)
        fail(r.error().message());
    if (account_key)
        if (auto r = s->import_account_key(account_fixture::key_text(1)); !r)
            fail(r.error().message());
    return std::move(*s);
}

// Removes only the newest store's folder, so it has to run before the next call of fresh, and
// after the store in it is closed. A failed removal does not end the run.
void drop(Backup &b) {
    std::error_code ignored;
    fs::remove_all(b.dir / ("fresh-" + std::to_string(b.stores)), ignored);
}

bool bench_screen(const std::vector<std::string> &parts) {
    return !checks::incoming_parts(parts).empty();
}

void BM_ImportPlainFile(benchmark::State &state) {
    auto &b = backup_made();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<store::Store> into(fresh(b, true));
        state.ResumeTiming();
        auto f = files::File::open_read(b.dir / "plain.jsonl");
        if (!f)
            fail("open");
        snapshot::FileReader in(*f);
        auto counts = into->import_snapshot(in, bench_screen);
        // An import that took in fewer messages would look faster than it is, so the count must
        // match exactly.
        if (!counts || counts->second != static_cast<std::uint64_t>(message_count))
            fail(counts ? "not every message was imported" : counts.error().message());
        state.PauseTiming();
        into.reset();
        drop(b);
        state.ResumeTiming();
    }
}

void BM_RestoreFullPiece(benchmark::State &state) {
    auto &b = backup_made();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<store::Store> into(fresh(b, false));
        state.ResumeTiming();
        auto report = backup_folder::restore_from_folder(*into, b.folder, b.key->bytes());
        if (!report || !report->notes.empty())
            fail(report ? report->notes.front() : report.error().message());
        state.PauseTiming();
        into.reset();
        drop(b);
        state.ResumeTiming();
    }
}

// The fixed count becomes part of the reported name, which is why main looks for names ending in
// /iterations:3. If the two differ, the ratio line is not printed.
BENCHMARK(BM_ImportPlainFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreFullPiece)->Unit(benchmark::kMillisecond)->Iterations(3);

class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run> &runs) override {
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
    auto at = [&](const std::string &name) {
        auto it = keep.ms.find(name);
        // A benchmark that did not run, for example because of a filter, gives 0 here, and main
        // then leaves the ratio out.
        return it == keep.ms.end() ? 0.0 : it->second;
    };
    double plain = at("BM_ImportPlainFile/iterations:3");
    double restore = at("BM_RestoreFullPiece/iterations:3");
    if (plain > 0 && restore > 0)
        printf("restore of a full piece / import of a plain file: %.2f (at most 1.5)\n",
               restore / plain);
    fflush(stdout);
    test_support::exit_now(0);
}
