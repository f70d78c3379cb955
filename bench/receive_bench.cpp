// What one received application message costs a device: loading the room's group from its
// SQLCipher store, processing the message and committing the transaction, in rooms of 2, 100
// and 500 members; and what sealing one costs the sender. Two real stores send and receive;
// the other members are key packages made with the library. The 500-member receive time over
// the 2-member one is printed on stderr and kept as the counters vs_2 (real) and cpu_vs_2;
// the real time holds the commit's sync to disk, which does not depend on the room's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/src/key_changes.h"
#include "core/src/rooms_group.h"
#include "core/src/store.h"
#include "core/tests/test_support.h"
#include "mls/codec.h"
#include "mls/key_package.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int messages = 1000;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "receive_bench: %s\n", what.c_str());
    std::abort();
}

template <class R> auto ok(R r, const char *what) {
    if (!r)
        fail(what);
    if constexpr (!std::is_void_v<typename R::value_type>)
        return std::move(*r);
}

store::Store device(const test_support::TempDir &dir, const std::string &name,
                    std::string_view identity) {
    auto s = ok(store::Store::open(dir / name, test_support::key(), false), "open store");
    ok(s.create_identity(identity), "create identity");
    return s;
}

// A key package of a member that keeps no store: its signer is thrown away.
Bytes throwaway_key_package(const mls::Suite &suite, int i) {
    mls::Credential credential;
    std::string id = "member" + std::to_string(i) + "/desk";
    credential.identity.assign(id.begin(), id.end());
    mls::KeyPackageOptions options;
    options.lifetime =
        mls::lifetime_around(static_cast<std::uint64_t>(std::time(nullptr)), 3600, 7'257'600);
    auto signer = suite.generate_signature_key_pair();
    auto bundle = ok(mls::make_key_package(suite, credential, signer, options), "key package");
    return ok(mls::encode(mls::MLSMessage{mls::mls10, bundle.key_package}), "encode");
}

// Room "r" of n members: the sender's store made it, the receiver's store joined from the
// Welcome.
struct Room {
    test_support::TempDir dir;
    store::Store sender = device(dir, "a.db", "alice/laptop");
    store::Store receiver = device(dir, "b.db", "bob/desk");
    explicit Room(int n) {
        ok(sender.create_room("r", "r"), "create room");
        std::vector<Bytes> kps{ok(receiver.key_package(), "receiver key package")};
        for (int i = 2; i < n; ++i)
            kps.push_back(throwaway_key_package(rooms::room_suite(), i));
        auto change = ok(sender.send_change("r", "ch", kps, {}, 1), "send change");
        {
            auto tx = ok(db::Transaction::immediate(sender.conn()), "begin");
            auto p = sender.provider();
            ok(rooms::confirm_in(p, sender.conn(), "r"), "confirm");
            ok(tx.commit(), "commit");
        }
        mls::Reader r(*change.welcome);
        mls::MLSMessage m;
        ok(mls::read(r, m), "read welcome");
        ok(receiver.conn().run("INSERT INTO rooms (id, name) VALUES ('r', 'r')"), "room row");
        auto p = receiver.provider();
        auto staged = ok(mls::Group::stage_welcome(p, std::get<mls::Welcome>(m.message),
                                                   rooms::room_group_config()),
                         "stage welcome");
        ok(mls::Group::join(p, std::move(staged)), "join");
    }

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
        "SELECT sum(length(data)) FROM mls_group_data WHERE group_id = CAST('r' AS BLOB)");
    if (stored && *stored)
        state.counters["stored_bytes"] = static_cast<double>(**stored);
}

// Real and CPU time per message, by room size.
std::map<int, std::pair<double, double>> receive;

// Keeps each receive run's time per message and prints the 500-vs-2 ratio.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> out = runs;
        for (auto &run : out) {
            if (run.run_name.function_name != "BM_Receive" || run.iterations == 0)
                continue;
            int n = std::stoi(run.run_name.args);
            receive[n] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (n == 500 && receive.contains(2)) {
                auto [real, cpu] = receive[n];
                auto [real2, cpu2] = receive[2];
                run.counters["vs_2"] = real / real2;
                run.counters["cpu_vs_2"] = cpu / cpu2;
                std::fprintf(stderr,
                             "receive: 500 members cost %.2fx what 2 members cost (CPU %.2fx)\n",
                             real / real2, cpu / cpu2);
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
