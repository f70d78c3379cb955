// Sending a reviewed draft as the agent through the stand-in relay: ann's laptop and phone are
// two devices of one account with her agent in the room, bob reads the room.
#include "app/common/draft_sending.h"
#include "app/testing/agent_fixture.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#ifdef QUENDAL_TEST_HOOKS
namespace draft_sending_test {

// The three names must match what SetUp signs up: person, dash, device, then ".db". sign_up("ann",
// {"laptop", "phone"}) is what makes the first two usable with dev(), so renaming a device there
// means renaming it here.
const std::string kSenderLaptop = "ann-laptop.db";
const std::string kSenderPhone = "ann-phone.db";
const std::string kSenderBob = "bob-desk.db";
// This one id goes both to make_agent in SetUp and into every draft that filed() builds, so the
// drafts belong to the agent that is in the room.
const std::string kSendingAgent = "5e4d3c2b1a09";

class DraftSending : public signed_up::People {
protected:
    std::string room;
    agent_fixture::Agent agent;

    void SetUp() override {
        // The base set-up runs first, because sign_up, make_room and dev below work on what it
        // prepares.
        People::SetUp();
        sign_up("ann", {"laptop", "phone"});
        sign_up("bob", {"desk"});
        room = make_room(kSenderLaptop, "Plans");
        add_and_join(kSenderLaptop, room, {kSenderPhone, kSenderBob});
        auto made = agent_fixture::make_agent(dev(kSenderLaptop), dir / "profile", kSendingAgent,
                                              test_support::key(), {room});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an agent
        // that was not made or that another device does not hold.
        ASSERT_TRUE(made);
        agent = *made;
        // The agent was made on the laptop, so the other two devices learn of it only through a
        // push. Waiting here settles that before a test starts: the phone later sends as this
        // agent, and bob has to read its posts.
        for (const auto &file : {kSenderPhone, kSenderBob}) {
            await_push(file);
            pass(file);
            ASSERT_TRUE(holds(file, room, agent.identity)) << file;
        }
    }

    // A draft of the agent in the room, filed at the relay from the laptop.
    drafts::Draft filed(std::string id, std::vector<drafts::DraftFile> files = {}) {
        // The id is the only part that tells one draft from another, so each test passes its own.
        // The reply_to field is left as it is built. A failed put is reported without ending the
        // test, since a fatal assertion cannot be used in a function that returns a value.
        drafts::Draft d;
        d.id = std::move(id);
        d.agent = kSendingAgent;
        d.room = room;
        d.text = "The plan is ready.";
        d.files = std::move(files);
        d.why = "review";
        d.at = 1700000000000;
        auto put = dev(kSenderLaptop).put_draft(d);
        EXPECT_TRUE(put) << put.error().message();
        return d;
    }

    // A new sender is built for each call, so nothing carries over in it from one try to the next.
    // Whatever a second send knows about the first comes from the device's store or from the
    // relay.
    std::expected<answering::SendResult, std::string>
    send(const std::string &file, const drafts::Draft &d, std::string_view words, bool edited) {
        answering::LiveDraftSender sender(dev(file), d.room, d.reply_to);
        return answering::send_reviewed(sender, d, words, edited);
    }

    // The room's messages on bob's desk after it read the room.
    std::vector<store::Message> bobs_messages() {
        // Bob asks the relay anew on each call, so the list shows what was really posted and not
        // what the sending device believes. The sync also fills bob's own store, which later reads
        // of the files depend on.
        auto synced = dev(kSenderBob).sync_room(room);
        EXPECT_TRUE(synced) << synced.error().message();
        return dev(kSenderBob).store().messages(room).value_or(std::vector<store::Message>{});
    }
    std::vector<store::Message> agent_posts() {
        std::vector<store::Message> out;
        // The messages keep the order of the store's list, which is why a test can take back() as
        // the newest post.
        for (auto &m : bobs_messages())
            if (m.author_kind == store::AuthorKind::Agent)
                out.push_back(std::move(m));
        return out;
    }
    std::vector<store::KeptDraft> kept(const std::string &file) {
        // A store error is recorded as a test failure and then read as an empty list, so the
        // caller can go on without handling it.
        auto k = dev(file).store().kept_drafts();
        EXPECT_TRUE(k) << k.error().message();
        return k.value_or(std::vector<store::KeptDraft>{});
    }
    std::optional<std::string> own_link(const std::string &file, const std::string &draft) {
        // The store's answer has two layers: an error, which fails the test, and an empty
        // optional, which means that this device has no post linked to the draft. Both come back
        // as nullopt, but only the first is reported.
        auto link = dev(file).store().own_draft_post(draft);
        EXPECT_TRUE(link) << link.error().message();
        return link.value_or(std::nullopt);
    }
    std::optional<std::string> delivery(const std::string &file, const std::string &id) {
        // nullopt here means the device has no delivery state for that id at all. That differs
        // from "failed", and the file test relies on the difference to tell a post that was never
        // tried from one that was refused.
        auto d = dev(file).store().delivery(id);
        EXPECT_TRUE(d) << d.error().message();
        return d.value_or(std::nullopt);
    }
};

TEST_F(DraftSending, ADraftGoesOutOnceAsTheAgentsReviewedPostAndIsLinkedToIt) {
    struct Case {
        std::string id;
        std::string words;
        bool edited;
        store::Review review;
    };
    // The first words equal the text that filed() writes and go with edited false; the second
    // differ and go with edited true. The flag is passed by the caller and must come out as the
    // matching review mark on bob's side.
    const std::vector<Case> cases{
        {"d00000000001", "The plan is ready.", false, store::Review::Reviewed},
        {"d00000000002", "The plan is ready, with changes.", true, store::Review::Edited}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const drafts::Draft d = filed(c.id);
        auto sent = send(kSenderLaptop, d, c.words, c.edited);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(::json::write(sent->to_value()), R"({"outcome":"sent"})");

        const auto post = own_link(kSenderLaptop, d.id);
        ASSERT_TRUE(post) << "the draft link records the post";
        EXPECT_EQ(delivery(kSenderLaptop, *post), "sent") << "the laptop sent it";
        EXPECT_TRUE(kept(kSenderLaptop).empty()) << "the kept words are gone";
        EXPECT_EQ(delivery(kSenderPhone, *post), std::nullopt) << "the phone did not post it";

        auto posts = agent_posts();
        // The pointer difference is the index of the case, which works because c refers to the
        // element itself. Both cases post to the same room, so the count grows: 0 + 1 = 1 post
        // after the first case, 1 + 1 = 2 after the second.
        ASSERT_EQ(posts.size(), &c - &cases[0] + 1u);
        const auto &seen = posts.back();
        EXPECT_EQ(seen.id, *post);
        EXPECT_EQ(seen.author, agent.identity);
        EXPECT_EQ(seen.text, c.words);
        EXPECT_EQ(seen.review, c.review);

        // Sending again posts nothing new and asks the relay nothing.
        const auto deletes = count("deleteDraft");
        auto again = send(kSenderLaptop, d, c.words, c.edited);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->outcome, "sent");
        // The count was taken after the first send had finished, so an equal number shows that the
        // second send answered from the device's own record and did not ask for another delete.
        EXPECT_EQ(count("deleteDraft"), deletes);
        EXPECT_EQ(agent_posts().size(), posts.size());
    }
}

TEST_F(DraftSending, OfTwoDevicesSendingAtOnceOnePostsAndTheOtherIsHandled) {
    const drafts::Draft d = filed("d00000000003");
    // Both clients are looked up on the test's thread, so the two sending threads never call dev()
    // themselves. Each thread then works with its own client and its own sender and only reads the
    // shared draft.
    net::Client &laptop_client = dev(kSenderLaptop);
    net::Client &phone_client = dev(kSenderPhone);
    auto send_on = [&](net::Client &c) {
        answering::LiveDraftSender sender(c, d.room, d.reply_to);
        return answering::send_reviewed(sender, d, d.text, false);
    };
    auto on_laptop = std::async(std::launch::async, [&] { return send_on(laptop_client); });
    auto on_phone = std::async(std::launch::async, [&] { return send_on(phone_client); });
    auto laptop = on_laptop.get();
    auto phone = on_phone.get();
    ASSERT_TRUE(laptop) << laptop.error();
    ASSERT_TRUE(phone) << phone.error();
    // Either device may win the race, so the outcomes are compared without regard to which device
    // gave which. Being a multiset it still keeps duplicates, so "sent" twice or "handled" twice
    // fails.
    std::multiset<std::string> outcomes{laptop->outcome, phone->outcome};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"handled", "sent"}));

    const std::string &winner = laptop->outcome == "sent" ? kSenderLaptop : kSenderPhone;
    const std::string &other = laptop->outcome == "sent" ? kSenderPhone : kSenderLaptop;
    const auto post = own_link(winner, d.id);
    ASSERT_TRUE(post);
    EXPECT_EQ(own_link(other, d.id), std::nullopt);
    EXPECT_TRUE(kept(other).empty()) << "the handled side drops its words";
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, *post);
}

TEST_F(DraftSending, ALostDeleteReplyIsSentAgainUnderTheFirstPostId) {
    const drafts::Draft d = filed("d00000000004");
    // The relay is told to carry out the delete but lose its reply. The draft is then gone at the
    // relay while the laptop has only an error, which is the state the retry below has to recover
    // from.
    test_op("testDrop", ::json::Sorted{{"op", "deleteDraft"}, {"handled", true}});
    auto lost = send(kSenderLaptop, d, d.text, false);
    ASSERT_FALSE(lost) << "the reply never came";
    auto words = kept(kSenderLaptop);
    ASSERT_EQ(words.size(), 1u);
    // The post id is already stored beside the kept words although no answer arrived, so it was
    // chosen before the delete was asked. The retry must use this very id, and the checks on the
    // link and on bob's post compare with it.
    const std::string first = words[0].post;
    EXPECT_EQ(own_link(kSenderLaptop, d.id), std::nullopt);
    EXPECT_TRUE(agent_posts().empty());

    ASSERT_TRUE(dev(kSenderLaptop).connect());
    auto again = send(kSenderLaptop, d, d.text, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->outcome, "sent");
    EXPECT_EQ(own_link(kSenderLaptop, d.id), first);
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, first);

    // The phone, which never chose that id, is told the draft is gone.
    auto from_phone = send(kSenderPhone, d, d.text, false);
    ASSERT_TRUE(from_phone) << from_phone.error();
    EXPECT_EQ(from_phone->outcome, "handled");
    EXPECT_EQ(agent_posts().size(), 1u);
}

TEST_F(DraftSending, TheFilesGoUpInOrderBeforeThePostAndAgainAfterARefusal) {
    const std::vector<drafts::DraftFile> files{{"plan.md", "# Plan\n\nFirst the walls."},
                                               {"costs.md", "| item | cost |\n|---|---|"}};
    const drafts::Draft d = filed("d00000000005", files);

    // The second upload fails: no post.
    test_op(
        "testTransfer",
        ::json::Sorted{{"method", "PUT"}, {"status", 500}, {"body", "disk full"}, {"after", 1}});
    // The transfer failure above has "after" set to 1, so the first PUT goes through and the
    // second gets the 500. Both files are therefore started, which is why the count rises by 2
    // even though the send fails.
    auto starts = count("fileStart");
    auto failed = send(kSenderLaptop, d, d.text, false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("the reviewed answer could not be posted: "))
        << failed.error();
    EXPECT_EQ(count("fileStart"), starts + 2);
    const auto post = own_link(kSenderLaptop, d.id);
    ASSERT_TRUE(post) << "the relay removed the draft for this device";
    // The link is there but the delivery is not: the delete was won first, then the uploads
    // failed, so the post itself was never tried. After the refusal further down the same lookup
    // gives "failed".
    EXPECT_EQ(delivery(kSenderLaptop, *post), std::nullopt);
    EXPECT_TRUE(agent_posts().empty());

    // The relay refuses the first attempt of the post.
    script("send", ::json::Sorted{{"refused", "too loud"}});
    starts = count("fileStart");
    auto refused = send(kSenderLaptop, d, d.text, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the reviewed answer could not be posted: the server refused: too loud");
    // Both files are started again, also the one whose upload had succeeded in the try before.
    // Uploads are not carried over between tries.
    EXPECT_EQ(count("fileStart"), starts + 2);
    EXPECT_EQ(delivery(kSenderLaptop, *post), "failed");
    EXPECT_TRUE(agent_posts().empty());

    // Again: the same id, both files uploaded again.
    starts = count("fileStart");
    auto sent = send(kSenderLaptop, d, d.text, false);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->outcome, "sent");
    EXPECT_EQ(count("fileStart"), starts + 2);
    EXPECT_EQ(delivery(kSenderLaptop, *post), "sent");
    EXPECT_EQ(own_link(kSenderLaptop, d.id), post) << "the link outlives the refused post";
    auto posts = agent_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].id, *post);
    // This reads bob's local store, which has the post and its files because agent_posts() synced
    // the room just before.
    auto refs = dev(kSenderBob).store().files(room, *post);
    ASSERT_TRUE(refs) << refs.error().message();
    ASSERT_EQ(refs->size(), 2u);
    // The position matters: plan.md must come first and costs.md second, as in the draft. The size
    // is the byte length of the text, and the type is markdown for both names.
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*refs)[i].name, files[i].name);
        EXPECT_EQ((*refs)[i].type, "text/markdown");
        EXPECT_EQ((*refs)[i].size, files[i].text.size());
    }
    const auto target = dir / "costs-at-bob.md";
    auto fetched = dev(kSenderBob).download_file(room, (*refs)[1], target);
    ASSERT_TRUE(fetched) << fetched.error().message();
    const auto bytes = test_support::read_file(target);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), files[1].text);
}

TEST_F(DraftSending, ADeleteAnswerWithoutATrueOrFalseDeletedFailsTheSend) {
    const drafts::Draft d = filed("d00000000006");
    // The three replies each break the answer differently: an object without the field, a field
    // that is text and not a boolean, and an "ok" that is no object. All must end in the same
    // error, so that none is taken for a yes or a no.
    for (const auto &reply :
         {::json::Sorted{{"ok", ::json::Sorted::object()}},
          ::json::Sorted{{"ok", {{"deleted", "yes"}}}}, ::json::Sorted{{"ok", true}}}) {
        SCOPED_TRACE(::json::write(reply));
        script("deleteDraft", reply);
        auto sent = send(kSenderLaptop, d, d.text, false);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(),
                  "the server sent something unexpected: a deleteDraft answer has no deleted");
        EXPECT_EQ(own_link(kSenderLaptop, d.id), std::nullopt);
        EXPECT_TRUE(agent_posts().empty());
    }
    // The kept words wait; a send with a true answer goes out.
    EXPECT_EQ(kept(kSenderLaptop).size(), 1u);
    // Three failed tries left one kept entry, not three. No reply is scripted any more, so this
    // send gets the relay's real answer.
    auto sent = send(kSenderLaptop, d, d.text, false);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->outcome, "sent");
    EXPECT_EQ(agent_posts().size(), 1u);
}

TEST(SendResult, WarningsAreWrittenOnlyWhenThereAreAny) {
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside the initializer would otherwise split the macro's arguments.
    EXPECT_EQ(::json::write((answering::SendResult{"sent", {}}).to_value()),
              R"({"outcome":"sent"})");
    EXPECT_EQ(::json::write((answering::SendResult{"confirm", {"an email address"}}).to_value()),
              R"({"outcome":"confirm","warnings":["an email address"]})");
}

} // namespace draft_sending_test
#endif
