// The session tools that read a room, over the live host on a real encrypted store of 10,000 and
// 100,000 messages, against the room's plain read (store::Store::messages under the account
// lock) in the same run: quendal_check reads the room once and the files of only the 50 it hands
// out, so it may cost at most 1.3 times that read; one poll of quendal_wait once the post is
// sent (no reply yet) holds the account for the room's read and no more. The ratios are printed
// at the end.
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
        std::abort();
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
    // The post was sent.
    session_server::HostResult<session_server::DraftOutcome>
    draft_outcome(std::string_view) override {
        return session_server::DraftOutcome{session_server::DraftOutcome::Kind::posted, "post"};
    }
    session_server::HostResult<std::string> device() override { return live_.device(); }

private:
    session_server::LiveHost live_;
    session_server::SessionAgent agent_;
};

struct CheckRoom {
    test_support::TempDir dir;
    std::shared_ptr<state::Account> account = std::make_shared<state::Account>();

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
        session_server::Sessions sessions; // a first check: the 50 oldest
        auto handed = session_server::tool_check(host, sessions, folder, "Helper", "room");
        std::size_t given = 0;
        for (std::size_t at = 0;
             handed && (at = handed->find("<message-", at)) != std::string::npos; ++at)
            ++given;
        check_bench(given == 50, "check");
        benchmark::DoNotOptimize(handed);
    }
}

void BM_WaitPoll(benchmark::State &state) {
    auto &room = check_room(state.range(0));
    CheckBenchHost host(room.account);
    session_server::Sessions sessions;
    session_server::remember_draft(sessions, folder, "draft", {"room"});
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

BENCHMARK(BM_RoomRead)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitPoll)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    memory::keep_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_support::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    check_rooms.clear();
    int status = 0;
    for (const char *n : {"10000", "100000"}) {
        const auto read = reporter.time.find(std::string("BM_RoomRead/") + n);
        const auto check = reporter.time.find(std::string("BM_Check/") + n);
        const auto poll = reporter.time.find(std::string("BM_WaitPoll/") + n);
        if (read == reporter.time.end() || check == reporter.time.end() ||
            poll == reporter.time.end())
            continue; // a filter left one out
        const double checked = check->second / read->second;
        const double polled = poll->second / read->second;
        std::printf("%s messages: check / read %.2f (at most 1.3), one poll / read %.2f\n", n,
                    checked, polled);
        if (checked > 1.3)
            status = 1;
    }
    return status;
}
