// Answering a history ask for a room of 100,000 messages between two devices of one person on
// the stand-in relay (a2 asks, a1 seals its snapshot and uploads it, a2 fetches it and imports
// it into a fresh store), against the bare export into a file and import from it in the same
// run; and the peak memory of each in a child process at 10,000 and 100,000 messages.
// Run without arguments; it prints both times, the ratio and the peaks after the table.
#include "core/files/blobs.h"
#include "core/files/files.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/snapshot/snapshot.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both device ids start with the same 32 characters, which makes them two devices of one person.
const std::string person(32, 'a');
const std::string a1_id = person + "/laptop";
const std::string a2_id = person + "/phone";
const std::string room = "room-history";

// Ends the run. Because it does not return, callers can use a result right after the check without
// an else branch.
[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    test_support::abort_run();
}

// A store of the person's device with the account key and the identity; gives its signature key.
std::vector<std::uint8_t> make_device(const fs::path &path, const std::string &identity) {
    // The last argument is false here, where the database does not exist yet, and true wherever
    // the file is opened again.
    auto s = store::Store::open(path, test_support::key(), false);
    if (!s)
        fail(s.error().message());
    // Both devices import the same key text, so they share one account key while create_identity
    // gives each its own signature key.
    if (auto r = s->import_account_key(account_fixture::key_text(1)); !r)
        fail(r.error().message());
    auto sig = s->create_identity(identity);
    if (!sig)
        fail(sig.error().message());
    return *sig;
}

// The room with n messages and its read position, in one transaction.
void fill_room(const fs::path &path, std::int64_t n) {
    auto s = store::Store::open(path, test_support::key(), true);
    if (!s)
        fail(s.error().message());
    auto &conn = s->conn();
    // A single transaction covers the room, its position and all n messages. A failure on the way
    // ends the run before the commit.
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        fail(tx.error().text);
    if (!conn.run("INSERT INTO rooms (id, name) VALUES (?1, 'History')", room) ||
        !conn.run("INSERT INTO room_sync (room, next_seq) VALUES (?1, ?2)", room, n))
        fail("room");
    for (std::int64_t i = 0; i < n; ++i) {
        store::Message m;
        m.id = "m" + std::to_string(i);
        m.room = room;
        m.author = a1_id;
        // Messages lie one second apart, so message 5 has the time 1,700,000,005,000.
        m.sent_at = 1'700'000'000'000 + i * 1000;
        m.text = "message number " + std::to_string(i) + " with a few words of ordinary chat in it";
        if (auto r = store::insert_message(conn, m, {}); !r)
            fail(r.error().message());
    }
    if (auto r = tx->commit(); !r)
        fail(r.error().text);
}

// Opens a database that make_device prepared and signs it in at the relay. The store moves into
// the client, so later reads go through the client's store(). The relay must have been started
// with this device's key.
net::Client connect(const fs::path &path, const std::string &base) {
    auto s = store::Store::open(path, test_support::key(), true);
    if (!s)
        fail(s.error().message());
    auto c = net::Client::make(std::move(*s), base, net::own_store_services());
    if (!c)
        fail(c.error().message());
    if (auto r = c->connect(); !r)
        fail(r.error().message());
    c->set_incoming_check([](const std::vector<std::string> &) { return false; });
    return std::move(*c);
}

// Polls until a notice of type T appears: take in what has arrived, look through the notices,
// sleep 200 microseconds. After 30 seconds without one the run ends. The sleeps count towards the
// measured time of an answer, at a grain far below a millisecond.
template <class T> void await(net::Client &c) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        c.drain_incoming();
        for (const auto &n : c.notices())
            if (n.is<T>())
                return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    fail("no notice came");
}

// One whole answer: a2 asks, a1 plans, uploads and answers, a2 plans, fetches and imports.
void answer_once(net::Client &a1, net::Client &a2) {
    json::Sorted body = json::Sorted::object();
    body["kind"] = "history";
    body["room"] = room;
    body["from"] = 0;
    // The upper bound lies well above the 100,000 messages of the largest room used here.
    body["to"] = 1'000'000;
    auto asked = a2.request("ask", std::move(body));
    // Two failures are told apart by the reply: no answer to the request at all, and an answer
    // that carries an error.
    if (!asked || asked->err)
        fail("the ask failed");
    // a1 can plan only once the ask has reached it. Likewise a2 waits for the Answered notice
    // below before it plans its download.
    await<net::Notice::Asked>(a1);
    if (auto notes = a1.plan_ask_answers(); !notes.empty())
        fail(notes.front());
    // The jobs are taken out of the client, carried out by a static function that gets only a1's
    // transfers, and handed back to finish_ask_answers. One ask for one room must give exactly one
    // upload.
    auto uploaded = net::Client::upload_ask_answers(a1.transfers(), a1.take_ask_answer_jobs());
    if (uploaded.size() != 1 || uploaded[0].failure)
        fail("the upload failed");
    if (auto notes = a1.finish_ask_answers(std::move(uploaded)); !notes.empty())
        fail(notes.front());
    await<net::Notice::Answered>(a2);
    net::SyncReport report;
    a2.plan_answers(report);
    if (!report.ask_notes.empty())
        fail(report.ask_notes.front());
    // The same take, carry out and finish pattern on a2's side. The messages are in its store only
    // after finish_answers.
    auto fetched = net::Client::download_answer_jobs(a2.take_answer_jobs(), a2.transfers());
    if (fetched.size() != 1)
        fail("no answer job");
    if (auto notes = a2.finish_answers(std::move(fetched)); !notes.empty())
        fail(notes.front());
}

// What one room size needs. a1 holds the full room; a2_empty is a template that is copied for each
// import and not opened again itself, so it stays empty. The relay is declared after the directory
// and so is destroyed before it.
struct Setup {
    test_support::TempDir dir;
    std::unique_ptr<test_support::RelayProcess> relay;
    fs::path a1, a2_empty;
    std::int64_t messages = 0;
};

// Makes the files and the relay for n messages once and returns the same Setup afterwards. The
// room of 100,000 thus serves both benchmarks and the later child processes. The relay keeps
// running in the map, which the children depend on.
Setup &setup(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Setup>> made;
    auto &slot = made[n];
    if (slot)
        return *slot;
    slot = std::make_unique<Setup>();
    slot->messages = n;
    slot->a1 = slot->dir / "a1.db";
    slot->a2_empty = slot->dir / "a2-empty.db";
    // Both devices come before the relay, since their keys are in its arguments. make_device has
    // closed its store by the time fill_room opens a1's file.
    auto k1 = make_device(slot->a1, a1_id);
    auto k2 = make_device(slot->a2_empty, a2_id);
    fill_room(slot->a1, n);
    slot->relay = std::make_unique<test_support::RelayProcess>(
        QUENDAL_RELAY_PATH, std::vector<std::string>{"--device", a1_id + "=" + encoding::hex(k1),
                                                     "--device", a2_id + "=" + encoding::hex(k2)});
    if (slot->relay->port() == 0)
        fail("the relay did not start");
    return *slot;
}

// A fresh copy of a2's empty store, so every import starts from nothing.
fs::path fresh_a2(Setup &s, int i) {
    auto path = s.dir / ("a2-" + std::to_string(i) + ".db");
    // The counter starts again when a benchmark function is called again, so a copy left by an
    // earlier call has to be replaced, not reported as an error.
    fs::copy_file(s.a2_empty, path, fs::copy_options::overwrite_existing);
    return path;
}

// a1 stays connected over all iterations, while a2 starts each one from an empty store. Copying,
// connecting and the final count happen with the timer paused, so only answer_once is measured.
void BM_AnswerHistoryAsk(benchmark::State &state) {
    auto &s = setup(state.range(0));
    auto a1 = connect(s.a1, s.relay->base());
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto a2 = connect(fresh_a2(s, i++), s.relay->base());
        state.ResumeTiming();
        answer_once(a1, a2);
        state.PauseTiming();
        // The result has three layers: the query can fail, it can give no value, or it can give a
        // count. Only a count equal to the room's size passes.
        auto n = a2.store().conn().query_int("SELECT COUNT(*) FROM messages");
        if (!n || !*n || **n != s.messages)
            fail("the answer did not bring every message");
        state.ResumeTiming();
    }
}

// The baseline without relay or network: the same room goes from a1's store through a plain file
// into an empty store. The timed part runs from creating the file to removing it.
void BM_ExportAndImport(benchmark::State &state) {
    auto &s = setup(state.range(0));
    auto a1 = store::Store::open(s.a1, test_support::key(), true);
    if (!a1)
        fail(a1.error().message());
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Numbers from 1000 up keep these copies apart from those of BM_AnswerHistoryAsk, which
        // count from 0 in the same directory.
        auto a2 = store::Store::open(fresh_a2(s, 1000 + i++), test_support::key(), true);
        if (!a2)
            fail(a2.error().message());
        const auto file = s.dir / "bare.jsonl";
        state.ResumeTiming();
        {
            auto f = files::File::create(file);
            if (!f)
                fail("create");
            snapshot::FileWriter out(*f);
            if (auto r = a1->export_snapshot(out, false, std::vector<std::string>{room}); !r)
                fail(r.error().message());
            // The file is closed, with the result checked, before it is opened for reading below,
            // so a late write error does not pass as a short snapshot.
            if (!f->close())
                fail("close");
        }
        auto f = files::File::open_read(file);
        if (!f)
            fail("open");
        snapshot::FileReader in(*f);
        auto counts =
            a2->import_snapshot(in, [](const std::vector<std::string> &) { return false; });
        if (!counts)
            fail(counts.error().message());
        fs::remove(file);
    }
}

// The argument and the fixed iteration count become part of the reported name, as in
// "BM_ExportAndImport/100000/iterations:3". main looks the times up by that text, so a change here
// needs the same change there.
BENCHMARK(BM_ExportAndImport)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnswerHistoryAsk)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the usual table and also keeps each run's real time under its full name. The values are
// in the unit set at registration, which is milliseconds for both benchmarks.
class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// The child: one answer at n messages against the parent's relay; prints its peak in KiB.
int answer_child(const char *n_text, const char *a1, const char *a2_empty, const char *base) {
    test_support::TempDir dir;
    const auto a2_path = dir / "a2.db";
    fs::copy_file(a2_empty, a2_path);
    auto one = connect(a1, base);
    auto two = connect(a2_path, base);
    answer_once(one, two);
    auto n = two.store().conn().query_int("SELECT COUNT(*) FROM messages");
    if (!n || !*n || **n != std::strtoll(n_text, nullptr, 10))
        fail("the answer did not bring every message");
    // ru_maxrss is the highest resident size reached, in KiB on Linux. It is read last, so the
    // whole answer is covered.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("%ld\n", usage.ru_maxrss);
    // Standard output is a pipe here and therefore buffered, so the number is pushed out before
    // the process ends.
    fflush(stdout);
    test_support::exit_now(0);
}

// The child: the bare export into a file and import from it at n messages; prints its peak.
int bare_child(const char *n_text, const char *a1, const char *a2_empty) {
    test_support::TempDir dir;
    const auto a2_path = dir / "a2.db";
    fs::copy_file(a2_empty, a2_path);
    auto one = store::Store::open(a1, test_support::key(), true);
    auto two = store::Store::open(a2_path, test_support::key(), true);
    if (!one || !two)
        fail("open");
    const auto file = dir / "bare.jsonl";
    {
        auto f = files::File::create(file);
        if (!f)
            fail("create");
        snapshot::FileWriter out(*f);
        if (auto r = one->export_snapshot(out, false, std::vector<std::string>{room}); !r)
            fail(r.error().message());
        if (!f->close())
            fail("close");
    }
    auto f = files::File::open_read(file);
    if (!f)
        fail("open");
    snapshot::FileReader in(*f);
    if (auto r = two->import_snapshot(in, [](const std::vector<std::string> &) { return false; });
        !r)
        fail(r.error().message());
    auto n = two->conn().query_int("SELECT COUNT(*) FROM messages");
    if (!n || !*n || **n != std::strtoll(n_text, nullptr, 10))
        fail("the import did not bring every message");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("%ld\n", usage.ru_maxrss);
    fflush(stdout);
    test_support::exit_now(0);
}

// Runs this same program again in a child mode with its standard output on a pipe, and reads back
// the one number it prints. A child that fails ends the whole run.
long child_peak_kib(std::int64_t n, bool bare) {
    auto &s = setup(n);
    int fds[2];
    if (pipe(fds) != 0)
        fail("pipe");
    // These strings are built before the fork, which leaves the child only dup2, close and exec to
    // do.
    const std::string n_text = std::to_string(n), base = s.relay->base();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        if (bare)
            execl("/proc/self/exe", "asks_bench", "--bare-child", n_text.c_str(), s.a1.c_str(),
                  s.a2_empty.c_str(), nullptr);
        else
            execl("/proc/self/exe", "asks_bench", "--answer-child", n_text.c_str(), s.a1.c_str(),
                  s.a2_empty.c_str(), base.c_str(), nullptr);
        // Reached only when execl fails. The parent sees the status 127 and reports a failed
        // child.
        _exit(127);
    }
    // The parent gives up its write end first. Otherwise a child that died without printing would
    // leave read waiting, because the pipe would still have a writer.
    close(fds[1]);
    char buf[64] = {};
    // At most 63 bytes go into the zeroed buffer, so it stays NUL-terminated for strtol. The child
    // writes one short line, so a single read gets it: "51200\n" gives 51200.
    auto got = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a child failed");
    return std::strtol(buf, nullptr, 10);
}

} // namespace

int main(int argc, char **argv) {
    // The child modes are recognised before the benchmark library sees the arguments. The counts
    // include the program name: the answer child gets 6 because it also needs the relay's address,
    // the bare child 5.
    if (argc == 6 && std::strcmp(argv[1], "--answer-child") == 0)
        return answer_child(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 5 && std::strcmp(argv[1], "--bare-child") == 0)
        return bare_child(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    // Gives 0 for a benchmark that did not run, for example because of a filter. The comparison is
    // then left out instead of dividing by zero.
    auto at = [&](const std::string &name) {
        auto it = keep.ms.find(name);
        return it == keep.ms.end() ? 0.0 : it->second;
    };
    const double bare = at("BM_ExportAndImport/100000/iterations:3");
    const double answered = at("BM_AnswerHistoryAsk/100000/iterations:3");
    if (bare > 0 && answered > 0) {
        printf("export and import: %.1f ms; answering the history ask: %.1f ms\n", bare, answered);
        printf("answer / export and import: %.2f (at most 1.5)\n", answered / bare);
    }
    // Four children in turn: the answer at both sizes, then the bare export and import. The
    // percentage is the growth from the small room to the large one, so 50,000 KiB and 60,000 KiB
    // print +20.0%. Memory use that does not depend on the room's size would stay near zero.
    for (bool bare : {false, true}) {
        long small = child_peak_kib(10'000, bare);
        long large = child_peak_kib(100'000, bare);
        printf("%s peak memory: %ld KiB at 10,000 messages, %ld KiB at 100,000 (%+.1f%%)\n",
               bare ? "export and import" : "answer", small, large,
               100.0 * (large - small) / small);
    }
    fflush(stdout);
    // The status is 0 whatever the ratio and the peaks are, so the limit of 1.5 is for the reader
    // of the output to judge.
    test_support::exit_now(0);
}
