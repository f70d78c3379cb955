// The window's reads (status, rooms, messages, search) while another task holds the account
// across a network wait that never ends (a loopback server that accepts and never answers),
// against the same reads with the account free: 50 calls of each, median and worst in ms, the
// ratio to the free reads, and whether the worst stays under 100 ms.
#include "app/commands/account/setup_stage.h"
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/room_list.h"
#include "app/commands/rooms/search.h"
#include "app/common/commands.h"
#include "app/state/state.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Seeds one account with a store and a room of messages, then times the same four read closures in
// two passes. The first pass runs with the account mutex free. For the second, a thread takes that
// mutex, connects to the silent server and blocks in recv, and the main thread starts timing only
// once the holding flag is set. Both passes go through one timing helper, which returns sorted
// samples, so the table can index the median and worst directly. The exit status is 1 if a worst
// time during the wait reaches 100 ms.
const std::string me = std::string(32, 'a') + "/laptop";
const std::string other = std::string(32, 'b') + "/desk";
constexpr int calls = 50;
// The messages read must return exactly this many rows to pass, so the insert loop and that check
// share the constant.
constexpr std::int64_t messages_in_room = 2'000;

// Ends the run instead of returning, because a time taken from a failed step would mean nothing.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        test_support::abort_run();
    }
}

// A loopback server that accepts connections and never answers.
struct SilentServer {
    int listener = -1;
    std::uint16_t port = 0;
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // reads it back for the holder to connect to.
    SilentServer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "bind");
        // Nothing calls accept: the kernel completes the handshake for connections waiting in the
        // backlog, so connect succeeds and the following recv finds no data.
        check(::listen(listener, 4) == 0, "listen");
        socklen_t n = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(listener); }
};

// Returns the samples in ascending order. With 50 calls, index 25 is taken as the median and the
// last element is the worst. A read that returns false ends the run.
std::vector<double> times(const std::function<bool()> &read) {
    std::vector<double> out;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        check(read(), "a read");
        out.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

int main() {
    test_support::TempDir dir;
    auto account = std::make_shared<state::Account>();
    {
        auto st = store::Store::open(dir / "store.db", test_support::key(), false);
        check(bool(st), "open");
        check(bool(st->create_identity(me)), "identity");
        check(bool(st->create_account_key()), "account key");
        check(bool(st->conn().run("INSERT INTO rooms (id, name) VALUES ('room', 'Garden')")),
              "room");
        // One transaction covers all the inserts, so the seeding does not commit 2,000 times.
        auto tx = db::Transaction::immediate(st->conn());
        for (std::int64_t i = 0; i < messages_in_room; ++i) {
            store::Message m;
            m.id = "m" + std::to_string(i);
            m.room = "room";
            // Even numbers are written by this account and odd ones by the other, one second
            // apart: m0 at 1'700'000'000'000, m1 a second later.
            m.author = i % 2 ? other : me;
            m.sent_at = 1'700'000'000'000 + i * 1000;
            m.text = "message number " + std::to_string(i) + " about the garden and its roses";
            check(bool(store::insert_message(st->conn(), m, {})), "insert");
        }
        check(bool(tx->commit()), "commit");
        auto c = net::Client::make(std::move(*st), "http://127.0.0.1:1");
        check(bool(c), "client");
        // Released at the end of this block, before the free pass starts.
        state::AccountLock lock(account->mutex);
        account->inner.server = "http://127.0.0.1:1";
        account->inner.client.emplace(std::move(*c));
    }
    state::AppState app;
    app.profile = dir.path();
    app.account = account;

    struct Read {
        const char *name;
        std::function<bool()> run;
    };
    const std::vector<Read> reads{
        {"status", [&] { return bool(commands::status(app)); }},
        {"rooms", [&] { return bool(commands::rooms(*account)); }},
        {"messages",
         [&] {
             auto list = commands::read_account(
                 *account, [](state::Inner &inner) { return commands::messages(inner, "room"); });
             return list && list->size() == messages_in_room;
         }},
        {"search", [&] { return bool(commands::search(*account, "garden", std::nullopt)); }},
    };

    std::vector<std::vector<double>> free_times;
    for (const auto &r : reads)
        free_times.push_back(times(r.run));

    // The holder takes the account and waits on the silent server, as a relay request does.
    SilentServer server;
    // Set only after the lock is taken and connect has succeeded, so the second pass cannot begin
    // while the account is still free.
    std::atomic<bool> holding{false};
    // Created out here rather than in the thread, because the main thread needs the descriptor to
    // end the recv.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    std::thread holder([&] {
        state::AccountLock lock(account->mutex);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port);
        check(::connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "connect");
        holding = true;
        char byte;
        (void)::recv(sock, &byte, 1, 0); // until the socket is shut down
    });
    while (!holding)
        std::this_thread::yield();

    std::printf("%-9s %12s %12s %12s %12s %8s %8s %s\n", "read", "free median", "free worst",
                "wait median", "wait worst", "median×", "worst×", "under 100 ms");
    bool all_under = true;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // The holder lets go only after this loop, so a read that waited for the mutex without a
        // limit would never return.
        const auto waiting = times(reads[i].run);
        const auto &free = free_times[i];
        const double fm = free[calls / 2], fw = free.back();
        const double wm = waiting[calls / 2], ww = waiting.back();
        const bool under = ww < 100.0;
        all_under = all_under && under;
        // The divisor is at least 0.001 ms, so a free time near zero cannot cause a division by
        // zero: 0.5 ms over 0 prints as 500.
        std::printf("%-9s %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f %s\n", reads[i].name, fm, fw, wm,
                    ww, wm / std::max(fm, 0.001), ww / std::max(fw, 0.001), under ? "yes" : "NO");
    }
    ::shutdown(sock, SHUT_RDWR);
    // The shutdown has to come first: it makes recv return, which lets the thread finish and drop
    // the lock. The socket is closed only after the join, when the thread no longer uses it.
    holder.join();
    ::close(sock);
    return all_under ? 0 : 1;
}
