// Key changes and key codes between two people on the stand-in relay: A (ann) and B (bob), each a
// computer of their own signed up through the test browser; B starts over on a new computer, A's
// sync records the change, and A compares codes and accepts the new key. The cases are disabled
// until they have been run once; --gtest_also_run_disabled_tests runs them.
#include "app/commands/account/key_changes.h"

#include "app/commands/account/own_names.h"
#include "app/commands/registry.h"
#include "app/commands/rooms/sync_command.h"
#include "app/common/commands.h"
#include "app/testing/computer_fixture.h"
#include "core/rooms/key_changes.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/sync/key_change.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

#ifdef QUENDAL_TEST_HOOKS
namespace {

using namespace std::chrono_literals;
using computer_fixture::Computer;

// The code computed apart from the store: SHA-256 of the prefix, the person, ":" and the raw
// key; its first 66 bits as a 128-bit number, in 20 digits, in groups of four.
std::string expected_code(const std::string &person, const std::vector<std::uint8_t> &key) {
    // The input is built here byte by byte and not through store::key_code, so a mistake in the
    // store's own computation cannot hide in the expected value.
    std::vector<std::uint8_t> input;
    const std::string prefix = "quendal key code v1:" + person + ":";
    input.assign(prefix.begin(), prefix.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto digest = crypto::sha256(input);
    unsigned __int128 bits = 0;
    // Nine bytes give 72 bits, and dropping the lowest 6 leaves the first 66. That is more than a
    // 64-bit integer holds, hence the 128-bit type.
    for (int i = 0; i < 9; ++i)
        bits = (bits << 8) | digest[i];
    bits >>= 6;
    std::string digits;
    // Digits come out lowest first, so each goes to the front. 2^66 is about 7.4 * 10^19, which is
    // below 10^20, so 20 digits always hold the number; a smaller one gets leading zeros because
    // the loop runs a fixed 20 times.
    for (int i = 0; i < 20; ++i) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(bits % 10)));
        bits /= 10;
    }
    return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4) + " " +
           digits.substr(12, 4) + " " + digits.substr(16, 4);
}

// Runs the command that bind_all binds to `row`, for a computer's state (held, not owned).
dispatcher::Result run(Computer &c, std::string_view row, const dispatcher::Args &args = {}) {
    runtime::Pool pool;
    dispatcher::Dispatcher dispatcher(pool);
    // The deleter does nothing, because the Computer keeps the state; an ordinary shared_ptr would
    // delete it when this function returns and the Computer would delete it again.
    std::shared_ptr<state::AppState> app(c.app.get(), [](state::AppState *) {});
    commands::bind_all(dispatcher, app);
    auto command = dispatcher.bind(row, {});
    // Two things are checked: that binding succeeded, and that the command it gave is not empty.
    // Either failure becomes an error result, so the calling test reports the row's name.
    if (!command || !*command)
        return std::unexpected(ui_error::UiError(std::string(row) + " is not bound"));
    return (*command)(args);
}

using Bytes = std::vector<std::uint8_t>;

// Going through text turns the ordered object into one with sorted keys, so comparisons with
// expected values do not depend on key order. A test that cares about the order has to look at the
// ordered_json itself.
nlohmann::json plain(const nlohmann::ordered_json &j) {
    return nlohmann::json::parse(j.dump());
}

nlohmann::json notices_of(store::Store &store) {
    auto notices = commands::key_change_notices(store);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
    // EXPECT and an empty array is returned instead.
    EXPECT_TRUE(notices) << notices.error();
    auto out = nlohmann::json::array();
    for (const auto &n : notices.value_or(std::vector<commands::KeyChangeNotice>{}))
        out.push_back(plain(commands::to_json(n)));
    return out;
}

// This device's store with rooms whose groups hold other people's devices, made without a
// relay: each member's key package comes from a store of its own.
class Notices : public ::testing::Test {
protected:
    // An identity is the person, here 32 characters, then a slash and the device name. Notices and
    // labels are looked up by the person part alone.
    const std::string me = std::string(32, 'a') + "/laptop";
    const std::string xavier = std::string(32, 'b'), walter = std::string(32, 'e'),
                      yolanda = std::string(32, '0');
    const Bytes old_key = Bytes(32, 1), x_key = Bytes(32, 2), w_key = Bytes(32, 3),
                y_key = Bytes(32, 4);
    test_support::TempDir dir;
    std::optional<store::Store> st;
    // Counts on across all calls of room(), so each made-up member gets a database file of its own
    // even when two rooms hold devices of the same person.
    int members = 0;

    void SetUp() override {
        auto opened = store::Store::open(dir / "me.db", test_support::key(), false);
        ASSERT_TRUE(opened) << opened.error().message();
        st.emplace(std::move(*opened));
        ASSERT_TRUE(st->create_identity(me));
    }
    // Makes a room, adds one device per identity in a single change and confirms it. An empty list
    // gives a room that holds only this device's owner.
    void room(const std::string &id, const std::string &name,
              const std::vector<std::string> &identities) {
        ASSERT_TRUE(st->create_room(id, name));
        // The room's name as its applied name record leaves it.
        ASSERT_TRUE(
            st->conn().run("INSERT INTO room_names (room, name) VALUES (?1, ?2)", id, name));
        std::vector<Bytes> packages;
        // These stores exist only to produce a key package. Each is closed at the end of its
        // round, and the packages are kept for the one change below.
        for (const auto &identity : identities) {
            auto other = store::Store::open(dir / ("member-" + std::to_string(++members) + ".db"),
                                            test_support::key(), false);
            ASSERT_TRUE(other) << other.error().message();
            ASSERT_TRUE(other->create_identity(identity));
            auto package = other->key_package();
            ASSERT_TRUE(package) << package.error().message();
            packages.push_back(*package);
        }
        ASSERT_TRUE(st->send_change(id, "grow-" + id, packages, {}, 1));
        auto p = st->provider();
        // There is no relay to answer the change just sent, so the test confirms it itself; the
        // members count as being in the room from then on.
        ASSERT_TRUE(rooms::confirm_in(p, st->conn(), id));
    }
    // Builds an expected notice without a "name" entry, as a person with no known name has none;
    // the caller adds the name where one is expected.
    nlohmann::json notice(const std::string &nickname, const std::string &person, const Bytes &key,
                          nlohmann::json rooms, bool unfinished) {
        return {{"nickname", nickname},
                {"code", store::key_code(person, key)},
                {"newKey", encoding::hex(key)},
                {"rooms", std::move(rooms)},
                {"unfinished", unfinished}};
    }
};

TEST_F(Notices, WaitingChangesComeFirstEachWithItsSharedRoomsAndTheFirstNameFound) {
    EXPECT_EQ(notices_of(*st), nlohmann::json::array());

    // Xavier is in the first two rooms with a different device in each, so shared rooms have to be
    // found by person and not by full identity. Room three has no other member and must show up in
    // no notice.
    room("room-one", "One", {xavier + "/desk"});
    room("room-two", "Two", {xavier + "/phone", yolanda + "/desk"});
    room("room-three", "Three", {});
    // Xavier has a name in the second room only; Yolanda has none; Walter shares no room.
    ASSERT_TRUE(store::apply_profile_record(st->conn(), "room-two", xavier, "Xavier", 5, "r", "s"));
    // The pin supplies the nickname. Walter gets no pin and no room below, which is why his notice
    // says "unknown person" and has an empty room list.
    ASSERT_TRUE(st->pin_person_key(xavier, old_key, "xavier.100"));
    ASSERT_TRUE(st->record_key_change(xavier, old_key, x_key, 10));
    ASSERT_TRUE(st->record_key_change(walter, old_key, w_key, 11));
    // Yolanda's change is stored as already accepted, with the new key pinned. Recorded with false
    // as its last argument, it is still listed, as unfinished.
    ASSERT_TRUE(st->pin_person_key(yolanda, y_key, "yolanda.200"));
    ASSERT_TRUE(
        store::record_accepted_key_change_in(st->conn(), yolanda, old_key, y_key, 12, false));

    const auto one = nlohmann::json::object({{"id", "room-one"}, {"name", "One"}});
    const auto two = nlohmann::json::object({{"id", "room-two"}, {"name", "Two"}});
    auto x = notice("xavier.100", xavier, x_key, nlohmann::json::array({one, two}), false);
    x["name"] = "Xavier";
    // Xavier's and Walter's waiting changes, recorded at 10 and 11, come before Yolanda's accepted
    // one. Xavier's name is present although only his second room knows it.
    const auto expected = nlohmann::json::array(
        {x, notice("unknown person", walter, w_key, nlohmann::json::array(), false),
         notice("yolanda.200", yolanda, y_key, nlohmann::json::array({two}), true)});
    EXPECT_EQ(notices_of(*st), expected);
    // The keys and their order as the page reads them.
    auto first = commands::to_json(commands::key_change_notices(*st).value().front());
    // Read straight from to_json, because notices_of sorts the keys and would hide a changed
    // order.
    std::vector<std::string> keys;
    for (const auto &[k, v] : first.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"nickname", "name", "code", "newKey", "rooms",
                                              "unfinished"}));
}

TEST_F(Notices, TheSummaryHasASentencePerRoomThenTheUncheckedDevices) {
    room("room-one", "One", {xavier + "/desk"});
    ASSERT_TRUE(st->create_private_room("chat-x", std::string(32, 'a'), xavier));
    // The name is known in room-one only. The summary therefore says Xavier when it speaks of One,
    // but falls back to the nickname xavier.100 for the private chat and the unnamed room.
    ASSERT_TRUE(store::apply_profile_record(st->conn(), "room-one", xavier, "Xavier", 5, "r", "s"));
    ASSERT_TRUE(st->pin_person_key(xavier, x_key, "xavier.100"));
    const std::string desk = xavier + "/desk", laptop = xavier + "/laptop";
    struct Case {
        const char *what;
        net::AcceptReport report;
        std::string summary;
    };
    // Each report holds the person, the devices that did not check out with their reasons, and per
    // room the devices added, those removed and the problems. In the first case chat-x has both
    // lists filled and reads "is back in", while room-bare has only a removal and reads "old
    // devices were removed". A room whose problem is "already up to date" gets no sentence,
    // whereas one with three empty lists reads "nothing had to change". Room-bare was never
    // created, so its label is "Unnamed room" with the first eight characters of its id.
    const std::vector<Case> cases = {
        {"every outcome",
         {xavier,
          {{xavier + "/tablet", "the vouch does not check out with the accepted key"},
           {walter + "/desk", "the directory answered a device of another person"}},
          {{"room-one",
            {},
            {},
            {"none of the new devices could be added yet; the old ones stay until one can"}},
           {"chat-x", {laptop}, {desk}, {}},
           {"room-bare", {}, {desk}, {}},
           {"room-one", {}, {}, {"already up to date"}},
           {"room-one", {}, {}, {}}}},
         "could not take Xavier back into One: none of the new devices could be added yet; the "
         "old ones stay until one can; xavier.100 is back in your private chat; xavier.100's old "
         "devices were removed from Unnamed room (room-bar); nothing had to change in One; 2 "
         "device(s) the directory named did not check out"},
        {"only rooms already up to date",
         {xavier, {}, {{"room-one", {}, {}, {"already up to date"}}}},
         "nothing to change for xavier.100"},
        {"several problems of one room, with ids made readable",
         {xavier,
          {},
          {{"room-one",
            {},
            {},
            {"the room refused the key change: " + walter + "/desk is not " + xavier,
             "a key change is already waiting for this room"}}}},
         "could not take Xavier back into One: the room refused the key change: one of someone's "
         "devices is not xavier.100; a key change is already waiting for this room"},
        {"nothing at all", {xavier, {}, {}}, "nothing to change for xavier.100"},
        {"nothing for someone unknown", {walter, {}, {}}, "nothing to change for unknown person"},
    };
    for (const auto &c : cases) {
        auto summary = commands::accept_summary(*st, c.report);
        ASSERT_TRUE(summary) << c.what << ": " << summary.error();
        EXPECT_EQ(*summary, c.summary) << c.what;
    }
}

class KeyChanges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(computer_fixture::secret_service(), "") << "the Secret Service did not start";
        // Takes out any address left by an earlier test without waiting, so that the sign-up below
        // cannot pick up an old one.
        while (app_test::TestBrowser::get().next_url(0ms)) {
        }
        relay = sign_in_fixture::start_relay();
        ASSERT_NE(relay->port(), 0);
        base = relay->base();
        a = computer_fixture::computer(base);
        computer_fixture::make_account(*a, "ann", "ann.101", "Ann");
        ann = person(*a);
    }

    // A computer with no identity gives an empty string here, not a failure.
    static std::string person(Computer &c) {
        return std::string(commands::person_of(c.identity().value_or("")));
    }
    // Signs the computer in when needed and syncs until the pushes that came are handled.
    static void settle(Computer &c) {
        state::AccountLock lock(c.app->account->mutex);
        ASSERT_TRUE(commands::connect_if_needed(lock));
        auto &client = *c.inner().client;
        const auto until = std::chrono::steady_clock::now() + 5s;
        // Polls every 20 ms for at most 5 seconds. Running out of time is no failure by itself:
        // the sync runs either way, and only its error fails the test.
        while (!client.peek_notices() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        auto synced = client.sync_all();
        ASSERT_TRUE(synced) << synced.error().message();
    }
    // Either value() throws when the read failed or no key is there, which ends the test as failed
    // instead of comparing an empty key.
    static std::vector<std::uint8_t> account_key(Computer &c) {
        return c.store().account_key_public().value().value();
    }

    // Members are destroyed in reverse order, so the computer goes before the relay it is
    // connected to. Keep the relay declared first.
    std::unique_ptr<test_support::RelayProcess> relay;
    std::string base;
    std::unique_ptr<Computer> a;
    std::string ann;
};

TEST_F(KeyChanges, TheKeyCodeIsTheFirst66BitsOfTheDigestInFiveGroupsOfFour) {
    a->restart();
    auto code = run(*a, "key_code");
    ASSERT_TRUE(code) << code.error().text();
    const std::string text = code->get<std::string>();
    EXPECT_EQ(text, expected_code(ann, account_key(*a)));
    // Twenty digits and four blanks make 24 characters. The blanks sit at 4, 9, 14 and 19, the
    // positions where i % 5 is 4.
    ASSERT_EQ(text.size(), 24u);
    for (std::size_t i = 0; i < text.size(); ++i)
        EXPECT_TRUE(i % 5 == 4 ? text[i] == ' ' : (text[i] >= '0' && text[i] <= '9')) << text;

    // A computer that is not set up has no code to show.
    auto fresh = computer_fixture::computer(base);
    auto none = commands::key_code(*fresh->app->account);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with("your key code could not be read: "))
        << none.error().text();
}

// B (bob) shares a group room and a private chat with A, starts over on a new computer, and A
// accepts the new key: B's new computer reads A's next message in both rooms.
TEST_F(KeyChanges, AStartOverIsListedComparedAndAcceptedIntoBothRooms) {
    auto b = computer_fixture::computer(base);
    computer_fixture::make_account(*b, "bob", "bob.102", "Bob");
    const std::string bob = person(*b);
    std::string garden, chat;
    {
        // The client is used directly here, so the test takes the account's mutex itself. The
        // block ends before settle(*a) below, which locks the same mutex.
        std::lock_guard lock(a->app->account->mutex);
        auto made = a->inner().client->create_room("Garden");
        ASSERT_TRUE(made) << made.error().message();
        garden = *made;
        auto added = a->inner().client->add_person(garden, "bob.102");
        ASSERT_TRUE(added) << added.error().message();
    }
    // B has to sync first to learn of the garden, or it could not set a name there.
    settle(*b);
    // B names itself in the garden; A reads it.
    auto named = commands::set_room_display_name(*b->app->account, garden, "Bobby");
    ASSERT_TRUE(named) << named.error().text();
    settle(*a);
    {
        std::lock_guard lock(a->app->account->mutex);
        auto opened = a->inner().client->open_private(bob, garden);
        ASSERT_TRUE(opened) << opened.error().message();
        chat = *opened;
    }
    settle(*b);
    // Makes sure A holds the room name before the start-over, since the notice and the summary
    // further down both expect "Bobby".
    ASSERT_EQ(a->store().display_name(garden, bob).value(), "Bobby");

    // B starts over on a new computer: the sign-in finds the account, and the core's start-over
    // makes the new key, resets the account to it and publishes this computer.
    auto attic = computer_fixture::computer(base);
    auto logged_in = computer_fixture::log_in(*attic, "bob");
    ASSERT_TRUE(logged_in) << logged_in.error().text();
    {
        auto &inner = attic->inner();
        // The sign-in found an existing account and left a pending link. Its session is what the
        // start-over needs, so the link is dropped only at the very end.
        ASSERT_TRUE(inner.pending_link);
        const login::Session session{bob, "", inner.pending_link->session, {}};
        // The store is moved out of the old client, and that client is destroyed before the
        // start-over takes the store. The client that comes back is then put in its place, so one
        // client at a time owns the store.
        store::Store st = std::move(*inner.client).into_store();
        inner.client.reset();
        auto started = net::start_over_after_login(std::move(st), base, session, bob + "/attic");
        ASSERT_TRUE(started) << started.error().message();
        inner.client.emplace(std::move(*started));
        inner.pending_link.reset();
    }
    attic->restart();
    // The key is read from the new computer's own store; the code, the notice and the acceptance
    // below are all checked against it.
    const Bytes new_key = account_key(*attic);
    auto attic_code = run(*attic, "key_code");
    ASSERT_TRUE(attic_code) << attic_code.error().text();
    EXPECT_EQ(attic_code->get<std::string>(), expected_code(bob, new_key));

    // A's sync learns of the reset.
    a->restart();
    // The mutex is not held here: the command gets the whole app state and does its own locking.
    auto synced = commands::sync(*a->app, {});
    ASSERT_TRUE(synced) << synced.error().text();
    a->restart();
    auto listed = run(*a, "key_changes");
    ASSERT_TRUE(listed) << listed.error().text();
    // The private chat was given no name by this test, so the expected label is asked of the same
    // function and not written out.
    auto label = commands::room_label(a->store(), chat);
    ASSERT_TRUE(label) << label.error();
    // The code in A's notice must equal the one B's new computer shows, which is what lets two
    // people compare them. The name is the garden's "Bobby", not the account's "Bob".
    const nlohmann::json notice = {
        {"nickname", "bob.102"},
        {"name", "Bobby"},
        {"code", attic_code->get<std::string>()},
        {"newKey", encoding::hex(new_key)},
        {"rooms",
         nlohmann::json::array({nlohmann::json::object({{"id", garden}, {"name", "Garden"}}),
                                nlohmann::json::object({{"id", chat}, {"name", *label}})})},
        {"unfinished", false}};
    EXPECT_EQ(plain(*listed), nlohmann::json::array({notice}));

    // Keys that are not hex are refused before the account is locked; an empty or unknown key
    // finds no change.
    {
        // The test holds the mutex while another thread makes the call. A command that locked
        // before checking the text would wait for this thread, and the 10-second limit would
        // report it.
        std::lock_guard held(a->app->account->mutex);
        // The three inputs have an odd number of digits, a letter that is not hex, and a blank in
        // the middle. Blanks around a key are accepted further down, but not blanks inside it.
        for (const char *bad : {"abc", "0g", "  12 34  "}) {
            auto answer = std::async(std::launch::async, [&] {
                return commands::accept_key_change(*a->app->account, bad);
            });
            ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << bad;
            auto refused = answer.get();
            ASSERT_FALSE(refused) << bad;
            EXPECT_EQ(refused.error().text(), "the new key is not hex") << bad;
        }
    }
    // These get past the hex check and on to the account, so the calls are made after the mutex
    // has been released.
    for (const char *unknown : {"", "00ff"}) {
        auto refused = commands::accept_key_change(*a->app->account, unknown);
        ASSERT_FALSE(refused) << unknown;
        EXPECT_EQ(refused.error().text(),
                  "the new key could not be accepted: the server refused: no key change is "
                  "waiting for that key; the notice may be out of date")
            << unknown;
    }

    // The key as shown, in upper case with blanks around it.
    std::string shown = encoding::hex(new_key);
    // The conversion through unsigned char is needed because toupper is undefined for negative
    // values other than EOF.
    for (auto &ch : shown)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Events from the earlier steps are dropped, so the count checked after the command covers the
    // acceptance alone.
    desktop::clear_recorded_events();
    dispatcher::Args args;
    args.set("newKeyHex", " \t" + shown + "  ");
    auto accepted = run(*a, "accept_key_change", args);
    ASSERT_TRUE(accepted) << accepted.error().text();
    // A person can have a different name in each room. "Bobby" was set in the garden only, so the
    // name for the private chat is read from A's store.
    auto in_chat = commands::person_label(a->store(), chat, bob);
    ASSERT_TRUE(in_chat) << in_chat.error();
    EXPECT_EQ(accepted->get<std::string>(),
              "Bobby is back in Garden; " + in_chat->name + " is back in your private chat");
    // Two rooms were changed, but one acceptance sends one event and not one per room.
    EXPECT_EQ(computer_fixture::changed_events(), 1u);
    a->restart();
    // An acceptance that went through in both rooms leaves nothing in the list, not even an
    // unfinished entry.
    auto after = run(*a, "key_changes");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(plain(*after), nlohmann::json::array());

    // B's new computer joins both rooms and reads what A posts next.
    attic->restart();
    // One sync may not be enough to join both rooms, so up to five are made, stopping as soon as
    // the new device is a member of both. A failed membership read counts as not being a member.
    for (int tries = 0; tries < 5; ++tries) {
        settle(*attic);
        const std::string own = bob + "/attic";
        if (attic->store().room_has_member(garden, own).value_or(false) &&
            attic->store().room_has_member(chat, own).value_or(false))
            break;
    }
    {
        state::AccountLock lock(a->app->account->mutex);
        ASSERT_TRUE(commands::connect_if_needed(lock));
        // A posts only after the joins, so the new computer gets these messages as a member. Each
        // text carries its room's id, so a message that landed in the other room would not match.
        for (const auto &room : {garden, chat}) {
            auto posted = a->inner().client->post_with_mentions(room, "welcome back " + room, {});
            ASSERT_TRUE(posted) << posted.error().message();
        }
    }
    attic->restart();
    settle(*attic);
    for (const auto &room : {garden, chat}) {
        auto messages = attic->store().messages(room);
        ASSERT_TRUE(messages) << messages.error().message();
        // Looks for the text anywhere in the list, because the room may hold other messages and
        // their number is not fixed by this test.
        EXPECT_TRUE(std::ranges::any_of(*messages, [&](const store::Message &m) {
            return m.text == "welcome back " + room;
        })) << room;
    }
}

} // namespace
#endif
