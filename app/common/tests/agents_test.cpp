// Agent records: the tolerant reader, the writer, orders, name and posting-limit checks, the
// store readers, and a record written on one device and read on another after a sync.
#include "app/common/agents.h"

#include "core/records/json.h"
#include "core/store/store.h"
#include "core/testing/own_devices.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using agents::AgentRecord;
using agents::AgentRoom;

// The id goes to the reader as an argument and is not part of the written JSON, so the tests pass
// it in beside the text. It is twelve lowercase hex digits, the shape the store readers take after
// "agent.".
const std::string id = "0123456789ab";

::json::Sorted record_value(std::string_view text) {
    // A parse failure is reported but does not end the test. The caller then gets a default value,
    // so a typo in a JSON literal shows up here first, with its text.
    auto parsed = ::json::parse_sorted(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(::json::Sorted());
}

// Sets only id and name. Comparing a read record with this one therefore also pins the defaults:
// created 0, a limit of 1 per minute, no orders, no rooms, not outside.
AgentRecord live(std::string name = "A") {
    AgentRecord r;
    r.id = id;
    r.name = std::move(name);
    return r;
}

// The name stays empty. The reader has to return exactly this for a deleted setting, so nothing
// else from the stored value may survive.
AgentRecord deleted_record() {
    AgentRecord r;
    r.id = id;
    r.deleted = true;
    return r;
}

// A record with every field set, three rooms among them.
AgentRecord full_record() {
    // The values are tied to full_text below: a change to either must be made in both, since the
    // writer's output is compared with that text exactly.
    AgentRecord r = live("Helper");
    r.orders = {"Be brief.", "Cite the file you read."};
    r.model = "qwen2.5:7b";
    r.provider = "ollama-local";
    r.created = 1767225600123;
    r.per_minute = 12;
    r.outside = true;
    // The positions are label, orders, reacts, answers, files, the same order as the list form of
    // a room in the reader's cases.
    r.rooms["r-first"] = AgentRoom{
        "notes", {"Answer in French."}, react::Reacts::Anyone, react::Answers::Own, false};
    // A default room has no label and no orders, reacts to "mine", answers with "review" and has
    // files on, as full_text spells out.
    r.rooms["r-second"] = AgentRoom{};
    // The capital R checks that room names keep their case and sort by byte, and the padded order
    // checks that a room's orders are not trimmed, unlike the agent's own.
    r.rooms["R-third"] = AgentRoom{std::nullopt,
                                   {" kept as stored ", "Answer in French."},
                                   react::Reacts::Every,
                                   react::Answers::Review,
                                   true};
    return r;
}

// The exact text the writer must give. Keys are sorted by byte at each level, so "R-third" (R is
// 0x52) precedes "r-first" (r is 0x72). A missing label and empty room orders are left out, as
// "r-second" shows, while answers, files and reacts are written even when they hold their
// defaults.
const std::string full_text =
    R"({"created":1767225600123,"model":"qwen2.5:7b","name":"Helper",)"
    R"("orders":["Be brief.","Cite the file you read."],"outside":true,"perMinute":12,)"
    R"("provider":"ollama-local","rooms":{)"
    R"("R-third":{"answers":"review","files":true,)"
    R"("orders":[" kept as stored ","Answer in French."],"reacts":"every"},)"
    R"("r-first":{"answers":"own","files":false,"label":"notes",)"
    R"("orders":["Answer in French."],"reacts":"anyone"},)"
    R"("r-second":{"answers":"review","files":true,"reacts":"mine"}}})";

TEST(AgentRecords, FromValue) {
    // The start shared by all complaints about room "r1"; each case adds the specific reason.
    const std::string damaged = "the rooms of agent " + id + " are damaged: room \"r1\": ";
    const std::string limit_range = "a posting limit is a whole number from 1 to 600";
    // The two limit errors split by what can be held in 32 unsigned bits. 4294967295 is a number
    // but out of range, so it gets the range text, while 4294967296 does not fit and counts as not
    // whole. So do -1, "5", true, and 5.0 or 5e0, because the written form matters and not only
    // the value. null means not given and leaves the default of 1.
    const std::string not_whole = "the posting limit of agent " + id + " is not a whole number";
    const std::string orders = "the orders of agent " + id;
    const std::string bad_provider =
        "the outside agent " + id +
        " has a bad provider: the provider must be one of anthropic, ollama-local, "
        "ollama-cloud, other";
    using Edit = std::function<void(AgentRecord &)>;
    // One JSON text and its single expected outcome. The error texts are compared in full, so
    // rewording a message in the reader means changing it here too.
    struct Case {
        std::string value;
        std::string error; // empty: the record is `live()` changed by `edit`
        // The default edit does nothing, so an accepted case without one must read exactly like
        // {"name":"A"}. That is how the table shows that unknown fields are ignored, that
        // "deleted" counts only when it is true itself, and that an unusable "created" such as
        // 1.5, "7" or 9223372036854775808 falls back to 0 instead of failing.
        Edit edit = [](AgentRecord &) {};
    } cases[] = {
        {"[]", "the setting for agent " + id + " is not an object"},
        {"null", "the setting for agent " + id + " is not an object"},
        {R"("A")", "the setting for agent " + id + " is not an object"},
        {"{}", "the setting for agent " + id + " has no name"},
        {R"({"deleted":false})", "the setting for agent " + id + " has no name"},
        {R"({"name":5})", "the setting for agent " + id + " has no name"},
        {R"({"name":null})", "the setting for agent " + id + " has no name"},
        {R"({"deleted":"yes","name":"A"})", ""},
        {R"({"deleted":1,"name":"A"})", ""},
        {R"({"name":"  A  "})", "", [](AgentRecord &r) { r.name = "  A  "; }},
        {R"({"name":""})", "", [](AgentRecord &r) { r.name = ""; }},
        {R"({"name":"A","colour":"blue","future":{"x":[1,null]}})", ""},

        {R"({"name":"A","rooms":null})", "the rooms of agent " + id + " are not an object"},
        {R"({"name":"A","rooms":[]})", "the rooms of agent " + id + " are not an object"},
        {R"({"name":"A","rooms":{}})", ""},
        {R"({"name":"A","rooms":{"r1":{}}})", "", [](AgentRecord &r) { r.rooms["r1"]; }},
        {R"({"name":"A","rooms":{"r1":{"label":null,"extra":1}}})", "",
         [](AgentRecord &r) { r.rooms["r1"]; }},
        {R"({"name":"A","rooms":{"r1":{"files":null}}})",
         damaged + "the files flag is not true or false"},
        {R"({"name":"A","rooms":{"r1":{"files":"false"}}})",
         damaged + "the files flag is not true or false"},
        {R"({"name":"A","rooms":{"r1":{"label":3}}})", damaged + "the label is not text"},
        {R"({"name":"A","rooms":{"r1":{"orders":null}}})", damaged + "the orders are not a list"},
        {R"({"name":"A","rooms":{"r1":{"orders":["a",2]}}})", damaged + "every order must be text"},
        {R"({"name":"A","rooms":{"r1":{"reacts":"always"}}})",
         damaged + "what the agent reacts to must be click, mine, anyone or every, not \"always\""},
        {R"({"name":"A","rooms":{"r1":{"reacts":null}}})",
         damaged + "what the agent reacts to is not text"},
        {R"({"name":"A","rooms":{"r1":{"answers":"Own"}}})",
         damaged + "the answers must be review or own, not \"Own\""},
        {R"({"name":"A","rooms":{"r1":7}})", damaged + "neither an object nor a list"},
        {R"({"name":"A","rooms":{"r1":null}})", damaged + "neither an object nor a list"},
        {R"({"name":"A","rooms":{"r1":[]}})", "", [](AgentRecord &r) { r.rooms["r1"]; }},
        {R"({"name":"A","rooms":{"r1":["lab"]}})", "",
         [](AgentRecord &r) { r.rooms["r1"].label = "lab"; }},
        {R"({"name":"A","rooms":{"r1":[null,[" x "],"click","own"]}})", "",
         [](AgentRecord &r) {
             // The list form of a room is positional and may stop early: here the fifth value is
             // absent, so files keeps its default of true. A null label means none, but null in
             // the orders' place is an error, as a later case shows.
             r.rooms["r1"] =
                 AgentRoom{std::nullopt, {" x "}, react::Reacts::Click, react::Answers::Own, true};
         }},
        {R"({"name":"A","rooms":{"r1":["l",[],"every","review",false]}})", "",
         [](AgentRecord &r) {
             // All five positions are used, so files can be turned off. A sixth value is refused,
             // not ignored, although unknown keys in the object form are ignored.
             r.rooms["r1"] =
                 AgentRoom{"l", {}, react::Reacts::Every, react::Answers::Review, false};
         }},
        {R"({"name":"A","rooms":{"r1":["l",[],"every","review",false,1]}})",
         damaged + "more than five values"},
        {R"({"name":"A","rooms":{"r1":["l",null]}})", damaged + "the orders are not a list"},

        {R"({"name":"A","orders":["  be brief\n"]})", "",
         [](AgentRecord &r) { r.orders = {"be brief"}; }},
        {R"({"name":"A","orders":["\u00a0be brief\u3000","b"]})", "",
         [](AgentRecord &r) {
             // Trimming covers Unicode space too: U+00A0 in front and U+3000 behind are both
             // removed. An order that is empty after trimming, such as " \t ", is an error and is
             // not dropped.
             r.orders = {"be brief", "b"};
         }},
        {R"({"name":"A","orders":[]})", ""},
        {R"({"name":"A","orders":null})", ""},
        {R"({"name":"A","orders":["a",""]})", orders + ": an order cannot be empty"},
        {R"({"name":"A","orders":[" \t "]})", orders + ": an order cannot be empty"},
        {R"({"name":"A","orders":"be brief"})", orders + " are not a list"},
        {R"({"name":"A","orders":{}})", orders + " are not a list"},
        {R"({"name":"A","orders":["a",3]})", orders + ": every order must be text"},

        {R"({"name":"A","perMinute":0})", limit_range},
        {R"({"name":"A","perMinute":1})", ""},
        {R"({"name":"A","perMinute":600})", "", [](AgentRecord &r) { r.per_minute = 600; }},
        {R"({"name":"A","perMinute":601})", limit_range},
        {R"({"name":"A","perMinute":4294967295})", limit_range},
        {R"({"name":"A","perMinute":4294967296})", not_whole},
        {R"({"name":"A","perMinute":5.0})", not_whole},
        {R"({"name":"A","perMinute":5e0})", not_whole},
        {R"({"name":"A","perMinute":-1})", not_whole},
        {R"({"name":"A","perMinute":"5"})", not_whole},
        {R"({"name":"A","perMinute":true})", not_whole},
        {R"({"name":"A","perMinute":null})", ""},

        {R"({"name":"A","created":1.5})", ""},
        {R"({"name":"A","created":"7"})", ""},
        {R"({"name":"A","created":null})", ""},
        {R"({"name":"A","created":9223372036854775808})", ""},
        {R"({"name":"A","created":-5})", "", [](AgentRecord &r) { r.created = -5; }},
        {R"({"name":"A","created":9223372036854775807})", "",
         [](AgentRecord &r) { r.created = 9223372036854775807; }},

        {R"({"name":"A","outside":true})", "the outside agent " + id + " names no provider"},
        {R"({"name":"A","outside":true,"provider":null})",
         "the outside agent " + id + " names no provider"},
        {R"({"name":"A","outside":true,"provider":"subscription"})", bad_provider},
        {R"({"name":"A","outside":true,"provider":"Anthropic"})", bad_provider},
        {R"({"name":"A","outside":true,"provider":"other","model":"m:1"})", "",
         [](AgentRecord &r) {
             // The list of allowed providers binds only outside agents. The next case keeps
             // "subscription" for an agent that is not outside, while the same word with outside
             // set to true is refused.
             r.outside = true;
             r.provider = "other";
             r.model = "m:1";
         }},
        {R"({"name":"A","outside":false,"provider":"subscription"})", "",
         [](AgentRecord &r) { r.provider = "subscription"; }},
        {R"({"name":"A","outside":null})", ""},
        {R"({"name":"A","outside":"yes"})",
         "the outside flag of agent " + id + " is not true or false"},
        {R"({"name":"A","provider":5})", "the provider of agent " + id + " is not text"},
        {R"({"name":"A","model":["m"]})", "the model of agent " + id + " is not text"},

        // The first broken rule decides.
        {R"({"name":"A","rooms":null,"orders":3,"perMinute":0})",
         "the rooms of agent " + id + " are not an object"},
        {R"({"name":"A","orders":3,"perMinute":0})", orders + " are not a list"},
        {R"({"name":"A","perMinute":0,"outside":3})", limit_range},
        {R"({"name":"A","outside":3,"provider":3})",
         "the outside flag of agent " + id + " is not true or false"},
        {R"({"name":"A","provider":3,"model":3})", "the provider of agent " + id + " is not text"},
        {R"({"name":"A","outside":true,"model":3})", "the model of agent " + id + " is not text"},
    };
    // The last group of cases breaks several rules at once and so fixes the order of checks:
    // rooms, orders, posting limit, outside flag, provider type, model type, and only then whether
    // an outside agent has an acceptable provider.
    for (const auto &c : cases) {
        auto read = AgentRecord::from_value(id, record_value(c.value));
        if (!c.error.empty()) {
            // A read that wrongly succeeds is turned into the words "a record", which equal none
            // of the expected errors. The comparison then fails with a readable message, and
            // error() is not called on a success.
            EXPECT_EQ(read ? std::string("a record") : read.error(), c.error) << c.value;
            continue;
        }
        // Must be fatal, because the record is dereferenced below.
        ASSERT_TRUE(read) << c.value << ": " << read.error();
        AgentRecord want = live();
        c.edit(want);
        // Compares whole records, so a field that changes without being named in the edit fails
        // the case as well.
        EXPECT_EQ(*read, want) << c.value << " read as " << ::json::write(read->to_value());
    }
}

// The deleted flag has to be looked at before the other fields. On a live record, name 5, rooms
// null, perMinute -1 or an empty order would each be an error, and a deleted agent could then not
// be read as deleted.
TEST(AgentRecords, ADeletedRecordStaysDeletedWhateverItHolds) {
    for (const char *value : {R"({"deleted":true})", R"({"deleted":true,"name":5})",
                              R"({"deleted":true,"name":"A","rooms":null,"perMinute":-1,)"
                              R"("outside":true,"orders":[""],"created":3})"}) {
        auto read = AgentRecord::from_value(id, record_value(value));
        ASSERT_TRUE(read) << value << ": " << read.error();
        EXPECT_EQ(*read, deleted_record()) << value;
    }
    // The writer follows the same rule: a record that still has all its fields in memory is
    // written as the flag alone.
    AgentRecord named = full_record();
    named.deleted = true;
    EXPECT_EQ(::json::write(named.to_value()), R"({"deleted":true})");
}

TEST(AgentRecords, ToValue) {
    // The smallest live form. created, name, perMinute and rooms are written even at their
    // defaults; orders, model, provider and outside appear only when there is something to say.
    EXPECT_EQ(::json::write(live().to_value()),
              R"({"created":0,"name":"A","perMinute":1,"rooms":{}})");
    EXPECT_EQ(::json::write(deleted_record().to_value()), R"({"deleted":true})");
    EXPECT_EQ(::json::write(full_record().to_value()), full_text);

    // Reading what is written gives the record back.
    for (const AgentRecord &record : {live(), deleted_record(), full_record()}) {
        // The round trip goes through text, so it covers the JSON writer and parser along with the
        // two conversions.
        auto back = AgentRecord::from_value(id, record_value(::json::write(record.to_value())));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
    }
    // Here the optional fields are switched off one by one on an otherwise full record, to show
    // that they leave no key behind, not even one holding null or false.
    AgentRecord local = full_record();
    local.outside = false;
    local.provider.reset();
    local.model.reset();
    local.created = -5;
    const auto text = ::json::write(local.to_value());
    EXPECT_EQ(text.find("outside"), std::string::npos) << text;
    EXPECT_EQ(text.find("provider"), std::string::npos) << text;
    EXPECT_EQ(text.find("model"), std::string::npos) << text;
    // A model key would sort between created and name, so this opening also proves its absence by
    // position. The negative time is written and read back unchanged.
    EXPECT_TRUE(text.starts_with(R"({"created":-5,"name":"Helper","orders":)")) << text;
    EXPECT_EQ(AgentRecord::from_value(id, record_value(text)).value(), local);
}

// The agent's own orders come first and the room's are added after them, each in stored order. For
// "r-first" that makes two plus one, three in all.
TEST(AgentRecords, OrdersFor) {
    AgentRecord r = full_record();
    EXPECT_EQ(
        r.orders_for("r-first"),
        (std::vector<std::string>{"Be brief.", "Cite the file you read.", "Answer in French."}));
    EXPECT_EQ(r.orders_for("R-third"),
              (std::vector<std::string>{"Be brief.", "Cite the file you read.", " kept as stored ",
                                        "Answer in French."}));
    // A room without orders of its own, a room the record does not hold and a name differing only
    // in case all give just the agent's orders. Asking about an unknown room is not an error.
    EXPECT_EQ(r.orders_for("r-second"), r.orders);
    EXPECT_EQ(r.orders_for("r-none"), r.orders);
    EXPECT_EQ(r.orders_for("r-FIRST"), r.orders);
    // With no general orders the room's stand alone, with no empty entry in front.
    r.orders.clear();
    EXPECT_EQ(r.orders_for("r-first"), (std::vector<std::string>{"Answer in French."}));
}

TEST(AgentRecords, CheckAgentName) {
    std::string letters40, letters41;
    // Each "é" takes two bytes in UTF-8, so this name is 80 bytes long and still allowed: the
    // limit counts characters, not bytes. One more letter makes 41 and is refused.
    for (int i = 0; i < 40; ++i)
        letters40 += "é";
    letters41 = letters40 + "ß";
    const std::string needs = "error: an agent needs a name";
    const std::string too_long = "error: an agent's name is at most 40 characters";
    const std::string control = "error: an agent's name cannot hold control characters";
    // The cases also fix the order of steps. Trimming comes first, so 40 letters with two spaces
    // on each side (44 characters) pass. Length comes before the control check, so forty \x01 and
    // an "n" are too long, not a control error. Control characters include 0x7f and U+0080 to
    // U+009F at the two places tried, U+0085 and U+009F; an inner U+00A0 is kept.
    struct Case {
        std::string name;
        std::string expect; // the stored name, or "error: " and the text
    } cases[] = {
        {"Helper", "Helper"},
        {"  Helper bot \n", "Helper bot"},
        {"\t\u00a0Helper\u3000", "Helper"},
        {"", needs},
        {" \t\n ", needs},
        {letters40, letters40},
        {"  " + letters40 + "  ", letters40},
        {letters41, too_long},
        {std::string(40, 'n'), std::string(40, 'n')},
        {std::string(41, 'n'), too_long},
        {std::string(40, '\x01') + "n", too_long},
        {"Help\ter", control},
        {"Help\x7f"
         "er",
         control},
        {"Help\u0085er", control},
        {"Help\u009fer", control},
        {"Help\u00a0er", "Help\u00a0er"},
    };
    for (const auto &c : cases) {
        auto checked = agents::check_agent_name(c.name);
        // Success and failure are folded into one string, so a single expected value covers both;
        // the prefix keeps an error text from passing as a stored name.
        EXPECT_EQ(checked ? *checked : "error: " + checked.error(), c.expect) << c.name;
    }
}

// Both ends of the range are allowed. The refusal has the same words the record reader gives for a
// bad perMinute.
TEST(AgentRecords, CheckPerMinute) {
    for (std::uint32_t ok : {1u, 2u, 599u, 600u})
        EXPECT_EQ(agents::check_per_minute(ok).value(), ok);
    for (std::uint32_t bad : {0u, 601u, 4294967295u})
        EXPECT_EQ(agents::check_per_minute(bad).error(),
                  "a posting limit is a whole number from 1 to 600")
            << bad;
}

TEST(AgentRecords, WarningViews) {
    std::vector<agents::WarningView> views;
    // These arguments raise all four signs together, which lets the checks below fix their order:
    // private, own, every, tools. The first sign's reason is the text passed in here.
    for (const auto &sign : react::warning_signs("people outside can read it", react::Answers::Own,
                                                 react::Reacts::Every, true))
        views.push_back(agents::WarningView::from_sign(sign));
    // Fatal, because the lines below index up to views[3].
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0], (agents::WarningView{"private", "people outside can read it"}));
    EXPECT_EQ(views[1].code, "own");
    EXPECT_EQ(views[2].code, "every");
    EXPECT_EQ(views[3].code, "tools");
    EXPECT_EQ(::json::write(views[1].to_value()),
              R"({"code":"own","reason":"this agent posts on its own, without your review"})");
}

// Each test gets its own newly opened store in its own temporary directory, so settings put by one
// test are not seen by another.
class AgentStore : public ::testing::Test {
protected:
    // Declared before the store on purpose: members are destroyed in reverse order, so the store
    // goes away before the directory that holds its file.
    test_support::TempDir dir;
    std::optional<store::Store> st;

    // A fatal failure in here keeps the test body from running, so the tests may use the store
    // without checking it.
    void SetUp() override {
        auto opened = store::Store::open(dir / "a.db", test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        st.emplace(std::move(*opened));
        // The part before the slash is the person, 32 letters "a"; the naming test uses the same
        // string as its own person.
        ASSERT_TRUE(st->create_identity(std::string(32, 'a') + "/laptop"));
        ASSERT_TRUE(st->create_account_key());
    }
    // Writes through the store's sealing call, and a second put under the same name replaces the
    // first, which the tests use to damage or delete a record. The fatal check leaves only this
    // helper, not the calling test.
    void put(const std::string &name, std::string_view value) {
        auto sealed = st->seal_setting(name, record_value(value));
        ASSERT_TRUE(sealed) << sealed.error().message();
    }
    // Returns the ids in the order the list reader gives them. A failed read is reported and then
    // yields an empty list.
    std::vector<std::string> ids() {
        auto list = agents::agents_from_store(*st);
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> out;
        for (const auto &r : list.value_or(std::vector<AgentRecord>{}))
            out.push_back(r.id);
        return out;
    }
};

TEST_F(AgentStore, AgentsFromStore) {
    // A store without agents gives an empty list, not an error.
    EXPECT_EQ(ids(), std::vector<std::string>{});
    // The records go in out of order, so the order checked below has to come from the reader.
    put("agent.bbbbbbbbbbbb", R"({"name":"Zed"})");
    put("agent.cccccccccccc", R"({"name":"Amy"})");
    put("agent.aaaaaaaaaaaa", R"({"name":"Amy","perMinute":3})");
    put("agent.111111111111", R"({"name":"amy"})");
    put("agent.222222222222", R"({"name":"Ärger"})");
    put("agent.ffffffffffff", R"({"deleted":true,"name":"Zzz"})");
    put("profile.name", R"("Ann")");
    // Not agent records: skipped, damaged as they are.
    put("agent.xyz", "{}");
    // Each "{}" would fail for want of a name if it were taken for an agent, and that would fail
    // the whole list. The names must therefore be rejected by their form: capital hex digits, a
    // further suffix, an empty id and a differing prefix all disqualify.
    put("agent.0123456789AB", "{}");
    put("agent.0123456789ab.x", "{}");
    put("agent.", "{}");
    put("AGENT.dddddddddddd", "{}");
    put("agents.dddddddddddd", "{}");

    // Sorted by name in byte order, then by id. The deleted record leads because its name "Zzz" is
    // dropped and an empty name sorts first. The two called "Amy" follow by id, then "Zed", then
    // "amy", since capitals precede small letters, and "Ärger" comes last because its first byte
    // is 0xC3.
    EXPECT_EQ(ids(), (std::vector<std::string>{"ffffffffffff", "aaaaaaaaaaaa", "cccccccccccc",
                                               "bbbbbbbbbbbb", "111111111111", "222222222222"}));
    auto list = agents::agents_from_store(*st);
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].deleted);
    EXPECT_EQ((*list)[1].per_minute, 3u);

    auto one = agents::agent_from_store(*st, "aaaaaaaaaaaa");
    // Two layers: the outer one says whether the read worked, the inner one whether there is such
    // a record. An absent agent is a success holding nothing, as the next check shows.
    ASSERT_TRUE(one && *one) << one.error();
    EXPECT_EQ((*one)->name, "Amy");
    EXPECT_EQ(agents::agent_from_store(*st, "eeeeeeeeeeee").value(), std::nullopt);

    // One damaged record fails the whole list with its own text.
    put("agent.eeeeeeeeeeee", R"({"name":"Eve","orders":[""]})");
    auto failed = agents::agents_from_store(*st);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the orders of agent eeeeeeeeeeee: an order cannot be empty");
    EXPECT_EQ(agents::agent_from_store(*st, "eeeeeeeeeeee").error(), failed.error());
    // The deleted form replaces the damaged one and makes the list readable again. The deleted
    // agent still counts: six earlier records and this one make seven.
    put("agent.eeeeeeeeeeee", R"({"deleted":true})");
    EXPECT_EQ(ids().size(), 7u);
}

// People and agents named in a room: the display name, else the nickname, else "unknown person"
// (empty names and failed reads count as none); own agents by their record.
TEST_F(AgentStore, PeopleAndMentionedAgentsAreNamed) {
    const std::string own = std::string(32, 'a'), bob = std::string(32, 'b'),
                      cat = std::string(32, 'c'), dan = std::string(32, 'd');
    const std::string room = "r-garden";
    // Inserts the row directly, which allows an empty display name. The name belongs to one room,
    // so the same person can lack one elsewhere.
    auto profile = [&](const std::string &person, const std::string &name) {
        ASSERT_TRUE(st->conn().run("INSERT INTO profiles (room, person, name, at, record, sig) "
                                   "VALUES (?1, ?2, ?3, 1, 'r', 's')",
                                   room, person, name));
    };
    profile(bob, "Bob in the garden");
    profile(cat, "");
    ASSERT_TRUE(st->pin_person_key(bob, std::vector<std::uint8_t>(32, 7), "bobby"));
    ASSERT_TRUE(st->pin_person_key(cat, std::vector<std::uint8_t>(32, 8), "cathy"));
    ASSERT_TRUE(st->pin_person_key(dan, std::vector<std::uint8_t>(32, 9), "danny"));
    // The nickname is emptied by SQL after pinning, which leaves a person who has a key row but no
    // usable name.
    ASSERT_TRUE(st->conn().run("UPDATE person_keys SET nickname = '' WHERE person = ?1", dan));

    using message::Mention;
    struct Case {
        std::string person;
        std::string room;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {bob, room, "Bob in the garden"},
        {bob, "r-other", "bobby"},     // no name in that room
        {cat, room, "cathy"},          // an empty display name
        {dan, room, "unknown person"}, // an empty nickname
        {std::string(32, 'e'), room, "unknown person"},
    };
    // Each case is checked twice: the plain name, then the mention of that person's agent, which
    // is "Bot " and the same name. Someone else's agent is thus named by its owner, and its id
    // does not show.
    for (const auto &c : cases) {
        EXPECT_EQ(agents::person_display_name(*st, c.room, c.person), c.shown) << c.person;
        EXPECT_EQ(
            agents::agent_mention_name(*st, c.room, own, Mention::of_agent(c.person, id)).value(),
            "Bot " + c.shown)
            << c.person;
    }
    // A mention of a person is not an agent mention, so the call succeeds and holds no name.
    EXPECT_EQ(agents::agent_mention_name(*st, room, own, Mention::of_person(bob)).value(),
              std::nullopt);

    // One's own agents: by record, its room label, "my agent" when missing or deleted.
    AgentRecord labelled = live("Helper");
    // The label is added after the record's name only in the room it belongs to. An empty label
    // counts as none, and so does a room missing from the record, so the other two rooms give
    // plain "Helper".
    labelled.rooms[room].label = "notes";
    labelled.rooms["r-other"].label = "";
    put("agent." + id, json::write(labelled.to_value()));
    EXPECT_EQ(agents::agent_mention_name(*st, room, own, Mention::of_agent(own, id)).value(),
              "Helper · notes");
    EXPECT_EQ(agents::agent_mention_name(*st, "r-other", own, Mention::of_agent(own, id)).value(),
              "Helper");
    EXPECT_EQ(agents::agent_mention_name(*st, "r-third", own, Mention::of_agent(own, id)).value(),
              "Helper");
    EXPECT_EQ(
        agents::agent_mention_name(*st, room, own, Mention::of_agent(own, "bbbbbbbbbbbb")).value(),
        "my agent");
    // Without the own person every agent is someone else's.
    EXPECT_EQ(
        agents::agent_mention_name(*st, room, std::nullopt, Mention::of_agent(bob, id)).value(),
        "Bot Bob in the garden");
    put("agent." + id, R"({"deleted":true,"name":"Helper"})");
    EXPECT_EQ(agents::agent_mention_name(*st, room, own, Mention::of_agent(own, id)).value(),
              "my agent");
    // Damage is not treated like absence: a missing or deleted own agent becomes "my agent", but a
    // damaged one returns the reader's error.
    put("agent." + id, R"({"name":"Helper","orders":[""]})");
    EXPECT_EQ(agents::agent_mention_name(*st, room, own, Mention::of_agent(own, id)).error(),
              "the orders of agent " + id + ": an order cannot be empty");

    // Reads that fail count as no name.
    ASSERT_TRUE(st->conn().exec("DROP TABLE profiles"));
    EXPECT_EQ(agents::person_display_name(*st, room, bob), "bobby");
    ASSERT_TRUE(st->conn().exec("DROP TABLE person_keys"));
    EXPECT_EQ(agents::person_display_name(*st, room, bob), "unknown person");
    EXPECT_EQ(agents::agent_mention_name(*st, room, own, Mention::of_agent(bob, id)).value(),
              "Bot unknown person");
}

TEST(StatedProviders, OneLineForARoomsAgent) {
    using store::StatedProvider;
    struct Case {
        std::vector<StatedProvider> stated;
        std::string line;
    };
    // Entries that come out the same are merged: "opus" and " opus " are equal once trimmed. A
    // blank model counts as none, a provider word that is not known becomes "another provider",
    // and the outside mark is added to its own entry. The last case also shows that the line does
    // not follow the order in which the providers were stated.
    const std::vector<Case> cases = {
        {{}, "provider not stated yet"},
        {{{"i1", "anthropic", "opus", false}, {"i2", "anthropic", " opus ", false}},
         "Anthropic · opus"},
        {{{"i1", "other", std::nullopt, true}}, "other · outside agent"},
        {{{"i1", "ollama-local", "qwen", false},
          {"i2", "anthropic", "   ", false},
          {"i3", "future-word", std::nullopt, true},
          {"i4", "ollama-cloud", "big:cloud", false}},
         "Anthropic, Ollama cloud · big:cloud, Ollama on the owner's computer · qwen, another "
         "provider · outside agent"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agents::stated_provider_words(c.stated), c.line) << c.line;
}

// Two devices of one account: one writes through the synced-settings writer, the other reads.
class AgentSync : public own_devices::OwnDevices {
protected:
    // Reads the stored column itself and not through the agent reader, so the tests can compare
    // the exact text that arrived.
    std::string stored_text(net::Client &c, const std::string &name) {
        auto text = c.store().conn().query_text("SELECT value FROM settings WHERE name = ?1", name);
        EXPECT_TRUE(text && *text) << name;
        // Checks again because the expectation above does not stop the test, and an absent value
        // must not be dereferenced.
        return text && *text ? **text : std::string();
    }
};

TEST_F(AgentSync, ARecordWrittenOnOneDeviceReadsBackOnTheOther) {
    const std::string name = "agent." + id;
    const AgentRecord record = full_record();
    // Writing on the first device is not enough: the second sees the record only after its own
    // sync_settings call, so the order of these steps matters.
    ASSERT_TRUE(a1->put_setting(name, record.to_value()));
    ASSERT_TRUE(a1->put_setting("agent.aaaaaaaaaaaa", live("Another").to_value()));
    ASSERT_TRUE(a2->sync_settings());

    auto read = agents::agent_from_store(a2->store(), id);
    ASSERT_TRUE(read && *read) << read.error();
    EXPECT_EQ(**read, record);
    // The text is compared on both devices, which shows that syncing does not reformat the value
    // on the way.
    EXPECT_EQ(stored_text(*a2, name), full_text);
    EXPECT_EQ(stored_text(*a1, name), full_text);
    auto all = agents::agents_from_store(a2->store());
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name, "Another");
    EXPECT_EQ((*all)[1], record);

    // The other person's device learns nothing of them.
    ASSERT_TRUE(b->sync_settings());
    EXPECT_EQ(agents::agent_from_store(b->store(), id).value(), std::nullopt);

    // Deleting writes the deleted form; a value that holds more is read as deleted too.
    ASSERT_TRUE(a1->put_setting(name, deleted_record().to_value()));
    // This bypasses the record writer to store a value it would not produce. On a live agent the
    // name 7 alone would be an error.
    ASSERT_TRUE(a1->put_setting("agent.aaaaaaaaaaaa",
                                record_value(R"({"deleted":true,"name":7,"rooms":null})")));
    ASSERT_TRUE(a2->sync_settings());
    EXPECT_EQ(stored_text(*a2, name), R"({"deleted":true})");
    read = agents::agent_from_store(a2->store(), id);
    ASSERT_TRUE(read && *read) << read.error();
    EXPECT_EQ(**read, deleted_record());
    all = agents::agents_from_store(a2->store());
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_TRUE((*all)[0].deleted && (*all)[1].deleted);
    // While both were live, "Another" came before "Helper". Deletion empties both names, so the id
    // decides and "0123456789ab" now precedes "aaaaaaaaaaaa".
    EXPECT_EQ((*all)[0].id, "0123456789ab") << "same empty name, so by id";
}

} // namespace
