/*
 * Tests signed role records, the linked texts that say who owns a room, who its admins are and
 * what its settings allow. The first tests pin the written form, then the reader's rules, using
 * helpers that build a valid text with one field altered. The link tests sign records with fixed
 * keys and pass them to check_step_inner, where each accepted result serves as the record before
 * the next one. Hashes and signatures are taken over the exact text, so writer, reader and links
 * depend on each other byte for byte. The last tests work out who holds a role now and who may
 * bring agents.
 */
#include "core/records/role_record.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace {

using namespace role_record;

// Ids that sort as A, B, C, D. The cases about sorted lists rely on this order.
const std::string A(32, 'a'), B(32, 'b'), C(32, 'c'), D(32, 'd');

// Builds a repeatable key from a 32-byte seed counting up from first: key_of(10) uses the bytes 10
// to 41. Fixed seeds are what allow signatures to be compared with constants.
crypto::Ed25519KeyPair key_of(std::uint8_t first) {
    crypto::Bytes seed(32);
    std::iota(seed.begin(), seed.end(), first);
    return *crypto::ed25519_from_seed(seed);
}

// Input for the golden text. The number and prev are left at their defaults, which the writer
// shows as 0 and an empty string.
RoomRecord golden_room() {
    RoomRecord r;
    r.room = "r-golden";
    r.owner = A;
    r.admins = {C, B, C}; // the writer sorts and drops repeats
    r.settings.no_agents = {D};
    r.settings.agent_ceiling = 5;
    r.settings.agent_files = AgentFiles::Own;
    r.by = A;
    r.at = 1'700'000'000'000;
    return r;
}

// Pins key order, spacing and the words used for settings. The hash and signature in the next test
// belong to exactly these bytes, so a change in the writer breaks all three together.
const std::string golden_text =
    R"({"room":"r-golden","n":0,"prev":"","owner":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("admins":["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","cccccccccccccccccccccccccccccccc"],)"
    R"("settings":{"defaultAgents":"allowed","noAgents":["dddddddddddddddddddddddddddddddd"],)"
    R"("agentCeiling":5,"suspiciousOff":false,"agentFiles":"own"},)"
    R"("by":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","at":1700000000000})";

TEST(RoleRecord, GoldenTextHashAndSignature) {
    Record rec{golden_room()};
    EXPECT_EQ(rec.to_json(), golden_text);
    EXPECT_EQ(sha256_hex(golden_text),
              "7c4aa1be0518b7b2eae95e01006fe02fb3cd49c204ee20cbfbfccc5a7eb4d431");

    auto key = key_of(0); // seed 00 01 .. 1f
    // Ed25519 signing uses no randomness, so the same seed and text give the same 64 bytes,
    // written as 128 hex digits, on every run.
    auto signed_rec = sign_with(key, rec);
    ASSERT_TRUE(signed_rec) << signed_rec.error();
    EXPECT_EQ(signed_rec->text, golden_text);
    EXPECT_EQ(signed_rec->sig, "a7f6a361ffeb66a18933712ab13f33dfaf3d4825b80e4921fc2aa01ef25ddb34"
                               "2139c656fffcf6fe150ea2905e40f5484414b757ceeb67874a3faaed9163a90f");
    EXPECT_EQ(account_fingerprint(key.public_key), "56475aa75463474c0285");

    auto back = Record::parse(golden_text);
    ASSERT_TRUE(back) << back.error();
    // The text already holds the sorted list without repeats, so the record read back has {B, C}
    // and not the {C, B, C} that went in.
    auto expected = golden_room();
    expected.admins = {B, C};
    EXPECT_EQ(*back, Record{expected});
}

TEST(RoleRecord, PrivateAndEmptyListsWriteCanonically) {
    // The two people are given as B, A and must be written as A, B, because the reader refuses a
    // private list that is not sorted.
    PrivateRecord p{"dm", 0, "", {B, A}, B, 0};
    std::string text = Record{p}.to_json();
    EXPECT_EQ(text, R"({"room":"dm","n":0,"prev":"","private":[")" + A + R"(",")" + B +
                        R"("],"by":")" + B + R"(","at":0})");
    ASSERT_TRUE(Record::parse(text));

    // Empty lists are written as [] and an unset ceiling as null. Leaving them out would not do:
    // the reader insists that each of these fields is present.
    RoomRecord r{"room", 3, std::string(64, '0'), A, {}, {}, A, 9};
    // The flag is written as a word: true becomes "no agents", where the golden text has
    // "allowed".
    r.settings.no_agents_by_default = true;
    text = Record{r}.to_json();
    EXPECT_NE(text.find(R"("admins":[],)"), std::string::npos);
    EXPECT_NE(text.find(R"("noAgents":[],"agentCeiling":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("defaultAgents":"no agents")"), std::string::npos);
    auto back = Record::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, Record{r});
    // Writing the record read back must reproduce the text exactly, or its hash would change on
    // the way.
    EXPECT_EQ(back->to_json(), text);
}

TEST(RoleRecord, ReaderTakesAnyKeyOrderButHashesTheExactText) {
    // Valid JSON with the keys in reverse order, blanks between some parts and a newline at the
    // end. It means the same as a canonical record but differs in bytes.
    std::string loose = " {\"at\":1, \"by\":\"" + A +
                        "\",\"settings\":{\"agentFiles\":\"review\"," +
                        "\"suspiciousOff\":true,\"agentCeiling\":600,\"noAgents\":[]," +
                        "\"defaultAgents\":\"allowed\"},\"admins\":[],\"owner\":\"" + A +
                        "\",\"prev\":\"\",\"n\":0,\"room\":\"x\"}\n";
    auto c = Checked::from_text(loose);
    ASSERT_TRUE(c) << c.error();
    // This path is given a text alone, so there is no signature to keep.
    EXPECT_TRUE(c->sig.empty());
    // The hash must come from the text as received. Hashing a rewritten record would give another
    // value, and a following record whose prev names the received text would no longer link to it.
    EXPECT_EQ(c->hash, sha256_hex(loose));
    EXPECT_NE(c->record.to_json(), loose);
    EXPECT_NE(c->hash, sha256_hex(c->record.to_json()));
    EXPECT_EQ(c->record.room_record()->settings.agent_ceiling, 600);
}

// A canonical room record text with one field's raw JSON replaced (or dropped when empty).
std::string room_with(const std::string &key, const std::string &raw) {
    // The defaults form a record the reader accepts, so a refusal can be put down to the one field
    // changed.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"room", "\"r\""},
        {"n", "0"},
        {"prev", "\"\""},
        {"owner", "\"" + A + "\""},
        {"admins", "[\"" + B + "\"]"},
        {"settings", R"({"defaultAgents":"allowed","noAgents":[],"agentCeiling":null,)"
                     R"("suspiciousOff":false,"agentFiles":"review"})"},
        {"by", "\"" + A + "\""},
        {"at", "5"},
    };
    std::string out = "{";
    bool replaced = false;
    for (auto &[k, v] : fields) {
        std::string value = v;
        if (k == key) {
            // Set before the test for an empty value, so that a dropped field is not added again
            // after the loop.
            replaced = true;
            if (raw.empty())
                continue;
            // The value goes in as raw JSON. Callers supply their own quotes and can also pass
            // malformed values.
            value = raw;
        }
        // A length above 1 means a field already follows the brace. Testing this instead of the
        // loop position keeps the commas right when the first field is dropped.
        if (out.size() > 1)
            out += ',';
        out += "\"" + k + "\":" + value;
    }
    // A key that is not among the defaults is added at the end, which is how the cases for unknown
    // fields are made.
    if (!replaced)
        out += ",\"" + key + "\":" + raw;
    return out + "}";
}

// Does for the settings object what room_with does for the record, then places the result inside
// an otherwise valid record. Since values are raw, passing [],"noAgents":[] for noAgents produces
// the same key twice.
std::string settings_with(const std::string &key, const std::string &raw) {
    std::vector<std::pair<std::string, std::string>> fields = {{"defaultAgents", "\"allowed\""},
                                                               {"noAgents", "[]"},
                                                               {"agentCeiling", "null"},
                                                               {"suspiciousOff", "false"},
                                                               {"agentFiles", "\"own\""}};
    std::string out = "{";
    bool replaced = false;
    for (auto &[k, v] : fields) {
        std::string value = v;
        if (k == key) {
            replaced = true;
            if (raw.empty())
                continue;
            value = raw;
        }
        if (out.size() > 1)
            out += ',';
        out += "\"" + k + "\":" + value;
    }
    if (!replaced)
        out += ",\"" + key + "\":" + raw;
    return room_with("settings", out + "}");
}

// The people argument is raw JSON, so the cases can pass lists of the wrong length, type or order.
std::string private_text(const std::string &people) {
    return R"({"room":"r","n":0,"prev":"","private":)" + people + R"(,"by":")" + A + R"(","at":1})";
}

// Compares whole messages, so the table also pins which check comes first. The text {"n":1,"n":1}
// has no owner either but is refused for the repeated field, and the one with empty settings and
// no owner is refused for the owner.
TEST(RoleRecord, ReaderRefusals) {
    const std::string q = "\"";
    // A SHA-256 hash in hex has 64 digits. The reader wants exactly that many and in lower case,
    // so 63 digits or capital F are refused.
    const std::string hex64(64, 'f');
    struct Case {
        std::string text, error;
    };
    // Some values fail before any field is looked at: the number 1e999, a byte order mark in
    // front, or 127 nested lists inside the record, which make 128 levels with the outer object.
    // The number 2^63 is refused for both n and at, but with different messages. A ceiling must be
    // an integer from 1 to 600, so 0, 601 and even 5.0 are refused.
    const Case cases[] = {
        {"", "the role record is not a JSON object"},
        {"[1]", "the role record is not a JSON object"},
        {room_with("n", "0") + "x", "the role record is not a JSON object"},
        {"\xEF\xBB\xBF" + room_with("n", "0"), "the role record is not a JSON object"},
        {room_with("n", "1e999"), "the role record is not a JSON object"},
        {room_with("extra", std::string(127, '[') + std::string(127, ']')),
         "the role record is not a JSON object"},
        {R"({"n":1,"n":1})", "the role record has a field twice"},
        {settings_with("noAgents", "[]," + q + "noAgents" + q + ":[]"),
         "the role record has a field twice"},
        {room_with("private", "[]"), "the role record names both an owner and a private list"},
        {R"({"room":"r","n":0})", "the role record names neither an owner nor a private list"},
        {room_with("Owner", "1"), "the role record has a field it may not hold"},
        {room_with("room", ""), "the role record has no room"},
        {room_with("room", "5"), "the role record's room is not text"},
        {room_with("room", "\"a b\""), "the role record's room is not an id"},
        {room_with("room", q + std::string(65, 'r') + q), "the role record's room is not an id"},
        {room_with("n", ""), "the role record has no n"},
        {room_with("n", "-1"), "the role record's n is not a whole number"},
        {room_with("n", "1.0"), "the role record's n is not a whole number"},
        {room_with("n", "\"1\""), "the role record's n is not a whole number"},
        {room_with("n", "9223372036854775808"), "the role record's n is too large"},
        {room_with("prev", ""), "the role record has no prev"},
        {room_with("prev", "null"), "the role record's prev is not text"},
        {room_with("prev", q + std::string(64, 'F') + q), "the role record's prev is not a hash"},
        {room_with("prev", q + std::string(63, 'f') + q), "the role record's prev is not a hash"},
        {room_with("owner", ""), "the role record has no owner"},
        {room_with("owner", q + std::string(31, 'a') + "A" + q),
         "the role record's owner is not an account id"},
        {room_with("admins", ""), "the role record has no admins"},
        {room_with("admins", "{}"), "the role record's admins is not a list"},
        {room_with("admins", "[1]"), "the role record's admins is not a list of account ids"},
        {room_with("admins", "[" + q + B + q + "," + q + B + q + "]"),
         "the role record's admins holds a duplicate"},
        {room_with("admins", "[" + q + C + q + "," + q + B + q + "]"),
         "the role record's admins is not sorted"},
        {room_with("admins", "[" + q + A + q + "]"),
         "the role record lists the owner among the admins"},
        {room_with("settings", ""), "the role record has no settings"},
        {room_with("settings", "[]"), "the role record's settings is not an object"},
        {settings_with("more", "1"), "the role record's settings has a field it may not hold"},
        {settings_with("defaultAgents", ""), "the role record's settings has no defaultAgents"},
        {settings_with("defaultAgents", "true"),
         "the role record's settings defaultAgents is not a word"},
        {settings_with("defaultAgents", "\"No agents\""),
         "the role record's settings defaultAgents is neither allowed nor no agents"},
        {settings_with("noAgents", ""), "the role record's settings has no noAgents"},
        {settings_with("noAgents", "[" + q + D + q + "," + q + C + q + "]"),
         "the role record's settings noAgents is not sorted"},
        {settings_with("agentCeiling", ""), "the role record's settings has no agentCeiling"},
        {settings_with("agentCeiling", "0"),
         "the role record's settings agentCeiling is not a whole number from 1 to 600"},
        {settings_with("agentCeiling", "601"),
         "the role record's settings agentCeiling is not a whole number from 1 to 600"},
        {settings_with("agentCeiling", "5.0"),
         "the role record's settings agentCeiling is not a whole number from 1 to 600"},
        {settings_with("agentCeiling", "-3"),
         "the role record's settings agentCeiling is not a whole number from 1 to 600"},
        {settings_with("agentCeiling", "false"),
         "the role record's settings agentCeiling is not a whole number from 1 to 600"},
        {settings_with("suspiciousOff", ""), "the role record's settings has no suspiciousOff"},
        {settings_with("suspiciousOff", "0"),
         "the role record's settings suspiciousOff is not true or false"},
        {settings_with("agentFiles", ""), "the role record's settings has no agentFiles"},
        {settings_with("agentFiles", "1"), "the role record's settings agentFiles is not a word"},
        {settings_with("agentFiles", "\"Own\""),
         "the role record's settings agentFiles is not review, never or own"},
        {room_with("by", ""), "the role record has no by"},
        {room_with("by", "\"me\""), "the role record's by is not an account id"},
        {room_with("at", ""), "the role record has no time at"},
        {room_with("at", "-5"), "the role record is dated before 1970"},
        {room_with("at", "1.5"), "the role record's at is not a whole number"},
        {room_with("at", "\"5\""), "the role record's at is not a whole number"},
        {room_with("at", "9223372036854775808"), "the role record's at is not a whole number"},
        {R"({"settings":{},"room":"r","n":0,"prev":""})", "the role record has no owner"},
        {private_text("[" + q + A + q + "]"), "the role record's private is not two account ids"},
        {private_text("[" + q + A + q + ",7]"), "the role record's private is not two account ids"},
        {private_text("[" + q + A + q + "," + q + A + q + "]"),
         "the role record's private holds the same id twice"},
        {private_text("[" + q + B + q + "," + q + A + q + "]"),
         "the role record's private is not sorted"},
        {R"({"room":"r","n":0,"prev":"","private":[],"admins":[]})",
         "the role record names both an owner and a private list"},
        {R"({"room":"r","n":0,"prev":"","private":[],"by":"x","at":1,"x":1})",
         "the role record has a field it may not hold"},
    };
    for (const auto &c : cases) {
        auto r = Record::parse(c.text);
        // Leaves the test at the first text that is wrongly accepted, as there would be no error
        // to read on the next line.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }

    // Values at the very edge of what is allowed: 2^63 - 1 for n, 0 for the time, 1 and 600 for
    // the ceiling. Their neighbours 2^63, 0 and 601 are in the refused table above.
    const std::string accepted[] = {
        room_with("n", "9223372036854775807"),
        room_with("at", "0"),
        room_with("prev", q + hex64 + q),
        room_with("n", "7"), // an empty prev reads for any n; the chain decides
        settings_with("agentCeiling", "1"),
        settings_with("agentCeiling", "600"),
        room_with("admins", "[]"),
        private_text("[" + q + A + q + "," + q + B + q + "]"),
    };
    for (const auto &text : accepted)
        EXPECT_TRUE(Record::parse(text)) << text;
}

TEST(RoleRecord, SigningRefusesWhatTheReaderRefuses) {
    // Sorting turns the admins into A, B, which still holds the owner A. Signing must therefore
    // fail with the reader's own message and not produce a text that nobody could read back.
    RoomRecord r{"room", 0, "", A, {B, A}, {}, A, 1};
    auto s = sign_with(key_of(1), Record{r});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the role record lists the owner among the admins");
}

// ---- links ----

struct Signer {
    // Just a label: nothing derives it from the key, so the tests pair the two by hand and pass
    // the public key to the check themselves.
    std::string id;
    crypto::Ed25519KeyPair key;
};

// Holds three accounts with fixed keys and no record of what was accepted. The caller keeps each
// Checked result and passes its address as prev for the next step.
class Chain {
public:
    Signer a{A, key_of(10)}, b{B, key_of(20)}, c{C, key_of(30)};

    // Any id other than A or B gets C's key, so a record signed by D would carry C's signature.
    const Signer &of(const std::string &id) const { return id == A ? a : id == B ? b : c; }

    // Signs with the key of the account named in by. The record must be one the reader accepts,
    // since signing refuses others; a case meant to fail as a link still has to be well formed by
    // itself. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    SignedRecord sign(const Record &r) const {
        auto s = sign_with(of(r.by()).key, r);
        EXPECT_TRUE(s) << s.error();
        return *s;
    }
    // For steps that must succeed. A null prev makes the record an opening one, and the signer's
    // own key is supplied, so a failure here points at a link rule.
    Checked take(const Checked *prev, const Record &r, std::int64_t now = 1000) const {
        auto c = check_step_inner(prev, sign(r), of(r.by()).key.public_key, now);
        EXPECT_TRUE(c) << c.error();
        return *c;
    }
};

// Builds the plainest valid successor: same content, n one higher, prev set to the hash before it
// and the time 1 ms later. The record before must be a room record, because its contents are
// copied.
RoomRecord next_of(const Checked &prev, std::string by) {
    RoomRecord r = *prev.record.room_record();
    r.n += 1;
    r.prev = prev.hash;
    r.by = std::move(by);
    r.at += 1;
    return r;
}

TEST(RoleChainLinks, WhoMayChangeWhatAndWhatCutsTheChain) {
    Chain k;
    // Opening: A owns, B is admin, C is a plain member.
    RoomRecord open{"room", 0, "", A, {B}, {}, A, 100};
    // Opening at time 100 with n 0, so an unchanged successor has time 101 and n 1. Several cases
    // below count from these numbers.
    Checked c0 = k.take(nullptr, Record{open});
    PrivateRecord dm{"room", 0, "", {A, B}, B, 100};
    Checked p0 = k.take(nullptr, Record{dm});

    // Applies the change last, so a case can also overwrite n, prev or the time that next_of
    // filled in. Everything else stays valid, which leaves one rule to be broken.
    auto with = [&](std::string by, auto change) {
        RoomRecord r = next_of(c0, std::move(by));
        change(r);
        return Record{r};
    };
    // Changes nothing. From B this is accepted, from C it is refused, so the signer alone makes
    // the difference.
    auto same = [](RoomRecord &) {};
    struct Case {
        const char *what;
        // Null for an opening record; otherwise points at c0 or p0, which must outlive the table.
        const Checked *prev;
        Record record;
        const char *error; // null: accepted
    };
    // With now at 1000 and a day of 86'400'000 ms, a time of 86'401'000 passes and 86'401'001 does
    // not. Equal times are allowed, so 100 after 100 passes while 99 fails. After the private chat
    // p0, a record for another room is refused for its room before the rule that nothing may
    // follow. A private record after a room gets a different message for n 1 than for n 0.
    const Case cases[] = {
        {"owner changes settings", &c0,
         with(A, [](RoomRecord &r) { r.settings.suspicious_off = true; }), nullptr},
        {"owner changes admins", &c0, with(A, [](RoomRecord &r) { r.admins = {C}; }), nullptr},
        {"owner passes ownership", &c0,
         with(A,
              [](RoomRecord &r) {
                  r.owner = C;
                  // The old owner moves into the admin list, and C is not in it, because a record
                  // may not list its owner among the admins.
                  r.admins = {A, B};
              }),
         nullptr},
        {"admin changes settings", &c0,
         with(B, [](RoomRecord &r) { r.settings.agent_ceiling = 3; }), nullptr},
        {"admin repeats everything", &c0, with(B, same), nullptr},
        {"same millisecond as before", &c0, with(A, [](RoomRecord &r) { r.at = 100; }), nullptr},
        {"admin adds an admin", &c0,
         with(B,
              [](RoomRecord &r) {
                  r.admins = {B, C};
              }),
         "an admin may change the room's settings only"},
        {"admin removes an admin", &c0, with(B, [](RoomRecord &r) { r.admins = {}; }),
         "an admin may change the room's settings only"},
        {"admin takes ownership", &c0,
         with(B,
              [](RoomRecord &r) {
                  r.owner = B;
                  // Emptied because B cannot be owner and admin at once. With B still listed,
                  // signing would refuse the record and the link rule would never be reached.
                  r.admins = {};
              }),
         "an admin may change the room's settings only"},
        {"member changes settings", &c0, with(C, same),
         "the role record must be signed by the room's owner or an admin"},
        {"another room", &c0, with(A, [](RoomRecord &r) { r.room = "other"; }),
         "the role record is for another room"},
        {"skips a number", &c0, with(A, [](RoomRecord &r) { r.n = 2; }),
         "the role record's n does not follow the one before it"},
        {"wrong prev", &c0, with(A, [](RoomRecord &r) { r.prev = std::string(64, '0'); }),
         "the role record's prev is not the record before it"},
        {"dated before", &c0, with(A, [](RoomRecord &r) { r.at = 99; }),
         "the role record is dated before the record before it"},
        {"a day ahead passes", &c0, with(A, [](RoomRecord &r) { r.at = 1000 + 86'400'000; }),
         nullptr},
        {"more than a day ahead", &c0, with(A, [](RoomRecord &r) { r.at = 1001 + 86'400'000; }),
         "the role record is dated more than a day ahead"},
        {"private after a room", &c0, Record{PrivateRecord{"room", 1, c0.hash, {A, B}, A, 101}},
         "a private chat holds only its opening role record"},
        {"private n 0 after a room", &c0, Record{PrivateRecord{"room", 0, "", {A, B}, A, 101}},
         "a private chat's role record cannot follow an ordinary room's record"},
        {"anything after a private chat", &p0, Record{next_of(c0, A)},
         "a private chat holds only its opening role record"},
        {"after a private chat, other room", &p0, with(A, [](RoomRecord &r) { r.room = "x"; }),
         "the role record is for another room"},
        {"opening numbered 1", nullptr, Record{RoomRecord{"room", 1, "", A, {}, {}, A, 1}},
         "the opening role record is not numbered 0"},
        {"opening with prev", nullptr,
         Record{RoomRecord{"room", 0, std::string(64, '1'), A, {}, {}, A, 1}},
         "the opening role record names a record before it"},
        {"opening by an admin", nullptr, Record{RoomRecord{"room", 0, "", A, {B}, {}, B, 1}},
         "the opening role record must be signed by the room's owner"},
        {"private opening by an outsider", nullptr,
         Record{PrivateRecord{"room", 0, "", {A, B}, C, 1}},
         "a private chat's opening role record must be signed by one of its two people"},
        {"private numbered 1", nullptr, Record{PrivateRecord{"room", 1, "", {A, B}, A, 1}},
         "a private chat holds only its opening role record"},
        {"private opening by either person", nullptr,
         Record{PrivateRecord{"room", 0, "", {A, B}, A, 1}}, nullptr},
    };
    for (const auto &c : cases) {
        auto signed_rec = k.sign(c.record);
        // The key always belongs to the account that signed, so the signature fits and the
        // expected errors come from the link rules alone.
        auto r = check_step_inner(c.prev, signed_rec, k.of(c.record.by()).key.public_key, 1000);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            // An accepted step must carry the hash of the signed text, which the next record names
            // in prev, and the signature as given.
            EXPECT_EQ(r->hash, sha256_hex(signed_rec.text)) << c.what;
            EXPECT_EQ(r->sig, signed_rec.sig) << c.what;
        }
    }

    // After passing ownership the old owner is an admin and may change settings only.
    Checked c1 = k.take(&c0, with(A, [](RoomRecord &r) {
        r.owner = C;
        r.admins = {A, B};
    }));
    // A now acts as an admin under owner C. Dropping B from the list was open to A as owner but is
    // refused here, so rights follow the record just before and not the opening one.
    RoomRecord again = next_of(c1, A);
    again.admins = {A};
    auto refused = check_step_inner(&c1, k.sign(Record{again}), k.a.key.public_key, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "an admin may change the room's settings only");
    // With the admin list put back, the settings change is the one difference left, and that is
    // within an admin's rights.
    again.admins = {A, B};
    again.settings.agent_files = AgentFiles::Never;
    EXPECT_TRUE(check_step_inner(&c1, k.sign(Record{again}), k.a.key.public_key, 1000));
}

TEST(RoleChainLinks, SignatureRulesAndTheClockLimit) {
    Chain k;
    RoomRecord open{"room", 0, "", A, {}, {}, A, 100};
    SignedRecord s = k.sign(Record{open});
    // Keeps the text, the empty prev and the clock fixed, so signature and key are all that vary.
    auto check = [&](std::string sig, std::optional<crypto::ByteView> key) {
        return check_step_inner(nullptr, {s.text, std::move(sig)}, key, 1000);
    };
    const auto &good_key = k.a.key.public_key;
    EXPECT_TRUE(check(s.sig, good_key));
    std::string upper = s.sig;
    // Hex digits in capitals must decode to the same signature. The cast to unsigned char is
    // needed because toupper is undefined for negative char values.
    for (char &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(check(upper, good_key));
    // An empty signature is valid hex for zero bytes, so it fails as a mismatch. "abc" has an odd
    // number of digits and "zz" has no hex digits, and both fail earlier, at decoding.
    EXPECT_EQ(check("", good_key).error(),
              "the role record's signature is not the signer's account key");
    EXPECT_EQ(check("abc", good_key).error(), "the role record's signature is not hex");
    EXPECT_EQ(check("zz", good_key).error(), "the role record's signature is not hex");
    EXPECT_EQ(check(s.sig, k.b.key.public_key).error(),
              "the role record's signature is not the signer's account key");
    // A key of 31 bytes instead of 32 must end in the ordinary mismatch error.
    EXPECT_EQ(check(s.sig, crypto::ByteView(good_key).first(31)).error(),
              "the role record's signature is not the signer's account key");
    // Without a key the signature is not examined, not even for being hex. The link rules still
    // apply, as the clock checks below show with no key given.
    EXPECT_TRUE(check("not hex at all", std::nullopt));

    // A tampered text no longer matches its signature.
    SignedRecord tampered = s;
    // Swaps 8 characters for 8 others, leaving a well-formed record dated 101. The reader has
    // nothing to object to, so the refusal must come from the signature.
    tampered.text.replace(tampered.text.find("\"at\":100"), 8, "\"at\":101");
    EXPECT_EQ(check_step_inner(nullptr, tampered, good_key, 1000).error(),
              "the role record's signature is not the signer's account key");

    // Near the end of time the limit saturates instead of wrapping.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    RoomRecord late{"room", 0, "", A, {}, {}, A, max};
    // Now plus a day would pass the largest 64-bit value, so the limit stays at max and a record
    // dated max is accepted.
    EXPECT_TRUE(check_step_inner(nullptr, k.sign(Record{late}), std::nullopt, max - 5));
    // Here now plus 86'400'000 is max - 1, with no overflow, so a record dated max is 1 ms too
    // late.
    EXPECT_EQ(
        check_step_inner(nullptr, k.sign(Record{late}), std::nullopt, max - 86'400'001).error(),
        "the role record is dated more than a day ahead");
}

TEST(RoleRecord, EffectiveRolesAndBringingAgents) {
    RoomRecord r{"room", 0, "", A, {B, C}, {}, A, 1};
    r.settings.no_agents = {C, D};
    auto checked = Checked::from_text(Record{r}.to_json());
    ASSERT_TRUE(checked);
    const std::vector<std::string> all = {A, B, C, D};

    // The second argument lists the ids that can hold a role and the third takes ids away again.
    // With everyone listed and nobody taken away, the roles are those in the record.
    EXPECT_EQ(effective_roles(*checked, all, {}), (role_record::Effective{{B, C}, A}));
    // With A missing from the list the room has no owner in effect; neither admin moves up to take
    // the place.
    EXPECT_EQ(effective_roles(*checked, std::vector{B, C, D}, {}),
              (role_record::Effective{{B, C}, std::nullopt}));
    // A and B are in both lists, and the third one wins: the owner is gone and C is the one admin
    // left.
    EXPECT_EQ(effective_roles(*checked, all, std::vector{A, B}),
              (role_record::Effective{{C}, std::nullopt}));
    auto dm = Checked::from_text(Record{PrivateRecord{"dm", 0, "", {A, B}, A, 1}}.to_json());
    ASSERT_TRUE(dm);
    // A private chat has two people but no owner or admins, so the result is empty even with
    // everyone listed.
    EXPECT_EQ(effective_roles(*dm, all, {}), role_record::Effective{});

    // Set by hand and different from the record: C is an admin but B is not. B therefore passes
    // below as a plain member who is not on the no-agents list, while C passes because being an
    // admin outweighs being on it.
    role_record::Effective eff{{C}, A};
    const auto &s = r.settings;
    EXPECT_TRUE(may_bring_agents(eff, s, false, C));  // an admin on the no-agents list
    EXPECT_FALSE(may_bring_agents(eff, s, false, D)); // a member on it
    EXPECT_TRUE(may_bring_agents(eff, s, true, D));   // the caller's override
    EXPECT_TRUE(may_bring_agents(eff, s, false, B));
    // With default settings and no roles at all, a plain member may bring agents.
    EXPECT_TRUE(may_bring_agents(role_record::Effective{}, Settings{}, false, D));
}

// A fingerprint is exactly 20 hex digits in lower case, so 19 or 21 characters and capitals are
// refused.
TEST(RoleRecord, Fingerprints) {
    EXPECT_TRUE(is_account_fingerprint("0123456789abcdef0123"));
    EXPECT_FALSE(is_account_fingerprint("0123456789ABCDEF0123"));
    EXPECT_FALSE(is_account_fingerprint(std::string(19, 'a')));
    EXPECT_FALSE(is_account_fingerprint(std::string(21, 'a')));
    // Ties the two functions together: what account_fingerprint produces must pass the check on
    // its form.
    EXPECT_TRUE(is_account_fingerprint(account_fingerprint(key_of(3).public_key)));
}

} // namespace
