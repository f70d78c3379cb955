// A picture the photo cache holds, asked for again (commands::photo_data) in a room of 10,000
// messages against a room of 10: finding the file reads only its message and that message's
// files, so the long room costs about what the short one does (at most twice as much).
#include "app/commands/rooms/message_files.h"
#include "app/state/state.h"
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

const std::string author = std::string(32, 'b') + "/desk";

void must(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// A store whose room "room" holds `n` messages with one picture each, and the app state around
// it with the picture of the middle message in the photo cache.
struct Room {
    test_support::TempDir dir;
    std::unique_ptr<state::AppState> app;
    std::string message;
    std::string answer;

    explicit Room(int n) {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        must(st.has_value(), "opening the store");
        must(st->create_identity(std::string(32, 'a') + "/laptop").has_value(), "the identity");
        must(st->create_room("room", "Pictures").has_value(), "the room");
        auto &conn = st->conn();
        must(conn.exec("BEGIN").has_value(), "BEGIN");
        for (int i = 0; i < n; ++i) {
            store::Message m;
            m.id = "m" + std::to_string(i);
            m.room = "room";
            m.author = author;
            m.sent_at = 1'700'000'000'000 + i * 1000;
            m.text = "picture number " + std::to_string(i);
            must(store::insert_message(conn, m, {}).has_value(), "a message");
            message::FileRef f{
                "p" + std::to_string(i) + ".png", "image/png",          30'000,
                "ref" + std::to_string(i),        std::string(64, '1'), std::string(64, '2')};
            must(store::insert_files(conn, "room", m.id, {f}).has_value(), "its file");
        }
        must(conn.exec("COMMIT").has_value(), "COMMIT");
        auto client = net::Client::make(std::move(*st), "http://127.0.0.1:9");
        must(client.has_value(), "the client");
        app = std::make_unique<state::AppState>();
        app->account = std::make_shared<state::Account>();
        app->account->inner.client.emplace(std::move(*client));
        message = "m" + std::to_string(n / 2);
        answer = "data:image/png;base64," + std::string(40'000, 'A');
        std::lock_guard lock(app->attachments_mutex);
        app->attachments.photos.insert(commands::photo_cache_key("room", message, 0),
                                       std::vector<std::uint8_t>(answer.begin(), answer.end()));
    }
};

// The rooms made so far; main closes them before the process ends.
std::map<int, std::unique_ptr<Room>> &made_rooms() {
    static std::map<int, std::unique_ptr<Room>> made;
    return made;
}

Room &room_of(int n) {
    auto &slot = made_rooms()[n];
    if (!slot)
        slot = std::make_unique<Room>(n);
    return *slot;
}

void BM_CachedPhoto(benchmark::State &state) {
    Room &room = room_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto got = commands::photo_data(*room.app, "room", room.message, 0);
        if (!got || *got != room.answer)
            state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(got);
    }
}

BENCHMARK(BM_CachedPhoto)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    made_rooms().clear();
    benchmark::Shutdown();
    return 0;
}
