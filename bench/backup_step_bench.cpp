// The change loop's backup step when nothing is due, as the program wires it, on a real
// encrypted store with the backup on and written: at 1,000 and at 100,000 messages in 50 rooms.
// Run without arguments; it prints the ratio after the benchmark table (at most 2 asked).
#include "app/background/change_loop.h"
#include "app/commands/account/backup_commands.h"
#include "app/shell/backup_steps.h"
#include "bench/collect.h"
#include "core/backup/writing.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

const std::string me(32, 'a');
const std::string author = std::string(32, 'b') + "/laptop";
constexpr int room_count = 50;
constexpr std::int64_t now = 1'800'000'000'000;

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    test_support::abort_run();
}

struct StepStore {
    test_support::TempDir dir;
    std::optional<store::Store> store;
};

StepStore &store_of(std::int64_t messages) {
    static std::map<std::int64_t, std::unique_ptr<StepStore>> made;
    auto &slot = made[messages];
    if (slot)
        return *slot;
    slot = std::make_unique<StepStore>();
    auto s = store::Store::open(slot->dir / "store.db", test_support::key(), false);
    if (!s)
        fail(s.error().message());
    slot->store.emplace(std::move(*s));
    auto &st = *slot->store;
    if (auto r = st.import_account_key(account_fixture::key_text(1)); !r)
        fail(r.error().message());
    if (auto r = st.create_identity(me + "/desk"); !r)
        fail(r.error().message());
    auto &conn = st.conn();
    for (int r = 0; r < room_count; ++r)
        if (!conn.run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", "room-" + std::to_string(r)))
            fail("room");
    {
        auto tx = db::Transaction::immediate(conn);
        if (!tx)
            fail(tx.error().text);
        for (std::int64_t i = 0; i < messages; ++i) {
            store::Message m;
            m.id = "m" + std::to_string(i);
            m.room = "room-" + std::to_string(i % room_count);
            m.author = author;
            m.sent_at = 1'700'000'000'000 + i * 1000;
            m.text = "message number " + std::to_string(i) + " with a few words of chat in it";
            if (auto r = store::insert_message(conn, m, {}); !r)
                fail(r.error().message());
        }
        if (auto r = tx->commit(); !r)
            fail(r.error().text);
    }
    auto on = backup_folder::turn_folder_backup_on(st, slot->dir / "chosen", now);
    if (!on)
        fail(on.error().message());
    auto first = backup_folder::write_backup(st, now);
    if (!first || !*first)
        fail("the first run wrote nothing");
    return *slot;
}

// What the step reads before it decides: every seam the program sets, then the due rule with a
// write started a second ago.
void BM_BackupStepNothingDue(benchmark::State &state) {
    change_loop::Steps steps;
    lib::set_backup_steps(steps);
    const auto &b = steps.backup;
    store::Store &st = *store_of(state.range(0)).store;
    for (auto _ : state) {
        auto on = b.folder_backup_on(st);
        if (!on || !*on)
            fail("the backup is not on");
        auto dir = b.backup_dir(st);
        if (!dir || !*dir)
            fail("no backup folder");
        auto head = b.head_written_at(**dir);
        auto newest = st.newest_message_at();
        if (!newest)
            fail(newest.error().message());
        const bool rewrite = b.head_needs_rewrite(st).value_or(false);
        const bool moved = b.changed_in_place(st).value_or(false);
        if (change_loop::backup_due(rewrite || moved, now, head, *newest, now + 1000))
            fail("a backup was due");
        benchmark::DoNotOptimize(head);
    }
}

BENCHMARK(BM_BackupStepNothingDue)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    const double small = collect.time["BM_BackupStepNothingDue/1000"];
    const double large = collect.time["BM_BackupStepNothingDue/100000"];
    if (small > 0)
        printf("backup step at 100,000 messages / at 1,000: %.2f (at most 2)\n", large / small);
    fflush(stdout);
    // The stores made for the runs stay open; the process ends without tearing them down.
    test_support::exit_now(0);
}
