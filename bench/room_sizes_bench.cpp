// One room of 1,000, 10,000 and 100,000 posts, each in a real encrypted store of its own device,
// filled through the stand-in relay as the program fills it: posts sealed in batches of 100,
// sent, and read back. Measured on those stores in one run:
//   - the search for a word that every post holds, at 10,000 and 100,000, and at 100,000 with
//     the page cache at SQLite's default of 2 MB (cache_size -2000), as before the store sized
//     its own, and the search as it was then (every match sorted by time) with that cache;
//   - the room's message list (commands::messages) at 10,000 and 100,000, and the store's read
//     under it (Store::messages_with_parts) on its own, each after one untimed listing that
//     fills the page cache again and for at least 2 s; then each again with the two sizes
//     listed in turn and alternately;
//   - at 100,000, with the page cache at 128, 32, 16, 8 and 4 MiB: the search, the whole list,
//     and the room read through window by window as the message column reads it (newest 60,
//     then 40 older at a time), each against 128 MiB;
//   - noting a failure to keep one of the room's files, at 1,000 and 100,000;
//   - counting the room's automatic agent posts in a row, at 1,000 and 100,000;
//   - deleting one post, as the room apply takes a deletion in (one transaction), at 1,000 and
//     100,000.
// The allocator keeps freed memory, as the program's does. The ratios are printed at the end.
// With the store's bounded page cache the whole list at 100,000 no longer fits it and reads its
// pages anew at every listing; the message column reads windows.
// Every tenth post mentions its author and every hundredth carries a file.
#include "app/commands/rooms/messages.h"
#include "app/common/memory.h"
#include "app/state/state.h"
#include "bench/collect.h"
#include "bench/steps.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/rooms/apply.h"
#include "core/store/store.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t sizes[] = {1'000, 10'000, 100'000};
constexpr int batch = 100;

using bench_support::fail;
using bench_support::must;

std::string device_of(std::int64_t n) {
    const char person = n == 1'000 ? 'a' : n == 10'000 ? 'b' : 'c';
    return std::string(32, person) + "/desk";
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Room {
    test_support::TempDir dir;
    state::Inner inner;
    std::string device, room;
    std::vector<std::uint8_t> key; // the device's signature key, which the relay knows
    std::vector<std::string> ids;  // the posts in the order sent
    std::size_t deleted = 0;

    store::Store &store() { return inner.client->store(); }
};

struct World {
    std::unique_ptr<test_support::RelayProcess> relay;
    std::map<std::int64_t, std::unique_ptr<Room>> rooms;

    World() {
        std::vector<std::string> args{"--test-ops"};
        for (auto n : sizes) {
            auto room = std::make_unique<Room>();
            room->device = device_of(n);
            auto st = must(store::Store::open(room->dir / "store.db", test_support::key(), false),
                           "open");
            room->key = must(st.create_identity(room->device), "identity");
            must(st.create_account_key(), "account key");
            args.insert(args.end(), {"--device", room->device + "=" + encoding::hex(room->key)});
            rooms[n] = std::move(room);
        }
        relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
        if (!relay->port())
            fail("the relay did not start");
    }

    // The room of n posts, filled at its first use.
    Room &room_of(std::int64_t n) {
        Room &r = *rooms.at(n);
        if (r.inner.client)
            return r;
        auto st = must(store::Store::open(r.dir / "store.db", test_support::key(), true), "open");
        auto c = must(net::Client::make(std::move(st), relay->base(), net::own_store_services()),
                      "client");
        must(c.connect(), "connect");
        c.vouched_keys()[r.device] = r.key;
        const auto none = [](const std::vector<std::string> &) { return false; };
        c.set_incoming_check(none);
        r.room = must(c.create_room("bench"), "create room");
        const std::string person = r.device.substr(0, 32);
        const auto t0 = std::chrono::steady_clock::now();
        const std::int64_t start = now_ms() - n;
        std::uint32_t x = 12345;
        for (std::int64_t i = 0; i < n; ++i) {
            message::Post p;
            p.text = "post " + std::to_string(i) + " common";
            for (int w = 0; w < 10; ++w) {
                x = x * 1103515245u + 12345u;
                p.text += " w" + std::to_string((x >> 8) % 5000);
            }
            if (i % 10 == 0)
                p.mentions.push_back(message::Mention::of_person(person));
            if (i % 100 == 0)
                p.files.push_back({"notes-" + std::to_string(i) + ".txt", "text/plain", 5,
                                   "ref-" + std::to_string(i), std::string(64, 'b'),
                                   std::string(64, 'c')});
            r.ids.push_back(message::new_id());
            must(c.store().send_envelope(r.room, {r.ids.back(), std::move(p)}, start + i, none),
                 "seal");
            if ((i + 1) % batch == 0 || i + 1 == n)
                must(c.sync_room(r.room), "send");
        }
        std::fprintf(stderr, "filled %lld posts through the relay in %.1f s\n",
                     static_cast<long long>(n),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        r.inner.client.emplace(std::move(c));
        return r;
    }
};

// Dropped at the end of main, before the stores' engine state is gone.
std::unique_ptr<World> world;

void search(benchmark::State &state, Room &room) {
    // The first search fills the page cache as far as it holds the pages.
    auto first = room.store().search("common", {});
    if (!first || first->size() != store::search_limit)
        fail("the search found " +
             (first ? std::to_string(first->size()) : first.error().message()));
    for (auto _ : state) {
        auto hits = room.store().search("common", {});
        benchmark::DoNotOptimize(hits);
    }
}

void BM_Search(benchmark::State &state) {
    search(state, world->room_of(state.range(0)));
}

void BM_SearchOldCache(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &conn = room.store().conn();
    must(conn.exec("PRAGMA cache_size = -2000"), "the old cache");
    search(state, room);
    must(store::set_page_cache(conn, must(room.store().page_cache_mb(), "cache size")),
         "the cache again");
}

// The search and the room's message list at 100,000 with the page cache at range(1) MiB, each
// after one untimed run that fills the cache as far as it holds the pages.
void BM_SearchCache(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &conn = room.store().conn();
    must(store::set_page_cache(conn, state.range(1)), "the cache");
    search(state, room);
    must(store::set_page_cache(conn, must(room.store().page_cache_mb(), "cache size")),
         "the cache again");
}

void list_messages(Room &room);

void BM_MessagesCache(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &conn = room.store().conn();
    must(store::set_page_cache(conn, state.range(1)), "the cache");
    list_messages(room);
    for (auto _ : state)
        list_messages(room);
    must(store::set_page_cache(conn, must(room.store().page_cache_mb(), "cache size")),
         "the cache again");
}

// The room read through as the message column reads it, with the page cache at range(1) MiB:
// its newest window of 60, then 40 older at a time up to its oldest message; a window each.
void BM_WindowsCache(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &conn = room.store().conn();
    must(store::set_page_cache(conn, state.range(1)), "the cache");
    std::int64_t windows = 0;
    for (auto _ : state) {
        auto part = commands::messages_window(room.inner, room.room,
                                              {store::MessageWindow::Kind::Newest, "", 60});
        std::size_t read = 0;
        for (++windows; part && !part->entries.empty(); ++windows) {
            read += part->entries.size();
            if (!part->older)
                break;
            part = commands::messages_window(
                room.inner, room.room,
                {store::MessageWindow::Kind::Before, part->entries.front().id, 40});
        }
        if (!part || read < room.ids.size() - room.deleted)
            fail("the windows read " + std::to_string(read) +
                 (part ? std::string() : ": " + part.error()));
    }
    state.SetItemsProcessed(windows);
    must(store::set_page_cache(conn, must(room.store().page_cache_mb(), "cache size")),
         "the cache again");
}

// The search as it was before it took the newest hits in index order: every match sorted by
// time for the newest ones, with the page cache at the old 2 MB.
void BM_SearchAsBefore(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &conn = room.store().conn();
    must(conn.exec("PRAGMA cache_size = -2000"), "the old cache");
    const std::string where = "search MATCH ?1"
                              " AND author NOT IN (SELECT identity FROM unaccepted_devices)"
                              " AND NOT EXISTS (SELECT 1 FROM messages m"
                              " WHERE m.id = search.message_id AND m.hidden_suspicious <> 0)";
    const std::string sql = "SELECT message_id, room, author, sent_at, file,"
                            " snippet(search, 0, char(1), char(2), '…', 12), body"
                            " FROM search WHERE search MATCH ?1 AND rowid IN"
                            " (SELECT rowid FROM search WHERE " +
                            where + " ORDER BY sent_at DESC, rowid DESC LIMIT " +
                            std::to_string(store::search_limit) +
                            ")"
                            " ORDER BY sent_at DESC, rowid DESC";
    auto once = [&] {
        auto st = must(conn.prepare(sql), "the old search");
        must(st.bind(1, std::string("\"common\"")), "the old search's word");
        std::size_t rows = 0;
        while (must(st.step(), "the old search's rows"))
            ++rows;
        if (rows != store::search_limit)
            fail("the old search found " + std::to_string(rows));
    };
    once(); // as in search(): the first fills the cache as far as it holds the pages
    for (auto _ : state)
        once();
    must(store::set_page_cache(conn, must(room.store().page_cache_mb(), "cache size")),
         "the cache again");
}

void list_messages(Room &room) {
    auto list = commands::messages(room.inner, room.room);
    if (!list || list->size() < room.ids.size() - room.deleted)
        fail("messages: " + (list ? std::to_string(list->size()) : list.error()));
    benchmark::DoNotOptimize(list);
}

void BM_Messages(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    // The first listing reads the store's pages into the page cache (another benchmark may have
    // shrunk it) and the list's memory from the system; the program lists a room again and again.
    list_messages(room);
    for (auto _ : state)
        list_messages(room);
}

void read_with_parts(Room &room) {
    auto list = room.store().messages_with_parts(room.room);
    if (!list || list->size() < room.ids.size())
        fail("messages_with_parts: " +
             (list ? std::to_string(list->size()) : list.error().message()));
    benchmark::DoNotOptimize(list);
}

void BM_MessagesWithParts(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    read_with_parts(room); // as in BM_Messages
    for (auto _ : state)
        read_with_parts(room);
}

void BM_KeepFailure(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &client = *room.inner.client;
    std::int64_t n = 0;
    for (auto _ : state) {
        // A new reason each time, so that every failure is news.
        auto problem = client.note_keep_failure(room.room, "ref-0", "notes-0.txt",
                                                "unreachable " + std::to_string(n++), true);
        if (!problem || problem->second.find("could not be recorded") != std::string::npos)
            fail("the keep failure was not noted");
    }
    auto noted = room.store().file_keep_failure(room.room, "ref-0");
    if (!noted || !*noted || (*noted)->reason != "unreachable " + std::to_string(n - 1))
        fail("the keep failure was not stored");
}

// As a "changed" asks it of the open room, and each automatic start.
void BM_PostsInARow(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    for (auto _ : state) {
        auto count = room.store().agent_posts_in_a_row(room.room);
        if (!count || *count != 0)
            fail("agent posts in a row: " +
                 (count ? std::to_string(*count) : count.error().message()));
    }
}

void BM_Delete(benchmark::State &state) {
    Room &room = world->room_of(state.range(0));
    auto &conn = room.store().conn();
    const std::string person = room.device.substr(0, 32);
    const rooms::PersonTest is_person = [&](std::string_view p) { return p == person; };
    const rooms::AgentLookup no_agent = [](std::string_view,
                                           std::string_view) -> std::optional<std::string> {
        return std::nullopt;
    };
    const rooms::MemberTest is_member = [&](std::string_view id) { return id == room.device; };
    const store::IncomingCheck none = [](const std::vector<std::string> &) { return false; };
    const std::size_t n = room.ids.size();
    for (auto _ : state) {
        // Spread over the room: 7919 is prime, so no post comes twice.
        const std::string &target = room.ids[(room.deleted++ * 7919) % n];
        auto tx = must(db::Transaction::immediate(conn), "begin");
        auto done = rooms::apply_envelope_marked(
            conn, room.room, {message::new_id(), message::Delete{target}}, room.device, false,
            is_person, no_agent, is_member, now_ms(), false, none);
        if (!done || !std::holds_alternative<rooms::Incoming::Deleted>(*done))
            fail("delete: " + (done ? std::string("not deleted") : done.error().message()));
        must(tx.commit(), "commit");
    }
}

BENCHMARK(BM_Search)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchOldCache)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchAsBefore)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
// At least 2 s each, so that the listing at 100,000 runs several times.
BENCHMARK(BM_Messages)
    ->Arg(10'000)
    ->Arg(100'000)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MessagesWithParts)
    ->Arg(10'000)
    ->Arg(100'000)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The cache sizes compared: 128 MiB, the store's default before it was bounded, and smaller.
BENCHMARK(BM_SearchCache)
    ->ArgsProduct({{100'000}, {128, 32, 16, 8, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MessagesCache)
    ->ArgsProduct({{100'000}, {128, 32, 16, 8, 4}})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WindowsCache)
    ->ArgsProduct({{100'000}, {128, 32, 16, 8, 4}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KeepFailure)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PostsInARow)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Delete)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The ratio of two runs in real and in CPU time.
void ratio(const bench_support::Collect &report, const char *what, const std::string &top,
           const std::string &bottom, const char *bound) {
    const auto at = [](const std::map<std::string, double> &m, const std::string &k) {
        auto it = m.find(k);
        return it == m.end() ? 0.0 : it->second * 1e3;
    };
    const double real_top = at(report.time, top), real_bottom = at(report.time, bottom);
    const double cpu_top = at(report.cpu, top), cpu_bottom = at(report.cpu, bottom);
    if (real_bottom <= 0 || cpu_bottom <= 0)
        return;
    std::printf("%s (%s):\n  real %10.3f ms / %10.3f ms = %6.3f\n  cpu  %10.3f ms / %10.3f ms = "
                "%6.3f\n",
                what, bound, real_top, real_bottom, real_top / real_bottom, cpu_top, cpu_bottom,
                cpu_top / cpu_bottom);
}

// The two rooms listed in rounds, so that both sizes meet the same machine (a load that comes
// and goes would otherwise fall on one size's run): the ratio of the median listing at 100,000
// to the median at 10,000. In turn: ten listings of 10,000 for one of 100,000 a round, so that
// the rounds spend their time on both alike. Alternately: one of each a round, so that each
// listing finds the processor's caches holding the other room's pages and entries, as a
// program's listing finds them after its other work, not the small room's own from its last
// listing (its 10,000 rows fit the 32 MB cache, the large room's do not).
void in_rounds(const char *what, const char *how, int small_each, int count, void (*list)(Room &)) {
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Room &small = world->room_of(10'000), &large = world->room_of(100'000);
    list(small); // as each benchmark's first, untimed listing
    list(large);
    std::vector<double> at_small, at_large;
    for (int round = 0; round < count; ++round) {
        const auto t0 = clock::now();
        for (int i = 0; i < small_each; ++i)
            list(small);
        const auto t1 = clock::now();
        list(large);
        const auto t2 = clock::now();
        at_small.push_back(ms(t1 - t0) / small_each);
        at_large.push_back(ms(t2 - t1));
    }
    const double top = median(at_large), bottom = median(at_small);
    std::printf("%s, 100,000 over 10,000 posts listed %s (at most 10):\n  real %10.3f ms / "
                "%10.3f ms = %6.3f (%.2f against %.2f us a post)\n",
                what, how, top, bottom, top / bottom, top * 1e3 / 100'000, bottom * 1e3 / 10'000);
}

} // namespace

int main(int argc, char **argv) {
    // As the program keeps freed memory from its start.
    memory::keep_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    world = std::make_unique<World>();
    bench_support::Collect report;
    benchmark::RunSpecifiedBenchmarks(&report);
    std::printf("\n");
    ratio(report, "search, 100,000 over 10,000 posts", "BM_Search/100000/real_time",
          "BM_Search/10000/real_time", "at most 10");
    ratio(report, "search at 100,000, this cache over the old 2 MB", "BM_Search/100000/real_time",
          "BM_SearchOldCache/100000/real_time", "the search reads only its newest hits: about 1");
    ratio(report, "search at 100,000, over the search as it was with the old 2 MB cache",
          "BM_Search/100000/real_time", "BM_SearchAsBefore/100000/real_time", "at most 0.3");
    ratio(report, "messages, 100,000 over 10,000 posts",
          "BM_Messages/100000/min_time:2.000/real_time",
          "BM_Messages/10000/min_time:2.000/real_time", "at most 10");
    ratio(report, "the store's read alone, 100,000 over 10,000 posts",
          "BM_MessagesWithParts/100000/min_time:2.000/real_time",
          "BM_MessagesWithParts/10000/min_time:2.000/real_time", "linear: about 10");
    for (int mb : {32, 16, 8, 4}) {
        const std::string with = std::to_string(mb) + " MiB";
        ratio(report, ("search at 100,000, a cache of " + with + " over 128 MiB").c_str(),
              "BM_SearchCache/100000/" + std::to_string(mb) + "/real_time",
              "BM_SearchCache/100000/128/real_time", "at most 1.2");
        ratio(report, ("messages at 100,000, a cache of " + with + " over 128 MiB").c_str(),
              "BM_MessagesCache/100000/" + std::to_string(mb) + "/min_time:2.000/real_time",
              "BM_MessagesCache/100000/128/min_time:2.000/real_time", "at most 1.2");
        ratio(
            report,
            ("reading through by windows at 100,000, a cache of " + with + " over 128 MiB").c_str(),
            "BM_WindowsCache/100000/" + std::to_string(mb) + "/iterations:2/real_time",
            "BM_WindowsCache/100000/128/iterations:2/real_time", "at most 1.2");
    }
    if (report.time.contains("BM_Messages/100000/min_time:2.000/real_time")) {
        in_rounds("messages", "in turn", 10, 15, list_messages);
        in_rounds("the store's read alone", "in turn", 10, 15, read_with_parts);
        in_rounds("messages", "alternately", 1, 31, list_messages);
        in_rounds("the store's read alone", "alternately", 1, 31, read_with_parts);
    }
    ratio(report, "noting a keep failure, at 100,000 over at 1,000",
          "BM_KeepFailure/100000/iterations:200/real_time",
          "BM_KeepFailure/1000/iterations:200/real_time", "flat: about 1");
    ratio(report, "the automatic agent posts in a row, at 100,000 over at 1,000",
          "BM_PostsInARow/100000/iterations:200/real_time",
          "BM_PostsInARow/1000/iterations:200/real_time", "flat: about 1");
    ratio(report, "deleting one post, at 100,000 over at 1,000",
          "BM_Delete/100000/iterations:500/real_time", "BM_Delete/1000/iterations:500/real_time",
          "at most 2");
    benchmark::Shutdown();
    world.reset();
    return 0;
}
