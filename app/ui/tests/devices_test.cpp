// The Devices panel on two real programs of one person on one stand-in relay: A signs up
// through the browser and shows the main view; B, a second computer, signs in to the same
// account through the browser and so waits at the link stage, where the test drives it through
// its page's api; once linked, B's room menu shows the notification level chosen on A and the
// other way round. A helper person of the relay sends the relay's test requests.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using page_harness::AppInstance;
using page_peers::Peers;

class DevicesPanel : public page_harness::PageSuite<DevicesPanel> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay),
                .prepare = page_account::register_browser,
                .env = {{"HOSTNAME", "ada-desk"}}};
    }
    static std::vector<std::string> relay_args() { return {"--test-ops"}; }

protected:
    static void SetUpTestSuite() {
        PageSuite<DevicesPanel>::SetUpTestSuite();
        if (!relay || relay->port() == 0)
            return;
        auto started = AppInstance::start({.relay = relay->base(),
                                           .prepare = page_account::register_browser,
                                           .env = {{"HOSTNAME", "ada-laptop"}}});
        if (started)
            b = started->release();
        else
            b_failure = started.error();
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
        delete b;
        b = nullptr;
        PageSuite<DevicesPanel>::TearDownTestSuite();
    }

    void SetUp() override {
        PageSuite<DevicesPanel>::SetUp();
        ASSERT_NE(b, nullptr) << b_failure;
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("helper", "Helper");
        }
        // Every "link" event A's program sends, as the page receives it.
        run("if (!window.linkEvents) { window.linkEvents = [];"
            "  const api = await (await import('/api.js')).openApi();"
            "  await api.onLink((e) => window.linkEvents.push(e)); }"
            "return 1;");
    }

    // ---- A ----

    void open_devices() {
        click("#open-devices");
        wait("!!document.getElementById('panel-devices') && "
             "!!(document.getElementById('device-list') || "
             "document.getElementById('no-devices'))");
    }
    // The rows as {id, name, line, remove}.
    json rows() {
        return js("return [...document.querySelectorAll('#device-list .device')].map((r) => ({"
                  "  id: r.dataset.id, name: r.querySelector('.device-name').textContent,"
                  "  line: r.querySelector('.device-line')?.textContent ?? '',"
                  "  remove: !!r.querySelector('.device-remove') }));");
    }
    std::string head_button() { return text("#panel-devices #close-panel"); }
    bool show_buttons() { return has("#link-show-code") && has("#link-show-qr"); }
    json link_events() { return js("return window.linkEvents;"); }
    std::string ada_person() {
        auto listed = peers->dev("helper").request("personDevices", {{"nickname", "ada.123"}});
        EXPECT_TRUE(listed) << listed.error().message();
        return listed ? listed->ok_value["person"].get<std::string>() : std::string();
    }
    void relay_op(const std::string &op, ::json::Sorted body) {
        peers->test_op("helper", op, std::move(body));
    }
    // Until A's program is signed in again after a dropped connection.
    void wait_until_a_connected() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!invoke("devices", json::object()).is_array() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(invoke("devices", json::object()).is_array());
    }

    // ---- B ----

    json b_run(const std::string &body, json args = json::array()) {
        return run_on(b->page(), body, std::move(args));
    }
    // B signs in to Ada's account through the browser, once, and waits at the link stage.
    void b_at_link_stage() {
        if (!b_signed_in) {
            ASSERT_EQ(page_account::browser_sign_in(*b, relay->base(), "ada-1"), "");
            b_signed_in = true;
        }
        auto r = b->page().wait_until("!!document.getElementById('link-message')", 60s);
        ASSERT_TRUE(r) << b->log();
    }
    // B's link_device with the code through its page's api, not waited for.
    void b_link(const std::string &code) {
        b_run("window.linking = (await import('/api.js')).openApi()"
              "  .then((api) => api.linkDevice(args[0]))"
              "  .then(() => 'linked', (e) => String(e));"
              "return 1;",
              json::array({code}));
    }
    std::string b_outcome() {
        json r = b_run("return await window.linking;");
        return r.is_string() ? r.get<std::string>() : r.dump();
    }
    void b_wait(const std::string &script, std::chrono::seconds limit = 30s) {
        auto r = b->page().wait_until(script, limit);
        ASSERT_TRUE(r) << r.error() << "\n" << b_run("return document.body.innerText;");
    }
    void b_click(const std::string &css) {
        b_wait("!!document.querySelector(" + json(css).dump() + ") && !document.querySelector(" +
               json(css).dump() + ").disabled");
        auto e = b->page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        ASSERT_TRUE(b->page().click(*e)) << css;
    }

    // The level a page's open room menu marks as chosen ("(nothing checked)" when none is).
    static constexpr const char *kCheckedLevel =
        "return [...document.querySelectorAll('#room-menu-list [role=menuitemradio]')]"
        "  .filter((e) => e.getAttribute('aria-checked') === 'true')"
        "  .map((e) => e.id.replace('notify-', '')).join(',') || '(nothing checked)';";
    static std::string checked_is(const std::string &level) {
        return "document.getElementById('notify-" + level +
               "')?.getAttribute('aria-checked') === 'true' && !document.getElementById('notify-" +
               level + "').disabled";
    }

    // The text of the QR picture shown, read back from its image address as a scanner would.
    std::string scanned_qr() {
        const std::string prefix = "data:image/svg+xml;utf8,";
        json src = js("return document.getElementById('link-qr')?.getAttribute('src') ?? '';");
        EXPECT_TRUE(src.get<std::string>().starts_with(prefix)) << src;
        json svg = js("return decodeURIComponent(arguments[0].slice(arguments[1].length));",
                      json::array({src, prefix}));
        const std::filesystem::path dir = test_support::make_temp_dir("quendal-qr");
        std::ofstream(dir / "code.svg") << svg.get<std::string>();
        const std::string in = "'" + dir.string() + "/code.";
        EXPECT_EQ(std::system(("rsvg-convert -o " + in + "png' " + in + "svg'").c_str()), 0);
        EXPECT_EQ(std::system(("zbarimg --raw -q " + in + "png' > " + in + "txt'").c_str()), 0);
        std::ifstream read(dir / "code.txt");
        std::string text((std::istreambuf_iterator<char>(read)), {});
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::filesystem::remove_all(dir);
        return text;
    }

    static inline std::string room;
    static inline AppInstance *b = nullptr;
    static inline std::string b_failure;
    static inline bool b_signed_in = false;
    static inline Peers *peers = nullptr;
};

TEST_F(DevicesPanel, ListsThisComputerWarnsThatNothingIsBackedUpAndCountsTheQrCodeDown) {
    // The backup is off.
    json backup = invoke("backup_status", json::object());
    EXPECT_EQ(backup["on"], false) << backup;
    EXPECT_EQ(backup["bytes"], 0) << backup;
    open_devices();
    // The list shows once the devices read answers.
    wait("document.querySelectorAll('#device-list .device').length > 0");
    json list = rows();
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["line"], "this computer");
    EXPECT_EQ(list[0]["remove"], false);
    EXPECT_TRUE(list[0]["name"].get<std::string>().starts_with("ada-desk")) << list;
    EXPECT_EQ(content("#device-list .avatar"), "AD");
    // This computer is the only device and nothing is backed up: the panel says so.
    wait("document.querySelector('#no-backup-warning') !== null");
    EXPECT_EQ(content("#device-list .device-backup"), "Backup is off");
    EXPECT_EQ(content("#no-backup-warning"),
              "quendal is only on this device and nothing is backed up. If it breaks or is lost, "
              "all your chats are gone.");
    EXPECT_FALSE(has("#devices-error"));
    EXPECT_EQ(head_button(), "Close");
    EXPECT_EQ(content("#link-section .lab"), "Link a device");
    EXPECT_TRUE(show_buttons());
    shoot("devices-panel");

    // The countdown's text, a table of cases.
    for (const auto &[seconds, shown] : std::vector<std::pair<int, std::string>>{
             {300, "5:00"}, {61, "1:01"}, {60, "1:00"}, {59, "0:59"}, {0, "0:00"}, {-3, "0:00"}})
        EXPECT_EQ(run("return (await import('/devices_panel.js')).countdownText(args[0]);",
                      json::array({seconds})),
                  shown)
            << seconds;

    // Each text the countdown shows, with the time it showed up.
    js("window.countdown = []; new MutationObserver(() => {"
       "  const t = document.getElementById('link-countdown')?.textContent ?? null;"
       "  const last = window.countdown[window.countdown.length - 1];"
       "  if (t !== null && (!last || last[0] !== t)) window.countdown.push([t, Date.now()]);"
       "}).observe(document.body, { subtree: true, childList: true, characterData: true });"
       "return 1;");
    click("#link-show-qr");
    wait("!!document.getElementById('link-qr')");
    EXPECT_EQ(js("return document.getElementById('link-qr').alt;"), "QR code for linking a device");
    EXPECT_EQ(js("const r = document.getElementById('link-qr').getBoundingClientRect();"
                 "return [r.width, r.height];"),
              json::array({216, 216})); // 200 and the white margin
    wait("window.countdown.length >= 5", 20s);
    // Before the answer the line reads 0:00; from the answer on it counts down.
    json seen = js("const c = window.countdown; return c.slice(c.findIndex((e) => "
                   "e[0].includes('5:00')));");
    ASSERT_GE(seen.size(), 4u) << seen;
    EXPECT_EQ(seen[0][0], "It works once, for five minutes · 5:00 left");
    EXPECT_EQ(seen[1][0], "It works once, for five minutes · 4:59 left");
    EXPECT_EQ(seen[2][0], "It works once, for five minutes · 4:58 left");
    EXPECT_EQ(seen[3][0], "It works once, for five minutes · 4:57 left");
    const auto step = (seen[3][1].get<double>() - seen[0][1].get<double>()) / 3;
    EXPECT_GT(step, 900) << "once a second";
    EXPECT_LT(step, 1500) << "once a second";
    EXPECT_EQ(head_button(), "Cancel");
    EXPECT_FALSE(show_buttons());

    // The picture holds the link code of Ada's pairing.
    const std::string scanned = scanned_qr();
    const std::string person = ada_person();
    ASSERT_EQ(person.size(), 32u);
    const std::string prefix = "quendal-link:1:" + person + ":";
    ASSERT_TRUE(scanned.starts_with(prefix)) << scanned;

    EXPECT_EQ(scanned.size(), prefix.size() + 32 + 1 + 32) << scanned;
    shoot("devices-qr");

    // Cancel returns to the two show buttons; no event follows.
    wait("!document.querySelector('#panel-devices #close-panel').disabled");
    click("#panel-devices #close-panel");
    wait("!!document.getElementById('link-show-code')");
    EXPECT_FALSE(has("#link-qr"));
    EXPECT_EQ(head_button(), "Close");
    settle(1500);
    EXPECT_EQ(link_events().size(), 0u);
    EXPECT_FALSE(has("#link-error"));

    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");
}

TEST_F(DevicesPanel, ACandidateWhileThePanelIsClosedIsAskedAboutAndDeclined) {
    b_at_link_stage();
    open_devices();
    click("#link-show-code");
    wait("/^[0-9]{6}$/.test(document.getElementById('link-code')?.textContent ?? '')");
    const std::string code = content("#link-code");
    EXPECT_EQ(head_button(), "Cancel");
    EXPECT_EQ(js("return [...document.querySelectorAll('#link-section .xs')].map((e) => "
                 "e.textContent);"),
              json::array({"Type this code on your new computer. It works once, for five minutes.",
                           "waiting for your other device to confirm…"}));
    shoot("devices-code");

    // Another panel closes this one; the pairing goes on.
    const auto events = link_events().size();
    click("#open-settings");
    wait("!document.getElementById('panel-devices')");
    b_link(code);
    wait("window.linkEvents.length > " + std::to_string(events), 60s);
    EXPECT_EQ(link_events().back(),
              json({{"candidate", {{"name", "ada-laptop"}}}, {"cancelled", false}}));
    open_devices();
    wait("!!document.getElementById('link-question')");
    EXPECT_EQ(content("#link-question"), "Link ada-laptop?");
    EXPECT_EQ(content("#link-question b"), "ada-laptop");
    EXPECT_EQ(head_button(), "Close");
    shoot("devices-confirm");

    click("#link-decline");
    wait("!!document.getElementById('link-show-code')");
    EXPECT_FALSE(has("#link-question"));
    EXPECT_FALSE(has("#link-error"));
    EXPECT_EQ(b_outcome(),
              "linking failed: the server refused: the device in use refused: the person declined");
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DevicesPanel, ACodeLinksBAndTheListReadAgainHoldsIt) {
    b_at_link_stage();
    // A room of A's goes to B with the link.
    room = make_room("Plans");
    ASSERT_EQ(room.size(), 32u);
    open_devices();
    click("#link-show-code");
    wait("/^[0-9]{6}$/.test(document.getElementById('link-code')?.textContent ?? '')");
    b_link(content("#link-code"));
    wait("!!document.getElementById('link-question')", 60s);
    EXPECT_EQ(content("#link-question"), "Link ada-laptop?");
    click("#link-approve");
    wait("!!document.getElementById('link-linked')", 60s);
    EXPECT_EQ(content("#link-linked"), "Linked");
    EXPECT_FALSE(has("#link-error"));
    EXPECT_EQ(b_outcome(), "linked");
    wait("document.querySelectorAll('#device-list .device').length === 2");
    json list = rows();
    bool listed = false;
    for (const auto &row : list)
        if (row["name"] == "ada-laptop") {
            listed = true;
            EXPECT_EQ(row["line"], "ada.123");
            EXPECT_EQ(row["remove"], true);
        } else {
            EXPECT_EQ(row["line"], "this computer");
            EXPECT_EQ(row["remove"], false);
        }
    EXPECT_TRUE(listed) << list;
    shoot("devices-linked");

    // B reaches its main view, with A's room.
    auto r = b->page().wait_until("!!document.getElementById('you-name')", 60s);
    ASSERT_TRUE(r) << b->log();
    b_wait("!!document.getElementById('room-" + room + "')", 60s);

    click("#link-another");
    wait("!!document.getElementById('link-show-code')");
    EXPECT_FALSE(has("#link-linked"));
}

TEST_F(DevicesPanel, ALevelChosenOnOneDeviceShowsInTheOthersRoomMenu) {
    ASSERT_FALSE(room.empty()) << "B was not linked with A's room";
    // Both open the room's menu at the level of a room nobody set.
    click("#room-" + room);
    click("#room-menu");
    wait(checked_is("all"));
    b_click("#room-" + room);
    b_wait("!!document.getElementById('room-menu')", 60s);
    b_click("#room-menu");
    b_wait(checked_is("all"));

    // Chosen on A, the level reaches B's open menu with B's next sync.
    click("#notify-mentions");
    wait(checked_is("mentions"));
    b_wait(checked_is("mentions"), 60s);
    EXPECT_EQ(b_run(kCheckedLevel), "mentions");
    EXPECT_EQ(b_run("return await window.__QUENDAL__.invoke('notify_level', {room: args[0]});",
                    json::array({room})),
              "mentions");
    ASSERT_TRUE(b->page().execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));"));
    auto png = b->page().screenshot();
    ASSERT_TRUE(png) << png.error();
    page_harness::keep_screenshot("devices-level-on-b", *png);

    // And the other way: chosen on B, it shows on A; A's menu stayed open.
    b_click("#notify-none");
    b_wait(checked_is("none"));
    wait(checked_is("none"), 60s);
    EXPECT_EQ(js(kCheckedLevel), "none");
    EXPECT_EQ(invoke("notify_level", {{"room", room}}), "none");
    click("#room-menu");
    b_click("#room-menu");
}

TEST_F(DevicesPanel, RemovingBAsksFirstKeepsARefusalInTheDialogAndTheRelayRefusesB) {
    const std::string person = ada_person();
    // The helper's room holds both of Ada's computers; B reads it.
    const std::string porch = peers->room_with("helper", "Porch", "ada.123");
    ASSERT_FALSE(porch.empty());
    open_devices();
    wait("document.querySelectorAll('#device-list .device').length === 2");
    std::string b_device;
    for (const auto &row : rows())
        if (row["name"] == "ada-laptop")
            b_device = row["id"];
    ASSERT_FALSE(b_device.empty());
    const std::string b_identity = person + "/" + b_device;
    {
        ASSERT_TRUE(peers->dev("helper").sync_all());
        auto members = peers->dev("helper").store().members(porch);
        ASSERT_TRUE(members) << members.error().message();
        EXPECT_NE(std::find(members->begin(), members->end(), b_identity), members->end());
    }
    const auto b_has_porch = [&] {
        json rooms = b_run("return await window.__QUENDAL__.invoke('rooms', {});");
        if (rooms.is_array())
            for (const auto &r : rooms)
                if (r["id"] == porch)
                    return true;
        return false;
    };
    for (int pass = 0; pass < 120 && !b_has_porch(); ++pass)
        std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(b_has_porch());

    // An agent's key on this computer, beside its device.
    open_devices();
    std::string own;
    for (const auto &row : rows())
        if (row["line"] == "this computer")
            own = row["id"];
    ASSERT_FALSE(own.empty());
    const std::string agent = "agent.0123456789ab." + own;
    // While A's account waits on the relay (a post answered 3 s late), its devices answer at
    // once with the list as last read; the open panel then comes to the relay's list. The
    // relay's list gains the agent only once the post holds the account, so that a read again
    // started by the reads above cannot have brought it in already.
    ::json::Sorted sends = ::json::Sorted::object();
    sends["op"] = "send";
    const auto sent = peers->test_op("helper", "testCount", sends);
    relay_op("testSilent", {{"op", "send"}, {"ms", 3000}});
    run("window.__QUENDAL__.invoke('post', {room: args[0], text: 'while the devices are read', "
        "mentions: []}); return 1;",
        json::array({porch}));
    for (int pass = 0; pass < 400 && peers->test_op("helper", "testCount", sends) == sent; ++pass)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(peers->test_op("helper", "testCount", sends), sent) << "the post never went out";
    relay_op("testDirectory",
             {{"person", person}, {"listAlso", ::json::Sorted::array({person + "/" + agent})}});
    EXPECT_EQ(invoke("devices", json::object()).size(), 2u) << "the list as last read";
    open_devices();
    wait("document.querySelectorAll('#device-list .device').length === 3");
    relay_op("testSilent", {{"op", "send"}, {"stop", true}});
    for (const auto &row : rows()) {
        if (row["id"] == agent) {
            EXPECT_EQ(row["line"], "ada.123 · agent");
        }
        EXPECT_EQ(row["remove"], row["name"] == "ada-laptop") << row;
    }
    EXPECT_EQ(js("return document.querySelectorAll('.device-remove').length;"), 1);
    shoot("devices-with-agent");

    // Cancel closes the dialog.
    click(".device[data-id^='ada-laptop'] .device-remove");
    wait("!!document.getElementById('remove-device-text')");
    EXPECT_EQ(js("return document.querySelector('.confirm [role=dialog]').getAttribute("
                 "'aria-label');"),
              "Remove device");
    EXPECT_EQ(content("#remove-device-text"),
              "Remove ada-laptop? It is signed out at once, leaves every room and can never sign "
              "in again, with its agents. What it already holds stays on it.");
    EXPECT_EQ(content(".confirm .dialog p.xs"),
              "A room where it was the only member is closed. If it may be in someone else's "
              "hands, starting over also replaces your account key.");
    EXPECT_EQ(text("#remove-device-ok"), "Remove");
    EXPECT_EQ(text("#remove-device-cancel"), "Cancel");
    shoot("devices-remove-dialog");
    click("#remove-device-cancel");
    wait("!document.getElementById('remove-device-text')");

    // The relay drops the first removal: its failure stays inside the dialog.
    relay_op("testDrop", {{"op", "removeDevice"}});
    click(".device[data-id^='ada-laptop'] .device-remove");
    click("#remove-device-ok");
    wait("!!document.getElementById('remove-device-error')", 60s);
    EXPECT_TRUE(content("#remove-device-error").starts_with("the device could not be removed: "))
        << content("#remove-device-error");
    EXPECT_TRUE(has("#remove-device-text"));
    EXPECT_EQ(text("#remove-device-ok"), "Remove");
    EXPECT_EQ(rows().size(), 3u);
    shoot("devices-remove-refused");

    wait_until_a_connected();
    click("#remove-device-ok");
    wait("!document.getElementById('remove-device-text')", 60s);
    wait("document.querySelectorAll('#device-list .device').length === 2");
    for (const auto &row : rows())
        EXPECT_NE(row["name"], "ada-laptop");
    EXPECT_FALSE(has("#devices-error"));
    shoot("devices-removed");
    relay_op("testDirectory", {{"person", person}, {"listAlso", ::json::Sorted::array()}});

    // The relay cuts B off by itself and refuses its sign-in from then on: B's window says why.
    auto refused = b->page().wait_until(
        "(document.getElementById('connection')?.textContent ?? '').includes('this device could "
        "not sign in: this computer was removed from your account')",
        60s);
    EXPECT_TRUE(refused) << run_on(b->page(), "return document.body.innerText;");

    // Within one sync of the helper's device B is out of the room; it reads none of the
    // helper's next message and its post never reaches the room.
    ASSERT_TRUE(peers->dev("helper").sync_all());
    auto members = peers->dev("helper").store().members(porch);
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(std::find(members->begin(), members->end(), b_identity), members->end());
    peers->post("helper", porch, "Only for those still here");
    json posted = b_run("return await window.__QUENDAL__.invoke('post', "
                        "{ room: args[0], text: 'Still here?', mentions: [] });",
                        json::array({porch}));
    // Kept here at most, as a post waiting for the relay; it never reaches the room.
    EXPECT_TRUE(posted.is_null() || (posted.is_object() && posted.contains("error"))) << posted;
    json read = b_run("return await window.__QUENDAL__.invoke('messages', { room: args[0] });",
                      json::array({porch}));
    EXPECT_EQ(read.dump().find("Only for those still here"), std::string::npos) << read;
    ASSERT_TRUE(peers->dev("helper").sync_all());
    auto seen = peers->dev("helper").store().messages(porch);
    ASSERT_TRUE(seen) << seen.error().message();
    for (const auto &m : *seen)
        EXPECT_EQ(m.text.find("Still here?"), std::string::npos);
    // B's window: the composer gives way to the signed-out sentence and its ways on, and the
    // post it kept shows as not sent.
    auto b_shows = [&](const std::string &condition) {
        auto shown = b->page().wait_until(condition, 60s);
        EXPECT_TRUE(shown) << condition << "\n"
                           << run_on(b->page(), "return document.body.innerText;");
        return shown.has_value();
    };
    b_run("document.getElementById('room-' + args[0])?.click(); return 1;", json::array({porch}));
    b_shows("!!document.getElementById('signed-out-text')");
    b_shows("!document.getElementById('composer-area')");
    b_shows("(document.querySelector('.msg-unsent')?.textContent ?? '') === 'Not sent: this "
            "computer was signed out of your account'");
    auto b_png = b->page().screenshot();
    ASSERT_TRUE(b_png) << b_png.error();
    page_harness::keep_screenshot("devices-removed-on-b", *b_png);

    // Removing B's copy leads to the sign-in screen, from where B can be linked anew.
    b_run("document.getElementById('remove-copy').click(); return 1;");
    b_shows("!!document.getElementById('login-google')");
}

// B, at the link stage of Ada's account, starts the account over: A is signed out at once, and
// its banner says so rather than that it was removed.
TEST_F(DevicesPanel, AStartOverOnBSignsAOutAndItsBannerSaysSo) {
    // An earlier case may have removed B's copy: it signs in again.
    if (b_run("return !!document.getElementById('login-google');") == json(true))
        b_signed_in = false;
    const std::string porch = peers->room_with("helper", "Porch", "ada.123");
    ASSERT_FALSE(porch.empty());
    wait("!!document.getElementById('room-' + " + json(porch).dump() + ")", 60s);
    click("#room-" + porch);
    b_at_link_stage();
    b_run("window.startingOver = (await import('/api.js')).openApi()"
          "  .then((api) => api.startOver()).then(() => 'done', (e) => String(e));"
          "return 1;");
    EXPECT_EQ(b_run("return await window.startingOver;"), "done");

    wait("(document.getElementById('connection')?.textContent ?? '') === 'this device could not "
         "sign in: this computer was signed out of your account'",
         60s);
    wait("!!document.getElementById('signed-out-text')", 60s);
    EXPECT_EQ(js("return document.body.innerText.includes('removed from your account');"), false);
    shoot("devices-signed-out-by-start-over");
}

} // namespace
