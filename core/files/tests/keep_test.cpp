/*
 * Checks which kept copies of message files are due for removal, how much space they take, and
 * which files on disk a sweep deletes. The KeepRows fixture opens a real store with two rooms and
 * writes messages and files as rows; the tests then store keep times for the device or a room and
 * ask for a plan, a single answer or a storage view. Sweep adds files on disk with chosen
 * modification times. The store is the shared state, so order within a test matters: a setting
 * holds for the later steps until it is cleared or replaced.
 */
#include "core/files/keep.h"
#include "core/records/quoted.h"
#include "core/store/store.h"
#include "core/testing/message_rows.h"
#include "core/testing/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

TEST(KeptPath, NameAndPlace) {
    test_support::TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s) << s.error().message();
    // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(keep::kept_name("abc"), "ba7816bf8f01cfea414140de5dae2223");
    auto p = keep::kept_path(*s, "Room_1-a", "abc");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, dir.path() / "files" / "Room_1-a" / "ba7816bf8f01cfea414140de5dae2223");
    // Asking for a path creates nothing, so whoever writes the file has to make the folders first,
    // as put does further down.
    EXPECT_FALSE(std::filesystem::exists(dir / "files"));
}

TEST(KeptPath, RefusesRoomIdsThatAreNotNames) {
    test_support::TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    // These ids would change the path or are not plain ASCII: two dots climb out of the folder, a
    // slash adds a level, and an embedded NUL would cut a C string short. The last one is built
    // with its length, since the literal would otherwise end at the NUL.
    for (std::string room :
         std::vector<std::string>{"", "..", "a/b", "a b", "r\xc3\xa9", std::string("a\0b", 3)}) {
        auto p = keep::kept_path(*s, room, "ref");
        ASSERT_FALSE(p) << room;
        EXPECT_EQ(p.error().kind(), store::StoreError::Kind::Db);
        EXPECT_EQ(p.error().text(),
                  quoted::quote(room) + " is not a room id; refusing to keep files for it");
    }
}

} // namespace

namespace {

using keep::FileKind;
using keep::KeepTime;
namespace fs = std::filesystem;

// One day in milliseconds: 24 * 60 * 60 * 1,000. Message times and the modification times given to
// put use the same unit.
constexpr std::int64_t kDay = 86'400'000;
// A fixed present that is passed into the calls, so that results one millisecond either side of a
// limit do not depend on the clock.
constexpr std::int64_t kNow = 1'800'000'000'000;

// The count must be one that KeepTime::days accepts. Another one, such as 14, gives a result with
// no value, which must not be dereferenced.
KeepTime days(std::uint32_t n) {
    return *KeepTime::days(n);
}

TEST(KeepTime, ParsesTheFiveTimesAndRefusesEverythingElse) {
    // Each pair holds the input and the form that as_str gives back. A leading plus and leading
    // zeros are dropped, so +30 shows as 30 and 007 as 7.
    const std::vector<std::pair<std::string, std::string>> good{
        {"forever", "forever"}, {"365", "365"}, {"+30", "30"}, {"007", "7"},
        {"90", "90"},           {"0", "0"},     {"000", "0"},  {"+0", "0"}};
    for (const auto &[text, shown] : good) {
        auto t = KeepTime::parse(text);
        ASSERT_TRUE(t) << text << ": " << t.error().message();
        EXPECT_EQ(t->as_str(), shown);
        // The shown form must parse back to an equal time, because settings are stored as that
        // text.
        EXPECT_EQ(*KeepTime::parse(t->as_str()), *t);
    }
    EXPECT_EQ(KeepTime::parse("forever")->kind(), KeepTime::Kind::Forever);
    EXPECT_EQ(KeepTime::parse("0")->kind(), KeepTime::Kind::Zero);
    EXPECT_EQ(KeepTime::parse("+30")->day_count(), 30u);

    // The large numbers guard against wrapping: 4,294,967,296 is 2^32 and would become 0, an
    // accepted time that makes files due at once, if it were cut to 32 bits. 14 is a well-formed
    // number but not one of the times on offer.
    for (std::string text : {"Forever", "30 ", " 30", "-7", "", "14", "1e2", "+", "++7", "7.0",
                             "4294967296", "4294967295", "99999999999999999999", "FOREVER"}) {
        auto t = KeepTime::parse(text);
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error().kind(), store::StoreError::Kind::Db);
        EXPECT_EQ(t.error().message(),
                  "store: " + quoted::quote(text) +
                      " is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days");
    }
    EXPECT_FALSE(KeepTime::days(14));
}

TEST(FileKind, PhotosAreTypesStartingWithImageSlash) {
    // The match is a case-sensitive prefix that includes the slash, so image/ without a subtype is
    // a photo while image, images/png and IMAGE/PNG are not. The kind decides which of the two
    // keep times applies to a file.
    const std::vector<std::pair<std::string, FileKind>> cases{{"image/png", FileKind::Photo},
                                                              {"image/", FileKind::Photo},
                                                              {"image/svg+xml", FileKind::Photo},
                                                              {"IMAGE/PNG", FileKind::Other},
                                                              {"Image/png", FileKind::Other},
                                                              {"image", FileKind::Other},
                                                              {"images/png", FileKind::Other},
                                                              {"imagex", FileKind::Other},
                                                              {"", FileKind::Other},
                                                              {"text/plain", FileKind::Other},
                                                              {" image/png", FileKind::Other}};
    for (const auto &[type, kind] : cases)
        EXPECT_EQ(FileKind::of(type), kind) << quoted::quote(type);
}

// A store with rooms r1 and r2 and message files written as rows.
class KeepRows : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Store::open returns a result that may be a failure, so the member starts empty and SetUp
    // moves the opened store in.
    std::optional<store::Store> st;
    // Counts the files made so far. The message ids and references in file() are built from it,
    // which keeps them unique within a test.
    int next = 0;

    // A fatal failure here keeps the test body from running, so the tests can use st without
    // checking it.
    void SetUp() override {
        auto s = store::Store::open(dir / "store.db", test_support::key(), false);
        ASSERT_TRUE(s) << s.error().message();
        st.emplace(std::move(*s));
        message_rows::add_room(st->conn(), "r1");
        message_rows::add_room(st->conn(), "r2");
    }

    // One message with one file; gives the file's reference.
    std::string file(const std::string &room, std::int64_t sent_at, const std::string &mime,
                     std::int64_t size, bool kept = true, const std::string &text = "") {
        const std::string n = std::to_string(++next);
        // Pads the number with zeros to 32 characters, so file 7 gets 31 zeros and a 7.
        const std::string msg = std::string(32 - n.size(), '0') + n;
        const std::string ref = "ref-" + n;
        message_rows::add_message(st->conn(), msg, room, "p/d", sent_at, text);
        message_rows::add_file(st->conn(), msg, "f" + n, mime, size, ref, std::string(64, 'a'),
                               std::string(64, 'b'));
        // The row exists either way; being kept is a separate mark. The send time also serves as
        // the time of keeping, unless a test marks the file again.
        if (kept) {
            EXPECT_TRUE(st->mark_file_kept(room, ref, sent_at));
        }
        return ref;
    }
    // Flags the message as deleted but leaves its message_files row in place, so the tests can
    // show that such a row alone no longer counts.
    void delete_message_of(const std::string &ref) {
        auto r = st->conn().run("UPDATE messages SET deleted = 1 WHERE id IN"
                                " (SELECT message_id FROM message_files WHERE file_ref = ?1)",
                                ref);
        ASSERT_TRUE(r) << r.error().text;
    }
    // Sets both kinds together, because a plan fails as soon as a file has to fall back on a
    // device time that is not set.
    void set_device(KeepTime photos, KeepTime others) {
        ASSERT_TRUE(keep::set_device_keep(*st, FileKind::Photo, photos));
        ASSERT_TRUE(keep::set_device_keep(*st, FileKind::Other, others));
    }
    std::vector<std::string> refs(const keep::ThinPlan &plan) {
        std::vector<std::string> out;
        for (const auto &t : plan.targets)
            out.push_back(t.file_ref);
        return out;
    }
};

TEST_F(KeepRows, SettingsOfTheDeviceAndOfRooms) {
    for (auto kind : {FileKind::Photo, FileKind::Other}) {
        // A time that was not set reads as success with an empty optional, which callers can tell
        // apart from an error.
        EXPECT_EQ(keep::device_keep(*st, kind).value(), std::nullopt);
        EXPECT_EQ(keep::room_keep(*st, "r1", kind).value(), std::nullopt);
    }
    ASSERT_TRUE(keep::set_device_keep(*st, FileKind::Photo, days(30)));
    ASSERT_TRUE(keep::set_room_keep(*st, "r1", FileKind::Other, KeepTime::zero()));
    // Times are stored as JSON text, one key for each kind, with the room id inside the key for a
    // room's own time.
    EXPECT_EQ(st->local_setting("files.keep.photos").value(), json::Sorted("30"));
    EXPECT_EQ(st->local_setting("files.keep.room.r1.files").value(), json::Sorted("0"));
    EXPECT_EQ(keep::device_keep(*st, FileKind::Photo).value(), days(30));
    EXPECT_EQ(keep::device_keep(*st, FileKind::Other).value(), std::nullopt);
    EXPECT_EQ(keep::room_keep(*st, "r1", FileKind::Other).value(), KeepTime::zero());
    EXPECT_EQ(keep::room_keep(*st, "r1", FileKind::Photo).value(), std::nullopt);
    EXPECT_EQ(keep::room_keep(*st, "r2", FileKind::Other).value(), std::nullopt);
    ASSERT_TRUE(keep::clear_room_keep(*st, "r1", FileKind::Other));
    EXPECT_EQ(keep::room_keep(*st, "r1", FileKind::Other).value(), std::nullopt);
    EXPECT_TRUE(keep::clear_room_keep(*st, "r1", FileKind::Other)); // nothing to delete

    // Values that are not keep times as stored text.
    ASSERT_TRUE(st->set_local_setting("files.keep.photos", json::Sorted(30)));
    // The number 30 is refused although the text "30" is valid: a value of the wrong type is an
    // error and not read as unset.
    auto number = keep::device_keep(*st, FileKind::Photo);
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message(),
              "store: the keep time files.keep.photos is not stored as text");
    ASSERT_TRUE(st->set_local_setting("files.keep.room.r2.files", json::Sorted("14")));
    // Here the type is right but 14 is not on offer, so the parser's own error comes through.
    auto bad = keep::room_keep(*st, "r2", FileKind::Other);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "\"14\" is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days");

    // A room id that cannot name a folder is refused before any setting is touched.
    for (std::string room : {"a/b", "a.b", "", ".."}) {
        const std::string expected =
            quoted::quote(room) + " is not a room id; refusing to keep files for it";
        auto read = keep::room_keep(*st, room, FileKind::Photo);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), expected);
        auto set = keep::set_room_keep(*st, room, FileKind::Photo, KeepTime::forever());
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().text(), expected);
        EXPECT_FALSE(keep::clear_room_keep(*st, room, FileKind::Photo));
        // Reads the key directly to show that the refused set stored nothing under it.
        EXPECT_EQ(st->local_setting(keep::room_setting(room, FileKind::Photo)).value(),
                  std::nullopt);
    }
}

TEST_F(KeepRows, AgeIsMeasuredFromTheMessageAndStrictlyPastTheDays) {
    struct Case {
        KeepTime time;
        std::int64_t age;
        bool thinned;
    };
    // A day count is passed only when the age exceeds it: at exactly 7 * kDay the file stays, one
    // millisecond later it is due. Zero ignores the age, so even a message dated a day ahead is
    // due, while forever holds at 9,000 days. A negative age counts as young for a day count.
    const std::vector<Case> cases{{days(7), 7 * kDay, false},
                                  {days(7), 7 * kDay + 1, true},
                                  {days(30), 30 * kDay, false},
                                  {days(30), 30 * kDay + 1, true},
                                  {days(365), 365 * kDay, false},
                                  {days(365), 365 * kDay + 1, true},
                                  {KeepTime::zero(), 0, true},
                                  {KeepTime::zero(), -kDay, true},
                                  {KeepTime::forever(), 9000 * kDay, false},
                                  {days(90), -5, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time.as_str() + " at age " + std::to_string(c.age));
        EXPECT_EQ(c.time.past(kNow, kNow - c.age), c.thinned);
    }
    // Extreme times neither overflow nor wrap.
    EXPECT_TRUE(days(7).past(INT64_MAX, INT64_MIN));
    // The true differences are 2^64 - 1 and its negative, which do not fit in 64 signed bits.
    // Wrapped, the first would turn into -1 and the oldest possible message would look new.
    EXPECT_FALSE(days(7).past(INT64_MIN, INT64_MAX));

    set_device(days(7), days(7));
    const auto exact = file("r1", kNow - 7 * kDay, "image/png", 10);
    const auto past = file("r1", kNow - 7 * kDay - 1, "image/png", 10);
    // The copy was made today from a message sent 40 days ago: past a 30-day time at once.
    const auto old_message = file("r2", kNow - 40 * kDay, "text/plain", 5);
    // Marking the file again at kNow does not make it younger. Its age still runs from sent_at,
    // and 40 days is past the 7-day device time.
    ASSERT_TRUE(st->mark_file_kept("r2", old_message, kNow));
    auto plan = keep::thin_plan(*st, kNow);
    ASSERT_TRUE(plan) << plan.error().message();
    // The file at exactly seven days is absent, the one a millisecond older is present, so the
    // plan applies the same strict limit as past().
    EXPECT_EQ(refs(*plan), (std::vector<std::string>{past, old_message}));
    (void)exact;
}

TEST_F(KeepRows, ThinPlanTargetsGroupsAndTotals) {
    // Photos are due at once and other files stay, except that other files in r2 become due after
    // 30 days by the room's own time.
    set_device(KeepTime::zero(), KeepTime::forever());
    ASSERT_TRUE(keep::set_room_keep(*st, "r2", FileKind::Other, days(30)));
    const auto p1 = file("r1", kNow - 1, "image/png", 0);             // 16 sealed bytes
    const auto f1 = file("r1", kNow - 400 * kDay, "text/plain", 100); // forever: stays
    const auto p2 = file("r1", kNow - 2, "image/jpeg", 65'537);       // 65,569
    const auto f2 = file("r2", kNow - 31 * kDay, "application/pdf", 1);
    const auto f3 = file("r2", kNow - 29 * kDay, "application/pdf", 1); // not yet 30 days
    const auto p3 = file("r2", kNow - 10 * kDay, "image/gif", 3);
    // This photo and the next two fall under the zero time, so only their state keeps them out of
    // the plan: one is marked gone, one was not kept, and one belongs to a deleted message.
    const auto gone = file("r1", kNow - 3, "image/png", 5, false);
    ASSERT_TRUE(st->mark_file_gone("r1", gone));
    (void)file("r1", kNow - 4, "image/png", 5, false); // not kept
    const auto deleted = file("r2", kNow - 50 * kDay, "image/png", 5);
    delete_message_of(deleted);

    auto plan = keep::thin_plan(*st, kNow);
    ASSERT_TRUE(plan) << plan.error().message();
    // File-row order: room, then send time.
    EXPECT_EQ(refs(*plan), (std::vector<std::string>{p2, p1, f2, p3}));
    // The message id is taken from the plan itself, so the comparison covers the other fields. The
    // size is the sealed one: 65,537 plain bytes plus two 16-byte tags.
    EXPECT_EQ(plan->targets[0],
              (keep::ThinTarget{"r1", plan->targets[0].message, p2, 65'569, FileKind::Photo}));
    EXPECT_EQ(plan->targets[1].bytes, 16u);
    // A group exists only where something is due: the text file in r1 stays, so r1 has no entry
    // for other files. The r1 photos add up to 65,569 + 16 = 65,585.
    ASSERT_EQ(plan->groups.size(), 3u);
    EXPECT_EQ(plan->groups[0], std::make_tuple(std::string("r1"), FileKind(FileKind::Photo),
                                               keep::ThinCount{2, 65'585}));
    EXPECT_EQ(plan->groups[1], std::make_tuple(std::string("r2"), FileKind(FileKind::Other),
                                               keep::ThinCount{1, 17}));
    EXPECT_EQ(plan->groups[2], std::make_tuple(std::string("r2"), FileKind(FileKind::Photo),
                                               keep::ThinCount{1, 19}));
    // The total is the sum of the groups: 65,585 + 17 + 19 = 65,621 bytes in 2 + 1 + 1 = 4 files.
    EXPECT_EQ(plan->total, (keep::ThinCount{4, 65'621}));
    (void)f1;
    (void)f3;
}

TEST_F(KeepRows, PlansWithoutAndWithProposedTimes) {
    const auto photo = file("r1", kNow - 10 * kDay, "image/png", 1);
    const auto other = file("r2", kNow - 10 * kDay, "text/plain", 1);
    // No time for photos anywhere: the stored plan cannot be made, the proposed one can.
    ASSERT_TRUE(keep::set_device_keep(*st, FileKind::Other, days(7)));
    auto stored = keep::thin_plan(*st, kNow);
    // The photo has neither a room time nor a device time, so the whole plan fails rather than
    // leaving that file out unnoticed.
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(),
              "store: the keep time for photos on this device is not set");
    // For a single file a missing time means not due, where the plan reports an error, so no file
    // is called due on a time that was not set.
    EXPECT_EQ(keep::still_due(*st, kNow, "r1", photo).value(), false);
    EXPECT_EQ(keep::still_due(*st, kNow, "r2", other).value(), true);

    // Both files are 10 days old, so 30 days for each kind finds neither, and lowering photos to 7
    // days finds the photo alone.
    auto proposed = keep::plan_with(*st, kNow, days(30), days(30), std::nullopt);
    ASSERT_TRUE(proposed) << proposed.error().message();
    EXPECT_TRUE(refs(*proposed).empty());
    proposed = keep::plan_with(*st, kNow, days(7), days(30), std::nullopt);
    EXPECT_EQ(refs(*proposed), std::vector<std::string>{photo});

    // A room's stored time holds outside a proposal; inside, the proposal (or the proposed
    // device time) replaces it.
    ASSERT_TRUE(keep::set_room_keep(*st, "r1", FileKind::Photo, KeepTime::forever()));
    ASSERT_TRUE(keep::set_room_keep(*st, "r2", FileKind::Other, KeepTime::zero()));
    // Without a room proposal the stored room times stand: forever holds the photo in r1 despite
    // the proposed 7 days, and zero makes the file in r2 due despite the proposed 30.
    proposed = keep::plan_with(*st, kNow, days(7), days(30), std::nullopt);
    EXPECT_EQ(refs(*proposed), std::vector<std::string>{other});
    // The proposal names a room, then its photo time and its time for other files. The empty photo
    // time sets r1's stored forever aside in favour of the proposed 7 days, so the photo is due,
    // while r2 still follows its stored zero.
    proposed = keep::plan_with(*st, kNow, days(7), days(30),
                               keep::RoomProposal{"r1", std::nullopt, days(30)});
    EXPECT_EQ(refs(*proposed), (std::vector<std::string>{photo, other}));
    // Now r2's stored zero is set aside and the proposed 30 days apply, so its 10-day-old file
    // stays, and r1 is back on its stored forever.
    proposed = keep::plan_with(*st, kNow, days(7), days(30),
                               keep::RoomProposal{"r2", std::nullopt, std::nullopt});
    EXPECT_TRUE(refs(*proposed).empty());
    // A time given in the proposal beats the proposed device time: with zero for the device, r1's
    // photo is still held by forever.
    proposed = keep::plan_with(*st, kNow, KeepTime::zero(), KeepTime::zero(),
                               keep::RoomProposal{"r1", KeepTime::forever(), std::nullopt});
    EXPECT_EQ(refs(*proposed), std::vector<std::string>{other});
    // The stored room time wins over the device's in the stored plan too.
    auto plan = keep::thin_plan(*st, kNow);
    // The device still has no photo time, yet this plan can be made: the only photo is in r1,
    // which has its own. The missing time matters only when a file needs it.
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(refs(*plan), std::vector<std::string>{other});

    // A damaged setting ends a plan with its error.
    ASSERT_TRUE(st->set_local_setting("files.keep.room.r2.files", json::Sorted(true)));
    // Proposed device times do not hide the damage, because r2's stored setting is still read when
    // no proposal covers that room.
    auto damaged = keep::plan_with(*st, kNow, days(7), days(7), std::nullopt);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().text(),
              "the keep time files.keep.room.r2.files is not stored as text");
}

TEST_F(KeepRows, StillDueLooksAtTheFirstRowAgain) {
    set_device(days(7), days(7));
    const auto due = file("r1", kNow - 8 * kDay, "image/png", 1);
    const auto young = file("r1", kNow - 6 * kDay, "image/png", 1);
    const auto not_kept = file("r1", kNow - 8 * kDay, "image/png", 1, false);
    const auto deleted = file("r1", kNow - 8 * kDay, "image/png", 1);
    delete_message_of(deleted);
    struct Case {
        std::string room, ref;
        bool due;
    };
    // The reference due is also asked for under r2, which shows that the room has to match too. An
    // unknown reference is an ordinary false and not an error.
    for (const auto &c : std::vector<Case>{{"r1", due, true},
                                           {"r1", young, false},
                                           {"r1", not_kept, false},
                                           {"r1", deleted, false},
                                           {"r2", due, false},
                                           {"r1", "no-such-ref", false}}) {
        auto d = keep::still_due(*st, kNow, c.room, c.ref);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(*d, c.due) << c.room << " " << c.ref;
    }
    // The room's own time applies once set; clearing it brings the device's back.
    ASSERT_TRUE(keep::set_room_keep(*st, "r1", FileKind::Photo, KeepTime::forever()));
    EXPECT_FALSE(keep::still_due(*st, kNow, "r1", due).value());
    ASSERT_TRUE(keep::set_room_keep(*st, "r1", FileKind::Photo, KeepTime::zero()));
    // Six days is under the device's seven, so it is the room's zero that makes this file due, and
    // clearing it on the next line reverses the answer.
    EXPECT_TRUE(keep::still_due(*st, kNow, "r1", young).value());
    ASSERT_TRUE(keep::clear_room_keep(*st, "r1", FileKind::Photo));
    EXPECT_FALSE(keep::still_due(*st, kNow, "r1", young).value());
    ASSERT_TRUE(st->set_local_setting("files.keep.photos", json::Sorted(7)));
    // There is no value() here because the result itself has to be an error: the device time is
    // now stored as a number. The room's time was cleared above, so the lookup reaches the device
    // setting.
    EXPECT_FALSE(keep::still_due(*st, kNow, "r1", due));
}

TEST_F(KeepRows, StorageViewCountsSealedBytesOfKeptFiles) {
    // This room gets no messages, to show that an empty room is still listed, with zero sizes.
    message_rows::add_room(st->conn(), "r3");
    (void)file("r1", 1, "image/png", 0, true, "hello");          // 16
    (void)file("r1", 2, "image/png", 65'537);                    // 65,569
    (void)file("r1", 3, "application/zip", 65'536, true, "abc"); // 65,552
    const auto gone = file("r1", 4, "image/png", 1000, false);
    ASSERT_TRUE(st->mark_file_gone("r1", gone));
    (void)file("r1", 5, "text/plain", 1000, false); // not kept
    const auto deleted = file("r2", 6, "text/plain", 1000, true, "deleted text");
    delete_message_of(deleted);
    (void)file("r2", 7, "text/plain", 1, true, "xy"); // 17
    ASSERT_TRUE(keep::set_room_keep(*st, "r2", FileKind::Photo, days(90)));
    ASSERT_TRUE(keep::set_room_keep(*st, "r3", FileKind::Other, KeepTime::zero()));

    auto view = keep::storage_rooms(*st);
    ASSERT_TRUE(view) << view.error().message();
    ASSERT_EQ(view->size(), 3u);
    // After the room come the bytes of message text, of photos and of other files, then the room's
    // own two times. For r1 the text is hello and abc, 5 + 3 = 8 bytes. Files that are gone or not
    // kept add nothing.
    EXPECT_EQ((*view)[0],
              (keep::RoomStorage{"r1", 8, 16 + 65'569, 65'552, std::nullopt, std::nullopt}));
    // The 2 is the text xy alone: the deleted message adds neither its 12 bytes of text nor its
    // file. The 17 is one plain byte and its tag.
    EXPECT_EQ((*view)[1], (keep::RoomStorage{"r2", 2, 0, 17, days(90), std::nullopt}));
    EXPECT_EQ((*view)[2], (keep::RoomStorage{"r3", 0, 0, 0, std::nullopt, KeepTime::zero()}));

    // 1 is not an accepted keep time. A single bad room setting fails the whole view, even when
    // that room has no files.
    ASSERT_TRUE(st->set_local_setting("files.keep.room.r3.photos", json::Sorted("1")));
    EXPECT_FALSE(keep::storage_rooms(*st));
}

// Adds real files to the rows of KeepRows, because the sweep weighs the names and modification
// times on disk against what the store says.
class Sweep : public KeepRows {
protected:
    // Makes the parent folders, writes a one-byte file and gives it the modification time, in
    // milliseconds. It returns the path so that the tests can check later whether the file is
    // still there.
    fs::path put(const fs::path &path, std::int64_t modified_ms) {
        fs::create_directories(path.parent_path());
        // The unnamed stream closes at the end of this statement. If it were still open, its later
        // flush would overwrite the modification time set below.
        std::ofstream(path) << "x";
        // The first entry is the access time, left as it is, and the second the modification time,
        // split into seconds and nanoseconds: 1,500 ms becomes 1 s and 500,000,000 ns. This needs
        // times from 1970 on, since a negative remainder is not a valid nanosecond count.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(modified_ms / 1000),
                                    static_cast<long>(modified_ms % 1000) * 1'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
};

TEST_F(Sweep, RemovesStrayFilesAndOldPartFiles) {
    const fs::path files = st->files_dir();
    EXPECT_EQ(keep::sweep_files(*st, kNow).value(), 0u); // no folder yet

    const auto kept_ref = file("r1", 1, "image/png", 1);
    const auto unkept_ref = file("r1", 2, "image/png", 1, false);
    const auto deleted_ref = file("r2", 3, "image/png", 1);
    delete_message_of(deleted_ref);
    const auto kept = put(*keep::kept_path(*st, "r1", kept_ref), kNow - 10 * kDay);
    // This file has a live message row but is not marked kept, and it survives the sweep although
    // it is ten days old. So it is the reference that protects a file, not the kept mark.
    const auto named_unkept = put(*keep::kept_path(*st, "r1", unkept_ref), kNow - 10 * kDay);
    // The row of a deleted message protects nothing, and being new does not help: the one-day
    // grace is for part files.
    const auto of_deleted = put(*keep::kept_path(*st, "r2", deleted_ref), kNow);
    // Part files get a day of grace. One hour old stays and a millisecond short of a day stays,
    // but exactly a day goes, so this limit is inclusive where the keep times are strict.
    const auto fresh_part = put(files / "r1" / "x.part", kNow - 3'600'000);
    const auto edge_part = put(files / "r1" / "y.part", kNow - kDay + 1);
    const auto day_old_part = put(files / "r1" / "z.part", kNow - kDay);
    const auto old_part = put(files / "r1" / "w.part", kNow - 2 * kDay);
    // A part file dated ahead of now gets no grace, so a wrong clock cannot make it outlast the
    // others.
    const auto future_part = put(files / "r2" / "v.part", kNow + 60'000);
    // The bare name .part does not count as a part file, and neither does a.parts below, so both
    // go although they are new.
    const auto dot_part = put(files / "r2" / ".part", kNow);
    const auto stray = put(files / "r2" / "stray.bin", kNow);
    const auto not_part = put(files / "r2" / "a.parts", kNow);
    // The sweep takes files directly inside the folders under files_dir(). A loose file above that
    // level and one in a deeper folder are left alone however old they are, while a folder whose
    // name is not a room id is swept like the rest.
    const auto top_level = put(files / "loose.bin", kNow - 10 * kDay);
    const auto deeper = put(files / "r1" / "sub" / "deep.bin", kNow - 10 * kDay);
    const auto odd_room = put(files / "not a room" / "old.bin", kNow - 10 * kDay);
    // A link to a regular file is judged by its target and removed as a link.
    const auto target = put(dir / "outside.bin", kNow);
    fs::create_symlink(target, files / "r2" / "link.bin");

    auto removed = keep::sweep_files(*st, kNow);
    ASSERT_TRUE(removed) << removed.error().message();
    // The nine are the eight paths in the second list below and the link.
    EXPECT_EQ(*removed, 9u);
    for (const auto &p : {kept, named_unkept, fresh_part, edge_part, top_level, deeper, target})
        EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto &p :
         {of_deleted, day_old_part, old_part, future_part, dot_part, stray, not_part, odd_room})
        EXPECT_FALSE(fs::exists(p)) << p;
    // exists would follow the link, while is_symlink asks about the link itself. Together with the
    // surviving target this shows that only the link was removed.
    EXPECT_FALSE(fs::is_symlink(files / "r2" / "link.bin"));
    EXPECT_TRUE(fs::is_directory(files / "r1" / "sub"));
    EXPECT_TRUE(fs::is_directory(files / "r2"));
    // A second run with the same time finds nothing more to remove, and the folders themselves
    // were left standing.
    EXPECT_EQ(keep::sweep_files(*st, kNow).value(), 0u);
}

TEST_F(Sweep, FailedRemovalsAreNotCounted) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root removes files from read-only folders";
    const fs::path files = st->files_dir();
    put(files / "r1" / "stray.bin", kNow);
    put(files / "r2" / "stray.bin", kNow);
    // Deleting a file needs write permission on its folder, not on the file. Read and execute stay
    // on, so the sweep can still list r1 and look at the file but not remove it.
    fs::permissions(files / "r1", fs::perms::owner_read | fs::perms::owner_exec);
    auto removed = keep::sweep_files(*st, kNow);
    // Restored before the ASSERT below, which returns from the test on failure and would otherwise
    // leave the folder read-only.
    fs::permissions(files / "r1", fs::perms::owner_all);
    ASSERT_TRUE(removed);
    // One failed removal neither ends the sweep nor turns its result into an error: the file in r2
    // is still removed and is the only one counted.
    EXPECT_EQ(*removed, 1u);
    EXPECT_TRUE(fs::exists(files / "r1" / "stray.bin"));
}

} // namespace
