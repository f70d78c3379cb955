/*
 * Tests the stored read position of a room and the reading of MLS message headers without any
 * group state. The first test mixes functions that work on the open connection with Store methods
 * and expects both to see the same row. The header tests build messages with public_message and
 * private_message, whose tags, signatures and ciphertext are filler bytes, so what is learned from
 * them comes from the framing alone. MessageHeader.ReadWithoutDecrypting reads encoded bytes,
 * damaged and foreign ones included, while the last test hands message structs straight to the
 * rule on what a room accepts.
 */
#include "core/rooms/room_sync.h"

#include "core/store/store.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::TempDir;

// A failed encode is recorded as a test failure and gives empty bytes, so the caller goes on
// without reading a value that is not there.
Bytes encoded(const mls::MLSMessage &m) {
    auto bytes = mls::encode(m);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes{};
}

// The confirmation tag is set for a commit alone, because MLS framing carries that field for
// commits and not for proposals. The signature and membership tag have plausible lengths but would
// not verify.
mls::MLSMessage public_message(Bytes group, std::uint64_t epoch, bool commit) {
    mls::PublicMessage pub;
    pub.content.group_id = std::move(group);
    pub.content.epoch = epoch;
    if (commit) {
        pub.content.content = mls::Commit{};
        pub.auth.confirmation_tag = Bytes(32, 7);
    } else {
        pub.content.content = mls::Proposal{mls::Remove{}};
    }
    pub.auth.signature = Bytes(64, 1);
    pub.membership_tag = Bytes(32, 2);
    return {mls::mls10, pub};
}

// The content type of a PrivateMessage travels in clear beside the ciphertext. That lets a test
// claim any type here while the ciphertext stays filler.
mls::MLSMessage private_message(Bytes group, std::uint64_t epoch, mls::ContentType type) {
    mls::PrivateMessage priv;
    priv.group_id = std::move(group);
    priv.epoch = epoch;
    priv.content_type = type;
    priv.encrypted_sender_data = Bytes(28, 3);
    priv.ciphertext = Bytes(40, 4);
    return {mls::mls10, priv};
}

TEST(ReadPosition, SetCreatesTheRowAndKeepsTheRejoinMark) {
    TempDir dir;
    auto s = store::Store::open(dir / "store.db", test_support::key(), false);
    ASSERT_TRUE(s);
    auto &c = s->conn();
    ASSERT_TRUE(c.exec("INSERT INTO rooms (id, name) VALUES ('r1', 'r1'), ('r2', 'r2')"));

    // Both rooms exist by now but have no room_sync row. Both reads must fail instead of giving 0
    // or false, and next_seq adds a hint on how a room gets its position.
    auto none = s->next_seq("r1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "store: no read position for room r1: a room gets one when it is created or joined");
    auto no_mark = s->must_rejoin("r1");
    ASSERT_FALSE(no_mark);
    EXPECT_EQ(no_mark.error().message(), "store: no read position for room r1");

    ASSERT_TRUE(room_sync::set_next_in(c, "r1", 4));
    EXPECT_EQ(*s->next_seq("r1"), 4u);
    EXPECT_FALSE(*s->must_rejoin("r1"));

    // This row starts at 1 with the mark set. Moving it to 9 must change next_seq alone; a write
    // that replaced the whole row would drop the mark, and the room would no longer ask to be
    // rejoined.
    ASSERT_TRUE(c.exec("INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES ('r2', 1, 1)"));
    ASSERT_TRUE(room_sync::set_next_in(c, "r2", 9));
    EXPECT_EQ(*room_sync::next_seq_in(c, "r2"), 9u);
    EXPECT_TRUE(*s->must_rejoin("r2"));
}

TEST(MessageHeader, ReadWithoutDecrypting) {
    const Bytes group = {'r', 'o', 'o', 'm'};
    struct Case {
        std::string what;
        Bytes bytes;
        // An empty epoch also means that no group id may be read, as the loop below checks.
        std::optional<std::uint64_t> epoch;
        bool key_change;
    };
    auto with_tail = encoded(private_message(group, 3, mls::ContentType::application));
    with_tail.push_back(0xff);
    // The two framings differ for proposals: a public one counts as a key change (epoch 8, true),
    // a private one does not (epoch 5, false). A commit counts in either framing. The row with a
    // stray 0xff at the end still yields epoch 3, so the header is read without requiring that the
    // bytes end with the message.
    const Case cases[] = {
        {"commit", encoded(public_message(group, 7, true)), 7, true},
        {"proposal", encoded(public_message(group, 8, false)), 8, true},
        {"room record", encoded(private_message(group, 2, mls::ContentType::application)), 2,
         false},
        // Refused by readers, but it moves the room's epoch all the same.
        {"commit framed as PrivateMessage",
         encoded(private_message(group, 4, mls::ContentType::commit)), 4, true},
        {"proposal framed as PrivateMessage",
         encoded(private_message(group, 5, mls::ContentType::proposal)), 5, false},
        {"bytes after the message", with_tail, 3, false},
        {"welcome", encoded({mls::mls10, mls::Welcome{1, {}, Bytes(5, 1)}}), std::nullopt, false},
        {"group info", encoded({mls::mls10, mls::GroupInfo{}}), std::nullopt, false},
        {"random bytes", Bytes{0x13, 0x37, 0x00, 0x01, 0x02}, std::nullopt, false},
        {"nothing", Bytes{}, std::nullopt, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(room_sync::epoch_of(c.bytes), c.epoch) << c.what;
        EXPECT_EQ(room_sync::is_key_change(c.bytes), c.key_change) << c.what;
        auto id = room_sync::group_id_of(c.bytes);
        if (c.epoch)
            EXPECT_EQ(id, group) << c.what;
        else
            EXPECT_EQ(id, std::nullopt) << c.what;
    }
    auto h = room_sync::header_of(encoded(public_message(group, 7, true)));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->wire_format, mls::wire_format::public_message);
    EXPECT_EQ(h->content_type, mls::ContentType::commit);
}

TEST(MessageHeader, KeyChangesFramedAsPrivateMessageAreNotRoomMessages) {
    const Bytes group = {'r'};
    struct Case {
        std::string what;
        mls::MLSMessage message;
        std::string refusal;
    };
    // Starts as a commit and has its content swapped for two application bytes. The confirmation
    // tag stays behind, which does not matter here since the struct is checked without being
    // encoded.
    mls::MLSMessage public_app = public_message(group, 1, true);
    std::get<mls::PublicMessage>(public_app.message).content.content = Bytes{1, 2};
    // An empty refusal means the message must be accepted.
    const Case cases[] = {
        {"public commit", public_message(group, 1, true), ""},
        {"public proposal", public_message(group, 1, false), ""},
        {"private application", private_message(group, 1, mls::ContentType::application), ""},
        {"private commit", private_message(group, 1, mls::ContentType::commit),
         "a commit or proposal must be sent as a PublicMessage, not a PrivateMessage"},
        {"private proposal", private_message(group, 1, mls::ContentType::proposal),
         "a commit or proposal must be sent as a PublicMessage, not a PrivateMessage"},
        {"public application", public_app,
         "an application message must be sent as a PrivateMessage"},
        {"welcome",
         {mls::mls10, mls::Welcome{}},
         "a Welcome, GroupInfo or key package is not a room message"},
        {"key package",
         {mls::mls10, mls::KeyPackage{}},
         "a Welcome, GroupInfo or key package is not a room message"},
    };
    for (const auto &c : cases) {
        auto r = room_sync::check_room_message(c.message);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.refusal) << c.what;
        }
    }
}

} // namespace
