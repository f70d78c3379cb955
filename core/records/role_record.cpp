/*
 * Reads, writes, signs and checks role records, which form a chain for each room: every record
 * after the opening one carries the next number and the hash of the text before it. Record::parse
 * picks the room or private form by its fields and validates it, and check_step_inner then judges
 * that record against the previous checked one. Signatures and hashes cover the exact text, so
 * that text is carried along instead of being written anew. effective_roles and may_bring_agents
 * answer questions about roles from a record that has already been checked.
 */
#include "core/records/role_record.h"

#include "crypto/encoding.h"

#include <algorithm>
#include <limits>

namespace role_record {

namespace {

// The largest signed 64-bit value, used as the cap for both n and at. It lets at be stored as a
// signed number and leaves room to add 1 to an unsigned n without wrapping.
constexpr std::uint64_t max_n =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::int64_t day_ms = 86'400'000;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// From 1 to 64 ASCII letters, digits, dashes or underscores. None of these needs escaping in JSON,
// which the writer relies on when it puts the room between quotes as it is.
bool is_id(std::string_view s) {
    if (s.empty() || s.size() > 64)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// True for empty text as well, so callers check the length themselves.
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_hash(std::string_view s) {
    return s.size() == 64 && is_lower_hex(s);
}

// Null both for a missing value and for one that is not text. The pointer leads into the JSON
// value and is good only as long as that value lives unchanged.
const std::string *text_of(const Strict *v) {
    return v && v->is_string() ? v->get_ptr<const std::string *>() : nullptr;
}

// Whole value nested 128 or more levels deep (the top object is level 1).
bool too_deep(const Strict &v, int depth) {
    if (!v.is_structured())
        return false;
    // Only objects and arrays count as levels. One that sits at level max_depth is refused even
    // when empty, while a plain value inside the level above it passes.
    if (depth >= json::max_depth)
        return true;
    for (const auto &item : v)
        if (too_deep(item, depth + 1))
            return true;
    return false;
}

// Works on its own copy, so the caller's list keeps its order. Sorting has to come first because
// std::unique drops only neighbouring repeats: b, a, b becomes a, b, b and then a, b.
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

// Refuses unknown keys only. That the required ones are present is left to the field lookups in
// the parsers.
bool keys_within(const Strict &object, std::span<const std::string_view> allowed) {
    for (const auto &[key, value] : object.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return false;
    return true;
}

const char *files_word(AgentFiles f) {
    switch (f) {
    case AgentFiles::Never:
        return "never";
    case AgentFiles::Own:
        return "own";
    case AgentFiles::Review:
        break;
    }
    return "review";
}

bool contains(std::span<const std::string> list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Signing and verifying both build their input here, so the label and the text cannot drift apart
// between the two.
crypto::Bytes signed_bytes(std::string_view text) {
    crypto::Bytes out(signing_label.size() + text.size());
    std::copy(signing_label.begin(), signing_label.end(), out.begin());
    std::copy(text.begin(), text.end(), out.begin() + signing_label.size());
    return out;
}

} // namespace

bool is_account_id(std::string_view text) {
    return text.size() == 32 && is_lower_hex(text);
}

// ---- Record accessors ----

const std::string &Record::room() const {
    // The written return type matters: without it the lambda would return a copy, and the accessor
    // would hand out a reference to a temporary. The same holds for prev and by.
    return std::visit([](const auto &r) -> const std::string & { return r.room; }, kind);
}
std::uint64_t Record::n() const {
    return std::visit([](const auto &r) { return r.n; }, kind);
}
const std::string &Record::prev() const {
    return std::visit([](const auto &r) -> const std::string & { return r.prev; }, kind);
}
const std::string &Record::by() const {
    return std::visit([](const auto &r) -> const std::string & { return r.by; }, kind);
}
std::int64_t Record::at() const {
    return std::visit([](const auto &r) { return r.at; }, kind);
}

// ---- writer ----

std::string quote_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += '"';
        out += items[i];
        out += '"';
    }
    out += ']';
    return out;
}

// The field order is fixed and the list is sorted without repeats, so equal settings give the same
// bytes and therefore the same hash and signature input. A missing ceiling is written as null,
// since parse_settings requires the field to be there.
std::string Settings::to_json() const {
    std::string out = "{\"defaultAgents\":\"";
    out += no_agents_by_default ? "no agents" : "allowed";
    out += "\",\"noAgents\":";
    out += quote_list(sorted_unique(no_agents));
    out += ",\"agentCeiling\":";
    out += agent_ceiling ? std::to_string(*agent_ceiling) : "null";
    out += ",\"suspiciousOff\":";
    out += suspicious_off ? "true" : "false";
    out += ",\"agentFiles\":\"";
    out += files_word(agent_files);
    out += "\"}";
    return out;
}

// Builds the text by hand in a fixed field order and does not validate it. Values go in unescaped,
// so a record with bad fields can give text that does not parse; sign_with catches that by reading
// the text back before it signs.
std::string Record::to_json() const {
    auto head = [](const auto &r) {
        return "{\"room\":\"" + r.room + "\",\"n\":" + std::to_string(r.n) + ",\"prev\":\"" +
               r.prev + "\"";
    };
    auto tail = [](const auto &r) {
        return ",\"by\":\"" + r.by + "\",\"at\":" + std::to_string(r.at) + "}";
    };
    if (const auto *r = room_record()) {
        return head(*r) + ",\"owner\":\"" + r->owner +
               "\",\"admins\":" + quote_list(sorted_unique(r->admins)) +
               ",\"settings\":" + r->settings.to_json() + tail(*r);
    }
    const auto &p = *private_record();
    // The two people are sorted but repeats are kept, so a pair with the same id twice is still
    // refused when the text is read.
    std::vector<std::string> people(p.people.begin(), p.people.end());
    std::sort(people.begin(), people.end());
    return head(p) + ",\"private\":" + quote_list(people) + tail(p);
}

// ---- reader ----

const Strict *field(const Strict &object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    for (const auto &[k, v] : object.items())
        if (k == key)
            return &v;
    return nullptr;
}

// Reads the three fields both forms share. It checks only their shape; whether n and prev fit the
// chain is decided in check_step_inner, as that needs the record before.
Parsed<Common> common_room(const Strict &object) {
    Common c;
    const Strict *room = field(object, "room");
    if (!room)
        return fail("the role record has no room");
    if (!room->is_string())
        return fail("the role record's room is not text");
    if (!is_id(room->get_ref<const std::string &>()))
        return fail("the role record's room is not an id");
    c.room = room->get<std::string>();

    const Strict *n = field(object, "n");
    if (!n)
        return fail("the role record has no n");
    // Negative numbers and fractions are not held as unsigned, so -1 and 1.5 both stop here.
    if (!n->is_number_unsigned())
        return fail("the role record's n is not a whole number");
    c.n = n->get<std::uint64_t>();
    if (c.n > max_n)
        return fail("the role record's n is too large");

    const Strict *prev = field(object, "prev");
    if (!prev)
        return fail("the role record has no prev");
    const std::string *p = text_of(prev);
    if (!p)
        return fail("the role record's prev is not text");
    // An empty prev is valid at this point because the opening record has nothing before it.
    // Otherwise it must be 64 lowercase hex digits, the form sha256_hex gives.
    if (!p->empty() && !is_hash(*p))
        return fail("the role record's prev is not a hash");
    c.prev = *p;
    return c;
}

Parsed<std::vector<std::string>> account_list(const Strict &value, std::string_view label) {
    if (!value.is_array())
        return fail(std::string(label) + " is not a list");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto &item : value) {
        // The type test has to come first, since get_ref throws when the item is not text.
        if (!item.is_string() || !is_account_id(item.get_ref<const std::string &>()))
            return fail(std::string(label) + " is not a list of account ids");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Looks at neighbours only, which is enough: if each item is greater than the one before, the
// whole list is sorted and free of repeats. For a, c, b it fails at the third item. Empty and
// one-item lists pass.
Parsed<void> check_sorted(std::span<const std::string> items, std::string_view label) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i] == items[i - 1])
            return fail(std::string(label) + " holds a duplicate");
        if (items[i] < items[i - 1])
            return fail(std::string(label) + " is not sorted");
    }
    return {};
}

// All five fields are required and no others are allowed, so settings are never filled in from
// defaults. The first problem found decides the error text.
Parsed<Settings> parse_settings(const Strict &object) {
    static constexpr std::string_view keys[] = {"defaultAgents", "noAgents", "agentCeiling",
                                                "suspiciousOff", "agentFiles"};
    if (!keys_within(object, keys))
        return fail("the role record's settings has a field it may not hold");
    Settings s;

    const Strict *def = field(object, "defaultAgents");
    if (!def)
        return fail("the role record's settings has no defaultAgents");
    const std::string *word = text_of(def);
    if (!word)
        return fail("the role record's settings defaultAgents is not a word");
    if (*word == "no agents")
        s.no_agents_by_default = true;
    else if (*word != "allowed")
        return fail("the role record's settings defaultAgents is neither allowed nor no agents");

    const Strict *no = field(object, "noAgents");
    if (!no)
        return fail("the role record's settings has no noAgents");
    constexpr std::string_view no_label = "the role record's settings noAgents";
    auto list = account_list(*no, no_label);
    if (!list)
        return std::unexpected(list.error());
    if (auto ok = check_sorted(*list, no_label); !ok)
        return std::unexpected(ok.error());
    s.no_agents = std::move(*list);

    const Strict *ceiling = field(object, "agentCeiling");
    if (!ceiling)
        return fail("the role record's settings has no agentCeiling");
    if (!ceiling->is_null()) {
        // Anything that is not an unsigned number becomes 0 and so fails the range check below
        // with the same message. Thus 0, 601, -5 and text are refused, 1 and 600 pass, and the
        // value always fits 16 bits.
        std::uint64_t v = ceiling->is_number_unsigned() ? ceiling->get<std::uint64_t>() : 0;
        if (v < 1 || v > 600)
            return fail("the role record's settings agentCeiling is not a whole number from 1 to "
                        "600");
        s.agent_ceiling = static_cast<std::uint16_t>(v);
    }

    const Strict *off = field(object, "suspiciousOff");
    if (!off)
        return fail("the role record's settings has no suspiciousOff");
    if (!off->is_boolean())
        return fail("the role record's settings suspiciousOff is not true or false");
    s.suspicious_off = off->get<bool>();

    const Strict *files = field(object, "agentFiles");
    if (!files)
        return fail("the role record's settings has no agentFiles");
    const std::string *f = text_of(files);
    if (!f)
        return fail("the role record's settings agentFiles is not a word");
    if (*f == "review")
        s.agent_files = AgentFiles::Review;
    else if (*f == "never")
        s.agent_files = AgentFiles::Never;
    else if (*f == "own")
        s.agent_files = AgentFiles::Own;
    else
        return fail("the role record's settings agentFiles is not review, never or own");
    return s;
}

namespace {

// "by" and "at", shared by both kinds.
template <class R> Parsed<void> read_by_at(const Strict &object, R &r) {
    const Strict *by = field(object, "by");
    if (!by)
        return fail("the role record has no by");
    const std::string *b = text_of(by);
    if (!b || !is_account_id(*b))
        return fail("the role record's by is not an account id");
    r.by = *b;

    const Strict *at = field(object, "at");
    if (!at)
        return fail("the role record has no time at");
    // Negative times get a message of their own; text, fractions and values above the signed
    // 64-bit range fall through to the next check.
    if (at->is_number_integer() && !at->is_number_unsigned() && at->get<std::int64_t>() < 0)
        return fail("the role record is dated before 1970");
    if (!at->is_number_unsigned() || at->get<std::uint64_t>() > max_n)
        return fail("the role record's at is not a whole number");
    r.at = static_cast<std::int64_t>(at->get<std::uint64_t>());
    return {};
}

} // namespace

Parsed<Record> parse_private(const Strict &object) {
    auto common = common_room(object);
    if (!common)
        return std::unexpected(common.error());
    // The people, by and at are placeholders here and are filled in below before the record is
    // returned.
    PrivateRecord r{common->room, common->n, common->prev, {}, {}, 0};

    const Strict *people = field(object, "private");
    // The size is settled before the loop indexes the array, because reading past the end of a
    // constant JSON array is undefined.
    if (!people || !people->is_array() || people->size() != 2)
        return fail("the role record's private is not two account ids");
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string *id = text_of(&(*people)[i]);
        if (!id || !is_account_id(*id))
            return fail("the role record's private is not two account ids");
        r.people[i] = *id;
    }
    if (r.people[0] == r.people[1])
        return fail("the role record's private holds the same id twice");
    // One order per pair means the same two people cannot be written in two ways with different
    // hashes.
    if (r.people[0] > r.people[1])
        return fail("the role record's private is not sorted");

    if (auto ok = read_by_at(object, r); !ok)
        return std::unexpected(ok.error());
    return Record{std::move(r)};
}

Parsed<Record> parse_room(const Strict &object) {
    auto common = common_room(object);
    if (!common)
        return std::unexpected(common.error());
    RoomRecord r;
    r.room = std::move(common->room);
    r.n = common->n;
    r.prev = std::move(common->prev);

    const Strict *owner = field(object, "owner");
    if (!owner)
        return fail("the role record has no owner");
    const std::string *o = text_of(owner);
    if (!o || !is_account_id(*o))
        return fail("the role record's owner is not an account id");
    r.owner = *o;

    const Strict *admins = field(object, "admins");
    if (!admins)
        return fail("the role record has no admins");
    constexpr std::string_view label = "the role record's admins";
    auto list = account_list(*admins, label);
    if (!list)
        return std::unexpected(list.error());
    if (auto ok = check_sorted(*list, label); !ok)
        return std::unexpected(ok.error());
    // Keeps the owner and admin roles apart, so no account holds both in one record. The owner
    // must already be read at this point.
    if (contains(*list, r.owner))
        return fail("the role record lists the owner among the admins");
    r.admins = std::move(*list);

    const Strict *settings = field(object, "settings");
    if (!settings)
        return fail("the role record has no settings");
    if (!settings->is_object())
        return fail("the role record's settings is not an object");
    auto s = parse_settings(*settings);
    if (!s)
        return std::unexpected(s.error());
    r.settings = std::move(*s);

    if (auto ok = read_by_at(object, r); !ok)
        return std::unexpected(ok.error());
    return Record{std::move(r)};
}

// The single way from text to a Record. It settles the form first, then the allowed keys, then the
// values, so an error about a value appears only once the set of keys is acceptable. It looks at
// the record alone: signature, chain and dates against the clock are left to check_step_inner.
Parsed<Record> Record::parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        // Depends on the wording of the JSON reader's error. If that wording changes, repeated
        // fields are still refused, but with the general message.
        if (value.error().text.starts_with("duplicate key"))
            return fail("the role record has a field twice");
        return fail("the role record is not a JSON object");
    }
    if (!value->is_object() || too_deep(*value, 1))
        return fail("the role record is not a JSON object");

    // Presence alone decides, whatever the value's type. A record with a private field of the
    // wrong type is therefore read as private and gets that form's error.
    bool is_private = field(*value, "private") != nullptr;
    bool is_room = field(*value, "owner") || field(*value, "admins") || field(*value, "settings");
    if (is_private && is_room)
        return fail("the role record names both an owner and a private list");
    if (!is_private && !is_room)
        return fail("the role record names neither an owner nor a private list");

    static constexpr std::string_view room_keys[] = {"room",   "n",        "prev", "owner",
                                                     "admins", "settings", "by",   "at"};
    static constexpr std::string_view private_keys[] = {"room", "n", "prev", "private", "by", "at"};
    bool known = is_private ? keys_within(*value, private_keys) : keys_within(*value, room_keys);
    if (!known)
        return fail("the role record has a field it may not hold");

    return is_private ? parse_private(*value) : parse_room(*value);
}

// ---- hashes, links and signing ----

std::string sha256_hex(std::string_view text) {
    return encoding::hex(crypto::sha256(crypto::view(text)));
}

// Parses and hashes a text without checking its signature or its place in a chain, and leaves the
// signature empty. The hash is taken before the text is moved into the result.
Parsed<Checked> Checked::from_text(std::string text) {
    auto record = Record::parse(text);
    if (!record)
        return std::unexpected(record.error());
    std::string hash = sha256_hex(text);
    return Checked{std::move(text), {}, std::move(hash), std::move(*record)};
}

// Checks one step of a chain; a null previous means the opening record. The caller has to pass the
// account key of the person in by, as the two are not compared here, and with no key the signature
// is not checked. The result holds the hash that the next record must name in its prev, so records
// are checked in order, each result serving as previous for the next.
Parsed<Checked> check_step_inner(const Checked *previous, const SignedRecord &record,
                                 std::optional<crypto::ByteView> signer_key, std::int64_t now) {
    auto parsed = Record::parse(record.text);
    if (!parsed)
        return std::unexpected(parsed.error());
    const Record &r = *parsed;

    if (signer_key) {
        auto sig = encoding::hex_decode(record.sig);
        if (!sig)
            return fail("the role record's signature is not hex");
        if (!crypto::ed25519_verify(*signer_key, signed_bytes(record.text), *sig))
            return fail("the role record's signature is not the signer's account key");
    }

    // Allows for clocks that differ by up to a day, and stops at the largest value instead of
    // overflowing. With now at 1,000 the limit is 86,401,000, and a record dated exactly then
    // still passes.
    std::int64_t limit = now > std::numeric_limits<std::int64_t>::max() - day_ms
                             ? std::numeric_limits<std::int64_t>::max()
                             : now + day_ms;
    if (r.at() > limit)
        return fail("the role record is dated more than a day ahead");

    if (r.is_private() && r.n() != 0)
        return fail("a private chat holds only its opening role record");

    if (!previous) {
        if (r.n() != 0)
            return fail("the opening role record is not numbered 0");
        if (!r.prev().empty())
            return fail("the opening role record names a record before it");
        // With no earlier record to grant rights, the first signer must be someone the record
        // itself names: the owner, or one of the two people.
        if (const auto *room = r.room_record()) {
            if (room->by != room->owner)
                return fail("the opening role record must be signed by the room's owner");
        } else {
            const auto &p = *r.private_record();
            if (p.by != p.people[0] && p.by != p.people[1])
                return fail("a private chat's opening role record must be signed by one of its two "
                            "people");
        }
    } else {
        const Record &before = previous->record;
        if (r.room() != before.room())
            return fail("the role record is for another room");
        // This check and the next one ensure that both records are room records, which the
        // dereferences of room_record further down rely on.
        if (before.is_private())
            return fail("a private chat holds only its opening role record");
        if (r.is_private())
            return fail("a private chat's role record cannot follow an ordinary room's record");
        // Gaps and repeats both fail: after number 4 only 5 is accepted. A parsed n is at most the
        // largest signed value, so adding 1 cannot wrap.
        if (r.n() != before.n() + 1)
            return fail("the role record's n does not follow the one before it");
        if (r.prev() != previous->hash)
            return fail("the role record's prev is not the record before it");
        // Equal times are allowed, so two changes within the same millisecond can follow each
        // other.
        if (r.at() < before.at())
            return fail("the role record is dated before the record before it");

        const RoomRecord &now_r = *r.room_record();
        const RoomRecord &prev_r = *before.room_record();
        // Rights come from the previous record, so nobody can grant themselves a role in the
        // record they sign. If A owns the room and B is admin, B may change settings, but a record
        // by B that adds C as admin is refused. A may hand the room to C, and C can then sign from
        // the following record on.
        if (now_r.by != prev_r.owner) {
            if (!contains(prev_r.admins, now_r.by))
                return fail("the role record must be signed by the room's owner or an admin");
            // Comparing the lists item by item is enough because parsing has already required both
            // to be sorted and without repeats.
            if (now_r.owner != prev_r.owner || now_r.admins != prev_r.admins)
                return fail("an admin may change the room's settings only");
        }
    }

    // Moves the parsed record out, so r must not be used after this line.
    return Checked{record.text, record.sig, sha256_hex(record.text), std::move(*parsed)};
}

// Reads its own text back before signing, so a record that parse would refuse, such as one with
// the owner among its admins, gives an error and no signature. It does not check that the key
// belongs to the person in by.
Parsed<SignedRecord> sign_with(const crypto::Ed25519KeyPair &key, const Record &record) {
    std::string text = record.to_json();
    if (auto back = Record::parse(text); !back)
        return std::unexpected(back.error());
    auto sig = crypto::ed25519_sign(key.seed, signed_bytes(text));
    if (!sig)
        return fail("the role record could not be signed: " + sig.error().message());
    return SignedRecord{std::move(text), encoding::hex(*sig)};
}

// Narrows the recorded roles to people who are present and not excluded. With owner A, admins B
// and C, A and B present and A excluded, the result has no owner and B as its only admin; nobody
// is moved up to fill the gap. A private chat has no roles, so its result is empty.
Effective effective_roles(const Checked &checked, std::span<const std::string> present,
                          std::span<const std::string> excluded) {
    Effective e;
    const RoomRecord *r = checked.record.room_record();
    if (!r)
        return e;
    auto counts = [&](const std::string &person) {
        return contains(present, person) && !contains(excluded, person);
    };
    if (counts(r->owner))
        e.owner = r->owner;
    for (const auto &admin : r->admins)
        if (counts(admin))
            e.admins.push_back(admin);
    return e;
}

// Permission, ownership and admin rank are tested before the noAgents list, so they win over it.
// The roles are the effective ones: an admin who is named in noAgents and is not present loses
// that precedence and is refused, unless allowed is set.
bool may_bring_agents(const Effective &effective, const Settings &settings, bool allowed,
                      std::string_view person) {
    if (allowed)
        return true;
    if (effective.owner && *effective.owner == person)
        return true;
    if (contains(effective.admins, person))
        return true;
    if (settings.no_agents.empty())
        return true;
    return !contains(settings.no_agents, person);
}

std::string account_fingerprint(crypto::ByteView public_key) {
    auto digest = crypto::sha256(public_key);
    // The first 10 of the digest's 32 bytes give 20 hex digits, the length is_account_fingerprint
    // expects; the two have to change together.
    return encoding::hex(std::span<const std::uint8_t>(digest).first(10));
}

bool is_account_fingerprint(std::string_view text) {
    return text.size() == 20 && is_lower_hex(text);
}

} // namespace role_record
