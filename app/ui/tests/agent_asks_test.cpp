// Asking agents and reviewing their drafts on the page, on the real program and relay. Ada signs
// up through the browser; her program has the pinned Claude Code on its PATH and the stand-in
// model endpoint of this test process as her "ollama" provider, which scripts her agents'
// answers; her agents "helper" and "scout" are set up with them. Bob is a core client who reads
// what the agents post; Ada's phone, a core client linked through her Devices panel, claims a
// draft before her.
#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_claude.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/net/login.h"
#include "core/net/new_device_link.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using agent_testing::Reply;
using nlohmann::json;
using page_peers::Peers;

class AsksPage : public page_claude::HostSuite<AsksPage> {
public:
    static void TearDownTestSuite() {
        phone.reset();
        HostSuite<AsksPage>::TearDownTestSuite();
        std::error_code ec;
        if (!phone_dir.empty())
            std::filesystem::remove_all(phone_dir, ec);
    }

protected:
    void SetUp() override {
        PageSuite<AsksPage>::SetUp();
        ASSERT_NE(page_claude::on_path(), nullptr) << agent_testing::find_claude().error();
        ASSERT_NE(model->port(), 0) << model->failure();
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
        if (!agents_tried) {
            agents_tried = true;
            set_up_agents();
        }
        ASSERT_FALSE(helper.empty()) << "Ada's agents were not set up";
    }

    // Ada's agents "helper" and "scout", both run here by Claude Code at the stand-in endpoint.
    void set_up_agents() {
        json added =
            invoke("add_provider", json{{"kind", "ollama"}, {"baseUrl", model->base_url()}});
        ASSERT_TRUE(added.contains("id")) << added;
        for (std::string *id : {&helper, &scout}) {
            *id = make_tested_agent(id == &helper ? "helper" : "scout", added["id"],
                                    "stand-in:latest",
                                    [] { model->script({Reply::text("Ready.")}); });
            ASSERT_FALSE(id->empty());
        }
    }

    // A room of Ada's with Bob and `count` posts of his ("question {n}"), chosen on the page.
    std::string room_with_posts(const std::string &name, int count) {
        const std::string room = make_room(name);
        EXPECT_TRUE(invoke("add_person", json{{"room", room}, {"name", "bob.123"}}).is_number());
        auto bob = peers->dev("bob").identity();
        EXPECT_TRUE(bob) << bob.error().message();
        EXPECT_TRUE(peers->dev("bob").sync_all());
        json filled = invoke("fill_room_history", json{{"room", room},
                                                       {"author", bob ? *bob : ""},
                                                       {"count", count},
                                                       {"text", "question {n}"}});
        EXPECT_EQ(filled, count) << filled;
        wait("document.querySelectorAll('#messages .msg').length === " + std::to_string(count),
             60s);
        return room;
    }
    void add_agent(const std::string &room, const std::string &id) {
        json added = invoke("add_agent_to_room", json{{"room", room}, {"id", id}});
        ASSERT_FALSE(added.is_object() && added.contains("error")) << added;
    }
    // The element ids of the room's cards, oldest first.
    std::vector<std::string> card_ids() {
        return js("return [...document.querySelectorAll('#messages .msg')].map((m) => m.id);")
            .get<std::vector<std::string>>();
    }
    std::string check(const std::string &card) { return "#" + card + " .msg-check"; }
    bool checked(const std::string &card) {
        return js("return " + q(check(card)) + ".checked;") == true;
    }
    void select_mode(bool on) {
        if ((text("#select-toggle") == "Select: on") != on)
            press("#select-toggle");
        wait_text("#select-toggle", on ? "Select: on" : "Select");
    }
    // Waits for the one request line's text to match the regular expression.
    void wait_line(const std::string &pattern, std::chrono::seconds limit = 180s) {
        wait("[...document.querySelectorAll('.request-line .request-text')].some((l) => new "
             "RegExp(" +
                 json(pattern).dump() + ").test(l.textContent))",
             limit);
    }
    // Bob's copy of the agent's post of `text` in the room, once it came: whether it was
    // reviewed (or edited) by Ada.
    std::optional<store::Review> bobs_copy(const std::string &room, const std::string &agent,
                                           const std::string &text) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_TRUE(peers->dev("bob").sync_room(room));
            auto messages = peers->dev("bob").store().messages(room);
            EXPECT_TRUE(messages) << messages.error().message();
            if (messages)
                for (const auto &m : *messages)
                    if (m.text == text && m.author.find(agent) != std::string::npos)
                        return m.review;
            std::this_thread::sleep_for(200ms); // polling the relay, not timing the program
        }
        ADD_FAILURE() << "Bob never read " << text;
        return std::nullopt;
    }
    // Links Ada's phone, a core client, through her Devices panel; answers its store's person.
    void link_phone() {
        if (phone)
            return;
        phone_dir = test_support::make_temp_dir("quendal-phone");
        // Ada signs in on the phone as she did through the browser, the sign-in page played here.
        auto begun = login::start(relay->base(), "google");
        ASSERT_TRUE(begun) << begun.error().message();
        auto [posted, handover] = page_account::fetch(
            relay->base() + "/auth/page",
            "login=" + begun->started.login + "&subject=ada-1&email=ada-1%40example.org");
        ASSERT_EQ(posted, 303);
        auto handed = std::async(std::launch::async,
                                 [to = handover] { return page_account::fetch(to).first; });
        auto result = login::wait(std::move(begun->started), begun->verifier);
        EXPECT_EQ(handed.get(), 200);
        ASSERT_TRUE(result) << result.error().message();
        auto *session = std::get_if<login::Session>(&result->value);
        ASSERT_NE(session, nullptr) << "Ada's account gave no session";
        auto st =
            store::Store::open(phone_dir / "phone.db", std::vector<std::uint8_t>(32, 7), false);
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_TRUE(st->create_identity(session->person + "/phone"));
        press("#open-devices");
        press("#link-show-code");
        wait("/^[0-9]{6}$/.test(document.getElementById('link-code')?.textContent ?? '')");
        auto job = net::NewDeviceLink::with_code(std::move(*st), relay->base(), *session,
                                                 content("#link-code"));
        ASSERT_TRUE(job) << job.error().message();
        auto linked = std::async(std::launch::async, [job = std::move(*job)]() mutable {
            return std::move(job).run("ada-phone");
        });
        wait("!!document.getElementById('link-question')", 60s);
        press("#link-approve");
        wait("!!document.getElementById('link-linked')", 60s);
        auto client = linked.get();
        ASSERT_TRUE(client) << client.error().message();
        phone.emplace(std::move(*client));
        press("#close-panel");
    }

    static inline bool agents_tried = false;
    static inline std::string helper;
    static inline std::string scout;
    static inline std::filesystem::path phone_dir;
    static inline std::optional<net::Client> phone;
};

TEST_F(AsksPage, SelectedMessagesGetADraftThatIsSentEditedAndDiscarded) {
    const std::string room = room_with_posts("Review", 51);
    add_agent(room, helper);
    select_mode(true);
    EXPECT_EQ(js("return " + q("#select-toggle") + ".getAttribute('aria-pressed');"), "true");
    EXPECT_EQ(text("#select-count"), "Select messages to reply to");
    EXPECT_TRUE(disabled("#select-review"));
    const auto cards = card_ids();
    ASSERT_EQ(cards.size(), 51u);
    EXPECT_EQ(js("return " + q(check(cards[0])) + ".getAttribute('aria-label');"),
              "Select the message from Bob Builder");

    // Fifty selected; a 51st stays unchecked and the notice says so.
    for (std::size_t i = 0; i < 50; ++i)
        press(check(cards[i]));
    wait_text("#select-count", "50 selected");
    press(check(cards[50]));
    wait_text("#request-notice", "select at most 50 messages");
    EXPECT_FALSE(checked(cards[50]));
    EXPECT_EQ(text("#select-count"), "50 selected");
    shoot("asks-select-bar");
    // One out, the 51st in.
    press(check(cards[0]));
    press(check(cards[50]));
    wait(q(check(cards[50])) + ".checked");
    EXPECT_EQ(text("#select-count"), "50 selected");
    press("#select-clear");
    wait_text("#select-count", "Select messages to reply to");

    // Two messages, in the order chosen, to the one agent in the room; its answer is held at the
    // endpoint while the line follows the request.
    press(check(cards[7]));
    press(check(cards[3]));
    const std::string seventh = text("#" + cards[7] + " .msg-text");
    const std::string third = text("#" + cards[3] + " .msg-text");
    model->script({Reply::text("Go **north**.").held()});
    press("#select-review");
    wait_line("^helper is answering on .+");
    shoot("asks-request-line");
    // Taken comes before the run reaches the endpoint.
    ASSERT_TRUE(model->wait_for_held(std::chrono::milliseconds(180000)));
    model->release();
    wait_line("^helper's draft is ready$");
    const std::string card = "#drafts .draft";
    wait("!!" + q(card), 60s);
    EXPECT_EQ(js("return " + q("#drafts") + ".getAttribute('aria-label');"),
              "Drafts waiting for you");
    EXPECT_EQ(text(card + " .draft-title"), "helper's draft");
    EXPECT_EQ(text(card + " .draft-text"), "Go north.");
    const auto asked = model->message_requests();
    ASSERT_FALSE(asked.empty());
    const std::string prompt = asked.back().message_text();
    EXPECT_NE(prompt.find(seventh), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(third), std::string::npos) << prompt;
    EXPECT_EQ(text("#select-count"), "2 selected") << "the selection stays after an ask";
    shoot("asks-draft-card");

    // Send posts it as the agent, reviewed.
    press(card + " .draft-send");
    wait("!" + q(card), 60s);
    EXPECT_EQ(bobs_copy(room, helper, "Go **north**."), store::Review::Reviewed);
    wait("[...document.querySelectorAll('#messages .msg-text')].some((t) => t.textContent.trim() "
         "=== 'Go north.')",
         60s);

    // Edited to hold an e-mail address, it asks first and goes out with the confirmation.
    model->script({Reply::text("Second answer.")});
    press("#" + cards[10] + " .msg-reply .btn");
    wait("!!" + q(card), 180s);
    press(card + " .draft-edit-open");
    fill(card + " textarea", "write to jane.doe@posteo.de");
    press(card + " .draft-send-edited");
    wait_text(card + " .draft-finding", "the edited text has an email address; send it anyway?");
    EXPECT_EQ(text(card + " .draft-send-edited"), "Send anyway");
    shoot("asks-draft-confirm");
    press(card + " .draft-send-edited");
    wait("!" + q(card), 60s);
    EXPECT_EQ(bobs_copy(room, helper, "write to jane.doe@posteo.de"), store::Review::Edited);

    // Discard removes the card, and nothing goes out.
    model->script({Reply::text("Third answer.")});
    press("#" + cards[11] + " .msg-reply .btn");
    wait("!!" + q(card), 180s);
    press(card + " .draft-discard");
    wait("!" + q(card), 60s);
    EXPECT_FALSE(has("#drafts"));
    EXPECT_FALSE(has(".draft-error"));
}

TEST_F(AsksPage, WithNoAgentOrTwoTheAskRefusesOrAsksWhichAndOnItsOwnItPosts) {
    const std::string room = room_with_posts("Choices", 3);
    select_mode(true);
    const auto cards = card_ids();
    const json lines = js("return document.querySelectorAll('.request-line').length;");
    press("#" + cards[0] + " .msg-reply .btn");
    wait_text("#request-notice",
              "you have no agent in this room; set one up on this computer first");
    EXPECT_EQ(js("return document.querySelectorAll('.request-line').length;"), lines)
        << "nothing was asked";
    // The next message of the room takes the refusal's line away.
    peers->post("bob", room, "one more question");
    invoke("sync", json::object());
    wait("[...document.querySelectorAll('#messages .msg-text')].some((t) => t.textContent.trim() "
         "=== 'one more question')",
         60s);
    wait("!" + q("#request-notice"));

    add_agent(room, helper);
    add_agent(room, scout);
    // The room's agents are read again with the "changed" that follows.
    press("#open-members");
    wait("document.querySelectorAll('.room-agent[data-owner=mine]').length === 2", 60s);
    press("#close-panel");

    // Outside select mode the reply row shows while its card holds the focus; the chooser opens
    // the select bar.
    select_mode(false);
    const std::string focus =
        "document.getElementById(" + json(cards[1]).dump() + ").focus(); return 1;";
    js(focus);
    press("#" + cards[1] + " .msg-reply .btn:nth-child(2)");
    wait("!!" + q("#select-bar .agent-choice-label"));
    EXPECT_EQ(text(".agent-choice-label"), "Which agent should answer?");
    EXPECT_EQ(js("return [...document.querySelectorAll('.agent-choice')].map((b) => "
                 "b.textContent.trim());"),
              json::array({"helper", "scout"}));
    shoot("asks-chooser");
    press("#agent-choice-cancel");
    wait("!" + q("#select-bar"));

    js(focus);
    press("#" + cards[1] + " .msg-reply .btn:nth-child(2)");
    model->script({Reply::text("Posted on its own.")});
    press(".agent-choice[data-agent=\"" + scout + "\"]");
    wait_line("^scout posted it$");
    wait("[...document.querySelectorAll('#messages .msg-text')].some((t) => t.textContent.trim() "
         "=== 'Posted on its own.')",
         60s);
    EXPECT_FALSE(has("#request-notice")) << "the next ask clears the notice";

    // Dismiss takes the line away; the lines of earlier asks stay.
    const int before = js("return document.querySelectorAll('.request-line').length;").get<int>();
    const std::string request =
        js("return [...document.querySelectorAll('.request-line')].find((l) => "
           "l.textContent.includes('scout posted it')).dataset.request;")
            .get<std::string>();
    const std::string line = ".request-line[data-request=\"" + request + "\"]";
    press(line + " .request-dismiss");
    wait("!" + q(line));
    EXPECT_EQ(js("return document.querySelectorAll('.request-line').length;"), before - 1);
}

TEST_F(AsksPage, ADraftClaimedOnAnotherDeviceFirstIsHandledThereAndItsCardGoes) {
    link_phone();
    const std::string room = room_with_posts("Claimed", 2);
    add_agent(room, helper);
    select_mode(true);
    const auto cards = card_ids();
    model->script({Reply::text("Mine first.")});
    press("#" + cards[0] + " .msg-reply .btn");
    const std::string card = "#drafts .draft";
    wait("!!" + q(card), 180s);
    const std::string draft = js("return " + q(card) + ".dataset.draft;").get<std::string>();

    // Ada's claim waits at the relay while her phone takes the draft; her Send holds the account
    // meanwhile, so the phone's news cannot take the card away before it.
    auto ada_device = peers->dev("bob").store().members(room);
    ASSERT_TRUE(ada_device) << ada_device.error().message();
    std::string ada;
    ASSERT_TRUE(peers->dev("bob").sync_room(room));
    ada_device = peers->dev("bob").store().members(room);
    for (const auto &m : *ada_device)
        if (m.rfind(peers->person("bob"), 0) != 0 && m.find("/agent.") == std::string::npos &&
            m.find("/phone") == std::string::npos)
            ada = m;
    ASSERT_FALSE(ada.empty());
    peers->test_op("bob", "testHold", ::json::Sorted{{"op", "deleteDraft"}, {"identity", ada}});
    press(card + " .draft-send");
    wait(q(card + " .draft-send") + ".disabled");
    auto claimed = phone->delete_draft(draft, std::nullopt);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_TRUE(*claimed);
    peers->test_op("bob", "testRelease", ::json::Sorted{{"op", "deleteDraft"}});
    wait_text("#drafts-handled", "this draft was already handled on another device", 60s);
    wait("!" + q(card), 60s);
    EXPECT_FALSE(has(".draft-error"));
}

TEST_F(AsksPage, SendOnADraftHeldForAPrivateKeyAsksFirstAndAnEditLeavesOnlyItsOwnFindings) {
    const std::string room = room_with_posts("Keys", 1);
    add_agent(room, helper);
    // The room's agents are read again with the "changed" that follows.
    press("#open-members");
    wait("document.querySelectorAll('.room-agent[data-owner=mine]').length === 1", 60s);
    press("#close-panel");
    select_mode(true);
    const auto cards = card_ids();
    const std::string key = "Here it is:\n\n-----BEGIN RSA PRIVATE KEY-----\n"
                            "MIIEowIBAAKCAQEA1s1b0n3\n-----END RSA PRIVATE KEY-----";
    model->script({Reply::text(key)});
    press("#" + cards[0] + " .msg-reply .btn");
    const std::string card = "#drafts .draft";
    wait("!!" + q(card), 180s);
    const std::string found = "something that looks like a secret (private key)";
    EXPECT_EQ(text(card + " .held-badge"), "held: looks like a secret (private key)");
    EXPECT_EQ(text(card + " .draft-warning"), "the outgoing check found " + found);

    // Send asks first, naming the finding; nothing goes out yet.
    press(card + " .draft-send");
    wait_text(card + " .draft-finding", "the draft has " + found + "; send it anyway?");
    EXPECT_EQ(text(card + " .draft-send"), "Send anyway");
    EXPECT_FALSE(has(card + " .draft-warning")) << "named once, in the question";
    shoot("asks-draft-held-key");
    ASSERT_TRUE(peers->dev("bob").sync_room(room));
    auto seen = peers->dev("bob").store().messages(room);
    ASSERT_TRUE(seen) << seen.error().message();
    for (const auto &m : *seen)
        EXPECT_EQ(m.text.find("PRIVATE KEY"), std::string::npos) << "nothing was sent";

    // Edited without the key, the card shows no finding of the old text, and it goes out.
    press(card + " .draft-edit-open");
    wait("!!" + q(card + " textarea"));
    EXPECT_FALSE(has(card + " .draft-finding"));
    EXPECT_FALSE(has(card + " .draft-warning"));
    EXPECT_FALSE(has(card + " .held-badge"));
    fill(card + " textarea", "Ask me for the key in person.");
    EXPECT_FALSE(has(card + " .draft-finding"));
    EXPECT_FALSE(has(card + " .draft-warning"));
    EXPECT_EQ(text(card + " .draft-send-edited"), "Send edited");
    shoot("asks-draft-key-edited");
    press(card + " .draft-send-edited");
    wait("!" + q(card), 60s);
    EXPECT_EQ(bobs_copy(room, helper, "Ask me for the key in person."), store::Review::Edited);
    EXPECT_FALSE(has(".draft-error"));
}

// A person about to press a button: the pointer rests on it while a message of Bob's comes in
// below, while their ask's request line and then its draft card come in under the column (which
// shrinks), and while a second draft comes in above the first one in the drafts' box. Each time
// the button stays where it stood on the screen, and a press where the pointer is lands on it.
// A draft being edited keeps its place the same way while the pointer is elsewhere.
TEST_F(AsksPage, MessagesAndDraftsThatComeInLeaveTheButtonUnderThePointerWhereItStands) {
    const std::string room = room_with_posts("Steady", 30);
    add_agent(room, helper);
    // The room's agents are read again with the "changed" that follows.
    press("#open-members");
    wait("document.querySelectorAll('.room-agent[data-owner=mine]').length === 1", 60s);
    press("#close-panel");
    select_mode(false);
    // The lines of earlier asks are dismissed first, as a person would.
    const std::string lines = "document.querySelectorAll('.request-line').length";
    for (int n = js("return " + lines + ";").get<int>(); n > 0 && !HasFatalFailure(); --n) {
        press(".request-dismiss");
        wait(lines + " === " + std::to_string(n - 1));
    }
    wait("(() => { const c = document.getElementById('messages');"
         " return c.scrollHeight - c.scrollTop - c.clientHeight <= 2; })()");
    // A press where the pointer is, which asks: a new request line comes, and its run is held
    // at the endpoint.
    const auto ask_here = [&] {
        const int before = js("return " + lines + ";").get<int>();
        ASSERT_TRUE(page().click_here());
        wait(lines + " === " + std::to_string(before + 1), 60s);
        ASSERT_TRUE(model->wait_for_held(std::chrono::milliseconds(180000)))
            << text("#composer-area");
    };
    // Where the element stands on the screen once the page has drawn, and whether its box
    // (the column or the drafts' box) shows it.
    const auto place = [&](const std::string &css) {
        return run("await new Promise((r) => requestAnimationFrame(() => "
                   "requestAnimationFrame(r)));"
                   "const e = document.querySelector(args[0]);"
                   "const r = e?.getBoundingClientRect();"
                   "const box = e?.closest('#messages, #drafts')?.getBoundingClientRect();"
                   "const shown = !!box && r.top >= box.top && r.bottom <= box.bottom;"
                   "return r ? [r.left, r.top, r.width, r.height, shown] : null;",
                   json::array({css}));
    };
    const auto hover = [&](const std::string &css) {
        auto e = page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        ASSERT_TRUE(page().hover(*e)) << css;
    };
    // The card at the top of the column, which stays in view as what stands below grows.
    const std::string card =
        js("const c = document.getElementById('messages').getBoundingClientRect();"
           "return [...document.querySelectorAll('#messages .msg')].find((m) => "
           "m.getBoundingClientRect().top >= c.top).id;")
            .get<std::string>();
    const std::string asked_text = text("#" + card + " .msg-text");
    const std::string button = "#" + card + " .msg-reply .btn";
    hover("#" + card + " .msg-text");
    wait("getComputedStyle(" + q("#" + card + " .msg-reply") + ").display === 'flex'");
    hover(button);
    ASSERT_FALSE(HasFatalFailure());
    const json stood = place(button);
    ASSERT_TRUE(stood.is_array() && stood[4] == true) << stood;

    // Bob's message comes in at the bottom.
    peers->post("bob", room, "and one more");
    wait("document.querySelectorAll('#messages .msg').length === 31", 60s);
    ASSERT_EQ(place(button), stood) << "moved by a message that came in";

    // Pressed where the pointer is, it asks about its own message; the request line comes in.
    const std::string first = "First review.\n\n- one\n- two\n- three\n- four\n- five\n"
                              "- six\n- seven\n- eight\n- nine\n- ten\n- eleven";
    model->script({Reply::text(first).held()});
    const std::size_t asks_before = model->message_requests().size();
    ask_here();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(place(button), stood) << "moved by the request line";
    const auto asked = model->message_requests();
    ASSERT_GT(asked.size(), asks_before);
    const std::string prompt = asked.back().message_text();
    const std::string marked = "selected=\"true\">";
    const auto at = prompt.find(marked);
    ASSERT_NE(at, std::string::npos) << prompt;
    EXPECT_EQ(prompt.substr(at + marked.size(), asked_text.size() + 2), "\n" + asked_text + "\n")
        << "the press went elsewhere: " << prompt;
    model->release();
    const std::string drafts = "#drafts .draft";
    wait("document.querySelectorAll(" + json(drafts).dump() + ").length === 1", 180s);
    ASSERT_EQ(place(button), stood) << "moved by the draft card";
    shoot("asks-steady-column");
    const std::string one = js("return " + q(drafts) + ".dataset.draft;").get<std::string>();

    // Asked again from where the pointer still is; then the pointer goes to the draft's Send,
    // and the second draft comes in above it.
    wait("!" + q(button) + ".disabled");
    model->script({Reply::text("Second review.").held()});
    ask_here();
    ASSERT_FALSE(HasFatalFailure());
    const std::string send = "#draft-" + one + " .draft-send";
    hover(send);
    ASSERT_FALSE(HasFatalFailure());
    const json send_stood = place(send);
    ASSERT_TRUE(send_stood.is_array() && send_stood[4] == true) << send_stood;
    model->release();
    wait("document.querySelectorAll(" + json(drafts).dump() + ").length === 2", 180s);
    EXPECT_EQ(js("return " + q(drafts) + ".dataset.draft;") == one, false)
        << "the newer draft comes first";
    ASSERT_EQ(place(send), send_stood) << "moved by the second draft";
    const std::string scrolls =
        "const b = document.getElementById('drafts'); return b.scrollHeight > b.clientHeight;";
    EXPECT_EQ(js(scrolls), true) << "the drafts' box does not scroll; the case does not show";
    shoot("asks-steady-under-pointer");
    ASSERT_TRUE(page().click_here());
    wait("!" + q("#draft-" + one), 60s);
    EXPECT_EQ(js("return document.querySelectorAll(" + json(drafts).dump() + ").length;"), 1);
    EXPECT_EQ(bobs_copy(room, helper, first), store::Review::Reviewed);

    // Being edited, the second draft keeps its place while the pointer is away and a third,
    // long one comes in above it: the focus is in its text.
    const std::string two = js("return " + q(drafts) + ".dataset.draft;").get<std::string>();
    press("#draft-" + two + " .draft-edit-open");
    const std::string edit = "#draft-" + two + " textarea";
    type(edit, " More.");
    hover("#search");
    ASSERT_FALSE(HasFatalFailure());
    const json edit_stood = place(edit);
    ASSERT_TRUE(edit_stood.is_array() && edit_stood[4] == true) << edit_stood;
    model->script({Reply::text("Third review.\n\n" + first.substr(first.find("- one")))});
    json third = invoke("request_answer", json{{"room", room},
                                               {"agent", helper},
                                               {"messages", json::array({card.substr(8)})},
                                               {"mode", "review"}});
    ASSERT_TRUE(third.is_string()) << third;
    wait("document.querySelectorAll(" + json(drafts).dump() + ").length === 2", 180s);
    EXPECT_EQ(place(edit), edit_stood) << "moved by the third draft";
    EXPECT_EQ(js(scrolls), true) << "the drafts' box does not scroll; the case does not show";
    EXPECT_EQ(js("return document.activeElement === " + q(edit) + ";"), true);
    EXPECT_EQ(js("return " + q(edit) + ".value;"), "Second review. More.");
}

} // namespace
