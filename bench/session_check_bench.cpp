// The session tools that read a room, over the live host on a real encrypted store of 1,000,
// 10,000 and 100,000 messages, with ten new messages since the session's last check:
// quendal_check hands out those ten, and one poll of quendal_wait once the question is sent
// looks at the ten after it (none answers). Both read only what is new, so the 100,000 figure of
// each may be at most 1.5 times its 1,000 figure; the ratios are printed at the end, and the
// room's plain read (store::Store::messages) for comparison.
#include "app/common/agent_setup.h"
#include "app/common/memory.h"
#include "app/session_server/live_host.h"
#include "app/session_server/tools.h"
#include "app/state/state.h"
#include "bench/collect.h"
#include "core/store/db.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

const std::string me = std::string(32, 'a') + "/laptop";
const std::string authors[] = {std::string(32, 'b') + "/desk", std::string(32, 'c') + "/pc",
                               std::string(32, 'a') + "/agent.0123456789ab.laptop"};
// A folder that exists, as an agent's folders must.
const std::filesystem::path folder =
    std::filesystem::canonical(std::filesystem::temp_directory_path());

void check_bench(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        test_support::abort_run();
    }
}

// The live host, with the agent and its one room given: choosing them is not what is measured.
class CheckBenchHost final : public session_server::SessionHost {
public:
    CheckBenchHost(std::shared_ptr<state::Account> account)
        : live_(std::move(account), std::chrono::steady_clock::now() + std::chrono::hours(1)) {
        agent_.id = "0123456789ab";
        agent_.name = "Helper";
        agent_.setup.folders = {{folder.string(), true}};
        agent_.setup.provider = "000000000001";
        agent_.setup.model = "llama3";
        agent_.setup.test_passed = agents::setup_hash(agent_.setup);
    }
    session_server::HostResult<std::vector<session_server::SessionAgent>> my_agents() override {
        return std::vector<session_server::SessionAgent>{agent_};
    }
    session_server::HostResult<std::vector<session_server::SessionRoom>>
    agent_rooms(std::string_view) override {
        return std::vector<session_server::SessionRoom>{{"room", "room", true}};
    }
    session_server::HostResult<std::vector<std::string>> member_names(std::string_view r) override {
        return live_.member_names(r);
    }
    session_server::HostResult<std::vector<session_server::SessionMessage>>
    messages(std::string_view r) override {
        return live_.messages(r);
    }
    session_server::HostResult<std::vector<session_server::SessionMessage>>
    messages_after(std::string_view r, const std::optional<session_server::ReadMarker> &after,
                   std::size_t limit) override {
        return live_.messages_after(r, after, limit);
    }
    session_server::HostResult<std::optional<session_server::SessionMessage>>
    answer_after(std::string_view r, std::string_view post,
                 const std::optional<message::Mention> &asked, std::string_view agent) override {
        return live_.answer_after(r, post, asked, agent);
    }
    session_server::HostResult<message::Mention>
    member_named(std::string_view r, std::string_view name, std::string_view to) override {
        return live_.member_named(r, name, to);
    }
    session_server::HostResult<std::optional<session_server::ReadMarker>>
    kept_marker(const std::filesystem::path &f, std::string_view r) override {
        return live_.kept_marker(f, r);
    }
    session_server::HostResult<bool> keep_marker(const std::filesystem::path &f, std::string_view r,
                                                 const session_server::ReadMarker &m) override {
        return live_.keep_marker(f, r, m);
    }
    session_server::HostResult<std::vector<drafts::DraftFile>>
    attachments(std::string_view r, std::string_view m) override {
        return live_.attachments(r, m);
    }
    session_server::HostResult<checks::NeverMention> never_mention() override {
        return live_.never_mention();
    }
    session_server::HostResult<session_server::Filed> put_draft(const drafts::Draft &) override {
        return std::unexpected(std::string("not in this benchmark"));
    }
    // The question was sent: the message the session saw last.
    session_server::HostResult<session_server::DraftOutcome>
    draft_outcome(std::string_view) override {
        return session_server::DraftOutcome{session_server::DraftOutcome::Kind::posted, post_};
    }
    std::string post_;
    session_server::HostResult<std::string> device() override { return live_.device(); }

private:
    session_server::LiveHost live_;
    session_server::SessionAgent agent_;
};

struct CheckRoom {
    test_support::TempDir dir;
    std::shared_ptr<state::Account> account = std::make_shared<state::Account>();
    session_server::ReadMarker last_seen;

    explicit CheckRoom(std::int64_t n) {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        check_bench(bool(st), "open");
        check_bench(bool(st->create_identity(me)), "identity");
        check_bench(bool(st->conn().run("INSERT INTO rooms (id, name) VALUES ('room', 'room')")),
                    "room");
        check_bench(bool(st->mark_unaccepted_device(authors[1], authors[1].substr(0, 32),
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
            std::vector<store::Attachment> files;
            if (i % 10 == 0)
                files.push_back({"notes.txt", std::string(200, 'n')});
            check_bench(bool(store::insert_message(conn, m, files)), "insert");
        }
        check_bench(bool(tx->commit()), "commit");
        // The fill's write-ahead log is folded in now, not by the first check's write.
        check_bench(bool(conn.run("PRAGMA wal_checkpoint(TRUNCATE)")), "checkpoint");
        // The session saw everything up to the message before the last ten it may be shown (the
        // unaccepted device's are withheld).
        std::int64_t i = n, shown = 0;
        while (shown < 10)
            if (--i % 3 != 1)
                ++shown;
        last_seen = {1'700'000'000'000 + (i - 1) * 1000, "m" + std::to_string(i - 1)};
        auto c = net::Client::make(std::move(*st), "http://127.0.0.1:1");
        check_bench(bool(c), "client");
        account->inner.client.emplace(std::move(*c));
    }
};

// Dropped at the end of main, before SQLCipher's exit handlers.
std::map<std::int64_t, std::unique_ptr<CheckRoom>> check_rooms;

CheckRoom &check_room(std::int64_t n) {
    auto &slot = check_rooms[n];
    if (!slot)
        slot = std::make_unique<CheckRoom>(n);
    return *slot;
}

void BM_RoomRead(benchmark::State &state) {
    auto &room = check_room(state.range(0));
    for (auto _ : state) {
        std::lock_guard lock(room.account->mutex);
        auto read = room.account->inner.client->store().messages("room");
        check_bench(read && read->size() == static_cast<std::size_t>(state.range(0)), "read");
        benchmark::DoNotOptimize(read);
    }
}

void BM_Check(benchmark::State &state) {
    auto &room = check_room(state.range(0));
    CheckBenchHost host(room.account);
    for (auto _ : state) {
        session_server::Sessions sessions; // ten new since the last check
        session_server::set_marker(sessions, folder, "room", room.last_seen.at, room.last_seen.id);
        auto handed = session_server::tool_check(host, sessions, folder, "Helper", "room");
        std::size_t given = 0;
        for (std::size_t at = 0;
             handed && (at = handed->find("<message-", at)) != std::string::npos; ++at)
            ++given;
        check_bench(given == 10, "check");
        benchmark::DoNotOptimize(handed);
    }
}

void BM_WaitPoll(benchmark::State &state) {
    auto &room = check_room(state.range(0));
    CheckBenchHost host(room.account);
    host.post_ = room.last_seen.id;
    session_server::Sessions sessions;
    // A question to someone who has not written since.
    session_server::remember_draft(
        sessions, folder, "draft",
        {"room", "0123456789ab", message::Mention::of_person(std::string(32, 'd'))});
    for (auto _ : state) {
        // One poll: the wait's time is over as soon as it has looked.
        int looked = 0;
        const auto start = std::chrono::steady_clock::now();
        session_server::WaitClock once{
            [&] { return looked++ == 0 ? start : start + std::chrono::minutes(2); },
            [](std::chrono::milliseconds) {}};
        auto answer = session_server::tool_wait(host, sessions, folder, "draft", 1, once);
        check_bench(answer && *answer == "no answer yet", "poll");
    }
}

} // namespace

BENCHMARK(BM_RoomRead)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// Compared with each other, so each runs long enough for a steady figure whatever the run's
// minimum time; the ratios compare CPU time, which a loaded machine disturbs less.
BENCHMARK(BM_Check)->Arg(1'000)->Arg(10'000)->Arg(100'000)->MinTime(0.5)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_WaitPoll)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    memory::keep_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_support::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    check_rooms.clear();
    // A run's CPU time per iteration, by its name and what its options add after the size
    // ("/min_time:0.500").
    const auto figure = [&](const std::string &name) -> std::optional<double> {
        for (const auto &[run, time] : reporter.cpu)
            if (run == name || run.starts_with(name + "/"))
                return time;
        return std::nullopt;
    };
    int status = 0;
    for (const char *bench : {"BM_Check", "BM_WaitPoll"}) {
        const auto small = figure(std::string(bench) + "/1000");
        const auto large = figure(std::string(bench) + "/100000");
        if (!small || !large) {
            std::printf("%s: a size was left out, no ratio\n", bench);
            continue; // a filter left one out
        }
        const double ratio = *large / *small;
        std::printf("%s: 100,000 messages / 1,000 messages %.2f (at most 1.5)\n", bench, ratio);
        if (ratio > 1.5)
            status = 1;
    }
    for (const char *n : {"1000", "10000", "100000"}) {
        const auto read = figure(std::string("BM_RoomRead/") + n);
        const auto check = figure(std::string("BM_Check/") + n);
        if (read && check)
            std::printf("%s messages: check / the room's plain read %.3f\n", n, *check / *read);
    }
    return status;
}
