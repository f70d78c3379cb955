// What one received application message costs a device, in rooms of 2, 100 and 500 members:
// BM_Receive loads the room's group from its SQLCipher store, processes the message and
// commits; BM_Apply hands the same kind of entry, a post, to Store::apply, which also checks and
// stores the post and moves the read position, one transaction per entry. BM_Seal is the
// sender's side. Two real stores send and receive; the other members are key packages made
// with the library. Each receive's 500-member time over its 2-member one is printed on stderr
// and kept as the counters vs_2 (real) and cpu_vs_2; the real time holds the commit's sync to
// disk, which does not depend on the room's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/joined_room.h"
#include "core/records/message.h"
#include "core/rooms/group.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/key_package.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int messages = 1000;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "receive_bench: %s\n", what.c_str());
    test_support::abort_run();
}

template <class R> auto ok(R r, const char *what) {
    if (!r)
        fail(what);
    if constexpr (!std::is_void_v<typename R::value_type>)
        return std::move(*r);
}

// Room "r" of n members: the receiver's store joined from the Welcome, reading on from place 1.
struct Room : bench_support::JoinedRoom {
    using JoinedRoom::JoinedRoom;

    // The sender loads its group, seals one message and commits.
    mls::MLSMessage seal(const Bytes &text) {
        auto tx = ok(db::Transaction::immediate(sender.conn()), "begin");
        auto p = sender.provider();
        auto g = ok(rooms::group_in(p, sender.conn(), "r"), "sender group");
        auto m = ok(g.protect(p, text), "protect");
        ok(tx.commit(), "commit");
        return m;
    }
};

Room &room(int n) {
    static std::map<int, std::unique_ptr<Room>> rooms;
    auto &r = rooms[n];
    if (!r)
        r = std::make_unique<Room>(n);
    return *r;
}

const Bytes text(200, 'x');

void BM_Seal(benchmark::State &state) {
    Room &r = room(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(r.seal(text));
}

void BM_Receive(benchmark::State &state) {
    Room &r = room(static_cast<int>(state.range(0)));
    std::vector<mls::MLSMessage> sealed;
    for (int i = 0; i < messages; ++i)
        sealed.push_back(r.seal(text));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == sealed.size()) {
            state.PauseTiming();
            for (auto &m : sealed)
                m = r.seal(text);
            next = 0;
            state.ResumeTiming();
        }
        auto tx = ok(db::Transaction::immediate(r.receiver.conn()), "begin");
        auto p = r.receiver.provider();
        auto g = ok(rooms::group_in(p, r.receiver.conn(), "r"), "receiver group");
        auto processed = ok(g.process(p, sealed[next++]), "process");
        benchmark::DoNotOptimize(processed);
        ok(tx.commit(), "commit");
    }
    auto stored = r.receiver.conn().query_int(
        "SELECT (SELECT sum(length(data)) FROM mls_group_data WHERE group_id = CAST('r' AS BLOB)) "
        "+ (SELECT sum(length(data)) FROM mls_tree_nodes WHERE group_id = CAST('r' AS BLOB))");
    if (stored && *stored)
        state.counters["stored_bytes"] = static_cast<double>(**stored);
}

// The post `id` as the sender's group seals it.
Bytes sealed_post(Room &r, const std::string &id) {
    message::Post post;
    post.text = std::string(200, 'x');
    auto record = ok(message::encode({id, post}), "encode post");
    return ok(mls::encode(r.seal(record)), "encode message");
}

void BM_Apply(benchmark::State &state) {
    Room &r = room(static_cast<int>(state.range(0)));
    const store::IncomingCheck screen = [](const std::vector<std::string> &) { return false; };
    const room_check::VouchCheck vouched = [](const room_check::Added &) { return true; };
    auto place = ok(r.receiver.next_seq("r"), "read position");
    std::vector<room_sync::Entry> entries;
    std::size_t next = 0;
    auto refill = [&] {
        entries.clear();
        for (int i = 0; i < messages; ++i) {
            room_sync::Entry e;
            e.place = place + static_cast<std::uint64_t>(i);
            e.time = 1'700'000'000'000 + static_cast<std::int64_t>(e.place);
            e.sender = "alice/laptop";
            e.bytes = sealed_post(r, "p" + std::to_string(e.place));
            entries.push_back(std::move(e));
        }
        place += messages;
        next = 0;
    };
    refill();
    for (auto _ : state) {
        if (next == entries.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        auto applied = ok(r.receiver.apply("r", {entries[next++]}, vouched, screen), "apply");
        if (applied.size() != 1 ||
            !std::holds_alternative<room_sync::Applied::Received>(applied[0]))
            fail("the post was not received");
    }
}

// Real and CPU time per message, by benchmark and room size.
std::map<std::string, std::map<int, std::pair<double, double>>> receive;

// Keeps each receive run's time per message and prints the 500-vs-2 ratio.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> out = runs;
        for (auto &run : out) {
            const auto &name = run.run_name.function_name;
            if ((name != "BM_Receive" && name != "BM_Apply") || run.iterations == 0)
                continue;
            auto &times = receive[name];
            int n = std::stoi(run.run_name.args);
            times[n] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (n == 500 && times.contains(2)) {
                auto [real, cpu] = times[n];
                auto [real2, cpu2] = times[2];
                run.counters["vs_2"] = real / real2;
                run.counters["cpu_vs_2"] = cpu / cpu2;
                std::fprintf(stderr, "%s: 500 members cost %.2fx what 2 members cost (CPU %.2fx)\n",
                             name.c_str(), real / real2, cpu / cpu2);
            }
        }
        ConsoleReporter::ReportRuns(out);
    }
};

BENCHMARK(BM_Seal)->Arg(2)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond)->Iterations(messages);
BENCHMARK(BM_Receive)
    ->Arg(2)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(messages);
BENCHMARK(BM_Apply)
    ->Arg(2)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(messages);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
