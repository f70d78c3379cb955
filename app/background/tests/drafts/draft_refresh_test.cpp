// Draft refresh passes on the account state of ann's laptop, called as the answering pump calls
// them, against the stand-in relay: ann's phone (a core client of the same account) files, sends
// and discards drafts, bob reads the room, and dunst on the test's bus shows the notifications.
#include "app/background/draft_refresh.h"
#include "app/commands/agents/agent_list.h"
#include "app/common/agents.h"
#include "app/common/dispatcher.h"
#include "app/common/draft_sending.h"
#include "app/common/runtime.h"
#include "app/testing/agent_fixture.h"
#include "app/testing/dunst.h"
#include "app/testing/state_host.h"
#include "core/testing/signed_up_fixture.h"
#include "desktop/bridge.h"
#include "desktop/notify.h"
#include "desktop/tests/services/support/services_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

// The names are built from the person and device given to sign_up() in SetUp, with ".db" added.
// dev(), await_push() and the fixture's clients are looked up by them, so a rename must be made in
// both places.
const std::string kLaptop = "ann-laptop.db";
const std::string kPhone = "ann-phone.db";
const std::string kBob = "bob-desk.db";
// The same id ties together the agent made in SetUp, its record under the setting "agent." plus
// id, and the default agent of draft(). The name in a notification is found through that record.
const std::string kHelper = "1a2b3c4d5e6f";

// Each test has two sides. The laptop's client is moved out of the fixture into an AppState, where
// refresh() works on it as the running program would; the phone and bob stay plain clients reached
// through dev(). A test changes something at the relay from the outside, calls refresh(), then
// compares the drafts map, the cursor, the recorded events, the laptop's store and what dunst
// showed.
class DraftRefresh : public signed_up::People {
protected:
    // One daemon serves the whole suite, so its history grows from test to test; `seen` marks
    // where the current test's part begins.
    static app_test::Dunst *dunst;
    std::string room;
    std::shared_ptr<state::AppState> app;
    std::unique_ptr<test_host::StateHost> host;
    std::size_t seen = 0; // of dunst's history

    static void SetUpTestSuite() { dunst = new app_test::Dunst("full"); }
    static void TearDownTestSuite() {
        delete dunst;
        dunst = nullptr;
    }

    void SetUp() override {
        // A failed ASSERT here ends SetUp and gtest skips the test body, but TearDown still runs.
        // close_program() therefore has to cope with an app that was never opened.
        ASSERT_TRUE(desktop_test::gtk_ready()) << desktop_test::no_display;
        ASSERT_TRUE(dunst->running() || dunst->start()) << "dunst did not start";
        // Taken before anything is filed, so notifications of earlier tests are not counted as
        // this one's.
        seen = dunst->history().size();
        People::SetUp();
        sign_up("ann", {"laptop", "phone"});
        sign_up("bob", {"desk"});
        room = make_room(kLaptop, "Plans");
        add_and_join(kLaptop, room, {kPhone, kBob});
        // The agent and its record are made while the laptop's client still belongs to the
        // fixture. After open_program() it is the program's, and dev(kLaptop) must not be used for
        // it.
        auto made = agent_fixture::make_agent(dev(kLaptop), dir / "profile", kHelper,
                                              test_support::key(), {room});
        ASSERT_TRUE(made);
        agents::AgentRecord record;
        record.id = kHelper;
        record.name = "Helper";
        // Without this setting a notification cannot name the agent: the first test files a draft
        // for an id that has no record and gets "your agent's draft" instead of "Helper's draft".
        ASSERT_TRUE(dev(kLaptop).put_setting("agent." + kHelper, record.to_value()));
        for (const auto &file : {kPhone, kBob}) {
            await_push(file);
            pass(file);
        }
        open_program();
    }
    void TearDown() override {
        close_program();
        People::TearDown();
    }

    // The program starts on the laptop: a fresh account state holding its connected client.
    void open_program() {
        app = std::make_shared<state::AppState>();
        app->profile = dir / "profile";
        app->account = std::make_shared<state::Account>();
        state::Inner &in = app->account->inner;
        in.server = relay->base();
        // The client is moved, so the entry left in the fixture is an empty shell and is erased at
        // once. When a test opens the program a second time, dev(kLaptop) has to supply a new
        // client for the laptop's existing data.
        in.client.emplace(std::move(dev(kLaptop)));
        clients.erase(kLaptop);
        in.connected = true;
        host = std::make_unique<test_host::StateHost>(*app,
                                                      test_host::StateHost::Notifications::shown);
        // Drops what was recorded up to here, so the first events() of a test holds what the test
        // itself caused.
        desktop::clear_recorded_events();
    }
    void close_program() {
        // The host was built on *app and so goes first, then the client, then the app state.
        host.reset();
        if (app) {
            // The guard's block ends before app.reset(), because destroying a mutex that is still
            // locked is undefined.
            std::lock_guard lock(app->account->mutex);
            app->account->inner.client.reset();
        }
        app.reset();
    }

    // Runs the body with the account locked. The plain auto return type drops references, so what
    // comes back is a copy that can be used after the lock is gone. An ASSERT inside a body leaves
    // just that lambda; the test itself goes on.
    template <class F> auto with_inner(F body) {
        std::lock_guard lock(app->account->mutex);
        return body(app->account->inner);
    }
    // The client must be in the account when this is called: a refresh takes it out while it
    // reads, and an empty optional may not be dereferenced.
    net::Client &laptop(state::Inner &in) { return *in.client; }

    // An empty in_room stands for the fixture's room, since a default argument cannot name a
    // non-static member. The time is fixed, so a draft read back by the laptop can be compared as
    // a whole with the one that was filed.
    drafts::Draft draft(std::string id, std::string text = "The plan is ready.",
                        std::string agent = kHelper, std::string in_room = "") {
        drafts::Draft d;
        d.id = std::move(id);
        d.agent = std::move(agent);
        d.room = in_room.empty() ? room : in_room;
        d.text = std::move(text);
        d.why = "review";
        d.at = 1700000000000;
        return d;
    }
    // Filed at the relay from the phone.
    drafts::Draft file(const drafts::Draft &d) {
        // The draft is handed back so that the test can hold the very value the laptop should
        // read. The text after << is evaluated on failure alone, which is why it may ask for
        // put.error().
        auto put = dev(kPhone).put_draft(d);
        EXPECT_TRUE(put) << put.error().message();
        return d;
    }
    // Sends the draft's own words unchanged over whichever client is given, so the phone and the
    // laptop go through the same steps. For the laptop, call it inside with_inner(), which keeps
    // the account locked during the send.
    std::expected<answering::SendResult, std::string> send_from(net::Client &c,
                                                                const drafts::Draft &d) {
        answering::LiveDraftSender sender(c, d.room, d.reply_to);
        return answering::send_reviewed(sender, d, d.text, false);
    }

    void refresh() { answering::refresh_drafts(*host, *app); }
    // Test requests go through bob's desk: the laptop's client is the program's.
    void relay_op(const std::string &op, ::json::Sorted body) {
        // Two things can go wrong and both are checked: no answer at all, and an answer that
        // carries a refusal in err.
        auto reply = dev(kBob).request(op, std::move(body));
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_FALSE(reply->err) << *reply->err;
    }
    // The scripted reply goes to the next request of that op, whichever device makes it. Set it
    // right before the request it is meant for, after other requests of the same op are done.
    void next_reply(const std::string &op, ::json::Sorted reply) {
        relay_op("testNext", ::json::Sorted{{"op", op}, {"reply", std::move(reply)}});
    }
    // Takes the events and empties the record, so each call covers the time since the one before.
    // Payloads are JSON texts: an event without a payload reads "changed null".
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto &e : desktop::recorded_events())
            out.push_back(e.event + " " + e.payload);
        desktop::clear_recorded_events();
        return out;
    }
    std::vector<std::string> map_ids() {
        return with_inner([](state::Inner &in) {
            std::vector<std::string> ids;
            for (const auto &[id, d] : in.drafts_for_review)
                ids.push_back(id);
            return ids;
        });
    }
    std::uint64_t cursor() {
        return with_inner([](state::Inner &in) { return in.drafts_cursor; });
    }
    // (title, body as displayed) of what dunst was shown since the last call.
    std::vector<std::pair<std::string, std::string>> shown() {
        // The history is read whole and only the entries from `seen` on are returned; then the
        // mark moves to the end, so a second call without new notifications gives an empty list.
        auto all = dunst->history();
        std::vector<std::pair<std::string, std::string>> out;
        for (std::size_t i = seen; i < all.size(); ++i)
            out.emplace_back(all[i].summary, app_test::displayed(all[i].body));
        seen = all.size();
        return out;
    }
    std::vector<store::Message> agent_posts() {
        // Reads the room through bob, after a sync of his own, so the result is what reached the
        // relay and another person, not what the laptop's store believes it sent.
        auto synced = dev(kBob).sync_room(room);
        EXPECT_TRUE(synced) << synced.error().message();
        std::vector<store::Message> out;
        // value_or() returns a vector of its own, which the loop keeps alive; that is why the
        // messages can be moved out of it.
        for (auto &m : dev(kBob).store().messages(room).value_or(std::vector<store::Message>{}))
            if (m.author_kind == store::AuthorKind::Agent)
                out.push_back(std::move(m));
        return out;
    }
    // The payload of an error event is a JSON string, so dump() adds the quotes and escapes: the
    // text a b becomes error "a b".
    static std::string error_event(const std::string &text) {
        return "error " + nlohmann::json(text).dump();
    }
};

app_test::Dunst *DraftRefresh::dunst = nullptr;

TEST_F(DraftRefresh, TheFirstPassReadsEverythingQuietlyAndLaterOnesAnnounceNewDrafts) {
    const auto d1 = file(draft("d00000000001"));
    file(draft("d00000000002"));
    file(draft("d00000000003"));
    refresh();
    EXPECT_EQ(map_ids(),
              (std::vector<std::string>{"d00000000001", "d00000000002", "d00000000003"}));
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    // The relay numbers each filing, so three drafts give versions 1 to 3 and the cursor stops at
    // 3.
    EXPECT_EQ(cursor(), 3u);
    // Once drafts_read is set, later passes announce new drafts. drafts_due is the request for a
    // pass, and the pass clears it.
    EXPECT_TRUE(with_inner([](state::Inner &in) { return in.drafts_read && !in.drafts_due; }));
    EXPECT_TRUE(shown().empty()) << "the first read announces nothing";

    // One new draft and one changed draft: one notification, both in the map.
    const auto d4 = file(draft("d00000000004"));
    // The id stays, so this filing replaces d1 instead of adding a draft: the map goes to four
    // entries, not five, and the change raises no notification.
    auto changed = d1;
    changed.text = "The plan changed.";
    file(changed);
    refresh();
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    // Filing d4 took version 4 and the changed d1 took version 5.
    EXPECT_EQ(cursor(), 5u);
    with_inner([&](state::Inner &in) {
        EXPECT_EQ(in.drafts_for_review.size(), 4u);
        EXPECT_EQ(in.drafts_for_review.at(d1.id), changed);
        EXPECT_EQ(in.drafts_for_review.at(d4.id), d4);
    });
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{
                           {"quendal", "Helper's draft is ready in Plans"}}));

    // An agent without a record in a room this device does not know.
    file(draft("d00000000005", "Hi.", "00000000abcd", "elsewhere"));
    refresh();
    EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{
                           {"quendal", "your agent's draft is ready in this room"}}));

    // Nothing new: nothing read, nothing shown, the view still told.
    refresh();
    // The events were not read after the refresh before this one, so two passes show here, one
    // "changed" each.
    EXPECT_EQ(events(), (std::vector<std::string>{"changed null", "changed null"}));
    EXPECT_EQ(cursor(), 6u);
    EXPECT_TRUE(shown().empty());
}

TEST_F(DraftRefresh, WhatOtherDevicesEndLeavesTheMapButAFailedOwnPostStays) {
    // The four filings get versions 1 to 4, so after the refresh the cursor stands at 4 and the
    // draft named bare is the last one read.
    const auto sent_elsewhere = file(draft("d00000000011"));
    const auto failed_here = file(draft("d00000000012"));
    const auto discarded = file(draft("d00000000013"));
    const auto bare = file(draft("d00000000014"));
    refresh();
    ASSERT_EQ(map_ids().size(), 4u);

    // The phone sends before the refusal is scripted; otherwise the refusal would hit the phone's
    // post instead of the laptop's.
    auto by_phone = send_from(dev(kPhone), sent_elsewhere);
    ASSERT_TRUE(by_phone) << by_phone.error();
    EXPECT_EQ(by_phone->outcome, "sent");
    next_reply("send", ::json::Sorted{{"refused", "too loud"}});
    auto here = with_inner([&](state::Inner &in) { return send_from(laptop(in), failed_here); });
    ASSERT_FALSE(here);
    // value_or(false) makes a failed request and a delete that found nothing fail the same check.
    ASSERT_TRUE(dev(kPhone).delete_draft(discarded.id, std::nullopt).value_or(false));
    // A tombstone with neither posted nor discarded (the relay writes none itself), at a version
    // the cursor has passed already.
    next_reply(
        "drafts",
        ::json::Sorted{{"ok",
                        {{"drafts", ::json::Sorted::array(
                                        {{{"version", 4}, {"draft", bare.id}, {"gone", true}}})},
                         {"more", false}}}});
    // This pass gets the scripted page in place of the relay's own answer. With more false it
    // stops there, so bare alone leaves the map and the cursor stays at 4, not moving back or
    // forward.
    refresh();
    EXPECT_EQ(map_ids(),
              (std::vector<std::string>{sent_elsewhere.id, failed_here.id, discarded.id}))
        << "the scripted page came first";
    EXPECT_EQ(cursor(), 4u);
    // Now the relay answers for itself, and the drafts ended by the phone go. The refused one
    // stays, as its words still need a decision on this device.
    refresh();
    EXPECT_EQ(map_ids(), std::vector<std::string>{failed_here.id});
    with_inner([&](state::Inner &in) {
        auto &st = laptop(in).store();
        auto elsewhere = st.draft_link(sent_elsewhere.id);
        // The outer check is whether the store could be read, the inner one whether a link exists;
        // the second star pair in the next line reaches the link itself.
        ASSERT_TRUE(elsewhere && *elsewhere);
        EXPECT_TRUE(std::holds_alternative<store::DraftPosted>(**elsewhere));
        // A draft posted by another device has a link but no own post. This difference tells the
        // laptop which posts are its own to watch.
        EXPECT_EQ(*st.own_draft_post(sent_elsewhere.id), std::nullopt);
        EXPECT_EQ(*st.draft_link(discarded.id),
                  std::optional<store::DraftLink>(store::DraftDiscarded{}));
        EXPECT_EQ(*st.draft_link(bare.id), std::nullopt) << "nothing recorded";
        auto own = st.own_draft_post(failed_here.id);
        ASSERT_TRUE(own && *own);
        EXPECT_EQ(*st.delivery(**own), "failed");
    });
    // Neither the refused send nor the bare tombstone turns into an error event of a refresh.
    for (const auto &e : events())
        EXPECT_EQ(e, "changed null");
}

TEST_F(DraftRefresh, ASendCutShortByALostReplyIsFinishedAfterTheProgramStartsAgain) {
    const auto d = file(draft("d00000000021"));
    refresh();
    // The relay carries out the deleteDraft but its reply is dropped, so the laptop cannot know
    // the result and the send reports failure.
    relay_op("testDrop", ::json::Sorted{{"op", "deleteDraft"}, {"handled", true}});
    auto lost = with_inner([&](state::Inner &in) { return send_from(laptop(in), d); });
    ASSERT_FALSE(lost);
    auto kept = with_inner([&](state::Inner &in) { return *laptop(in).store().kept_drafts(); });
    ASSERT_EQ(kept.size(), 1u);
    // The post's id was stored with the kept words. The own link, the delivery and bob's copy must
    // all carry it after the restart; a new id would mean a second post.
    const std::string post = kept[0].post;

    // The old account state goes with everything it held in memory, so the unfinished send can be
    // found again through the laptop's store alone.
    close_program();
    open_program();
    refresh();
    EXPECT_EQ(map_ids(), std::vector<std::string>{});
    with_inner([&](state::Inner &in) {
        auto &st = laptop(in).store();
        EXPECT_EQ(*st.own_draft_post(d.id), post);
        EXPECT_EQ(*st.draft_link(d.id), std::optional<store::DraftLink>(store::DraftPosted{post}));
        EXPECT_EQ(*st.delivery(post), "sent");
        EXPECT_TRUE(st.kept_drafts()->empty());
    });
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, post);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});

    // With the kept words gone, a further pass has nothing to finish and must not post again.
    refresh();
    EXPECT_EQ(agent_posts().size(), 1u) << "posted once";
}

TEST_F(DraftRefresh, MalformedPagesApplyNothingAndUnreadableEntriesAreSkipped) {
    const auto good = file(draft("d00000000031"));
    refresh();
    ASSERT_EQ(cursor(), 1u);
    // Called to empty the record; the loop below expects exactly one event from each refresh.
    events();
    // A well-formed id, so that in the first case the combination with discarded is the single
    // thing wrong.
    const std::string post = message::new_id();
    // Builds a drafts answer. A null `more` leaves the field out, which is how the case of the
    // missing field is made.
    auto page = [](::json::Sorted entries, ::json::Sorted more) {
        ::json::Sorted ok = ::json::Sorted::object();
        ok["drafts"] = std::move(entries);
        if (!more.is_null())
            ok["more"] = std::move(more);
        return ::json::Sorted{{"ok", std::move(ok)}};
    };
    // A valid tombstone at version 7, with the case's fields laid over it. As 7 is beyond the
    // cursor's 1, a page applied in part would show as a moved cursor.
    auto tomb = [](::json::Sorted extra) {
        ::json::Sorted e{{"version", 7}, {"draft", "d00000000032"}, {"gone", true}};
        e.update(extra);
        return ::json::Sorted::array({e});
    };
    struct Case {
        ::json::Sorted reply;
        std::string cause;
    };
    const std::string unexpected = "the drafts could not be read: the server sent something "
                                   "unexpected: ";
    for (const auto &c : std::vector<Case>{
             {page(tomb({{"posted", post}, {"discarded", true}}), false),
              "a drafts tombstone is both posted and discarded"},
             {page(tomb({{"posted", 5}}), false), "a drafts tombstone's posted is not text"},
             {page(tomb({{"posted", "not a post!"}}), false),
              "a drafts tombstone names a post that is not a message id: "
              "invalid message: the posted post: may only hold letters, digits, '-' and '_'"},
             {page(tomb({{"discarded", "yes"}}), false),
              "a notice's discarded is not true or false"},
             {page(::json::Sorted::array(), true), "a drafts page said more but did not move on"},
             {page(::json::Sorted::array(), ::json::Sorted()), "a drafts answer has no more"},
             {page(::json::Sorted::object(), false), "a drafts answer has no drafts"},
         }) {
        SCOPED_TRACE(c.cause);
        next_reply("drafts", c.reply);
        refresh();
        auto got = events();
        // A single event means the pass stopped at the error and sent no "changed", in line with
        // the unmoved cursor and map.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], error_event(unexpected + c.cause));
        EXPECT_EQ(cursor(), 1u);
        EXPECT_EQ(map_ids(), std::vector<std::string>{good.id});
    }

    // A body that names another draft: one problem after "changed"; the rest of the page holds.
    auto sealed_as = [&](const drafts::Draft &d) {
        auto text = ::json::write_exact(drafts::to_json(d));
        auto sealed = dev(kPhone).store().seal_person_data(*::json::parse_sorted(*text));
        EXPECT_TRUE(sealed);
        return net::b64(*sealed);
    };
    const auto other = draft("d00000000033", "Next.");
    const auto next = draft("d00000000034", "After.");
    // Versions 8 and 9 cannot be read for two different reasons and 10 is good. One page thus
    // shows that an unreadable entry costs one error and holds up neither the entries after it nor
    // the cursor.
    next_reply("drafts",
               page(::json::Sorted::array(
                        {{{"version", 8}, {"draft", "d00000000035"}, {"body", sealed_as(other)}},
                         {{"version", 9}, {"draft", "d00000000036"}, {"body", "not base64"}},
                         {{"version", 10}, {"draft", next.id}, {"body", sealed_as(next)}}}),
                    false));
    refresh();
    EXPECT_EQ(
        events(),
        (std::vector<std::string>{
            "changed null",
            error_event("draft d00000000035 is unreadable: its body names d00000000033"),
            error_event("draft d00000000036 is unreadable: the body in an answer is not base64")}));
    EXPECT_EQ(map_ids(), (std::vector<std::string>{good.id, next.id}));
    EXPECT_EQ(cursor(), 10u) << "the cursor passes unreadable entries";
}

TEST_F(DraftRefresh, KeptWordsAreForgottenGivenBackOrPostedByWhatBecameOfTheirPost) {
    // Gets the quiet first read out of the way, so the events that follow come from the kept
    // words.
    refresh();
    events();
    // Writes into the laptop's store what a send leaves there on its way: the kept words with the
    // id of their post and, if link is given, the device's own link from draft to post. Normally
    // both ids are the same; the last part of the test passes two different ones.
    auto keep = [&](const drafts::Draft &d, const std::string &post,
                    std::optional<std::string> link) {
        with_inner([&](state::Inner &in) {
            auto &st = laptop(in).store();
            ASSERT_TRUE(st.keep_draft(d.id, post, drafts::draft_text(d), false, 1));
            if (link) {
                ASSERT_TRUE(st.record_draft_post(d.id, *link, true, *net::now_ms()));
            }
        });
    };
    auto kept_ids = [&] {
        return with_inner([&](state::Inner &in) {
            std::vector<std::string> ids;
            auto kept = laptop(in).store().kept_drafts();
            EXPECT_TRUE(kept);
            for (const auto &k : kept.value_or(std::vector<store::KeptDraft>{}))
                ids.push_back(k.draft);
            return ids;
        });
    };

    // Without an own link, and with a post waiting to go: forgotten, nothing posted.
    const auto unlinked = draft("d00000000041");
    keep(unlinked, message::new_id(), std::nullopt);
    const auto waiting = draft("d00000000042");
    const std::string waiting_post = message::new_id();
    keep(waiting, waiting_post, waiting_post);
    // The message is stored under the kept id but not synced. The post exists and will go out by
    // itself; making it again would be a duplicate.
    with_inner([&](state::Inner &in) {
        ASSERT_TRUE(laptop(in).store().send_message_with_mentions(
            room, waiting_post, waiting.text, {}, *net::now_ms(),
            [](const auto &) { return false; }));
    });
    refresh();
    EXPECT_TRUE(kept_ids().empty());
    EXPECT_TRUE(agent_posts().empty());
    // The waiting post goes out with the room's next sync, before the scripted refusal below.
    with_inner([&](state::Inner &in) { ASSERT_TRUE(laptop(in).sync_room(room)); });
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});

    // A post never made: made now under the kept id. One the relay refuses comes back for review
    // without an error, and stays while failed; a map entry there already is kept as it is.
    const auto refused = draft("d00000000043", "Refused words.");
    const std::string refused_post = message::new_id();
    keep(refused, refused_post, refused_post);
    next_reply("send", ::json::Sorted{{"refused", "too loud"}});
    refresh();
    EXPECT_EQ(map_ids(), std::vector<std::string>{refused.id});
    EXPECT_EQ(kept_ids(), std::vector<std::string>{refused.id});
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});
    auto in_map = refused;
    // The text differs from the kept "Refused words.", so overwriting the map entry with the kept
    // words would be noticed.
    in_map.text = "Changed in the map.";
    with_inner(
        [&](state::Inner &in) { in.drafts_for_review.insert_or_assign(refused.id, in_map); });
    const auto unknown = draft("d00000000044", "Posted late.");
    const std::string unknown_post = message::new_id();
    keep(unknown, unknown_post, unknown_post);
    refresh();
    EXPECT_EQ(with_inner([&](state::Inner &in) { return in.drafts_for_review.at(refused.id); }),
              in_map);
    EXPECT_EQ(kept_ids(), std::vector<std::string>{refused.id});
    auto posts = agent_posts();
    // One post, not two: the refused words did not reach bob, and the late ones came under the id
    // kept for them.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, unknown_post);
    EXPECT_EQ(posts[0].text, unknown.text);
    EXPECT_EQ(events(), std::vector<std::string>{"changed null"});

    // Words whose own link names another post stop the finishing; the page still applies.
    with_inner([&](state::Inner &in) {
        // Clears what the refused draft left, so that after the next pass the kept words and the
        // map hold nothing but this last part's drafts.
        ASSERT_TRUE(laptop(in).store().forget_kept_draft(refused.id));
        in.drafts_for_review.clear();
    });
    const auto crossed = draft("d00000000045");
    keep(crossed, message::new_id(), message::new_id());
    const auto fresh = file(draft("d00000000046"));
    refresh();
    EXPECT_EQ(map_ids(), std::vector<std::string>{fresh.id});
    // The finishing comes before the page is read, so its error precedes "changed"; errors about
    // unreadable page entries follow it.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            error_event("a draft whose answer was kept could not be finished: "
                                        "store: the kept words of draft d00000000045 name post "
                                        "(id hidden), but this device's link names (id hidden)"),
                            "changed null"}));
    // The words stay kept, as nothing was decided about them.
    EXPECT_EQ(kept_ids(), std::vector<std::string>{crossed.id});
}

TEST_F(DraftRefresh, ACommandArrivingWhileThePassHasTheClientWaitsForItInsteadOfRefusing) {
    file(draft("d00000000050"));
    // The relay holds the reply to the pass's read, which stops the pass at a known point with the
    // client taken out.
    relay_op("testHold", ::json::Sorted{{"op", "drafts"}});
    // Set by hand so that the loop below can tell the pass has begun: busy set and this mark
    // cleared again.
    with_inner([](state::Inner &in) { in.drafts_due = true; });
    std::thread refreshing([&] { refresh(); });
    // The pass cleared the due mark and has the client out, its read held at the relay.
    while (!with_inner([](state::Inner &in) { return in.busy && !in.drafts_due; }))
        std::this_thread::yield();
    // Waits up to 20 s (2000 times 10 ms) until the relay says the read has arrived and is held.
    // The question goes through bob, since the laptop's client is out.
    for (int i = 0; i < 2000; ++i) {
        auto held = dev(kBob).request("testHeld", ::json::Sorted{{"op", "drafts"}});
        ASSERT_TRUE(held);
        if (held->ok_value["held"] == 1u)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::optional<dispatcher::Result> listed;
    std::thread listing;
    {
        // Holding the lock while the command starts makes it queue. The refreshing thread is
        // stopped at the relay, so the two counted are this lock and the command.
        std::lock_guard held(app->account->mutex);
        listing = std::thread([&] { listed = commands::agent_list(*app); });
        while (app->account->mutex.queued() < 2) // the command waits for the account
            std::this_thread::yield();
    }
    // Comes after the lock's block has ended, as the pass needs the account to put its client
    // back.
    auto released = dev(kBob).request("testRelease", ::json::Sorted{{"op", "drafts"}});
    refreshing.join();
    listing.join();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->ok_value["released"], 1u);
    // Read after both joins, since the listing thread writes it. The first check is that the
    // command returned, the second that it succeeded.
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed) << listed->error().text();
    ASSERT_EQ(listed->value().size(), 1u);
    EXPECT_EQ(listed->value()[0]["name"], "Helper");
    EXPECT_EQ(map_ids(), std::vector<std::string>{"d00000000050"});
    // The pass gave the client back and cleared busy; otherwise later commands would go on
    // waiting.
    EXPECT_TRUE(with_inner([](state::Inner &in) { return in.client && !in.busy; }));
}

} // namespace
