// Filing agents' drafts through the stand-in relay: alice's two devices and her agent share one
// account key, bob has his own, and one device has no account key yet.
#include "core/sync/tests/draft_world.h"

#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace {

using test_support::RelayProcess;
using test_support::TempDir;

const std::string &kDraftAlice = draft_world::kAlice;

// Fills the warnings, reply, model and computer fields too, so that comparing a reopened draft
// with the original covers them and not just the text.
drafts::Draft put_test_draft(std::string id, std::string text) {
    drafts::Draft d;
    d.id = std::move(id);
    d.agent = "0123456789ab";
    d.room = "room-1";
    d.text = std::move(text);
    d.warnings = {"an email address"};
    d.reply_to = "m-1";
    d.model = "claude-stand-in-1";
    d.computer = "laptop";
    d.why = "held: an email address";
    d.at = 1700000000000;
    return d;
}

// The helpers look at a filing from three sides: ok_of and put_count question the relay,
// draft_notices reads what was pushed to a device, and sealed_size measures a draft locally
// without sending it.
class DraftPut : public draft_world::World {
protected:
    // A transport error and a refusal by the relay both fail the test here, and the message shows
    // whichever occurred. The failure does not stop the test, so the caller gets a default value
    // back.
    json::Sorted ok_of(net::Client &c, const std::string &op, json::Sorted body) {
        auto r = c.request(op, std::move(body));
        EXPECT_TRUE(r && !r->err) << op << ": " << (r ? r->err.value_or("") : r.error().message());
        return r ? r->ok_value : json::Sorted();
    }
    std::uint64_t put_count(net::Client &c) {
        return ok_of(c, "testCount", json::Sorted{{"op", "putDraft"}}).get<std::uint64_t>();
    }
    // The draft notices that reach the client within a few seconds.
    static std::vector<net::Notice> draft_notices(net::Client &c, std::size_t want) {
        // Keeps app notices of every kind, so callers must check the kind themselves. It returns
        // once want is reached or after about five seconds with whatever came, possibly nothing.
        std::vector<net::Notice> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            for (auto &n : c.take_app_notices())
                out.push_back(std::move(n));
            if (out.size() < want)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }
    // The sealed size of the draft as put_draft seals it in the client's store.
    static std::size_t sealed_size(net::Client &c, const drafts::Draft &d) {
        // The size depends on the exact text that gets sealed, so the draft takes the same route:
        // written as exact JSON, parsed, then sealed. A failed seal is reported and gives 0.
        auto text = json::write_exact(drafts::to_json(d));
        EXPECT_TRUE(text);
        auto sealed = c.store().seal_person_data(*json::parse_sorted(*text));
        EXPECT_TRUE(sealed) << sealed.error().message();
        return sealed ? sealed->size() : 0;
    }
};

TEST_F(DraftPut, TheRelayKeepsTheSealedDraftForThePersonsDevicesUnderARisingVersion) {
    auto a1 = client("a1.db");
    auto a2 = client("a2.db");
    auto b = client("b.db");
    auto agent = client("a3.db");
    const drafts::Draft first = put_test_draft("d00000000001", "Hello there.");
    auto v1 = a1.put_draft(first);
    ASSERT_TRUE(v1) << v1.error().message();
    EXPECT_EQ(*v1, 1u);

    // The other device hears of it and opens the relay's copy.
    auto heard = draft_notices(a2, 1);
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].is<net::Notice::Draft>());
    // Guards the dereference on the next line, since get gives a pointer that may be null.
    ASSERT_TRUE(heard[0].get<net::Notice::Draft>());
    EXPECT_EQ(*heard[0].get<net::Notice::Draft>(), (net::Notice::Draft{first.id, 1}));
    // Reads back what the relay holds, in base64, so the checks below work on the stored bytes and
    // not on anything a1 kept.
    auto kept = ok_of(a2, "testDraft", json::Sorted{{"draft", first.id}});
    EXPECT_EQ(kept["version"], 1);
    auto sealed = encoding::b64_decode(kept["body"].get<std::string>());
    ASSERT_TRUE(sealed);
    auto opened = a2.store().open_person_data(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    // The opened JSON is written out and read as a draft again, so the comparison with first
    // covers sealing, storage and parsing in one go.
    auto read = drafts::draft_from_text(json::write(*opened));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, first);
    EXPECT_FALSE(b.store().open_person_data(*sealed)) << "another account cannot open it";

    // A draft filed again replaces the kept one; each filing takes the person's next version,
    // and another person's versions are their own.
    drafts::Draft changed = first;
    changed.text = "Hello again.";
    // Versions count per person, not per draft: alice's first draft took 1, its replacement takes
    // 2, and a new id takes 3. Bob starts at 1 even though he uses an id that alice has filed.
    EXPECT_EQ(a2.put_draft(changed).value_or(0), 2u);
    EXPECT_EQ(a1.put_draft(put_test_draft("d00000000002", "Other.")).value_or(0), 3u);
    EXPECT_EQ(b.put_draft(put_test_draft("d00000000001", "Bob's.")).value_or(0), 1u);
    kept = ok_of(a1, "testDraft", json::Sorted{{"draft", first.id}});
    // Still 2 although alice's latest version is 3, because a kept draft carries the version of
    // its own last filing.
    EXPECT_EQ(kept["version"], 2);
    auto again =
        a1.store().open_person_data(*encoding::b64_decode(kept["body"].get<std::string>()));
    ASSERT_TRUE(again);
    EXPECT_EQ(drafts::draft_from_text(json::write(*again)).value_or(drafts::Draft{}), changed);
    auto heard_more = draft_notices(a1, 1);
    ASSERT_EQ(heard_more.size(), 1u) << "a1 hears a2's filing, not its own";
    // Version 2 is a2's replacement. Had a1 been told of its own first filing, version 1 would
    // have come first.
    EXPECT_EQ(heard_more[0].get<net::Notice::Draft>()->version, 2u);

    // The person's agent files none, and was told of none: the pushes of the filings above
    // would have reached its connection before this reply.
    auto refused = agent.put_draft(put_test_draft("d00000000003", "From the agent."));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: an agent cannot file drafts");
    EXPECT_TRUE(agent.take_app_notices().empty()) << "the agent hears of no draft";
}

TEST_F(DraftPut, ADraftThatCannotGoFailsBeforeAnythingIsSent) {
    auto a1 = client("a1.db");
    auto n = client("n.db");

    // Sealed sizes around the limit, with three-byte characters to stay within the text limit.
    std::string base;
    // The text comes to 87000 * 3 = 261000 bytes, which leaves 1144 of the 262144 for the other
    // fields and the sealing.
    for (int i = 0; i < 87000; ++i)
        base += "\u20ac";
    drafts::Draft probe = put_test_draft("d00000000010", base);
    const std::size_t probe_size = sealed_size(a1, probe);
    // Without this the subtraction below could wrap around and ask for an enormous padding string.
    ASSERT_LT(probe_size, net::max_sealed_draft);
    drafts::Draft largest = probe;
    // Each ASCII x adds one byte to the sealed size, so the gap in bytes is also the number of
    // characters to add. The next check confirms that the draft lands exactly on the limit.
    largest.text += std::string(net::max_sealed_draft - probe_size, 'x');
    ASSERT_EQ(sealed_size(a1, largest), net::max_sealed_draft);
    auto filed = a1.put_draft(largest);
    ASSERT_TRUE(filed) << filed.error().message();
    // Taken after the largest draft has been filed, since that request did go out.
    const std::uint64_t before = put_count(a1);

    // One more x makes 262145 sealed bytes, the number the expected message names.
    drafts::Draft too_large = largest;
    too_large.text += "x";
    drafts::Draft bad_agent = put_test_draft("d00000000011", "Hi.");
    bad_agent.agent = "not-hex";
    // The byte 0xff cannot occur in UTF-8, so this draft fails when its JSON is written.
    drafts::Draft not_utf8 = put_test_draft("d00000000012", "Hi \xff.");
    struct Case {
        std::string name;
        net::Client *client;
        drafts::Draft draft;
        std::string error;
    };
    // For the device without an account key the expected text is just "...", which leaves an empty
    // prefix: any error passes, but success does not.
    for (const auto &c : std::vector<Case>{
             {"one byte too many", &a1, too_large,
              "the sealed draft is 262145 bytes; at most 262144 may travel"},
             {"a draft that breaks a rule", &a1, bad_agent,
              "refused: the draft's agent is not valid: ..."},
             {"no account key", &n, put_test_draft("d00000000013", "Hi."), "..."},
         }) {
        auto r = c.client->put_draft(c.draft);
        ASSERT_FALSE(r) << c.name;
        if (c.error.ends_with("..."))
            EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
                << c.name << ": " << r.error().message();
        else
            EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    auto bad_text = a1.put_draft(not_utf8);
    ASSERT_FALSE(bad_text) << "text that is not UTF-8 does not go";
    EXPECT_TRUE(bad_text.error().message().starts_with("the draft could not be written: "))
        << bad_text.error().message();
    EXPECT_EQ(put_count(a1), before) << "no putDraft went out";

    // The relay keeps nothing larger either, nor a request without an id or a body.
    struct Raw {
        json::Sorted body;
        std::string err;
    };
    // The limit applies to the decoded bytes: 262145 of them travel as 349528 base64 characters,
    // yet the refusal names 262145.
    for (const auto &c : std::vector<Raw>{
             {json::Sorted{{"draft", "d00000000015"},
                           {"body", encoding::b64(std::vector<std::uint8_t>(262145, 7))}},
              "the draft is 262145 bytes; at most 262144 are kept"},
             {json::Sorted{{"draft", "bad id"}, {"body", "AAAA"}},
              "putDraft needs a draft id and a base64 body"},
             {json::Sorted{{"draft", "d00000000015"}, {"body", "not base64"}},
              "putDraft needs a draft id and a base64 body"},
             {json::Sorted{{"draft", "d00000000015"}},
              "putDraft needs a draft id and a base64 body"},
         }) {
        auto r = a1.request("putDraft", c.body);
        ASSERT_TRUE(r) << r.error().message();
        // The first body is several hundred thousand characters long, so a failure prints only its
        // first 80.
        EXPECT_EQ(r->err, c.err) << c.body.dump().substr(0, 80);
    }

    // The relay's answer must carry the version.
    struct Answer {
        std::string reply;
        std::string error;
    };
    // A missing version and a negative one give the same error, while an err reply is passed on
    // behind "the server refused: ".
    for (const auto &c : std::vector<Answer>{
             {R"({"ok": {}})", "the server sent something unexpected: an answer has no whole "
                               "number version"},
             {R"({"ok": {"version": -1}})", "the server sent something unexpected: an answer has "
                                            "no whole number version"},
             {R"({"err": "not now"})", "the server refused: not now"},
         }) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "putDraft";
        body["reply"] = json::Sorted::parse(c.reply);
        // Sets the relay's answer to the next putDraft, so it has to come before each put_draft.
        // The draft itself is valid, which leaves the scripted answer as the cause of the failure.
        ok_of(a1, "testNext", body);
        auto r = a1.put_draft(put_test_draft("d00000000014", "Hi."));
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().message(), c.error) << c.reply;
    }
}

} // namespace
