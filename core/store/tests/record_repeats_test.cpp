// Reading records whose keys repeat, across the records: a key that a record names may occur
// once, every other key may repeat (also inside values the record ignores), a room message's
// stated "keys" keep their last value, and the strict records refuse every repeat. Then the
// writers of signed texts, which refuse text that is not UTF-8 instead of changing it.
#include "core/records/message.h"
#include "core/records/role_record.h"
#include "core/store/drafts.h"
#include "core/store/profile.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/people_fixture.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using account_fixture::bytes;
using account_fixture::key_text;
using account_fixture::public_key;
using people_fixture::ann;
using people_fixture::bob;
using people_fixture::Device;

// One instant serves both as the fake clock and as the time handed to the display-name reader, so
// no result depends on when the tests run.
constexpr std::int64_t fixed_now = 1'700'000'000'000;
// P1 and P2 differ, as do F1 and F2, so an expected text shows which of two repeated entries was
// kept.
const std::string P1 = "11111111111111111111111111111111";
const std::string P2 = "22222222222222222222222222222222";
const std::string F1 = "aaaaaaaaaaaaaaaaaaaa";
const std::string F2 = "bbbbbbbbbbbbbbbbbbbb";
const std::string H64(64, 'c');

// Selects which reader the read helper below sends a text through. Each value has its own branch
// there, with its own way of wrapping or signing the text first.
enum class Rec { message, name, setting_body, setting, person_body, role, draft };

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Signs the label directly followed by the text. The label has to be the one the reader checks for
// that kind of record, or a case would fail on its signature before its repeated keys mattered.
std::string sign_hex(const settings::KeyPair &pair, const std::string &label,
                     const std::string &text) {
    return encoding::hex(crypto::ed25519_sign(pair.seed, bytes(label + text)).value());
}

// Seals a body exactly as written, so a text with repeated keys reaches the reader unchanged. The
// 12-byte nonce goes in front of the ciphertext, and the vector that held the nonce becomes the
// whole sealed value.
std::vector<std::uint8_t> seal_raw(const crypto::Secret &key, const std::string &body) {
    std::vector<std::uint8_t> nonce(12, 5);
    auto ct = crypto::aes_gcm_seal(key, nonce, {}, crypto::view(body)).value();
    nonce.insert(nonce.end(), ct.begin(), ct.end());
    return nonce;
}

// Bob's device: Ann's account key is pinned, and Bob's account key opens his sealed data.
struct Records : ::testing::Test {
    Device bobs;
    // Made from the same number as the public key pinned for Ann in SetUp, so what this pair signs
    // verifies as hers.
    settings::KeyPair anns_pair = settings::key_pair(key_text(1)).value();
    settings::KeyPair bobs_pair = settings::key_pair(key_text(2)).value();

    // The clock is fixed before the device is set up, so anything set-up reads from it is already
    // the fixed time.
    void SetUp() override {
        wallclock::set_clock_for_tests([] { return fixed_now; });
        bobs.set_up(bob + "/pc", key_text(2), public_key(2));
        bobs.pin(ann, public_key(1));
    }
    // An empty function takes the fixed clock out again, so it does not leak into tests that run
    // later in the same process.
    void TearDown() override { wallclock::set_clock_for_tests({}); }

    // What reading the text as the record gives: "ok" and what was read, or the error's text.
    // In sealed bodies, @signed stands for the signed inner text as a JSON string and @sig for
    // its signature.
    std::string read(Rec rec, const std::string &text) {
        switch (rec) {
        case Rec::message: {
            auto d = message::decode(text);
            if (!d)
                return d.error().message();
            // Decoding can succeed without giving an envelope. That outcome gets its own text, so
            // it cannot pass for a decode error or for a message that was read.
            const auto *m = std::get_if<message::Envelope>(&*d);
            if (!m)
                return "needs newer";
            // Encoding the decoded message again shows what was kept: a post sent with "x":1,"x":2
            // comes back without any x, and repeated people in "keys" come back as one entry.
            auto back = message::encode(*m).value();
            return "ok " + std::string(back.begin(), back.end());
        }
        case Rec::name: {
            // The signature covers the text with its repeats, so a refusal comes from reading the
            // record and not from a bad signature.
            message::ProfileRecord r{text, sign_hex(anns_pair, "quendal profile v1:", text)};
            auto all = [](std::string_view) { return true; };
            auto got = profile::apply_one(bobs.conn(), "r1", r, all, bob, fixed_now).value();
            if (got.kind == profile::Outcome::Kind::Refused)
                return got.reason;
            // The name is read back from the store, so "ok" is followed by what was really saved.
            // A record that was neither refused nor stored would give an empty name and fail the
            // comparison.
            return "ok " + bobs.store.display_name("r1", ann).value().value_or("");
        }
        case Rec::setting_body: {
            // The signed setting itself has no repeats. The cases for this reader put them in the
            // outer body around it, which the signature does not cover.
            const std::string inner = R"({"at":5,"counter":1,"name":"n","value":1})";
            // @signed must be replaced before @sig, because "@sig" is also the start of "@signed";
            // the other way round would leave a signature followed by "ned". Writing the inner
            // text as JSON adds the quotes and escapes, so the placeholder stands in the body
            // without quotes.
            auto body = replace_all(text, "@signed", json::write(json::Ordered(inner)));
            body = replace_all(body, "@sig", sign_hex(bobs_pair, "quendal setting v1:", inner));
            auto key = settings::settings_key(key_text(2)).value();
            auto opened = settings::open_body(bobs_pair, key, "n", seal_raw(key, body));
            return opened ? "ok " + *opened : opened.error().message();
        }
        case Rec::setting: {
            auto key = settings::settings_key(key_text(2)).value();
            // Here the text under test is the signed setting itself, so its repeats lie inside the
            // signature and only the reader of the inner text can refuse them.
            auto sealed = settings::seal_body(bobs_pair, key, text).value();
            auto taken = bobs.store.take_setting("n", sealed, 1);
            if (!taken)
                return taken.error().message();
            // Only the setting's value is printed, so the unknown keys of an accepted setting do
            // not show up in the expected text.
            return "ok " + json::write(bobs.store.setting("n").value().value());
        }
        case Rec::person_body: {
            const std::string inner = R"({"a":1})";
            // The same order as for settings: @signed first, since @sig is its beginning.
            auto body = replace_all(text, "@signed", json::write(json::Ordered(inner)));
            body = replace_all(body, "@sig", sign_hex(bobs_pair, "quendal person data v1:", inner));
            auto key = drafts::person_key(key_text(2)).value();
            // Opening derives the key again from Bob's account key text, which is why the body was
            // sealed with the key made from that same text.
            auto opened = drafts::open_with_account(key_text(2), seal_raw(key, body));
            return opened ? "ok " + json::write(*opened) : opened.error().message();
        }
        case Rec::role: {
            // Role records and drafts give their error as plain text, unlike the error objects of
            // the other readers, so it is returned as it is.
            auto r = role_record::Record::parse(text);
            return r ? "ok" : r.error();
        }
        case Rec::draft: {
            auto d = drafts::draft_from_text(text);
            return d ? "ok" : d.error();
        }
        }
        // Reached only with a value that is not one of the enumerators, since every case above
        // returns.
        return "";
    }
};

TEST_F(Records, RepeatedKeysAcrossTheRecords) {
    // The base texts are left open at the end so that a case can append fields before closing
    // them. This one lacks only its last brace.
    const std::string post = R"({"v":1,"id":"a","kind":"post","text":"hi")";
    // Ends inside the string of sha256, so a case must go on with a quote before it adds a key or
    // closes the object.
    const std::string file =
        R"({"name":"f","size":1,"type":"t","ref":"r","key":")" + H64 + R"(","sha256":")" + H64;
    // Ends inside the roles object after a comma, so a case must add at least one more key there
    // and then close two objects, as "n":2}} does.
    const std::string room =
        R"({"v":1,"id":"a","kind":"room","name":"R","roles":{"n":1,"hash":")" + H64 + R"(",)";
    // The number goes into both the time and the name. The name cases share one store, so "Ann 3"
    // proves that the third record was applied and not that "Ann 2" was left from the case before.
    auto name = [](int at, const std::string &extra) {
        return R"({"at":)" + std::to_string(at) + R"(,"name":"Ann )" + std::to_string(at) +
               R"(","person":")" + ann + R"(","room":"r1")" + extra + "}";
    };
    const std::string setting = R"({"at":5,"counter":1,"name":"n")";
    // Complete but for the closing brace. The "as written" case closes it and expects "ok", which
    // shows that the refusals after it come from the repeat alone.
    const std::string role =
        R"({"room":"r","n":0,"prev":"","owner":")" + P1 +
        R"(","admins":[],"settings":{"defaultAgents":"allowed","noAgents":[],"agentCeiling":null,"suspiciousOff":false,"agentFiles":"review"},"by":")" +
        P1 + R"(","at":1)";
    const std::string draft =
        R"({"id":"d1","agent":"0123456789ab","room":"Room","text":"hi","why":"review","at":1)";
    const std::string twice = "the role record has a field twice";

    // The result is compared in full, so a case fixes both the outcome and the exact wording of an
    // error.
    struct Case {
        Rec rec;
        const char *what;
        std::string text, result;
    };
    const Case cases[] = {
        // Room messages.
        {Rec::message, "named key twice", post + R"(,"text":"ho"})",
         "malformed message: duplicate field `text`"},
        {Rec::message, "v twice", R"({"v":1,"v":2,"id":"a","kind":"typing"})",
         "malformed message: duplicate field `v`"},
        {Rec::message, "named key twice in a file",
         post + R"(,"files":[)" + file + R"(","name":"g"}]})",
         "malformed message: duplicate field `name`"},
        {Rec::message, "named key twice in a mention",
         post + R"(,"mentions":[{"person":")" + P1 + R"(","person":")" + P2 + R"("}]})",
         "malformed message: duplicate field `person`"},
        {Rec::message, "named key twice in the roles", room + R"("n":2}})",
         "malformed message: duplicate field `n`"},
        {Rec::message, "unknown key twice", post + R"(,"x":1,"x":2})", "ok " + post + "}"},
        {Rec::message, "unknown key twice in a file",
         post + R"(,"files":[)" + file + R"(","x":1,"x":2}]})",
         "ok " + post + R"(,"files":[)" + file + R"("}]})"},
        {Rec::message, "nested repeat in an ignored value",
         post + R"(,"x":{"y":[{"z":1,"z":2}],"y":0}})", "ok " + post + "}"},
        {Rec::message, "repeated key inside keys keeps its last value",
         room + R"("keys":{")" + P1 + R"(":")" + F1 + R"(",")" + P2 + R"(":")" + F1 + R"(",")" +
             P1 + R"(":")" + F2 + R"("}}})",
         "ok " + room + R"("keys":{")" + P1 + R"(":")" + F2 + R"(",")" + P2 + R"(":")" + F1 +
             R"("}}})"},
        // Display-name records.
        {Rec::name, "named key twice", name(1, R"(,"name":"Eve")"),
         "the display-name record is not JSON"},
        {Rec::name, "unknown key twice", name(2, R"(,"x":1,"x":2)"), "ok Ann 2"},
        {Rec::name, "nested repeat in an ignored value",
         name(3, R"(,"x":{"y":1,"y":[{"z":0,"z":0}]})"), "ok Ann 3"},
        // Synced settings: the opened body and the setting text.
        {Rec::setting_body, "named key twice", R"({"setting":@signed,"sig":"@sig","sig":"@sig"})",
         "refused: setting n: the opened body is not JSON: duplicate key \"sig\""},
        {Rec::setting_body, "unknown key twice",
         R"({"setting":@signed,"x":{"y":1,"y":2},"sig":"@sig","x":0})",
         R"(ok {"at":5,"counter":1,"name":"n","value":1})"},
        {Rec::setting, "named key twice", setting + R"(,"counter":2,"value":1})",
         "refused: setting n: the setting is not JSON: duplicate key \"counter\""},
        {Rec::setting, "repeat inside the value", setting + R"(,"value":{"a":1,"a":2}})",
         "refused: setting n: the setting is not JSON: duplicate key \"a\""},
        {Rec::setting, "unknown key twice, nested repeats",
         setting + R"(,"value":{"a":[1]},"x":{"y":1,"y":2},"x":0})", R"(ok {"a":[1]})"},
        // Sealed person data.
        {Rec::person_body, "named key twice", R"({"data":@signed,"data":@signed,"sig":"@sig"})",
         "refused: the opened person data is not JSON: duplicate key \"data\""},
        {Rec::person_body, "unknown key twice",
         R"({"data":@signed,"sig":"@sig","x":[{"y":1,"y":1}],"x":1})", R"(ok {"a":1})"},
        // Strict records refuse every repeat.
        {Rec::role, "as written", role + "}", "ok"},
        {Rec::role, "named key twice", role + R"(,"by":")" + P1 + R"("})", twice},
        {Rec::role, "unknown key twice", role + R"(,"x":1,"x":2})", twice},
        {Rec::draft, "as written", draft + "}", "ok"},
        {Rec::draft, "named key twice", draft + R"(,"text":"ho"})", "duplicate key \"text\""},
        {Rec::draft, "nested repeat", draft + R"(,"files":[{"name":"a","text":"b","text":"c"}]})",
         "duplicate key \"text\""},
    };
    // All cases run on one device and one store, in the order listed, so a stored name or setting
    // is still there when the next case runs.
    for (const auto &c : cases)
        EXPECT_EQ(read(c.rec, c.text), c.result) << c.what << ": " << c.text;
}

TEST_F(Records, SignedWritersRefuseTextThatIsNotUtf8) {
    // The byte 0xff occurs nowhere in valid UTF-8, so the text is broken whatever surrounds it.
    const std::string bad = "Ann \xff";
    const std::string utf8_fault = "invalid UTF-8 byte";

    auto record = profile::make_record(anns_pair, ann, "r1", bad, 1);
    ASSERT_FALSE(record);
    // Only the start of the message is compared, up to the kind of fault; what follows it may
    // change freely.
    EXPECT_TRUE(record.error().message().starts_with(
        "store: the display-name record is not text: " + utf8_fault))
        << record.error().message();

    // A JSON value accepts the broken string when it is assigned. The fault shows up only when the
    // value is written out as text, which is the step that both sealing calls below must report.
    json::Sorted value = json::Sorted::object();
    value["name"] = bad;
    auto sealed = bobs.store.seal_setting("n", value);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().message().starts_with("store: the setting could not be written: " +
                                                     utf8_fault))
        << sealed.error().message();
    EXPECT_EQ(bobs.count("settings"), 0); // no counter used up, nothing stored

    // The same broken value goes through the second writer, which has to give the fault under its
    // own wording.
    auto data = drafts::seal_with_account(key_text(2), value);
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().message().starts_with("store: the person data could not be written: " +
                                                   utf8_fault))
        << data.error().message();
}

} // namespace
