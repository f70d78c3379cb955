/*
 * Tests how Welcomes are kept for newcomers and offered until they are delivered.
 * rooms::store_welcomes_in takes a key change's Welcome with a JSON list of newcomers, and
 * rooms::record_repair_welcomes_in takes the identities directly; both leave one waiting entry per
 * newcomer. The Store then lists the entries through welcomes_to_deliver and removes one by id
 * through welcome_delivered. The tests open the transaction around the storing calls themselves,
 * and the listing already sees entries that are not committed yet.
 */
#include "core/rooms/welcomes.h"

#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using store::Store;
using test_support::TempDir;

class Welcomes : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open(dir / "s.db", test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        s.emplace(std::move(*opened));
        for (const char *room : {"r", "q"})
            ASSERT_TRUE(s->conn().run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room));
    }
    std::vector<room_sync::PendingWelcome> waiting() {
        auto w = s->welcomes_to_deliver();
        EXPECT_TRUE(w) << w.error().message();
        return *w;
    }
    // Declared before the store so that it is destroyed after it: the database closes before its
    // directory goes.
    TempDir dir;
    std::optional<Store> s;
};

TEST_F(Welcomes, KeptPerNewcomerOnlyWithAWelcomeAndNamedNewcomers) {
    const Bytes welcome{1, 2, 3};
    // Room r and place 4 in this text are the arguments of the store_welcomes_in call below.
    const std::string none_named = "store: the key change at place 4 in r has a Welcome but no "
                                   "newcomer recorded; it cannot be kept for delivery";
    struct Case {
        const char *name;
        std::optional<Bytes> welcome;
        std::optional<std::string> newcomers;
        std::string error; // empty: succeeds; ending in ": " only the start is fixed
        std::vector<std::string> kept;
    };
    // Without a Welcome the list does not matter, so even the broken "[" succeeds and keeps
    // nothing. With a Welcome, an empty list is refused just like a missing one, since nobody
    // could be given it. In the list with the number 1, the valid "a/x" before it must not be kept
    // either.
    std::vector<Case> cases = {
        {"no Welcome, newcomers listed", std::nullopt, R"(["a/x"])", "", {}},
        {"no Welcome, damaged newcomers", std::nullopt, "[", "", {}},
        {"an empty list", welcome, "[]", none_named, {}},
        {"no list", welcome, std::nullopt, none_named, {}},
        {"not JSON",
         welcome,
         "[\"a/x\"",
         "store: the key change's list of newcomers in r is "
         "damaged: ",
         {}},
        {"not a list of texts",
         welcome,
         R"(["a/x",1])",
         "store: the key change's list of newcomers in r is damaged: ",
         {}},
        {"three newcomers",
         welcome,
         R"(["a/x","b/y","a/agent.0123456789ab.x"])",
         "",
         {"a/x", "b/y", "a/agent.0123456789ab.x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = db::Transaction::immediate(s->conn());
        ASSERT_TRUE(tx);
        std::optional<std::span<const std::uint8_t>> bytes;
        if (c.welcome)
            bytes = std::span<const std::uint8_t>(*c.welcome);
        std::optional<std::string_view> newcomers;
        if (c.newcomers)
            newcomers = *c.newcomers;
        auto r = rooms::store_welcomes_in(s->conn(), "r", 4, bytes, newcomers);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            // The rest of such a message describes the damage in detail, so the test does not pin
            // its wording.
            if (c.error.ends_with(": "))
                EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
            else
                EXPECT_EQ(r.error().message(), c.error);
        }
        std::vector<std::string> kept;
        std::int64_t last_id = 0;
        for (const auto &w : waiting()) {
            // Ids must be positive and rise along the list, which ties the order of delivery to
            // the order of keeping.
            EXPECT_GT(w.id, last_id);
            last_id = w.id;
            EXPECT_EQ(w.room, "r");
            EXPECT_EQ(w.place, 4u);
            EXPECT_EQ(w.bytes, welcome);
            kept.push_back(w.to_identity);
        }
        EXPECT_EQ(kept, c.kept);
    } // each case rolls back
}

TEST_F(Welcomes, OfferedInTheOrderKeptAndDeletedOnceDelivered) {
    EXPECT_TRUE(waiting().empty());
    {
        auto tx = db::Transaction::immediate(s->conn());
        ASSERT_TRUE(tx);
        // z/1 stands before a/1, and place 7 is kept before place 2 further down, so sorting by
        // name or by place would fail the order check.
        ASSERT_TRUE(rooms::store_welcomes_in(s->conn(), "r", 7, Bytes{7}, R"(["z/1","a/1"])"));
        // A repair without newcomers succeeds and keeps nothing, unlike store_welcomes_in, which
        // refuses a Welcome with an empty list.
        ASSERT_TRUE(rooms::record_repair_welcomes_in(s->conn(), "q", 3, {}, Bytes{3}));
        std::vector<std::string> repaired{"m/1"};
        ASSERT_TRUE(rooms::record_repair_welcomes_in(s->conn(), "q", 3, repaired, Bytes{3}));
        ASSERT_TRUE(rooms::store_welcomes_in(s->conn(), "r", 2, Bytes{2}, R"(["b/1"])"));
        ASSERT_TRUE(tx->commit());
    }
    auto order = [&] {
        std::vector<std::string> out;
        for (const auto &w : waiting())
            out.push_back(w.room + "@" + std::to_string(w.place) + ":" + w.to_identity);
        return out;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"r@7:z/1", "r@7:a/1", "q@3:m/1", "r@2:b/1"}));

    // Entry 1 is r@7:a/1, taken from the middle so that the check also shows its neighbours keep
    // their order.
    const auto delivered = waiting()[1].id;
    ASSERT_TRUE(s->welcome_delivered(delivered));
    EXPECT_EQ(order(), (std::vector<std::string>{"r@7:z/1", "q@3:m/1", "r@2:b/1"}));
    // Confirming the same id again is an error, and the three other entries must survive it.
    auto twice = s->welcome_delivered(delivered);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "store: no Welcome waits with id " +
                                           std::to_string(delivered) + "; nothing was deleted");
    EXPECT_EQ(order().size(), 3u);
}

} // namespace
