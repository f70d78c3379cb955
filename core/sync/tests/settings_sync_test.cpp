// Synced settings between two devices of one person through the stand-in relay, with a second
// person whose sealed bodies the first person's devices cannot take.
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;
using test_support::TempDir;

json::Sorted object(std::string_view text) {
    return json::Sorted::parse(text);
}

// Each test gets its own directory, relay process and stores, so versions and cursors start from
// nothing. Clients are made by the tests themselves, on stores named by the keys of the identities
// map.
class SettingsSync : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    // The part before the slash is the person and the part after it the device: a1.db and a2.db
    // share one person and so can open each other's settings, while b.db belongs to someone else.
    const std::map<std::string, std::string> identities{{"a1.db", std::string(32, 'a') + "/laptop"},
                                                        {"a2.db", std::string(32, 'a') + "/desk"},
                                                        {"b.db", std::string(32, 'b') + "/pc"}};

    // The relay has to be up before any client is made, because client() takes its address from
    // it. The ASSERT ends the setup when no port was obtained.
    void SetUp() override {
        relay = relay_devices::start_relay(relay_devices::make(dir.path(), identities));
        ASSERT_NE(relay->port(), 0);
    }

    // Opens the device's store and connects it to the relay; the returned client owns the store,
    // so a test reads results through store().
    net::Client client(const std::string &file) {
        auto st = store::Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(st);
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->connect());
        return std::move(*c);
    }

    // The reply is the whole answer, with either "ok" or "err" at its top, and stands in for the
    // relay's own answer to one request of that op; later requests reach the relay's normal
    // handling again.
    void script(net::Client &c, const std::string &op, json::Sorted reply) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        body["reply"] = std::move(reply);
        auto r = c.request("testNext", body);
        ASSERT_TRUE(r && !r->err);
    }
    // Gives back the request the relay last got for the op, which shows what the client really
    // sent, such as its cursor. A failed request gives a null value.
    json::Sorted last(net::Client &c, const std::string &op) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        auto r = c.request("testLast", body);
        EXPECT_TRUE(r && !r->err);
        return r ? r->ok_value : json::Sorted();
    }
};

TEST_F(SettingsSync, ASettingPutOnOneDeviceIsTakenByTheOther) {
    auto a1 = client("a1.db");
    ASSERT_TRUE(a1.put_setting("profile.name", "Ann"));
    ASSERT_TRUE(a1.put_setting("profile.name", "Ann Lee"));
    ASSERT_TRUE(a1.put_setting("notify.level", "mentions"));
    // The second put of profile.name takes a version of its own, so three puts of two names leave
    // the cursor at 3.
    EXPECT_EQ(*a1.store().settings_after(), 3u);

    auto a2 = client("a2.db");
    // One entry per page forces a2 to ask twice, which tests that the cursor moves between pages.
    ASSERT_TRUE(a2.request("testSettings", object(R"({"pageSize": 1})")));
    ASSERT_TRUE(a2.sync_settings());
    EXPECT_EQ(**a2.store().setting("profile.name"), "Ann Lee");
    EXPECT_EQ(**a2.store().setting("notify.level"), "mentions");
    EXPECT_EQ(*a2.store().settings_after(), 3u);
    // Version 1 was replaced, so the first page holds version 2 and the second, asked for after 2,
    // holds version 3 and ends the sync.
    EXPECT_EQ(last(a2, "settings")["after"], 2) << "pages of one: after 0, after 2";

    // The other person's device has nothing to take, and its puts stay its own.
    auto b = client("b.db");
    // Finding nothing is a success, and the cursor stays at 0.
    ASSERT_TRUE(b.sync_settings());
    EXPECT_FALSE(*b.store().setting("profile.name"));
    EXPECT_EQ(*b.store().settings_after(), 0u);
}

TEST_F(SettingsSync, PagesAreReadStrictlyAndForeignBodiesSkipped) {
    auto b = client("b.db");
    auto foreign = b.store().seal_setting("profile.name", "Bob");
    ASSERT_TRUE(foreign);
    auto a1 = client("a1.db");
    // Sealing only makes the body and puts nothing on the relay, so a2 can get this value from the
    // scripted page alone.
    auto own = a1.store().seal_setting("profile.name", "Ann");
    ASSERT_TRUE(own);

    auto a2 = client("a2.db");
    auto entry = [](const std::string &name, const std::vector<std::uint8_t> &body, int version) {
        json::Sorted e = json::Sorted::object();
        e["name"] = name;
        e["body"] = encoding::b64(body);
        e["version"] = version;
        return e;
    };
    json::Sorted page = json::Sorted::object();
    // The versions are out of order on purpose: 5 must still be taken after the skipped 7, and the
    // cursor must reach 9 although that entry is skipped too. Stopping at 5 would fetch the
    // foreign entries again.
    page["ok"]["settings"] =
        json::Sorted::array({entry("profile.name", *foreign, 7), entry("profile.name", *own, 5),
                             entry("notify.level", *foreign, 9)});
    page["ok"]["more"] = true;
    script(a2, "settings", page);
    ASSERT_TRUE(a2.sync_settings());
    EXPECT_EQ(**a2.store().setting("profile.name"), "Ann") << "the foreign body is skipped";
    EXPECT_EQ(last(a2, "settings")["after"], 9) << "the next page after the highest version";

    struct Case {
        std::string reply;
        std::string error;
    };
    // An empty page with more set would leave the cursor where it is and repeat the same request
    // forever, so it is an error. The number 1 does not pass for a boolean.
    for (const Case &c : std::vector<Case>{
             {R"({"ok": {"settings": [], "more": true}})",
              "a settings page said more but did not move on"},
             {R"({"ok": {"more": false}})", "a settings answer has no settings"},
             {R"({"ok": {"settings": [], "more": 1}})", "a settings answer has no more"},
             {R"({"ok": {"settings": [{"name": "x", "body": "%%", "version": 1}], "more": false}})",
              "the body in an answer is not base64"},
         }) {
        script(a2, "settings", object(c.reply));
        auto r = a2.sync_settings();
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().text(), c.error) << c.reply;
    }
}

TEST_F(SettingsSync, ThePutAnswerMovesTheCursor) {
    auto a1 = client("a1.db");
    // This client has put nothing before, so a cursor of 12 can only come from the answer and not
    // from local counting.
    script(a1, "putSetting", object(R"({"ok": {"version": 12}})"));
    ASSERT_TRUE(a1.put_setting("profile.name", "Ann"));
    EXPECT_EQ(*a1.store().settings_after(), 12u);
    // An answer without a version fails the call, yet the value is already stored locally by then.
    script(a1, "putSetting", object(R"({"ok": {}})"));
    auto r = a1.put_setting("profile.name", "Ann B");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the server sent something unexpected: putSetting answered without a version");
    EXPECT_EQ(**a1.store().setting("profile.name"), "Ann B") << "the local value stays";
    script(a1, "putSetting", object(R"({"err": "no"})"));
    auto refused = a1.put_setting("profile.name", "Ann C");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: no");
}

} // namespace
