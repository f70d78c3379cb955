// Reads of the account while another task holds it: they answer from the state as last
// released and from a reading connection of the store, never waiting for the holder; and the
// account's lock goes to its callers in the order they asked.
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/room_list.h"
#include "app/common/commands.h"
#include "app/state/state.h"
#include "core/files/keep.h"
#include "core/store/messages.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Lists rooms and messages while another thread keeps the account's lock, and checks what the
// readers are told. A test fills account.inner under an AccountLock, and giving up that lock is
// what lets readers see the new state; a Holder then keeps the lock while the main thread reads.
// Two tests queue threads on the mutex itself and compare the order in which they got it. The last
// one follows a file whose kept copy is gone, from the listing that notices it to the clearing of
// its mark.
const std::string read_account_me = std::string(32, 'a') + "/laptop";

// A client over a new store at `path` with an identity and one room per name.
net::Client read_account_client(const std::filesystem::path &path,
                                const std::vector<std::string> &rooms) {
    auto st = store::Store::open(path, test_support::key(), false);
    // Expectations rather than assertions, because the ASSERT macros return without a value and
    // cannot be used in a function that returns a client.
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->create_identity(read_account_me));
    // The name is bound once and used for both columns, so a room's id equals its name and tests
    // can compare ids with the names they gave.
    for (const auto &room : rooms)
        EXPECT_TRUE(st->conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room));
    auto c = net::Client::make(std::move(*st), "http://127.0.0.1:1");
    EXPECT_TRUE(c);
    return std::move(*c);
}

std::vector<std::string> read_account_room_ids(state::Account &account) {
    auto answer = commands::rooms(account);
    EXPECT_TRUE(answer) << answer.error().text();
    std::vector<std::string> ids;
    if (answer)
        for (const auto &r : *answer)
            ids.push_back(r["id"].get<std::string>());
    // Sorted so that comparisons do not depend on the order in which the command lists rooms.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Holds the account on a thread of its own until release() is called, as a command waiting on
// the relay does.
class Holder {
public:
    // Returns only after the thread has the lock and has run `meanwhile`, because it waits for
    // held_. Code after the construction can therefore rely on the account being held and on those
    // changes being made.
    explicit Holder(state::Account &account, std::function<void(state::Inner &)> meanwhile = {})
        : thread_([this, &account, meanwhile] {
              state::AccountLock lock(account.mutex);
              // The default is an empty function, which tests false; calling it would throw.
              if (meanwhile)
                  meanwhile(account.inner);
              held_.set_value();
              release_.get_future().wait();
          }) {
        held_.get_future().wait();
    }
    // Joins the thread, so the lock is free when this returns. The joinable check makes a second
    // call do nothing, where setting the promise twice would throw; the destructor relies on that
    // after an explicit release.
    void release() {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
    }
    // A std::thread destroyed while joinable ends the program. A Holder is declared after its
    // account, so it is destroyed first and lets go of the lock while the account still exists.
    ~Holder() { release(); }

private:
    // Declared before thread_ because members are built in this order and the thread uses both
    // promises as soon as it starts.
    std::promise<void> held_, release_;
    std::thread thread_;
};

TEST(ReadAccount, ReadsWhileTheAccountIsHeldSeeTheLastCommitAndTheLastRelease) {
    test_support::TempDir dir;
    state::Account account;
    {
        state::AccountLock lock(account.mutex);
        account.inner.server = "http://127.0.0.1:1";
        account.inner.client.emplace(read_account_client(dir / "store.db", {"garden"}));
        account.inner.room_sync_failures["garden"] = "the room could not be read";
    }
    EXPECT_EQ(read_account_room_ids(account), std::vector<std::string>{"garden"});

    // The holder writes a room (committed at once) and a sync failure (released only later).
    Holder holder(account, [](state::Inner &inner) {
        // A failed ASSERT leaves only this lambda, so the holder still reports that it has the
        // lock and the test does not hang in the constructor.
        ASSERT_TRUE(inner.client->store().conn().run(
            "INSERT INTO rooms (id, name) VALUES ('kitchen', 'kitchen')"));
        inner.room_sync_failures.clear();
    });
    auto answer = commands::rooms(account);
    ASSERT_TRUE(answer) << answer.error().text();
    // The two parts of the answer come from different places: the rooms from the database, where
    // the insert is already committed, and the sync failures from the state as last released,
    // where "garden" still has one.
    ASSERT_EQ(answer->size(), 2u) << "the committed room shows while the holder waits";
    bool failure_shown = false;
    for (const auto &r : *answer)
        failure_shown = failure_shown || r.contains("syncError");
    EXPECT_TRUE(failure_shown) << "the account state is the one last released";

    // Reads never write: the reading connection refuses to.
    std::lock_guard reading(account.reads.reading);
    // The holder still has account.mutex here, so refreshing the view must not need it. The test
    // takes reads.reading first and keeps it while it uses the view.
    ASSERT_TRUE(account.refresh_view());
    EXPECT_FALSE(account.reads.view.client->store().conn().run(
        "INSERT INTO rooms (id, name) VALUES ('attic', 'attic')"));
}

TEST(ReadAccount, ReadsAnswerWhileABackupOrALongTaskHoldsTheClient) {
    test_support::TempDir dir;
    state::Account account;
    {
        state::AccountLock lock(account.mutex);
        account.inner.server = "http://127.0.0.1:1";
        account.inner.client.emplace(read_account_client(dir / "store.db", {"garden"}));
    }
    // Keeps the client alive between the two locked scopes, as a task would that took it out of
    // the account.
    std::optional<net::Client> lent;
    for (bool backup : {true, false}) {
        {
            state::AccountLock lock(account.mutex);
            // A moved-from optional still counts as filled, so the reset that follows is what
            // makes the account really have no client when the lock is released.
            lent.emplace(std::move(*account.inner.client));
            account.inner.client.reset();
            (backup ? account.inner.backup_running : account.inner.busy) = true;
        }
        // The account has no client at this point, yet the listing must answer as before,
        // whichever of the two flags is set.
        EXPECT_EQ(read_account_room_ids(account), std::vector<std::string>{"garden"})
            << (backup ? "backup" : "busy");
        state::AccountLock lock(account.mutex);
        // The client goes back before the round ends, because the next round moves it out again.
        account.inner.client.emplace(std::move(*lent));
        account.inner.backup_running = account.inner.busy = false;
    }
}

TEST(ReadAccount, AStoreOpenedAnewIsReadOnceReleasedAndAClosedOneRefuses) {
    test_support::TempDir dir;
    state::Account account;
    {
        state::AccountLock lock(account.mutex);
        account.inner.server = "http://127.0.0.1:1";
        account.inner.client.emplace(read_account_client(dir / "old.db", {"old"}));
    }
    {
        state::AccountLock lock(account.mutex);
        // Destroys the old client before the new store is opened; emplace alone would evaluate its
        // argument first and have both open for a moment.
        account.inner.client.reset();
        account.inner.client.emplace(read_account_client(dir / "new.db", {"new"}));
    }
    {
        Holder holder(account);
        // The readers must follow the account to the new store: an answer of "old" would mean that
        // they kept reading the first database.
        EXPECT_EQ(read_account_room_ids(account), std::vector<std::string>{"new"});
    }
    {
        state::AccountLock lock(account.mutex);
        account.inner.client.reset();
        // With no client, this text is the whole answer a reader gets, so it must become visible
        // to readers together with the missing client.
        account.inner.store_failure = "the local store could not be opened: gone";
    }
    Holder holder(account);
    auto answer = commands::rooms(account);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "the local store could not be opened: gone");
}

TEST(ReadAccount, TheLockGoesToItsCallersInTheOrderTheyAsked) {
    state::Account account;
    std::vector<int> order;
    std::vector<std::thread> callers;
    {
        state::AccountLock first(account.mutex);
        // queued() counts the holder as well as the waiters. With `first` holding, caller 0 is in
        // line when the count is 2, and caller i when it is i + 2; waiting for that fixes the
        // order of asking.
        for (int i = 0; i < 5; ++i) {
            callers.emplace_back([&, i] {
                state::AccountLock lock(account.mutex);
                // The vector needs no lock of its own: the account's lock guards each push, and
                // the main thread reads it after joining.
                order.push_back(i);
            });
            // The next caller asks only once this one waits.
            while (account.mutex.queued() < static_cast<std::uint64_t>(i + 2))
                std::this_thread::yield();
        }
        EXPECT_FALSE(account.mutex.try_lock()) << "taken while others wait";
    }
    // Joined after `first` has gone out of scope, since the callers cannot finish while it holds
    // the lock.
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(account.mutex.queued(), 0u);
    EXPECT_TRUE(account.mutex.try_lock());
    account.mutex.unlock();
}

TEST(ReadAccount, AWaitThatGivesUpAtItsDeadlineLeavesTheTurnToTheNextCaller) {
    using Clock = std::chrono::steady_clock;
    state::Account account;
    std::vector<int> order;
    std::vector<std::thread> callers;
    // Starts a caller and returns once the count has changed, so callers stand in line in the
    // order of these calls. The count is read before the thread starts, or the change could be
    // missed and the loop would spin on.
    auto queue_up = [&](int i, auto wait) {
        const auto before = account.mutex.queued();
        // i and wait are copied because they are parameters of queue_up, which returns while the
        // thread is still waiting.
        callers.emplace_back([&, i, wait] {
            if (wait(account.mutex)) {
                order.push_back(i);
                account.mutex.unlock();
            }
        });
        while (account.mutex.queued() == before)
            std::this_thread::yield();
    };
    auto waits = [](state::AccountMutex &m) {
        m.lock();
        return true;
    };
    // A minute is far more than the test needs, so this caller should get the lock in its turn,
    // through the timed path instead of lock().
    auto waits_long = [](state::AccountMutex &m) {
        return m.try_lock_until(Clock::now() + std::chrono::minutes(1));
    };
    {
        state::AccountLock first(account.mutex);
        queue_up(0, waits);
        // Turns given up between and after the waiters.
        EXPECT_FALSE(account.mutex.try_lock_until(Clock::now()));
        EXPECT_FALSE(account.mutex.try_lock_until(Clock::now() + std::chrono::milliseconds(1)));
        // The holder and caller 0 make 2; the two attempts that timed out have left the count
        // again.
        EXPECT_EQ(account.mutex.queued(), 2u) << "a turn given up is no waiter";
        queue_up(1, waits_long);
        queue_up(2, waits);
        EXPECT_FALSE(account.mutex.try_lock_until(Clock::now()));
        // The holder and callers 0, 1 and 2 make 4. The turn just given up stood behind the last
        // waiter, where no later caller comes to step over it.
        EXPECT_EQ(account.mutex.queued(), 4u);
    }
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(account.mutex.queued(), 0u);
    EXPECT_TRUE(account.mutex.try_lock()) << "the last turn given up is passed over";
    account.mutex.unlock();
    // The deadline has passed by the time it could be compared, so it limits only the waiting and
    // not the taking of a free lock.
    EXPECT_TRUE(account.mutex.try_lock_until(Clock::now())) << "a free lock is taken at once";
    account.mutex.unlock();
}

// The message list of a room whose one post carries a file marked kept here.
std::vector<std::string> read_account_file_states(state::Account &account,
                                                  std::vector<std::string> &vanished) {
    // The listing puts into `vanished` the refs of files marked kept whose copy is not there. It
    // leaves the marks alone; the caller passes the list to clear_vanished_after_read.
    auto list = commands::read_account(account, [&](state::Inner &inner) {
        return commands::messages(inner, "garden", &vanished);
    });
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> states;
    if (list)
        for (const auto &e : *list)
            for (const auto &f : e.files)
                states.push_back(f.state);
    return states;
}

TEST(ReadAccount, AListingFindsAVanishedCopyMissingAndItsMarkIsClearedOnceTheAccountIsFree) {
    test_support::TempDir dir;
    state::Account account;
    const std::string ref = "ref-vanished";
    std::filesystem::path copy;
    {
        state::AccountLock lock(account.mutex);
        account.inner.server = "http://127.0.0.1:1";
        account.inner.client.emplace(read_account_client(dir / "store.db", {"garden"}));
        auto &st = account.inner.client->store();
        store::Message m;
        m.id = "m1";
        m.room = "garden";
        m.author = read_account_me;
        m.sent_at = 1'000;
        m.text = "a file";
        ASSERT_TRUE(store::insert_message(st.conn(), m, {}));
        ASSERT_TRUE(store::insert_files(
            st.conn(), "garden", "m1",
            {{"a.png", "image/png", 4, ref, std::string(64, '1'), std::string(64, '2')}}));
        // Marked kept although no copy was ever written, so the file counts as vanished from the
        // first listing on.
        ASSERT_TRUE(st.mark_file_kept("garden", ref, 500));
        copy = keep::kept_path(st, "garden", ref).value();
    }
    // Takes the account's lock, so it must not be called while a Holder lives on the same thread's
    // stack: it would wait without end.
    const auto kept = [&] {
        state::AccountLock lock(account.mutex);
        auto state = account.inner.client->store().file_kept("garden", ref);
        EXPECT_TRUE(state);
        return state && *state && (*state)->kind == store::KeepState::Kind::Kept;
    };
    std::vector<std::string> vanished;
    {
        // Read on the read side, whose connection cannot write: the file shows "missing" and
        // its mark waits, for the account is held.
        Holder holder(account);
        EXPECT_EQ(read_account_file_states(account, vanished), std::vector<std::string>{"missing"});
        EXPECT_EQ(vanished, std::vector<std::string>{ref});
        // Succeeds without clearing anything and without waiting; a wait would hang the test,
        // since this thread is the one that ends the holder.
        ASSERT_TRUE(commands::clear_vanished_after_read(account, "garden", vanished));
    }
    EXPECT_TRUE(kept());
    // A copy kept again since the listing stays kept.
    std::filesystem::create_directories(copy.parent_path());
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // next call looks for it.
    std::ofstream(copy) << "copy";
    // The list is the one from the earlier listing and is out of date by now, so the copy has to
    // be looked for again before its mark is cleared.
    ASSERT_TRUE(commands::clear_vanished_after_read(account, "garden", vanished));
    EXPECT_TRUE(kept());
    // Gone again, and the account free: the listing's mark is cleared.
    std::filesystem::remove(copy);
    vanished.clear();
    EXPECT_EQ(read_account_file_states(account, vanished), std::vector<std::string>{"missing"});
    ASSERT_TRUE(commands::clear_vanished_after_read(account, "garden", vanished));
    EXPECT_FALSE(kept());
    vanished.clear();
    EXPECT_EQ(read_account_file_states(account, vanished), std::vector<std::string>{"missing"});
    // The file still shows as missing, but with its mark gone it is not reported as vanished, so
    // there is nothing left to clear.
    EXPECT_TRUE(vanished.empty());
}

} // namespace
