/*
 * Builds, checks and stores signed display-name records. A received record goes through apply_one,
 * which reads its fields, looks for an identical stored row, verifies the signature and tests
 * membership before store::apply_profile_record decides whether it is newer. apply_records_in and
 * apply_snapshot_record drive that path and turn a Refused outcome into a row of profile_notes,
 * while a store error ends the call. make_record is the writing side; it shares check_name and
 * signed_bytes with the receiving side, so both agree on the name rules and on the bytes that are
 * signed.
 */
#include "core/store/profile.h"

#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/records/utf8.h"
#include "core/store/keys.h"
#include "core/store/local_text.h"
#include "core/store/profiles.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <limits>

namespace profile {

namespace {

// Part of the signed bytes, so changing it makes the signatures of records already stored fail. It
// also keeps a signature made for a profile record from fitting other text signed with the same
// account key.
constexpr std::string_view sign_label = "quendal profile v1:";
// How far ahead of the local time a record may be dated: 24 * 60 * 60 * 1000 ms. A record dated
// exactly this far ahead still passes.
constexpr std::int64_t one_day_ms = 86'400'000;

// The label is followed directly by the record's text as received. Writing the record out again
// with other spacing or key order would give other bytes and a failing signature.
Bytes signed_bytes(std::string_view record) {
    Bytes b(sign_label.begin(), sign_label.end());
    b.insert(b.end(), record.begin(), record.end());
    return b;
}

// The record's JSON, or none when it does not read: keys other than the four may repeat, the
// four may not.
std::optional<json::Ordered> read_record(std::string_view text) {
    // Repeats are kept while parsing so that the next test can see them; were one copy dropped
    // here, two readers could take different names from the same signed text.
    auto v = json::parse(text, json::Repeats::keep);
    if (!v || json::repeated(*v, {"at", "name", "person", "room"}))
        return std::nullopt;
    return std::move(*v);
}

Outcome refused(std::string reason) {
    return {Outcome::Kind::Refused, std::move(reason)};
}

// Does not look for an earlier note, so each refusal asks for a row of its own.
store::Result<void> note(db::Connection &conn, std::string_view room, std::string_view person,
                         std::string_view reason, std::int64_t at) {
    return store::lift(
        conn.run("INSERT INTO profile_notes (room, person, reason, at) VALUES (?1, ?2, ?3, ?4)",
                 room, person, reason, at));
}

} // namespace

// Damaged content reads as none, not as an error, so apply_one refuses the one record and the rest
// of a batch still goes on. An error here means that the setting itself could not be read.
store::Result<std::optional<Bytes>> former_key_in(db::Connection &conn) {
    auto text = store::local_setting_text_in(conn, former_key_setting);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<Bytes>();
    auto value = json::parse_sorted(**text);
    if (!value || !value->is_string())
        return std::optional<Bytes>();
    auto bytes = hex_decode(value->get<std::string>());
    if (!bytes || bytes->size() != 32)
        return std::optional<Bytes>();
    return bytes;
}

// Control characters are looked for before trimming, so one at the edge is refused, not cut off.
// The length is taken after trimming: 64 characters with a space on either side still pass.
std::expected<std::string, std::string> check_name(std::string_view text) {
    if (utf8::has_control(text))
        return std::unexpected(std::string("a display name must not hold control characters"));
    auto name = utf8::trim(text);
    if (name.empty())
        return std::unexpected(std::string("a display name must not be empty"));
    if (utf8::count(name) > 64)
        return std::unexpected(std::string("a display name must be at most 64 characters"));
    return std::string(name);
}

// Signs the trimmed name, not the text passed in. The time is not checked here, so the caller must
// pass one that receivers accept: apply_one refuses a negative time or one more than a day ahead.
store::Result<message::ProfileRecord> make_record(const settings::KeyPair &key,
                                                  std::string_view person, std::string_view room,
                                                  std::string_view name, std::int64_t at) {
    auto checked = check_name(name);
    if (!checked)
        return std::unexpected(store::StoreError::refused(checked.error()));
    for (auto [field, value] : {std::pair{"person", person}, {"room", room}})
        if (auto r = message::check_id(field, value); !r)
            return std::unexpected(store::StoreError::refused(r.error().message()));
    json::Sorted v = json::Sorted::object();
    v["at"] = at;
    v["name"] = *checked;
    v["person"] = std::string(person);
    v["room"] = std::string(room);
    auto written = json::write_exact(v);
    if (!written)
        return std::unexpected(
            store::StoreError::db("the display-name record is not text: " + written.error()));
    // The signature covers this very string and the same string is returned, so the record must be
    // stored and sent without being written anew.
    std::string text = std::move(*written);
    auto sig = crypto::ed25519_sign(key.seed, signed_bytes(text));
    if (!sig)
        return std::unexpected(store::StoreError::db(
            "the display-name record could not be signed: " + sig.error().message()));
    return message::ProfileRecord{std::move(text), encoding::hex(*sig)};
}

bool verify(std::span<const std::uint8_t> public_key, std::string_view record,
            std::span<const std::uint8_t> sig) {
    return crypto::ed25519_verify(public_key, signed_bytes(record), sig);
}

std::optional<Bytes> hex_decode(std::string_view text) {
    return encoding::hex_decode(text);
}

// Tells whom a record claims to be about: neither the id's form nor the signature is checked here.
// A repeated "person" gives none, because read_record refuses it.
std::optional<std::string> record_person(std::string_view record) {
    auto v = read_record(record);
    if (!v || !v->is_object() || !v->contains("person") || !(*v)["person"].is_string())
        return std::nullopt;
    return (*v)["person"].get<std::string>();
}

store::Result<std::optional<std::string>> own_person_in(db::Connection &conn) {
    auto identity = rooms::identity_in(conn);
    if (!identity)
        return std::unexpected(identity.error());
    if (!*identity)
        return std::optional<std::string>{};
    return std::optional<std::string>(std::string(rooms::person_of((*identity)->identity)));
}

// For the author "a1/phone" instr gives 3, and substr takes the two characters before the slash,
// "a1". The instr > 0 test leaves out authors without a slash, which have no person part to
// compare.
store::Result<bool> authored_in(db::Connection &conn, std::string_view room,
                                std::string_view person) {
    auto found = conn.query_int("SELECT 1 FROM messages WHERE room = ?1 AND instr(author, '/') > 0 "
                                "AND substr(author, 1, instr(author, '/') - 1) = ?2 LIMIT 1",
                                room, person);
    if (!found)
        return std::unexpected(store::StoreError(found.error()));
    return found->has_value();
}

// own_person comes from the caller so that a batch reads the identity once. It has two effects
// below: it allows the former key as a second try, and it counts as membership.
store::Result<Outcome> apply_one(db::Connection &conn, std::string_view room,
                                 const message::ProfileRecord &record, const MemberTest &in_room,
                                 const std::optional<std::string> &own_person, std::int64_t now) {
    auto v = read_record(record.record);
    if (!v)
        return refused("the display-name record is not JSON");
    // The record may be any JSON value, so the object test comes first. A list or a number thus
    // ends as a record without a person, and the code after that can rely on v being an object.
    auto text_member = [&](const char *key) -> std::optional<std::string> {
        if (!v->is_object() || !v->contains(key) || !(*v)[key].is_string())
            return std::nullopt;
        return (*v)[key].get<std::string>();
    };
    auto person = text_member("person");
    if (!person)
        return refused("the display-name record has no person");
    auto record_room = text_member("room");
    if (!record_room)
        return refused("the display-name record has no room");
    auto name = text_member("name");
    if (!name)
        return refused("the display-name record has no name");
    static const json::Ordered absent;
    const json::Ordered &at_v = v->contains("at") ? v->at("at") : absent;
    // An unsigned value above 9223372036854775807 would turn negative when read as a signed one,
    // so it is refused before the conversion. A missing "at" arrives here as null and fails the
    // integer test.
    if (!at_v.is_number_integer() ||
        (at_v.is_number_unsigned() &&
         at_v.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        return refused("the display-name record has no time");
    const auto at = at_v.get<std::int64_t>();
    if (!message::check_id("person", *person))
        return refused("the display-name record's person is not an account id");
    if (!message::check_id("room", *record_room))
        return refused("the display-name record's room is not an id");
    // The room is inside the signed text, so a name signed for one room cannot be carried over to
    // another.
    if (*record_room != room)
        return refused("the display-name record is for another room (" + *record_room + ")");
    auto trimmed = check_name(*name);
    if (!trimmed)
        return refused(trimmed.error());
    if (at < 0)
        return refused("the display-name record has a time before 1970");
    // When now lies so close to the largest value that adding a day overflows, the limit becomes
    // that largest value and no time is too late. Normally now = 1,000 gives a limit of
    // 86,401,000.
    std::int64_t latest;
    if (__builtin_add_overflow(now, one_day_ms, &latest))
        latest = std::numeric_limits<std::int64_t>::max();
    if (at > latest)
        return refused("the display-name record is dated more than a day ahead");

    // The very record already held changes nothing, also when it was signed with a key the
    // person has since replaced (one passed on to devices taken back after a start-over).
    auto held = conn.query_int("SELECT 1 FROM profiles WHERE room = ?1 AND person = ?2 AND "
                               "record = ?3 AND sig = ?4",
                               room, *person, record.record, record.sig);
    if (!held)
        return std::unexpected(store::StoreError(held.error()));
    if (*held)
        return Outcome{Outcome::Kind::NotNewer, {}};

    auto pinned = rooms::person_account_key_in(conn, *person);
    if (!pinned)
        return std::unexpected(pinned.error());
    if (!*pinned)
        return refused("no account key is pinned for " + *person);
    auto sig = hex_decode(record.sig);
    if (!sig)
        return refused("the display-name record's signature is not hex");
    if (!verify(**pinned, record.record, *sig)) {
        // This account's own records from before a start-over carry the key it had then.
        std::optional<Bytes> former;
        if (own_person && *own_person == *person) {
            auto kept = former_key_in(conn);
            if (!kept)
                return std::unexpected(kept.error());
            former = std::move(*kept);
        }
        // The former key is loaded for this account's own person alone. For anybody else a record
        // that does not fit the pinned key is refused, also when an earlier key of theirs signed
        // it.
        if (!former || !verify(*former, record.record, *sig))
            return refused("the display-name record's signature is not " + *person +
                           "'s account key");
    }

    // in_room may be empty, and calling an empty std::function throws, hence the test before the
    // call. The messages are searched only when neither quick answer holds; a person who has left
    // but wrote here is still accepted.
    bool member = (in_room && in_room(*person)) || (own_person && *own_person == *person);
    if (!member) {
        auto wrote = authored_in(conn, room, *person);
        if (!wrote)
            return std::unexpected(wrote.error());
        member = *wrote;
    }
    if (!member)
        return refused(*person + " was never in room " + std::string(room));

    // The name column gets the trimmed name, while the record text keeps the name exactly as it
    // was signed, since the signature has to be verifiable later.
    auto stored =
        store::apply_profile_record(conn, room, *person, *trimmed, at, record.record, record.sig);
    if (!stored)
        return std::unexpected(stored.error());
    return Outcome{*stored ? Outcome::Kind::Applied : Outcome::Kind::NotNewer, {}};
}

// A record that is not newer adds to neither count: one stored, one old and one refused record
// give applied 1 and notes 1.
store::Result<Counts> apply_records_in(db::Connection &conn, std::string_view room,
                                       std::span<const message::ProfileRecord> records,
                                       const MemberTest &in_room, std::int64_t now) {
    auto own = own_person_in(conn);
    if (!own)
        return std::unexpected(own.error());
    Counts counts;
    for (const auto &record : records) {
        auto outcome = apply_one(conn, room, record, in_room, *own, now);
        if (!outcome)
            return std::unexpected(outcome.error());
        if (outcome->kind == Outcome::Kind::Applied) {
            ++counts.applied;
        } else if (outcome->kind == Outcome::Kind::Refused) {
            // The name in the note is only the record's own claim, possibly with a signature that
            // failed; a record whose person cannot be read is noted under "unknown".
            auto person = record_person(record.record).value_or("unknown");
            if (auto r = note(conn, room, person, outcome->reason, now); !r)
                return std::unexpected(r.error());
            ++counts.notes;
        }
    }
    return counts;
}

// The membership test passed on answers yes for everyone, so a restored record is not refused for
// an author who is no longer a member. The other checks of apply_one, the signature among them,
// still apply.
store::Result<Counts> apply_snapshot_record(db::Connection &conn, std::string_view room,
                                            std::string_view line_person, std::string_view record,
                                            std::string_view sig, std::int64_t now) {
    auto own = own_person_in(conn);
    if (!own)
        return std::unexpected(own.error());
    Outcome outcome{Outcome::Kind::NotNewer, {}};
    auto named = record_person(record);
    // A record whose person cannot be read is let through to apply_one, which refuses it with the
    // exact reason.
    if (named && *named != line_person) {
        outcome = refused("the display-name line names " + std::string(line_person) +
                          ", but its record names " + *named);
    } else {
        auto applied = apply_one(
            conn, room, {std::string(record), std::string(sig)},
            [](std::string_view) { return true; }, *own, now);
        if (!applied)
            return std::unexpected(applied.error());
        outcome = std::move(*applied);
    }
    if (outcome.kind == Outcome::Kind::Applied)
        return Counts{1, 0};
    if (outcome.kind == Outcome::Kind::NotNewer)
        return Counts{0, 0};
    if (auto r = note(conn, room, line_person, outcome.reason, now); !r)
        return std::unexpected(r.error());
    return Counts{0, 1};
}

} // namespace profile
