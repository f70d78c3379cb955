// The drafts list, discarding and Send as the page calls them, on the account state of ann's
// laptop against the stand-in relay: ann's phone (a second computer of the account) files and
// sends drafts, bob's desk reads the room.
#include "app/background/draft_refresh.h"
#include "app/commands/agents/draft_commands.h"
#include "app/commands/registry.h"
#include "app/common/agents.h"
#include "app/common/dispatcher.h"
#include "app/common/draft_sending.h"
#include "app/common/runtime.h"
#include "app/testing/agent_fixture.h"
#include "app/testing/state_host.h"
#include "core/testing/signed_up_fixture.h"
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>

namespace draft_commands_test {

// Runs the list, send and discard commands on an account state that owns the laptop's client,
// while the phone and bob's desk stay with the fixture as separate clients of the same relay. A
// test places drafts in the laptop's review map, and at the relay too where the command has to
// settle them there, then calls the command. It checks the reply, the map, the recorded page
// events, the words and links in the laptop's store, and the posts bob receives. Reading the
// events clears them, so each check covers what happened since the previous read.
const std::string kLaptop = "ann-laptop.db";
const std::string kPhone = "ann-phone.db";
const std::string kBob = "bob-desk.db";
const std::string kHelper = "1a2b3c4d5e6f";

class DraftCommands : public signed_up::People {
protected:
    std::string room;
    agent_fixture::Agent agent;
    std::shared_ptr<state::AppState> app;
    std::unique_ptr<test_host::StateHost> host;

    void SetUp() override {
        People::SetUp();
        sign_up("ann", {"laptop", "phone"});
        sign_up("bob", {"desk"});
        room = make_room(kLaptop, "Plans");
        add_and_join(kLaptop, room, {kPhone, kBob});
        auto made = agent_fixture::make_agent(dev(kLaptop), dir / "profile", kHelper,
                                              test_support::key(), {room});
        ASSERT_TRUE(made);
        agent = *made;
        agents::AgentRecord record;
        record.id = kHelper;
        record.name = "Helper";
        ASSERT_TRUE(dev(kLaptop).put_setting("agent." + kHelper, record.to_value()));
        for (const auto &file : {kPhone, kBob}) {
            await_push(file);
            pass(file);
        }
        app = std::make_shared<state::AppState>();
        app->profile = dir / "profile";
        app->account = std::make_shared<state::Account>();
        state::Inner &in = app->account->inner;
        in.server = relay->base();
        // The account takes over the laptop's client. From here on the tests reach it through
        // with_inner, under the account's mutex.
        in.client.emplace(std::move(dev(kLaptop)));
        // Drops the moved-from client so that nothing can use it through the fixture.
        clients.erase(kLaptop);
        in.connected = true;
        host = std::make_unique<test_host::StateHost>(*app);
        // Setting up may have recorded events; the first check in a test should see only its own.
        desktop::clear_recorded_events();
    }
    void TearDown() override {
        // The host was built on *app, so it goes first. The client goes next, under the mutex,
        // before the base class takes down what it was connected to. The check on app covers a
        // SetUp that stopped before creating it.
        host.reset();
        if (app) {
            std::lock_guard lock(app->account->mutex);
            app->account->inner.client.reset();
        }
        app.reset();
        People::TearDown();
    }

    // The plain auto return type copies the result, so no reference into the inner state is handed
    // out past the lock.
    template <class F> auto with_inner(F body) {
        std::lock_guard lock(app->account->mutex);
        return body(app->account->inner);
    }
    state::Account &account() { return *app->account; }

    // Every draft gets the same time unless a test changes it, so the order in a list then rests
    // on the id alone.
    drafts::Draft draft(std::string id, std::string text = "The plan is ready.") {
        drafts::Draft d;
        d.id = std::move(id);
        d.agent = kHelper;
        d.room = room;
        d.text = std::move(text);
        d.why = "review";
        d.at = 1700000000000;
        return d;
    }
    // Filed at the relay from the phone and waiting in the laptop's map.
    drafts::Draft waiting(const drafts::Draft &d) {
        // Both places matter: sending and discarding delete the draft at the relay, while the
        // commands look it up in the map. No refresh runs here to carry it from one to the other,
        // so the map is filled by hand.
        auto put = dev(kPhone).put_draft(d);
        EXPECT_TRUE(put) << put.error().message();
        with_inner([&](state::Inner &in) { in.drafts_for_review[d.id] = d; });
        return d;
    }
    std::vector<std::string> map_ids() {
        return with_inner([](state::Inner &in) {
            std::vector<std::string> ids;
            for (const auto &[id, d] : in.drafts_for_review)
                ids.push_back(id);
            return ids;
        });
    }
    // Clears the record as it reads, so a bare call also serves to drop events a test does not
    // care about.
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto &e : desktop::recorded_events())
            out.push_back(e.event + " " + e.payload);
        desktop::clear_recorded_events();
        return out;
    }
    static std::vector<std::string> changed() { return {"changed null"}; }
    // Returns all the agent posts in the room so far, not just new ones, as bob's desk sees them
    // after a fresh sync. A post that only reached the laptop's store would not show up.
    std::vector<store::Message> agent_posts() {
        auto synced = dev(kBob).sync_room(room);
        EXPECT_TRUE(synced) << synced.error().message();
        std::vector<store::Message> out;
        for (auto &m : dev(kBob).store().messages(room).value_or(std::vector<store::Message>{}))
            if (m.author_kind == store::AuthorKind::Agent)
                out.push_back(std::move(m));
        return out;
    }
    std::vector<store::KeptDraft> kept() {
        return with_inner([](state::Inner &in) {
            return in.client->store().kept_drafts().value_or(std::vector<store::KeptDraft>{});
        });
    }
    // The post id the laptop's store has linked to this draft. It is set once the laptop has
    // claimed the draft, even if the post itself did not get out.
    std::optional<std::string> own_link(const std::string &id) {
        return with_inner([&](state::Inner &in) {
            return in.client->store().own_draft_post(id).value_or(std::nullopt);
        });
    }
    ::json::Sorted test_op(const std::string &op, ::json::Sorted body) {
        // Goes over bob's connection, so steering the relay does not use the laptop's or the
        // phone's client. The value in the ok answer is returned, or an empty one when there is
        // none.
        auto reply = dev(kBob).request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        auto ok = reply->ok();
        return ok && *ok ? **ok : ::json::Sorted();
    }
    dispatcher::Result send(const std::string &id, const std::string &text, bool edited,
                            bool confirmed = false) {
        return commands::send_draft(account(), id, text, edited, confirmed);
    }
    // A success turns into text as well, so a comparison with an expected error fails showing the
    // reply instead of reading an error that is not there.
    static std::string error_of(const dispatcher::Result &r) {
        return r ? std::string("no error: ") + r->dump() : r.error().text();
    }
};

TEST_F(DraftCommands, TheListIsNewestFirstWithEveryKeyAndNamesForMissingRecordsAndRooms) {
    EXPECT_EQ(commands::list_drafts(account()).value().dump(), "[]");

    // A room this device does not know has no name and no members.
    const std::string unnamed = "0123456789abcdef0123456789abcdef";
    drafts::Draft older = draft("d00000000001");
    older.files = {{"plan.md", "# Plan"}};
    older.warnings = {"an email address"};
    older.reply_to = "m0000000000000000000000000000001";
    older.model = "qwen3:8b";
    older.computer = "laptop";
    drafts::Draft same_time = draft("d00000000002");
    // One character shorter than the others, to pin how an id sorts against a longer one that
    // begins with it.
    drafts::Draft prefix = draft("d0000000000");
    drafts::Draft newer = draft("d00000000000");
    newer.at += 1;
    drafts::Draft stranger = draft("d00000000003");
    stranger.agent = "ffffffffffff";
    stranger.room = unnamed;
    with_inner([&](state::Inner &in) {
        for (const auto *d : {&older, &same_time, &prefix, &newer, &stranger})
            in.drafts_for_review[d->id] = *d;
    });

    auto listed = commands::list_drafts(account());
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> order;
    for (const auto &row : *listed)
        order.push_back(row["id"].get<std::string>());
    // The draft one millisecond newer leads. The other four share a time and fall back to
    // descending ids: 3, 2, 1, then the shorter id, which sorts below those it is a prefix of.
    EXPECT_EQ(order, (std::vector<std::string>{"d00000000000", "d00000000003", "d00000000002",
                                               "d00000000001", "d0000000000"}));
    // Comparing the dumped text pins the order of the keys as well as their names and values.
    EXPECT_EQ((*listed)[3].dump(),
              R"({"id":"d00000000001","agent":"1a2b3c4d5e6f","agentName":"Helper","room":")" +
                  room +
                  R"(","roomName":"Plans","text":"The plan is ready.","files":[{"name":"plan.md",)"
                  R"("text":"# Plan"}],"warnings":["an email address"],"replyTo":)"
                  R"("m0000000000000000000000000000001","model":"qwen3:8b","computer":"laptop",)"
                  R"("why":"review","at":1700000000000,"agentInRoom":true})");
    // The stranger's row: its agent has no record and its room is unknown, so both names fall back
    // to general words.
    const auto &other = (*listed)[1];
    EXPECT_EQ(other["agentName"], "your agent");
    EXPECT_EQ(other["roomName"], "this room");
    EXPECT_EQ(other["agentInRoom"], false) << "an agent not in the room is still listed";
    EXPECT_TRUE(other["replyTo"].is_null() && other["model"].is_null() &&
                other["computer"].is_null());
    EXPECT_EQ(other["files"].dump(), "[]");
    EXPECT_TRUE(events().empty()) << "the list emits nothing";

    // A store whose room groups cannot be read fails the whole list.
    with_inner([&](state::Inner &in) {
        // Renaming the table makes the query for it fail while the rest of the store stays
        // readable. ASSERT leaves only the lambda.
        ASSERT_TRUE(
            in.client->store().conn().exec("ALTER TABLE room_groups RENAME TO room_groups_away"));
    });
    auto failed = commands::list_drafts(account());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("the members of this room could not be read: "))
        << failed.error().text();
}

TEST_F(DraftCommands, AnUneditedDraftWithFiledWarningsAsksFirstThenGoesOutAsTheAgentsPost) {
    drafts::Draft d = draft("d00000000010");
    d.warnings = {"an email address"};
    waiting(d);
    // With edited false the text argument must have no effect; the post is checked further down to
    // carry the draft's own words.
    auto asked = send(d.id, "ignored words", false);
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(asked->dump(), R"({"outcome":"confirm","warnings":["an email address"]})");
    // Asking for confirmation emits the change event too, although the draft stays in the map and
    // nothing is sent.
    EXPECT_EQ(events(), changed());
    EXPECT_EQ(map_ids(), std::vector<std::string>{d.id});
    EXPECT_TRUE(kept().empty()) << "nothing is stored";
    EXPECT_TRUE(agent_posts().empty());

    // The confirmed flag is what lets the same call through; the warnings on the draft have not
    // changed.
    auto sent = send(d.id, "ignored words", false, true);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->dump(), R"({"outcome":"sent"})");
    EXPECT_EQ(events(), changed());
    EXPECT_EQ(map_ids(), std::vector<std::string>{});
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].text, d.text);
    EXPECT_EQ(posts[0].author, agent.identity);
    EXPECT_EQ(posts[0].review, store::Review::Reviewed);
    EXPECT_EQ(own_link(d.id), posts[0].id);

    // The draft left the map when it was sent, so a second press ends there, with no event and no
    // second post.
    auto gone = send(d.id, "", false);
    EXPECT_EQ(error_of(gone), "this draft is no longer here");
    EXPECT_TRUE(events().empty());
}

TEST_F(DraftCommands, EditedWordsWithAFindingWaitForConfirmationThenGoOutEdited) {
    // This draft is filed without warnings, so the one expected below can only come from checking
    // the edited words.
    const auto d = waiting(draft("d00000000011"));
    const std::string words = "Write to jane.doe@posteo.de about the plan.";
    auto asked = send(d.id, words, true);
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(asked->dump(), R"({"outcome":"confirm","warnings":["an email address"]})");
    EXPECT_EQ(events(), changed());
    EXPECT_EQ(map_ids(), std::vector<std::string>{d.id});
    EXPECT_TRUE(kept().empty()) << "nothing is stored";
    // No link means the draft was not claimed: until the user confirms, the other computer can
    // still send it.
    EXPECT_EQ(own_link(d.id), std::nullopt);
    EXPECT_TRUE(agent_posts().empty());

    auto sent = send(d.id, words, true, true);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->dump(), R"({"outcome":"sent"})");
    EXPECT_EQ(events(), changed());
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].text, words);
    // The only difference in the mark from the unedited case, where the post is Reviewed.
    EXPECT_EQ(posts[0].review, store::Review::Edited);
}

TEST_F(DraftCommands, TheLengthLimitCountsCharactersAndTheRoomCheckComesFirst) {
    // 100,000 characters but 200,000 bytes, so a limit that counted bytes would refuse this text.
    std::string at_limit;
    for (int i = 0; i < 100000; ++i)
        at_limit += "\xc3\xa9"; // é, two bytes
    const auto d = waiting(draft("d00000000012"));

    // One more character makes 100,001. The refusal comes before anything is kept or emitted, and
    // the draft can still be sent below.
    auto over = send(d.id, at_limit + "x", true);
    EXPECT_EQ(error_of(over),
              "the answer could not be sent: the answer is too long: at most 100000 characters");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(kept().empty());

    // The same length from an agent that is not in the room fails on the room first.
    drafts::Draft elsewhere = draft("d00000000013");
    // No record exists for this agent, hence "your agent" in the error and not a name.
    elsewhere.agent = "ffffffffffff";
    waiting(elsewhere);
    EXPECT_EQ(error_of(send(elsewhere.id, at_limit + "x", true)),
              "your agent is no longer in this room");

    // The draft's own words are measured too when they go unedited.
    drafts::Draft long_draft = draft("d00000000020", std::string(100001, 'a'));
    // Placed in the map only: the length is refused before the relay's copy would matter. It is
    // erased again below so that the later counts hold.
    with_inner([&](state::Inner &in) { in.drafts_for_review[long_draft.id] = long_draft; });
    EXPECT_EQ(error_of(send(long_draft.id, "", false)),
              "the answer could not be sent: the answer is too long: at most 100000 characters");
    with_inner([&](state::Inner &in) { in.drafts_for_review.erase(long_draft.id); });

    auto sent = send(d.id, at_limit, true);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ((*sent)["outcome"], "sent");
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].text, at_limit);
    EXPECT_TRUE(kept().empty());

    // Once the agent has left the room its drafts are still listed, and Send names it.
    const auto left = waiting(draft("d00000000021"));
    // Takes the agent out of the room but leaves its record on the laptop, which is why the error
    // below can still name Helper.
    with_inner([&](state::Inner &in) {
        auto removed = in.client->remove_identities(room, {agent.identity});
        ASSERT_TRUE(removed) << removed.error().message();
    });
    // Drops the events from the send and the removal, so the final check covers just the refusal
    // and the list.
    events();
    EXPECT_EQ(error_of(send(left.id, at_limit + "x", true)), "Helper is no longer in this room");
    auto listed = commands::list_drafts(account());
    ASSERT_TRUE(listed) << listed.error().text();
    // The stranger's draft and the one filed last; the draft at the limit left the map when it was
    // sent.
    ASSERT_EQ(listed->size(), 2u);
    for (const auto &row : *listed)
        EXPECT_EQ(row["agentInRoom"], false) << row["id"];
    EXPECT_EQ(map_ids(), (std::vector<std::string>{elsewhere.id, left.id}));
    EXPECT_TRUE(events().empty());
}

TEST_F(DraftCommands, OfBothComputersPressingSendOnePostsAndTheOtherIsHandled) {
    const auto d = waiting(draft("d00000000014"));
    // The two sides use different clients and meet only at the relay, where one claim on the draft
    // succeeds. The laptop goes through the command, the phone through the sender directly.
    auto on_laptop = std::async(std::launch::async, [&] { return send(d.id, "", false); });
    auto on_phone = std::async(std::launch::async, [&] {
        answering::LiveDraftSender sender(dev(kPhone), d.room, d.reply_to);
        return answering::send_reviewed(sender, d, d.text, false);
    });
    auto laptop = on_laptop.get();
    auto phone = on_phone.get();
    ASSERT_TRUE(laptop) << laptop.error().text();
    ASSERT_TRUE(phone) << phone.error();
    const std::string laptop_outcome = (*laptop)["outcome"];
    // Either computer may win the race, so the outcomes are compared without regard to who got
    // which.
    EXPECT_EQ((std::multiset<std::string>{laptop_outcome, phone->outcome}),
              (std::multiset<std::string>{"handled", "sent"}));
    EXPECT_EQ(agent_posts().size(), 1u);
    // A handled draft stays until the refresh or a discard takes it away.
    EXPECT_EQ(map_ids().size(), laptop_outcome == "handled" ? 1u : 0u);
    EXPECT_TRUE(kept().empty());
}

TEST_F(DraftCommands, APostCutOffAfterTheClaimGoesOutOnceUnderTheFirstPostId) {
    drafts::Draft with_file = draft("d00000000015");
    with_file.files = {{"plan.md", "# Plan"}};
    const auto d = waiting(with_file);
    // The file's upload starts after the claim; its connection drops.
    test_op("testDrop", ::json::Sorted{{"op", "fileStart"}});
    // The claim has succeeded by the time the upload fails, so this is an error with the draft
    // already taken at the relay. The link stored with the claim is what a later send has to go
    // by.
    auto cut = send(d.id, "", false);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(error_of(cut).starts_with("the answer could not be sent: ")) << error_of(cut);
    const auto first = own_link(d.id);
    ASSERT_TRUE(first) << "the claim holds";
    EXPECT_EQ(map_ids(), std::vector<std::string>{d.id});
    EXPECT_FALSE(with_inner([](state::Inner &in) { return in.connected; }))
        << "the dead connection clears the connected mark";

    // Must reuse the stored post id: a new one could leave two posts for one draft. The post
    // arrives under the first id with its file attached once.
    auto again = send(d.id, "", false);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["outcome"], "sent");
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, *first);
    EXPECT_EQ(
        dev(kBob).store().files(room, *first).value_or(std::vector<message::FileRef>{}).size(), 1u);
    EXPECT_TRUE(kept().empty());
}

TEST_F(DraftCommands, ALostDeleteReplyEndsWithOnePostUnderTheKeptIdAfterSendAndARefresh) {
    // Run before the draft is filed, and its events are dropped below, so that the refresh at the
    // end is the one that meets this draft.
    answering::refresh_drafts(*host, *app);
    const auto d = waiting(draft("d00000000016"));
    events();
    test_op("testDrop", ::json::Sorted{{"op", "deleteDraft"}, {"handled", true}});
    // The connection drops on the delete, so the laptop cannot tell whether its claim went
    // through. It must not post yet, but keeps the words under a post id chosen beforehand.
    auto lost = send(d.id, "", false);
    ASSERT_FALSE(lost);
    auto words = kept();
    ASSERT_EQ(words.size(), 1u);
    const std::string post = words[0].post;
    EXPECT_TRUE(agent_posts().empty());

    // Trying again settles the open claim and posts under the kept id.
    auto again = send(d.id, "", false);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["outcome"], "sent");
    // The refresh also looks after kept words, so it runs after the send to show that it adds no
    // second post and leaves nothing behind.
    answering::refresh_drafts(*host, *app);
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, post);
    EXPECT_EQ(map_ids(), std::vector<std::string>{});
    EXPECT_TRUE(kept().empty());
}

TEST_F(DraftCommands, DiscardingLeavesADiscardedTombstoneAndForgetsTheDraft) {
    const auto d = waiting(draft("d00000000017"));
    auto discarded = commands::discard_draft(account(), d.id);
    ASSERT_TRUE(discarded) << discarded.error().text();
    EXPECT_TRUE(discarded->is_null());
    EXPECT_EQ(events(), changed());
    EXPECT_EQ(map_ids(), std::vector<std::string>{});
    auto frame = test_op("testLast", ::json::Sorted{{"op", "deleteDraft"}});
    // The request id differs from run to run; without it the frame can be compared as a whole.
    frame.erase("id");
    EXPECT_EQ(frame.dump(), R"({"discarded":true,"draft":"d00000000017","t":"deleteDraft"})");

    // Sent from the phone first: no link here, the kept words go, the draft leaves the map.
    const auto sent = waiting(draft("d00000000018"));
    {
        answering::LiveDraftSender sender(dev(kPhone), sent.room, sent.reply_to);
        ASSERT_EQ(answering::send_reviewed(sender, sent, sent.text, false).value().outcome, "sent");
    }
    // Plants kept words as if the laptop had tried to send this draft earlier, so the discard has
    // something to clear.
    with_inner([&](state::Inner &in) {
        ASSERT_TRUE(in.client->store().keep_draft(
            sent.id, "m0000000000000000000000000000009",
            ::json::write_exact(drafts::to_json(sent)).value(), false, 1700000000000));
    });
    // The phone's send already removed the draft at the relay, yet discarding still succeeds:
    // either way the user is rid of it.
    auto late = commands::discard_draft(account(), sent.id);
    ASSERT_TRUE(late) << late.error().text();
    EXPECT_EQ(events(), changed());
    EXPECT_EQ(map_ids(), std::vector<std::string>{});
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(own_link(sent.id), std::nullopt);

    // An answer without "deleted" fails the discard and keeps the draft.
    const auto odd = waiting(draft("d00000000022"));
    // Scripts the relay's next deleteDraft answer as a success with an empty body.
    test_op("testNext",
            ::json::Sorted{{"op", "deleteDraft"},
                           {"reply", ::json::Sorted{{"ok", ::json::Sorted::object()}}}});
    EXPECT_EQ(error_of(commands::discard_draft(account(), odd.id)),
              "the draft could not be discarded: the server sent something unexpected: a "
              "deleteDraft answer has no deleted");
    EXPECT_EQ(map_ids(), std::vector<std::string>{odd.id});
    EXPECT_TRUE(events().empty());

    // Counted before the two refused calls and compared after them, which shows that the id is
    // checked before any request is made.
    const auto asks = test_op("testCount", ::json::Sorted{{"op", "deleteDraft"}});
    // Lengths 0 and 65 lie just outside the accepted 1 to 64.
    for (const std::string &id : {std::string(), std::string(65, 'a')}) {
        auto refused = commands::discard_draft(account(), id);
        EXPECT_EQ(error_of(refused), "the draft could not be discarded: refused: the draft id is "
                                     "not valid: must be 1 to 64 characters");
    }
    EXPECT_EQ(test_op("testCount", ::json::Sorted{{"op", "deleteDraft"}}), asks)
        << "nothing reached the relay";
    EXPECT_TRUE(events().empty());
}

TEST_F(DraftCommands, WhileABackupRunsDiscardRefusesAndTheListWaits) {
    const auto d = waiting(draft("d00000000019"));
    // Set by hand in place of a running backup. Discard and send refuse at once, while the list
    // waits for the mark to clear.
    with_inner([](state::Inner &in) { in.backup_running = true; });
    EXPECT_EQ(error_of(commands::discard_draft(account(), d.id)),
              "a backup is running; try again in a moment");
    EXPECT_EQ(error_of(send(d.id, "", false)), "a backup is running; try again in a moment");
    // Makes sure the second thread is running before its future is examined.
    std::promise<void> started;
    auto list = std::async(std::launch::async, [&] {
        started.set_value();
        return commands::list_drafts(account());
    });
    started.get_future().wait();
    // The list cannot answer while the mark is set: it answers once the backup ends.
    EXPECT_EQ(list.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    with_inner([](state::Inner &in) { in.backup_running = false; });
    auto listed = list.get();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], d.id);
    EXPECT_EQ(map_ids(), std::vector<std::string>{d.id});
}

TEST_F(DraftCommands, ThePageReachesTheCommandsByTheirNames) {
    runtime::Pool pool;
    dispatcher::Dispatcher commands_of_page(pool);
    commands::bind_all(commands_of_page, app);
    // Taken out of the dispatcher once each (bind hands back what it replaces).
    std::map<std::string, dispatcher::Command, std::less<>> bound;
    // Binding an empty command hands back the real one, so the test can call it directly on its
    // own thread without going through the dispatcher.
    for (const std::string name : {"drafts", "send_draft", "discard_draft"})
        if (auto command = commands_of_page.bind(name, {}); command && *command)
            bound.emplace(name, std::move(*command));
    // Follows the page's path: find the row by name, read the arguments against it, then call the
    // command. ASSERT needs a function returning void, so failures are recorded with EXPECT and
    // returned as errors.
    auto run = [&](std::string_view name, const nlohmann::json &json) -> dispatcher::Result {
        const auto *row = dispatcher::find_row(name);
        EXPECT_NE(row, nullptr) << name;
        if (!row)
            return std::unexpected(ui_error::UiError("no row"));
        auto args = dispatcher::read_args(*row, json);
        EXPECT_TRUE(args) << args.error();
        auto command = bound.find(name);
        EXPECT_NE(command, bound.end()) << name << " is not bound";
        if (!args || command == bound.end())
            return std::unexpected(ui_error::UiError("not run"));
        return command->second(*args);
    };
    const auto sent = waiting(draft("d00000000023"));
    const auto dropped = waiting(draft("d00000000024"));
    auto listed = run("drafts", nlohmann::json::object());
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 2u);
    auto answer =
        run("send_draft", {{"id", sent.id}, {"text", ""}, {"edited", false}, {"confirmed", false}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(), R"({"outcome":"sent"})");
    auto discarded = run("discard_draft", {{"id", dropped.id}});
    ASSERT_TRUE(discarded) << discarded.error().text();
    // One event from the send and one from the discard; listing adds none.
    EXPECT_EQ(events(), (std::vector<std::string>{"changed null", "changed null"}));
    EXPECT_EQ(run("drafts", nlohmann::json::object()).value().dump(), "[]");
    EXPECT_EQ(agent_posts().size(), 1u);
}

} // namespace draft_commands_test
