// Searching from the page: messages of several people in rooms made through the relay, their
// attachments and kept files, the room filter, the limit of 50, and blank queries that read
// nothing.
#include "app/commands/rooms/search.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/messages.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

using namespace room_world;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::int64_t T_SEARCH = 1'900'000'000'000;

// The world and its stores outlive each test, while gtest builds a new fixture for every one. What
// a test inserts therefore stays searchable in later tests, and `next` starts again at 0, so
// message ids are unique only within one test.
class Search : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a world
        // that was not made.
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;
    int next = 0;

    // The page's answer as the bridge carried it, keys in their order.
    ordered search(const std::string &query, const json &room) {
        auto text =
            w->app().script("return JSON.stringify(await window.__QUENDAL__.invoke('search', " +
                            json{{"query", query}, {"room", room}}.dump() + "));");
        EXPECT_TRUE(text) << text.error();
        // EXPECT_TRUE does not stop the function, so this return keeps a missing text from being
        // read. The caller gets a null value of size 0.
        if (!text)
            return {};
        // The script's result is JSON holding the string that JSON.stringify made, so it is parsed
        // twice. The second parse goes into ordered_json because plain json sorts its keys and
        // would hide a change of order.
        return ordered::parse(json::parse(*text).get<std::string>());
    }

    // Writes straight to the given store, with no relay between, so a test can choose any author
    // and time. The checks are EXPECT because gtest's ASSERT macros need a function that returns
    // void.
    std::string insert(store::Store &st, const std::string &room, const std::string &author,
                       const std::string &text, std::int64_t at,
                       std::vector<store::Attachment> attachments = {}) {
        store::Message m;
        m.id = "search-" + std::to_string(next++);
        m.room = room;
        m.author = author;
        m.sent_at = at;
        m.text = text;
        auto r = store::insert_message(st.conn(), m, attachments);
        EXPECT_TRUE(r) << r.error().message();
        return m.id;
    }

    // Gives the message a text file whose sealed copy is kept, so its text is indexed.
    void keep_file(store::Store &st, const std::string &room, const std::string &id,
                   const std::string &name, const std::string &text) {
        // The ref comes from the message id, so "search-60" gets "ref-search-60". A second file
        // for the same message would get the same ref.
        const std::string ref = "ref-" + id;
        auto path = keep::kept_path(st, room, ref);
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        auto f = files::File::create(*path);
        ASSERT_TRUE(f);
        // Encrypting writes the sealed bytes to the file and gives back the key and hash, which
        // the file reference below carries as hex.
        auto sealed = files::encrypt(crypto::view(text), *f);
        ASSERT_TRUE(sealed);
        message::FileRef file{name,
                              "text/plain",
                              text.size(),
                              ref,
                              encoding::hex(sealed->key),
                              encoding::hex(sealed->sha256)};
        // The file's row goes in before the kept mark, because the mark names the file only by
        // room and ref.
        ASSERT_TRUE(store::insert_files(st.conn(), room, id, {file}));
        ASSERT_TRUE(st.mark_file_kept(room, ref, T_SEARCH));
    }
};

TEST_F(Search, ResultsFromThePage) {
    const std::string one = w->room_with("Quarry", {"b.db"});
    const std::string two = w->room_with("Mine", {"b.db"});
    // B posts through the relay; A takes it in.
    auto posted = w->dev("b.db").post_with_mentions(one, "basalt from bob", {});
    ASSERT_TRUE(posted) << posted.error().message();

    std::string both, file_only;
    // The account stays locked while this body runs, so the searches come after it. A failed
    // ASSERT in here leaves only the lambda, not the test.
    w->with_a([&](net::Client &a) {
        auto synced = a.sync_room(one);
        ASSERT_TRUE(synced) << synced.error().message();
        auto &st = a.store();
        // Odd numbers are B's and even ones A's. The newest, 59, is odd, which is why the first
        // granite result must be by bob.
        for (int i = 0; i < 60; ++i)
            insert(st, one, i % 2 ? kB : kA, "granite number " + std::to_string(i), T_SEARCH + i);
        both = insert(st, one, kB, "obsidian here", T_SEARCH + 100,
                      {{"obsidian.txt", "obsidian notes"}});
        keep_file(st, one, both, "more.txt", "obsidian in the kept file");
        // The text does not contain "pumice", so only the kept file can bring this message up.
        file_only = insert(st, two, kA, "see the file", T_SEARCH + 101);
        keep_file(st, two, file_only, "report.txt", "the pumice report");
        insert(st, one, kA, "marble one", T_SEARCH + 200);
        insert(st, two, kB, "marble two", T_SEARCH + 201);
    });

    // B's post: every key in its order.
    auto basalt = search("basalt", one);
    ASSERT_EQ(basalt.size(), 1u);
    // Comparing the dumped strings makes the order of the keys count. The time was set when B
    // posted and is not known here, so "at" is copied from the answer and its value goes
    // unchecked.
    EXPECT_EQ(basalt[0].dump(), ordered({{"room", one},
                                         {"roomName", "Quarry"},
                                         {"message", *posted},
                                         {"author", "bob"},
                                         {"authorNickname", "bob"},
                                         {"at", basalt[0]["at"]},
                                         {"snippet", "basalt from bob"}})
                                    .dump());

    // 60 matches: the 50 newest, newest first.
    auto granite = search("granite", nullptr);
    ASSERT_EQ(granite.size(), 50u);
    // Result 0 is number 59 at T_SEARCH + 59 and result 49 is number 10 at T_SEARCH + 10, so
    // numbers 0 to 9 are the ones cut off.
    for (std::size_t i = 0; i < granite.size(); ++i) {
        EXPECT_EQ(granite[i]["at"], T_SEARCH + 59 - static_cast<std::int64_t>(i));
        EXPECT_EQ(granite[i]["snippet"], "granite number " + std::to_string(59 - i));
    }
    EXPECT_EQ(granite[0]["author"], "bob");

    // The text, an attachment and a kept file match: one result.
    auto obsidian = search("Obsidian", nullptr);
    // The capital letter in the query must not matter, since all three texts have the word in
    // lower case.
    ASSERT_EQ(obsidian.size(), 1u);
    EXPECT_EQ(obsidian[0]["message"], both);
    const std::set<std::string> rows{"obsidian here", "obsidian notes",
                                     "obsidian in the kept file"};
    // Any of the three matching texts may supply the snippet, so the test does not fix which one
    // wins.
    EXPECT_TRUE(rows.contains(obsidian[0]["snippet"].get<std::string>())) << obsidian[0];
    auto pumice = search("pumice", nullptr);
    ASSERT_EQ(pumice.size(), 1u);
    EXPECT_EQ(pumice[0]["message"], file_only);
    EXPECT_EQ(pumice[0]["roomName"], "Mine");
    EXPECT_EQ(pumice[0]["snippet"], "the pumice report");

    // The room filter: trimmed; blank means every room.
    EXPECT_EQ(search("marble", nullptr).size(), 2u);
    EXPECT_EQ(search("marble", "   ").size(), 2u);
    auto in_two = search("marble", " " + two + " ");
    ASSERT_EQ(in_two.size(), 1u);
    EXPECT_EQ(in_two[0]["snippet"], "marble two");
    // A room that does not exist gives an empty list, not a refusal.
    EXPECT_TRUE(search("marble", "no-such-room").empty());
}

TEST_F(Search, BlankQueriesReadNothing) {
    auto &account = *w->app().shell().state->account;
    std::optional<net::Client> kept;
    {
        std::lock_guard lock(account.mutex);
        kept = std::move(account.inner.client);
        // A moved-from optional still holds a value, so without the reset the account would seem
        // to have a client.
        account.inner.client.reset();
    }
    // With the store not open, and with the account held by someone else, a query of spaces
    // answers at once.
    {
        // This thread holds the mutex during the call. A command that waited for the account would
        // get no answer within the five seconds. The raw string leaves \t for the JSON parser,
        // which reads it as a tab.
        std::lock_guard lock(account.mutex);
        auto blank =
            w->app().call("search", R"({"query": " \t ", "room": null})", std::chrono::seconds(5));
        ASSERT_TRUE(blank) << blank.error();
        EXPECT_TRUE(blank->ok);
        EXPECT_EQ(blank->value, json::array());
    }
    // One letter among the spaces is enough to need the store. The refusal also shows that the
    // client really was gone during the blank query.
    auto refused = w->call("search", {{"query", " x "}, {"room", nullptr}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "the local store is not open");
    {
        // The client goes back because the world is shared with the tests that run later in this
        // process.
        std::lock_guard lock(account.mutex);
        account.inner.client = std::move(kept);
    }
}

} // namespace
