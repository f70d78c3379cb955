// Lending the account's relay client (over a real store) and the set of running agents.
#include "app/common/client_lending.h"

#include "core/net/own_store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

// An account state holding a client over a new store in `dir`.
std::unique_ptr<state::Account> account_in(const test_support::TempDir &dir) {
    // The store is opened first and then moved into the client, so the client owns it from there
    // on. The loopback address is only a placeholder, since no test here connects.
    auto st = store::Store::open(dir / "store.db", test_support::key(), false);
    EXPECT_TRUE(st) << st.error().message();
    auto c = net::Client::make(std::move(*st), "http://127.0.0.1:9", net::own_store_services());
    EXPECT_TRUE(c) << c.error().message();
    auto account = std::make_unique<state::Account>();
    account->inner.client.emplace(std::move(*c));
    return account;
}

// Covers the three refusals around one successful loan. After each refusal `busy` is checked too,
// because a refused caller has no client to give back and so nothing would clear the mark.
TEST(TakeClient, NoneWhileABackupRunsWhileLentAndWithoutAClient) {
    test_support::TempDir dir;
    auto account = account_in(dir);
    state::Inner &inner = account->inner;

    inner.backup_running = true;
    EXPECT_FALSE(answering::take_client(*account));
    EXPECT_TRUE(inner.client) << "a backup keeps it in place";
    EXPECT_FALSE(inner.busy);
    inner.backup_running = false;

    // Lending moves the client out of `inner`, leaving the optional empty and `busy` set. That
    // pair is what tells a client out on loan from a store that never opened.
    auto lent = answering::take_client(*account);
    ASSERT_TRUE(lent);
    EXPECT_FALSE(inner.client);
    EXPECT_TRUE(inner.busy);
    EXPECT_FALSE(answering::take_client(*account)) << "already lent";

    // Putting the client back refills the optional and clears `busy`, so a second loan works.
    answering::put_client(*account, std::move(*lent));
    EXPECT_TRUE(inner.client);
    EXPECT_FALSE(inner.busy);
    auto again = answering::take_client(*account);
    ASSERT_TRUE(again) << "lent again once it is back";
    answering::put_client(*account, std::move(*again));

    // With no client and neither mark set, the refusal comes from the empty optional alone.
    inner.client.reset();
    EXPECT_FALSE(answering::take_client(*account));
    EXPECT_FALSE(inner.busy);
}

// Runs are kept as a set of ids in `agents_running`. A begin returns false for an id already in
// it, other ids are unaffected, and an end frees the id for the next begin.
TEST(AgentRuns, AnAgentRunsOnceAtATime) {
    state::Account account;
    EXPECT_TRUE(answering::begin_agent_run(account, "0123456789ab"));
    EXPECT_FALSE(answering::begin_agent_run(account, "0123456789ab"));
    EXPECT_TRUE(answering::begin_agent_run(account, "ba9876543210")) << "another agent";
    answering::end_agent_run(account, "0123456789ab");
    EXPECT_TRUE(answering::begin_agent_run(account, "0123456789ab"));
    answering::end_agent_run(account, "ba9876543210");
    answering::end_agent_run(account, "ba9876543210"); // not running: nothing happens
    EXPECT_EQ(account.inner.agents_running, (std::set<std::string>{"0123456789ab"}));
}

} // namespace
