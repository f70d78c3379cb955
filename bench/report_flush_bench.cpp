// A flush of the fault reporter's memory into the account's store (names of 100 rooms, their
// people and 10,000 kept files hidden) with 20 noted errors against one with a single error.
// Prints both and the ratio.
#include "app/common/report.h"
#include "app/state/state.h"
#include "core/net/own_store.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Measures how long the fault reporter takes to flush its noted errors into a store filled with
// names. A single seeded world is built on first use and shared by both error counts. Each
// iteration, with the clock stopped, clears the saved list and notes errors while holding the
// account mutex, then releases it and times only the flush. The collecting reporter keeps seconds
// per flush by error count, from which main prints the ratio.
constexpr int room_count = 100;
constexpr int file_count = 10000;
// Includes person 0, the account's own identity. The other 39 are pinned and appear as profile
// owners and message authors.
constexpr int people = 40;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// Gives 32 hex digits, which with the terminator fill the buffer exactly. Adding 1 makes person(0)
// end in 1 rather than be all zeros.
std::string person(int i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", i + 1);
    return buf;
}

// The directory is declared before the account, so it is destroyed after this struct's reference
// to the account.
struct World {
    test_support::TempDir profile;
    std::shared_ptr<state::Account> account = std::make_shared<state::Account>();

    World() {
        auto opened = store::Store::open(profile / "store.db", test_support::key(), false);
        must(opened.has_value(), "opening the store");
        must(opened->create_identity(person(0) + "/desk").has_value(), "identity");
        for (int p = 1; p < people; ++p)
            must(opened
                     ->pin_person_key(person(p), std::vector<std::uint8_t>(32, p),
                                      "nick" + std::to_string(p))
                     .has_value(),
                 "pin");
        auto &c = opened->conn();
        // One transaction spans the rooms, profiles, messages and files, so thousands of inserts
        // do not each commit. It must be committed before the store is moved into the client.
        must(c.exec("BEGIN").has_value(), "BEGIN");
        for (int r = 0; r < room_count; ++r) {
            const std::string id = "room-" + std::to_string(r), name = "Room " + std::to_string(r);
            must(c.run("INSERT INTO rooms (id, name) VALUES (?1, ?2)", id, name).has_value(),
                 "room");
            must(c.run("INSERT INTO room_names (room, name) VALUES (?1, ?2)", id, name).has_value(),
                 "room name");
            for (int k = 0; k < 4; ++k) {
                // Walks through persons 1 to 39 and wraps without reaching 0: room 0 gets 1 to 4,
                // room 9 gets 37, 38, 39 and 1. The four in a room are always different.
                int p = 1 + (r * 4 + k) % (people - 1);
                must(c.run("INSERT INTO profiles (room, person, name, at, record, sig)"
                           " VALUES (?1, ?2, ?3, 1, '{}', '')",
                           id, person(p), "Person " + std::to_string(p))
                         .has_value(),
                     "profile");
            }
        }
        // Spreads the files evenly, 100 to a room: m137 goes to room-37 and its author is person 1
        // + 137 % 39 = 21.
        for (int f = 0; f < file_count; ++f) {
            const std::string id = "m" + std::to_string(f);
            must(c.run("INSERT INTO messages (id, room, author, author_kind, sent_at, text)"
                       " VALUES (?1, ?2, ?3, 'person', ?4, '')",
                       id, "room-" + std::to_string(f % room_count), person(1 + f % 39) + "/dev",
                       std::int64_t{1000} + f)
                     .has_value(),
                 "message");
            must(c.run("INSERT INTO message_files (message_id, name, size, mime, file_ref, key,"
                       " sha256) VALUES (?1, ?2, 10, 'application/pdf', ?3, ?4, ?5)",
                       id, "report-" + std::to_string(f) + ".pdf", "ref-" + id,
                       std::string(64, '1'), std::string(64, '2'))
                     .has_value(),
                 "file");
        }
        must(c.exec("COMMIT").has_value(), "COMMIT");
        auto client =
            net::Client::make(std::move(*opened), "http://127.0.0.1:9", net::own_store_services());
        must(client.has_value(), "the client");
        account->inner.client = std::move(*client);
        // Comes last, so the reporter is given an account whose client is already in place.
        report::set_state(account, profile.path());
    }
};

// The library may call a benchmark function several times while it settles the iteration count.
// The static keeps the costly seeding to one run, outside the timed loop.
World &world() {
    static World w;
    return w;
}

void BM_Flush(benchmark::State &state) {
    World &w = world();
    const auto errors = static_cast<int>(state.range(0));
    std::int64_t at = 1'750'000'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, errors saved by the previous iteration would still be in the store, and
        // the timed flush would not start from an empty list.
        must(w.account->inner.client->store().remove_local_setting("report.errors").has_value(),
             "clearing the list");
        {
            // Held as a command holds it: the notes stay in memory.
            std::lock_guard lock(w.account->mutex);
            // The names match seeded ones, so the flush has something to hide: i = 19 mentions
            // report-703.pdf, Room 19 and nick20. The increasing time gives each note its own
            // stamp.
            for (int i = 0; i < errors; ++i)
                report::note("report-" + std::to_string(i * 37) + ".pdf of Room " +
                                 std::to_string(i) + " could not be kept: writing " +
                                 w.profile.path().string() + "/files/part-" + std::to_string(i) +
                                 " failed after /tmp/q/x, nick" + std::to_string(i + 1),
                             ++at);
        }
        state.ResumeTiming();
        // Runs after the block above has released the mutex, so the notes made under it can now be
        // written.
        report::flush();
    }
    // Checks what the last iteration left: exactly as many saved errors as were noted, so a flush
    // that dropped some is reported as an error.
    if (report::read_setting(w.account->inner.client->store()).size() !=
        static_cast<std::size_t>(errors))
        state.SkipWithError("the errors were not kept");
}

BENCHMARK(BM_Flush)->Arg(1)->Arg(20)->MinTime(2.0)->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::int64_t, double> time;
    // Dividing by the unit's multiplier turns the time into seconds: 12 ms becomes 0.012. Any
    // argument other than "1" is filed under 20, so a third error count would need its own key
    // here.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                time[r.run_name.args == "1" ? 1 : 20] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    // Indexing the map gives 0 for a count that did not run, and the test below then skips the
    // ratio. The ratio is only printed and does not affect the exit status.
    double one = report.time[1];
    double twenty = report.time[20];
    if (one > 0 && twenty > 0)
        std::printf("\nflush of 20 errors: %.2f ms; of 1 error: %.2f ms; ratio %.2f (at most 2)\n",
                    twenty * 1e3, one * 1e3, twenty / one);
    benchmark::Shutdown();
    return 0;
}
