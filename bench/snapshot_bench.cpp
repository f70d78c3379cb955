// History snapshots of 100,000 messages in 200 rooms on real encrypted stores: the export against
// reading every room's messages, the import against inserting the same messages in one
// transaction, and the import's peak memory in a child process at 10,000 and 100,000 messages.
// Run without arguments; it prints the ratios and the peaks after the benchmark table.
#include "core/files/files.h"
#include "core/snapshot/snapshot.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string me(32, 'a');
const std::string author = std::string(32, 'b') + "/laptop";
constexpr int room_count = 200;

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    test_support::abort_run();
}

// The remainder spreads messages evenly: 0, 200 and 400 all go to room-0, and 100,000 messages
// make 500 per room. add_rooms uses the same function, so each message finds its room.
std::string room_id(std::int64_t i) {
    return "room-" + std::to_string(i % room_count);
}

// The result depends on i alone, so the exported history and the direct inserts hold the same
// messages. Times rise by one second per message.
store::Message message(std::int64_t i) {
    store::Message m;
    m.id = "m" + std::to_string(i);
    m.room = room_id(i);
    m.author = author;
    m.sent_at = 1'700'000'000'000 + i * 1000;
    m.text = "message number " + std::to_string(i) + " with a few words of ordinary chat in it";
    return m;
}

store::Store fresh_store(const std::filesystem::path &path) {
    auto s = store::Store::open(path, test_support::key(), false);
    if (!s)
        fail(s.error().message());
    if (auto r = s->import_account_key(account_fixture::key_text(1)); !r)
        fail(r.error().message());
    if (auto r = s->create_identity(me + "/desk"); !r)
        fail(r.error().message());
    return std::move(*s);
}

void add_rooms(store::Store &s) {
    for (int r = 0; r < room_count; ++r)
        if (!s.conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room_id(r)))
            fail("room");
}

// Inserts messages 0 .. n-1 in one transaction; every 10th gets a reaction, every 50th a file.
void insert_messages(store::Store &s, std::int64_t n, bool extras) {
    // Without this transaction SQLite would commit after every statement, and the commits would
    // dominate the measured time.
    auto &conn = s.conn();
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        fail(tx.error().text);
    for (std::int64_t i = 0; i < n; ++i) {
        auto m = message(i);
        if (auto r = store::insert_message(conn, m, {}); !r)
            fail(r.error().message());
        // The timed baseline stops here and inserts messages only. With extras, 100,000 messages
        // bring 10,000 reactions and 2,000 files; message 50 gets both.
        if (!extras)
            continue;
        if (i % 10 == 0 &&
            !conn.run("INSERT INTO reactions (message_id, person, emoji) VALUES (?1, ?2, '+1')",
                      m.id, me))
            fail("reaction");
        if (i % 50 == 0)
            if (auto r = store::insert_files(conn, m.room, m.id,
                                             {{"f.txt", "text/plain", 10, "ref" + m.id,
                                               std::string(64, 'a'), std::string(64, 'b')}});
                !r)
                fail(r.error().message());
    }
    if (auto r = tx->commit(); !r)
        fail(r.error().text);
}

// Members are destroyed in reverse order, so the store closes before dir goes.
struct History {
    test_support::TempDir dir;
    std::optional<store::Store> store;
    std::filesystem::path file;
};

// A store of n messages and its exported snapshot file, made once per size.
History &history(std::int64_t n) {
    // The benchmarks call this ahead of their loops, so building a history is not timed. A
    // half-built slot is not handed out, because each failure below ends the program.
    static std::map<std::int64_t, std::unique_ptr<History>> made;
    auto &slot = made[n];
    if (!slot) {
        slot = std::make_unique<History>();
        slot->store.emplace(fresh_store(slot->dir / "store.db"));
        add_rooms(*slot->store);
        insert_messages(*slot->store, n, true);
        slot->file = slot->dir / "history.jsonl";
        auto f = files::File::create(slot->file);
        if (!f)
            fail("create");
        snapshot::FileWriter out(*f);
        if (auto r = slot->store->export_snapshot(out, false, std::nullopt); !r)
            fail(r.error().message());
        // The file is closed, and the result checked, before anyone opens it again by its path for
        // an import.
        if (!f->close())
            fail("close");
    }
    return *slot;
}

// The texts from message() do not contain the word, so the check searches each one to its end and
// returns false, and the import pays for the full scan.
const store::IncomingCheck screen = [](const std::vector<std::string> &parts) {
    for (const auto &p : parts)
        if (p.find("SUSPICIOUS") != std::string::npos)
            return true;
    return false;
};

void BM_MessagesOfEveryRoom(benchmark::State &state) {
    auto &h = history(state.range(0));
    for (auto _ : state)
        for (int r = 0; r < room_count; ++r) {
            auto all = h.store->messages(room_id(r));
            if (!all)
                fail(all.error().message());
            benchmark::DoNotOptimize(all->data());
        }
}

void BM_Export(benchmark::State &state) {
    auto &h = history(state.range(0));
    for (auto _ : state) {
        // Creating the file is inside the timed loop and counts towards the export. Each iteration
        // writes to the same path.
        auto f = files::File::create(h.dir / "again.jsonl");
        if (!f)
            fail("create");
        snapshot::FileWriter out(*f);
        auto n = h.store->export_snapshot(out, false, std::nullopt);
        if (!n)
            fail(n.error().message());
        benchmark::DoNotOptimize(*n);
    }
}

void BM_InsertInOneTransaction(benchmark::State &state) {
    for (auto _ : state) {
        // Message ids start again at m0 in each iteration, so each needs a new store. Its setup is
        // not timed, but s and dir are destroyed after the clock resumes, so closing the store
        // counts. BM_Import has the same layout, which keeps the two comparable.
        state.PauseTiming();
        test_support::TempDir dir;
        auto s = fresh_store(dir / "store.db");
        add_rooms(s);
        state.ResumeTiming();
        insert_messages(s, state.range(0), false);
    }
}

void BM_Import(benchmark::State &state) {
    auto &h = history(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir dir;
        auto s = fresh_store(dir / "store.db");
        auto f = files::File::open_read(h.file);
        if (!f)
            fail("open");
        snapshot::FileReader in(*f);
        state.ResumeTiming();
        auto counts = s.import_snapshot(in, screen);
        if (!counts)
            fail(counts.error().message());
        benchmark::DoNotOptimize(*counts);
    }
}

BENCHMARK(BM_MessagesOfEveryRoom)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// A fixed iteration count becomes part of the benchmark's name, as "/iterations:3". main looks the
// results up by that full name, so a change here must be made there too.
BENCHMARK(BM_InsertInOneTransaction)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Import)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's time per iteration by benchmark name.
class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        // The adjusted time is in the unit the benchmark was registered with, milliseconds for all
        // of them here. Calling the base class afterwards keeps the usual table.
        for (const auto &r : runs)
            ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// The child: imports the file into a fresh store and prints its peak resident size in KiB.
int import_child(const char *file) {
    test_support::TempDir dir;
    auto s = fresh_store(dir / "store.db");
    auto f = files::File::open_read(file);
    if (!f)
        fail("open");
    snapshot::FileReader in(*f);
    if (auto r = s.import_snapshot(in, screen); !r)
        fail(r.error().message());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // This number is all the parent expects on standard output; child_peak_kib parses it from the
    // start of what it reads.
    printf("%ld\n", usage.ru_maxrss);
    return 0;
}

long child_peak_kib(const std::filesystem::path &file) {
    int fds[2];
    if (pipe(fds) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe, then the same program is started again in
        // its import mode, which main recognises by the first argument.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        execl("/proc/self/exe", "snapshot_bench", "--import-child", file.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the status 127 makes the parent's check fail.
        _exit(127);
    }
    // The parent must drop its own write end, or read would wait forever for a child that ended
    // without printing.
    close(fds[1]);
    // The buffer is zeroed and read one byte short of its size, so the text is terminated for
    // strtol.
    char buf[64] = {};
    auto got = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the import child failed");
    return std::strtol(buf, nullptr, 10);
}

} // namespace

int main(int argc, char **argv) {
    // Checked before the benchmark library sees the arguments, so a child only imports and does
    // not run the benchmarks.
    if (argc == 3 && std::strcmp(argv[1], "--import-child") == 0)
        return import_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    // A benchmark left out by a filter gives 0.0, and the ratios that would divide by it are not
    // printed.
    auto at = [&](const std::string &name) {
        auto it = keep.ms.find(name);
        return it == keep.ms.end() ? 0.0 : it->second;
    };
    double read_all = at("BM_MessagesOfEveryRoom/100000");
    double exported = at("BM_Export/100000");
    double inserted = at("BM_InsertInOneTransaction/100000/iterations:3");
    double imported = at("BM_Import/100000/iterations:3");
    if (read_all > 0 && inserted > 0) {
        printf("export / messages of every room: %.2f (at most 3)\n", exported / read_all);
        printf("import / insert_message in one transaction: %.2f (at most 2.5)\n",
               imported / inserted);
    }
    // Uses the history the benchmarks made, or builds it now if a filter skipped them. A growth
    // from 60,000 to 63,000 KiB prints as +5.0%.
    long small = child_peak_kib(history(10'000).file);
    long large = child_peak_kib(history(100'000).file);
    printf("import peak memory: %ld KiB at 10,000 messages, %ld KiB at 100,000 (%+.1f%%)\n", small,
           large, 100.0 * (large - small) / small);
    fflush(stdout);
    // The stores made for the runs stay open; the process ends without tearing them down.
    test_support::exit_now(0);
}
