// The notification step after a sync over a store of 1,000 rooms: a pass with nothing new reads
// the new messages and stops, without the room table; a pass with 200 new messages (one in each
// of 200 rooms) builds it and words the notifications. Prints both and their ratio (at most
// 1/20).
#include "app/background/notification_step.h"
#include "app/state/state.h"
#include "bench/collect.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The stride in world() is room_count / new_count = 1000 / 200 = 5, so new message n lands in room
// 5n. Keep new_count at or below room_count: above it the integer division gives 0 and all new
// messages fall into room-0.
constexpr int room_count = 1000;
// Also the benchmark argument, and so part of the reported name. main looks up
// "BM_NewNotifications/200" as a literal, so the two must change together or the summary line is
// not printed.
constexpr int new_count = 200;

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

struct World {
    test_support::TempDir dir;
    std::unique_ptr<state::AppState> app;
    std::int64_t before_new = 0; // the arrival number before the 200 new messages
    std::int64_t newest = 0;
};

// Built on the first call and kept for the whole process. The benchmark calls it before its timed
// loop, so the setup is not measured.
World &world() {
    static World *w = [] {
        auto *made = new World;
        auto st = store::Store::open(made->dir / "store.db", test_support::key(), false);
        must(st.has_value(), "opening the store");
        must(st->create_identity(std::string(32, 'a') + "/desk").has_value(), "the identity");
        must(st->pin_person_key(std::string(32, 'b'), std::vector<std::uint8_t>(32, 7), "bob")
                 .has_value(),
             "pinning bob");
        std::vector<std::string> rooms;
        for (int r = 0; r < room_count; ++r) {
            std::string id = "room-" + std::to_string(r);
            must(st->create_room(id, "Room " + std::to_string(r)).has_value(), "a room");
            rooms.push_back(id);
        }
        auto &conn = st->conn();
        // One transaction holds all 1,200 inserts, which would otherwise be committed one by one.
        must(conn.exec("BEGIN").has_value(), "BEGIN");
        // Writes one message and its arrival, and hands the arrival number back through the
        // pointer, so after a loop the variable holds the number of the last message added.
        auto add = [&](const std::string &room, int n, std::int64_t *arrival) {
            store::Message m;
            m.id = room + "-m" + std::to_string(n);
            m.room = room;
            m.author = std::string(32, 'b') + "/phone";
            m.sent_at = 1'000'000 + n;
            m.text = "hello number " + std::to_string(n);
            must(store::insert_message(conn, m, {}).has_value(), "a message");
            auto a = store::mark_arrived(conn, room, m.id);
            must(a.has_value(), "its arrival");
            *arrival = *a;
        };
        std::int64_t arrival = 0;
        for (int r = 0; r < room_count; ++r) // what was there before
            add(rooms[r], r, &arrival);
        // Must be read between the two loops: a mark set to this number has the 1,000 old messages
        // behind it and the 200 new ones ahead.
        made->before_new = arrival;
        // n = 1 goes to room-5 and n = 199 to room-995. Numbering from room_count on gives ids
        // such as room-5-m1001, which cannot clash with the old room-5-m5, and later send times
        // than the old messages have.
        for (int n = 0; n < new_count; ++n)
            add(rooms[n * (room_count / new_count)], room_count + n, &arrival);
        made->newest = arrival;
        must(conn.exec("COMMIT").has_value(), "COMMIT");
        // The store moves into the client here, so the commit and each use of conn have to come
        // before this line.
        auto client = net::Client::make(std::move(*st), "http://127.0.0.1:9");
        must(client.has_value(), "the client");
        made->app = std::make_unique<state::AppState>();
        made->app->account = std::make_shared<state::Account>();
        made->app->account->inner.client.emplace(std::move(*client));
        {
            std::lock_guard lock(made->app->attachments_mutex);
            made->app->attachments.focused = false;
        }
        return made;
    }();
    return *w;
}

void BM_NewNotifications(benchmark::State &state) {
    World &w = world();
    const bool fresh = state.range(0) > 0;
    state::Inner &inner = w.app->account->inner;
    for (auto _ : state) {
        // The mark is set back in each iteration because the call leaves it at the newest arrival.
        // Without this the second iteration of the 200 case would find nothing new.
        inner.notification_mark = fresh ? w.before_new : w.newest;
        auto notes = commands::new_notifications(*w.app, inner);
        // 200 messages in 200 rooms are expected to give 5 notifications, and an empty pass none.
        // In both cases the mark must end at the newest arrival.
        if (notes.size() != (fresh ? 5u : 0u) || inner.notification_mark != w.newest)
            state.SkipWithError("unexpected notifications");
        benchmark::DoNotOptimize(notes);
    }
}

BENCHMARK(BM_NewNotifications)->Arg(0)->Arg(new_count)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    double empty = report.time["BM_NewNotifications/0"];
    double full = report.time["BM_NewNotifications/200"];
    if (empty > 0 && full > 0)
        std::printf("\nnew_notifications over 1,000 rooms: nothing new %.1f us, 200 new messages "
                    "%.1f us; ratio %.4f (at most 0.05)\n",
                    empty * 1e6, full * 1e6, empty / full);
    benchmark::Shutdown();
    // _Exit need not flush the standard streams, so a summary written to a pipe could be lost
    // without this.
    std::fflush(stdout);
    std::_Exit(0); // the world is reachable to the end; nothing runs after this
}
