// The message list of a room (commands::messages) over a real encrypted store: its cost should
// grow with the number of messages, not with the number of lookups per message. As in a room
// filled through the relay, every tenth message mentions a person and every hundredth carries a
// file.
#include "app/commands/rooms/messages.h"
#include "app/common/memory.h"
#include "app/state/state.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

const std::string me = std::string(32, 'a') + "/laptop";
const std::string authors[] = {std::string(32, 'b') + "/desk", std::string(32, 'c') + "/pc",
                               std::string(32, 'a') + "/agent.0123456789ab.laptop"};

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        test_support::abort_run();
    }
}

struct Room {
    test_support::TempDir dir;
    state::Inner inner;

    explicit Room(std::int64_t n) {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        check(bool(st), "open");
        check(bool(st->create_identity(me)), "identity");
        check(bool(st->conn().run("INSERT INTO rooms (id, name) VALUES ('room', 'room')")), "room");
        check(bool(st->mark_unaccepted_device(authors[1], authors[1].substr(0, 32),
                                              store::Bytes(32, 1))),
              "unaccepted");
        auto &conn = st->conn();
        auto tx = db::Transaction::immediate(conn);
        for (std::int64_t i = 0; i < n; ++i) {
            store::Message m;
            m.id = "m" + std::to_string(i);
            m.room = "room";
            m.author = authors[i % 3];
            m.author_kind = i % 3 == 2 ? store::AuthorKind::Agent : store::AuthorKind::Person;
            m.sent_at = 1'700'000'000'000 + i * 1000;
            m.text = "message number " + std::to_string(i) + " with a few words of chat in it";
            check(bool(store::insert_message(conn, m, {})), "insert");
            if (i % 10 == 0)
                check(bool(store::insert_mentions(conn, "room", m.id,
                                                  {message::Mention::of_person(me.substr(0, 32))})),
                      "mention");
            if (i % 100 == 0)
                check(bool(store::insert_files(conn, "room", m.id,
                                               {{"notes-" + std::to_string(i) + ".txt",
                                                 "text/plain", 5, "ref-" + std::to_string(i),
                                                 std::string(64, 'b'), std::string(64, 'c')}})),
                      "file");
        }
        check(bool(tx->commit()), "commit");
        auto c = net::Client::make(std::move(*st), "http://127.0.0.1:1");
        check(bool(c), "client");
        inner.client.emplace(std::move(*c));
    }
};

// Dropped at the end of main: SQLCipher frees its state in an exit handler, and a store closed
// after it (by a static made before the first store) reads freed memory.
std::map<std::int64_t, std::unique_ptr<Room>> made;

Room &room_of(std::int64_t n) {
    auto &slot = made[n];
    if (!slot)
        slot = std::make_unique<Room>(n);
    return *slot;
}

void BM_Messages(benchmark::State &state) {
    auto &room = room_of(state.range(0));
    for (auto _ : state) {
        auto list = commands::messages(room.inner, "room");
        check(list && list->size() == static_cast<std::size_t>(state.range(0)), "messages");
        benchmark::DoNotOptimize(list);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Messages)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace

int main(int argc, char **argv) {
    // As the program keeps freed memory from its start.
    memory::keep_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.clear();
    return 0;
}
