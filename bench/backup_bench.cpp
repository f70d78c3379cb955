// The folder backup of 100,000 messages in 200 rooms with 10,000 kept files already copied, on a
// real encrypted store and real folders: a full backup run against exporting the same history
// into a plain file, and a run after 100 new messages against a full run (also with their files
// kept, so that the run copies them). Run without arguments; it prints the ratios, in real and in
// CPU time, after the benchmark table.
#include "core/backup/folder.h"
#include "core/backup/writing.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/snapshot/snapshot.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

const std::string me(32, 'a');
const std::string author = std::string(32, 'b') + "/laptop";
constexpr int room_count = 200;
constexpr std::int64_t message_count = 100'000;
constexpr std::int64_t file_every = 10; // 10,000 files

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    test_support::abort_run();
}

std::string room_id(std::int64_t i) {
    return "room-" + std::to_string(i % room_count);
}

store::Message message(std::int64_t i) {
    store::Message m;
    m.id = "m" + std::to_string(i);
    m.room = room_id(i);
    m.author = author;
    m.sent_at = 1'700'000'000'000 + i * 1000;
    m.text = "message number " + std::to_string(i) + " with a few words of ordinary chat in it";
    return m;
}

void insert_messages(store::Store &s, std::int64_t from, std::int64_t to) {
    auto &conn = s.conn();
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        fail(tx.error().text);
    for (std::int64_t i = from; i < to; ++i) {
        auto m = message(i);
        if (auto r = store::insert_message(conn, m, {}); !r)
            fail(r.error().message());
        if (i % file_every == 0)
            if (auto r =
                    store::insert_files(conn, m.room, m.id,
                                        {{"f.bin", "application/octet-stream", 100, "ref" + m.id,
                                          std::string(64, 'a'), std::string(64, 'b')}});
                !r)
                fail(r.error().message());
    }
    if (auto r = tx->commit(); !r)
        fail(r.error().text);
}

// A kept copy of each file of messages from..to.
void keep_files(store::Store &s, std::int64_t from, std::int64_t to) {
    const std::string copy(100, 'k');
    for (std::int64_t i = from; i < to; ++i) {
        if (i % file_every != 0)
            continue;
        auto path = keep::kept_path(s, room_id(i), "refm" + std::to_string(i));
        if (!path)
            fail(path.error().message());
        std::filesystem::create_directories(path->parent_path());
        test_support::write_file(*path, copy);
        if (auto r = s.mark_file_kept(room_id(i), "refm" + std::to_string(i), 1); !r)
            fail(r.error().message());
    }
}

struct Account {
    test_support::TempDir dir;
    std::optional<store::Store> store;
    std::int64_t next_message = message_count;
    std::int64_t now = 1'800'000'000'000;
};

// The store with its backup turned on and a first run that copied every kept file.
// The account once made, so that main can remove its folder.
Account *made_account = nullptr;

Account &account() {
    static Account *made = [] {
        auto *a = new Account;
        auto s = store::Store::open(a->dir / "store.db", test_support::key(), false);
        if (!s)
            fail(s.error().message());
        a->store.emplace(std::move(*s));
        auto &st = *a->store;
        if (auto r = st.import_account_key(account_fixture::key_text(1)); !r)
            fail(r.error().message());
        if (auto r = st.create_identity(me + "/desk"); !r)
            fail(r.error().message());
        for (int r = 0; r < room_count; ++r)
            if (!st.conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room_id(r)))
                fail("room");
        insert_messages(st, 0, message_count);
        keep_files(st, 0, message_count);
        auto on = backup_folder::turn_folder_backup_on(st, a->dir / "chosen", a->now);
        if (!on)
            fail(on.error().message());
        auto first = backup_folder::write_backup(st, a->now);
        if (!first || !*first || (*first)->files_copied != message_count / file_every)
            fail("the first run did not copy every kept file");
        made_account = a;
        return a;
    }();
    return *made;
}

void BM_ExportIntoPlainFile(benchmark::State &state) {
    auto &a = account();
    for (auto _ : state) {
        auto f = files::File::create(a.dir / "plain.jsonl");
        if (!f)
            fail("create");
        snapshot::FileWriter out(*f);
        auto n = a.store->export_snapshot(out, false, std::nullopt);
        if (!n)
            fail(n.error().message());
        if (!f->close())
            fail("close");
        benchmark::DoNotOptimize(*n);
    }
}

void BM_FullRun(benchmark::State &state) {
    auto &a = account();
    for (auto _ : state) {
        // A day later, so the rule chooses a full piece.
        a.now += 86'400'000;
        auto run = backup_folder::write_backup(*a.store, a.now);
        if (!run || !*run || !(*run)->full)
            fail(run ? "the run wrote no full piece" : run.error().message());
    }
}

void BM_RunAfter100Messages(benchmark::State &state) {
    auto &a = account();
    for (auto _ : state) {
        state.PauseTiming();
        insert_messages(*a.store, a.next_message, a.next_message + 100);
        a.next_message += 100;
        a.now += 1000;
        state.ResumeTiming();
        auto run = backup_folder::write_backup(*a.store, a.now);
        // The 100 messages and the records of their 10 files, none of them kept.
        if (!run || !*run || (*run)->full || (*run)->records != 100 + 100 / file_every ||
            (*run)->files_copied != 0)
            fail(run ? "the run did not write an incremental piece of the 100 messages"
                     : run.error().message());
    }
}

// As above, with the 10 files of the new messages kept, so the run copies them too.
void BM_RunAfter100MessagesWithTheirFilesKept(benchmark::State &state) {
    auto &a = account();
    for (auto _ : state) {
        state.PauseTiming();
        insert_messages(*a.store, a.next_message, a.next_message + 100);
        keep_files(*a.store, a.next_message, a.next_message + 100);
        a.next_message += 100;
        a.now += 1000;
        state.ResumeTiming();
        auto run = backup_folder::write_backup(*a.store, a.now);
        if (!run || !*run || (*run)->full || (*run)->files_copied != 100 / file_every)
            fail(run ? "the run did not copy the 10 new kept files" : run.error().message());
    }
}

BENCHMARK(BM_ExportIntoPlainFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FullRun)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunAfter100Messages)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RunAfter100MessagesWithTheirFilesKept)->Unit(benchmark::kMillisecond)->Iterations(10);

class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms, cpu_ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            ms[r.benchmark_name()] = r.GetAdjustedRealTime();
            cpu_ms[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    // In real time, and in CPU time, which a loaded machine disturbs less.
    for (auto *times : {&keep.ms, &keep.cpu_ms}) {
        auto at = [&](const std::string &name) {
            auto it = times->find(name);
            return it == times->end() ? 0.0 : it->second;
        };
        double plain = at("BM_ExportIntoPlainFile/iterations:5");
        double full = at("BM_FullRun/iterations:5");
        double small = at("BM_RunAfter100Messages/iterations:10");
        double kept = at("BM_RunAfter100MessagesWithTheirFilesKept/iterations:10");
        const char *kind = times == &keep.ms ? "real" : "cpu";
        if (plain > 0 && full > 0) {
            printf("%s: full run / export into a plain file: %.2f (at most 1.5)\n", kind,
                   full / plain);
            printf("%s: run after 100 messages / full run: %.3f (at most 0.1)\n", kind,
                   small / full);
            printf("%s: run after 100 messages with their 10 files kept / full run: %.3f\n", kind,
                   kept / full);
        }
    }
    fflush(stdout);
    // The store made for the runs stays open; the process ends without tearing it down, but its
    // folder (a store of 100,000 messages and its backup) goes.
    if (made_account) {
        std::error_code ignored;
        std::filesystem::remove_all(made_account->dir.path(), ignored);
    }
    test_support::exit_now(0);
}
