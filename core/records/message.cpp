/*
 * Turns message envelopes into JSON bytes and back, and holds the field rules that both directions
 * share. `decode` tests encoding, shape, version and kind in that order, then hands the object to
 * the reader for its kind and checks the result; `encode` checks first and writes afterwards. A
 * higher version or an unknown kind is not an error but gives `NeedsNewer`. The JSON parser is
 * told to keep repeated keys, so look-ups depend on `repeated` having cleared the names in that
 * object first.
 */
#include "core/records/message.h"

#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <unicode/utf8.h>

#include <array>
#include <initializer_list>
#include <limits>

namespace message {

namespace {

using J = json::Ordered;

// These limits are applied by the checks, after a list has been read in full. The one on mentions
// also bounds the pairwise search for repeats in `check_mentions` to 496 comparisons.
constexpr std::size_t max_files = 32;
constexpr std::size_t max_mentions = 32;
constexpr std::size_t max_records = 400;
constexpr std::size_t max_model = 64;

// The order must match the alternatives of `Content`, since `kind_word` indexes this table with
// the variant's index. A new kind also needs its place in `repeated_in_kind`, `parse`, `Writer`
// and `Checker`.
constexpr std::array<std::string_view, 10> kind_words = {
    "post", "edit", "delete", "react", "seen", "typing", "room", "resume", "profile", "provider"};

// The error text in `Checker` spells these words out again, so a change here needs one there too.
constexpr std::array<std::string_view, 4> provider_words = {"anthropic", "ollama-local",
                                                            "ollama-cloud", "other"};

// ---- characters ----

// Calls f with each character's code point.
template <class F> void each_char(std::string_view s, F &&f) {
    // The loop moves on by the size `utf8::at` reports. There is no way to stop early, which is
    // why callers gather their finding in a flag.
    for (std::size_t i = 0; i < s.size();) {
        auto ch = utf8::at(s, i);
        f(ch.code);
        i += ch.size;
    }
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        // `U8_NEXT` moves `i` past the character and sets `c` negative for an ill-formed sequence,
        // including one cut off by the end of the text.
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

// Written as explicit ranges, so the result does not depend on the locale and every byte outside
// ASCII is refused.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The length must match exactly and upper-case digits are refused, so a value has just one
// accepted spelling and can be compared as text.
bool is_lower_hex(std::string_view s, std::size_t length) {
    if (s.size() != length)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Names an element in error texts: `at("files", 2)` gives "files[2]".
std::string at(std::string_view field, std::size_t i) {
    return std::string(field) + "[" + std::to_string(i) + "]";
}

Result<void> ids_rule(std::string_view field, std::string_view value, std::size_t max) {
    if (value.empty())
        return std::unexpected(invalid(field, "must not be empty"));
    // This counts bytes, which equals characters for any value that also passes the loop below, as
    // only ASCII gets through there.
    if (value.size() > max)
        return std::unexpected(
            invalid(field, "must be at most " + std::to_string(max) + " characters"));
    for (char c : value)
        if (!is_id_char(c))
            return std::unexpected(invalid(field, "may only hold letters, digits, '-' and '_'"));
    return {};
}

// ---- reading ----

// A key named in a table may occur once; other keys are ignored however often they occur.
std::optional<FormatError> repeated(const J &obj, std::initializer_list<std::string_view> named) {
    if (auto key = json::repeated(obj, named))
        return malformed("duplicate field `" + *key + "`");
    return std::nullopt;
}

FormatError missing(std::string_view key) {
    return malformed("missing field `" + std::string(key) + "`");
}

FormatError wrong_type(std::string_view key, std::string_view expected) {
    return malformed("invalid type for `" + std::string(key) + "`: expected " +
                     std::string(expected));
}

// The member, or null when absent.
const J *member(const J &obj, std::string_view key) {
    // `find` returns the first match, so a repeated key would quietly yield its first value;
    // `repeated` must have cleared the name before. The pointer leads into `obj` and is good only
    // as long as that object lives unchanged.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Result<std::string> req_string(const J &obj, std::string_view key) {
    const J *v = member(obj, key);
    if (!v)
        return std::unexpected(missing(key));
    if (!v->is_string())
        return std::unexpected(wrong_type(key, "a string"));
    return v->get<std::string>();
}

// Absent and null are none.
Result<std::optional<std::string>> opt_string(const J &obj, std::string_view key) {
    const J *v = member(obj, key);
    if (!v || v->is_null())
        return std::optional<std::string>{};
    if (!v->is_string())
        return std::unexpected(wrong_type(key, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> unsigned_value(const J &v, std::string_view key) {
    // The reader keeps only whole, non-negative numbers of up to 64 bits in this class, so -1, 1.0
    // and 1e3 are all refused.
    if (!json::is_unsigned(v))
        return std::unexpected(wrong_type(key, "an unsigned integer"));
    return v.get<std::uint64_t>();
}

Result<std::uint64_t> req_unsigned(const J &obj, std::string_view key) {
    const J *v = member(obj, key);
    if (!v)
        return std::unexpected(missing(key));
    return unsigned_value(*v, key);
}

Result<bool> req_bool(const J &obj, std::string_view key) {
    const J *v = member(obj, key);
    if (!v)
        return std::unexpected(missing(key));
    if (!v->is_boolean())
        return std::unexpected(wrong_type(key, "true or false"));
    return v->get<bool>();
}

// An array member: null when absent; `null_absent` decides whether a JSON null counts as absent.
Result<const J *> opt_array(const J &obj, std::string_view key, bool null_absent) {
    // There are three outcomes: an error, a null pointer for "no list", or the array. With
    // `null_absent` false, "files": null is a wrong type and not a missing list.
    const J *v = member(obj, key);
    if (!v || (null_absent && v->is_null()))
        return static_cast<const J *>(nullptr);
    if (!v->is_array())
        return std::unexpected(wrong_type(key, "an array"));
    return v;
}

Result<const J *> req_array(const J &obj, std::string_view key) {
    const J *v = member(obj, key);
    if (!v)
        return std::unexpected(missing(key));
    if (!v->is_array())
        return std::unexpected(wrong_type(key, "an array"));
    return v;
}

// Gives a pointer because `std::expected` cannot hold a reference; it points to `v` itself.
Result<const J *> object_at(const J &v, std::string_view key) {
    if (!v.is_object())
        return std::unexpected(wrong_type(key, "an object"));
    return &v;
}

Result<std::vector<MentionObject>> read_mentions(const J *list) {
    std::vector<MentionObject> out;
    // An absent list reads as an empty one, so callers can pass on the result of `opt_array`
    // without testing it for null.
    if (!list)
        return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto obj = object_at((*list)[i], at("mentions", i));
        if (!obj)
            return std::unexpected(obj.error());
        // Each element needs its own test, since `repeated_in_kind` looks only at the members of
        // the outer object.
        if (auto bad = repeated(**obj, {"person", "agent"}))
            return std::unexpected(*bad);
        auto person = opt_string(**obj, "person");
        if (!person)
            return std::unexpected(person.error());
        auto agent = opt_string(**obj, "agent");
        if (!agent)
            return std::unexpected(agent.error());
        // An element with both names or with neither is let through here; `mentions_from` decides
        // on that.
        out.push_back({std::move(*person), std::move(*agent)});
    }
    return out;
}

Result<std::vector<FileRef>> read_files(const J *list) {
    std::vector<FileRef> out;
    if (!list)
        return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto obj = object_at((*list)[i], at("files", i));
        if (!obj)
            return std::unexpected(obj.error());
        const J &o = **obj;
        if (auto bad = repeated(o, {"name", "size", "type", "ref", "key", "sha256"}))
            return std::unexpected(*bad);
        auto name = req_string(o, "name");
        if (!name)
            return std::unexpected(name.error());
        auto size = req_unsigned(o, "size");
        if (!size)
            return std::unexpected(size.error());
        auto type = req_string(o, "type");
        if (!type)
            return std::unexpected(type.error());
        auto ref = req_string(o, "ref");
        if (!ref)
            return std::unexpected(ref.error());
        auto key = req_string(o, "key");
        if (!key)
            return std::unexpected(key.error());
        auto sha = req_string(o, "sha256");
        if (!sha)
            return std::unexpected(sha.error());
        // The values are passed in the order `FileRef` takes them, with the type before the size,
        // which differs from the order in which they were read.
        out.push_back({std::move(*name), std::move(*type), *size, std::move(*ref), std::move(*key),
                       std::move(*sha)});
    }
    return out;
}

Result<Post> read_post(const J &o) {
    Post p;
    // Absent text leaves the field empty, and `check_post` then asks for a file. A null is refused
    // here, unlike in the optional strings below.
    if (const J *text = member(o, "text")) {
        if (!text->is_string())
            return std::unexpected(wrong_type("text", "a string"));
        p.text = text->get<std::string>();
    }
    auto reply = opt_string(o, "reply_to");
    if (!reply)
        return std::unexpected(reply.error());
    p.reply_to = std::move(*reply);
    auto files = opt_array(o, "files", false);
    if (!files)
        return std::unexpected(files.error());
    auto mentions = opt_array(o, "mentions", false);
    if (!mentions)
        return std::unexpected(mentions.error());
    auto agent = opt_string(o, "agent");
    if (!agent)
        return std::unexpected(agent.error());
    // Three states: unset for no review word, false for "reviewed", true for "edited". Keeping
    // "unset" apart is what lets the pairing with `agent` be tested further down.
    std::optional<bool> edited;
    if (const J *review = member(o, "review"); review && !review->is_null()) {
        if (!review->is_string())
            return std::unexpected(wrong_type("review", "a string"));
        const auto &word = review->get_ref<const std::string &>();
        if (word == review_word(ReviewWord::Reviewed))
            edited = false;
        else if (word == review_word(ReviewWord::Edited))
            edited = true;
        else
            return std::unexpected(malformed("unknown review word " + quoted::quote(word) +
                                             ", expected `reviewed` or `edited`"));
    }
    // The elements are read only after the types of the outer members above have passed, so a
    // wrong type in `agent` is reported before a bad entry in `mentions`.
    auto mention_objects = read_mentions(*mentions);
    if (!mention_objects)
        return std::unexpected(mention_objects.error());
    auto file_refs = read_files(*files);
    if (!file_refs)
        return std::unexpected(file_refs.error());

    // Compares presence, not content: an agent without a review word gives true against false and
    // is refused, and so is the reverse. After this test `*edited` may be read whenever there is
    // an agent.
    if (agent->has_value() != edited.has_value())
        return std::unexpected(invalid("review", "agent and review come only together"));
    if (*agent)
        p.agent = AgentAnswer{std::move(**agent), *edited};
    // The bound is the largest signed 64-bit value, 9223372036854775807. Anything above it would
    // not fit the signed field, so it is refused before the cast.
    if (const J *written = member(o, "written"); written && !written->is_null()) {
        if (!json::is_unsigned(*written) ||
            written->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(wrong_type("written", "milliseconds since 1970"));
        p.written = static_cast<std::int64_t>(written->get<std::uint64_t>());
    }
    auto list = mentions_from(*mention_objects);
    if (!list)
        return std::unexpected(list.error());
    p.mentions = std::move(*list);
    p.files = std::move(*file_refs);
    return p;
}

Result<Edit> read_edit(const J &o) {
    Edit e;
    auto target = req_string(o, "target");
    if (!target)
        return std::unexpected(target.error());
    auto text = req_string(o, "text");
    if (!text)
        return std::unexpected(text.error());
    auto mentions = opt_array(o, "mentions", false);
    if (!mentions)
        return std::unexpected(mentions.error());
    auto objects = read_mentions(*mentions);
    if (!objects)
        return std::unexpected(objects.error());
    // Turns the raw pairs into mentions with the same function as a post, so both kinds accept the
    // same forms.
    auto list = mentions_from(*objects);
    if (!list)
        return std::unexpected(list.error());
    return Edit{std::move(*target), std::move(*text), std::move(*list)};
}

Result<Effective> read_effective(const J &v) {
    auto obj = object_at(v, "effective");
    if (!obj)
        return std::unexpected(obj.error());
    if (auto bad = repeated(**obj, {"owner", "admins"}))
        return std::unexpected(*bad);
    Effective e;
    auto owner = opt_string(**obj, "owner");
    if (!owner)
        return std::unexpected(owner.error());
    e.owner = std::move(*owner);
    // An absent list leaves `admins` empty, while null is a wrong type; the owner, by contrast,
    // may be null.
    auto admins = opt_array(**obj, "admins", false);
    if (!admins)
        return std::unexpected(admins.error());
    if (*admins) {
        for (std::size_t i = 0; i < (*admins)->size(); ++i) {
            const J &a = (**admins)[i];
            if (!a.is_string())
                return std::unexpected(wrong_type(at("admins", i), "a string"));
            // The names are kept in the order received. `check_roles` demands a sorted list and
            // does not sort it, so reordering here would hide a wrong order.
            e.admins.push_back(a.get<std::string>());
        }
    }
    return e;
}

Result<RoleHead> read_roles(const J &v) {
    auto obj = object_at(v, "roles");
    if (!obj)
        return std::unexpected(obj.error());
    const J &o = **obj;
    if (auto bad = repeated(o, {"n", "hash", "effective", "keys"}))
        return std::unexpected(*bad);
    RoleHead h;
    auto n = req_unsigned(o, "n");
    if (!n)
        return std::unexpected(n.error());
    h.n = *n;
    auto hash = req_string(o, "hash");
    if (!hash)
        return std::unexpected(hash.error());
    h.hash = std::move(*hash);
    // Null counts as absent, which leaves `effective` unset; that is different from a present
    // object with no owner and no admins.
    if (const J *eff = member(o, "effective"); eff && !eff->is_null()) {
        auto e = read_effective(*eff);
        if (!e)
            return std::unexpected(e.error());
        h.effective = std::move(*e);
    }
    // The member names here are people and not fixed words, so they cannot be listed for
    // `repeated`; the pairs are walked directly instead of being looked up.
    if (const J *keys = member(o, "keys"); keys && !keys->is_null()) {
        if (!keys->is_object())
            return std::unexpected(wrong_type("keys", "an object"));
        // A key given twice keeps its last value.
        for (const auto &[person, fingerprint] : keys->get_ref<const J::object_t &>()) {
            if (!fingerprint.is_string())
                return std::unexpected(wrong_type("keys." + person, "a string"));
            h.keys[person] = fingerprint.get<std::string>();
        }
    }
    return h;
}

Result<Room> read_room(const J &o) {
    Room r;
    auto name = req_string(o, "name");
    if (!name)
        return std::unexpected(name.error());
    r.name = std::move(*name);
    if (const J *roles = member(o, "roles"); roles && !roles->is_null()) {
        auto h = read_roles(*roles);
        if (!h)
            return std::unexpected(h.error());
        r.roles = std::move(*h);
    }
    auto description = opt_string(o, "description");
    if (!description)
        return std::unexpected(description.error());
    r.description = std::move(*description);
    return r;
}

Result<Profile> read_profile(const J &o) {
    // The list must be present but may still be empty at this point; `Checker` refuses an empty
    // one.
    auto list = req_array(o, "records");
    if (!list)
        return std::unexpected(list.error());
    Profile p;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto obj = object_at((**list)[i], at("records", i));
        if (!obj)
            return std::unexpected(obj.error());
        if (auto bad = repeated(**obj, {"record", "sig"}))
            return std::unexpected(*bad);
        auto record = req_string(**obj, "record");
        if (!record)
            return std::unexpected(record.error());
        auto sig = req_string(**obj, "sig");
        if (!sig)
            return std::unexpected(sig.error());
        p.records.push_back({std::move(*record), std::move(*sig)});
    }
    return p;
}

Result<Provider> read_provider(const J &o) {
    auto agent = req_string(o, "agent");
    if (!agent)
        return std::unexpected(agent.error());
    // Any string is accepted while reading. The list of known words is applied in `Checker`, so
    // that `encode` is held to it as well.
    auto provider = req_string(o, "provider");
    if (!provider)
        return std::unexpected(provider.error());
    auto model = opt_string(o, "model");
    if (!model)
        return std::unexpected(model.error());
    auto outside = req_bool(o, "outside");
    if (!outside)
        return std::unexpected(outside.error());
    return Provider{std::move(*agent), std::move(*provider), std::move(*model), *outside};
}

// Lets the readers return their own types: an error is passed on unchanged, a value is moved into
// the variant.
template <class T> Result<Content> as_content(Result<T> &&r) {
    if (!r)
        return std::unexpected(r.error());
    return Content(std::move(*r));
}

// The keys that the reader of a known kind names, besides "v" and "kind".
std::optional<FormatError> repeated_in_kind(std::string_view kind, const J &o) {
    // Each list must hold all the names its reader looks up. If one were left out, a message
    // giving that key twice would be read with the first value instead of being refused.
    if (kind == "post")
        return repeated(o,
                        {"id", "text", "reply_to", "files", "mentions", "agent", "review", "written"});
    if (kind == "edit")
        return repeated(o, {"id", "target", "text", "mentions"});
    if (kind == "delete" || kind == "seen")
        return repeated(o, {"id", "target"});
    if (kind == "react")
        return repeated(o, {"id", "target", "emoji"});
    if (kind == "room")
        return repeated(o, {"id", "name", "roles", "description"});
    if (kind == "profile")
        return repeated(o, {"id", "records"});
    if (kind == "provider")
        return repeated(o, {"id", "agent", "provider", "model", "outside"});
    // Reached by "typing" and "resume", which have no fields of their own beyond the id.
    return repeated(o, {"id"});
}

// Reads the fields of one known kind.
Result<Content> parse(std::string_view kind, const J &o) {
    if (kind == "post")
        return as_content(read_post(o));
    if (kind == "edit")
        return as_content(read_edit(o));
    if (kind == "room")
        return as_content(read_room(o));
    if (kind == "profile")
        return as_content(read_profile(o));
    if (kind == "provider")
        return as_content(read_provider(o));
    if (kind == "typing")
        return Content(Typing{});
    if (kind == "resume")
        return Content(Resume{});
    // Only "delete", "seen" and "react" come this far, because `decode` has already sorted out
    // unknown words. A new kind without a branch above would end up being read as a reaction.
    auto target = req_string(o, "target");
    if (!target)
        return std::unexpected(target.error());
    if (kind == "delete")
        return Content(Delete{std::move(*target)});
    if (kind == "seen")
        return Content(Seen{std::move(*target)});
    auto emoji = req_string(o, "emoji");
    if (!emoji)
        return std::unexpected(emoji.error());
    return Content(React{std::move(*target), std::move(*emoji)});
}

// ---- writing ----

J mention_json(const Mention &m) {
    J o = J::object();
    // An agent goes out as one string, person and agent id joined by a slash, which
    // `mentions_from` splits again; a person goes out under its own key.
    if (m.agent)
        o["agent"] = m.person + "/" + *m.agent;
    else
        o["person"] = m.person;
    return o;
}

J mentions_json(const std::vector<Mention> &list) {
    J a = J::array();
    for (const auto &m : list)
        a.push_back(mention_json(m));
    return a;
}

J roles_json(const RoleHead &h) {
    J o = J::object();
    // The JSON type keeps insertion order, so the order of these assignments is the order in the
    // text, and moving one changes the bytes written.
    o["n"] = h.n;
    o["hash"] = h.hash;
    if (h.effective) {
        J e = J::object();
        if (h.effective->owner)
            e["owner"] = *h.effective->owner;
        // Written even when empty, as [], whereas an absent owner is left out. Both read back to
        // the same value.
        e["admins"] = h.effective->admins;
        o["effective"] = std::move(e);
    }
    // An empty map is left out and reads back as empty.
    if (!h.keys.empty()) {
        J k = J::object();
        for (const auto &[person, fingerprint] : h.keys)
            k[person] = fingerprint;
        o["keys"] = std::move(k);
    }
    return o;
}

// One overload for each alternative of the variant; `std::visit` does not compile if one is
// lacking. `o` refers to the object that `encode` has begun, so the fields follow "v", "id" and
// "kind".
struct Writer {
    J &o;
    void operator()(const Post &p) {
        // The text is written even when empty, as in a post that holds only files; the optional
        // members below appear only when they have a value.
        o["text"] = p.text;
        if (p.reply_to)
            o["reply_to"] = *p.reply_to;
        if (!p.files.empty()) {
            J a = J::array();
            for (const auto &f : p.files) {
                J fo = J::object();
                fo["name"] = f.name;
                fo["size"] = f.size;
                fo["type"] = f.type;
                fo["ref"] = f.ref;
                fo["key"] = f.key;
                fo["sha256"] = f.sha256;
                a.push_back(std::move(fo));
            }
            o["files"] = std::move(a);
        }
        if (!p.mentions.empty())
            o["mentions"] = mentions_json(p.mentions);
        // Both members are written or neither, which is the pairing `read_post` insists on.
        if (p.agent) {
            o["agent"] = p.agent->agent;
            o["review"] = review_word(p.agent->edited ? ReviewWord::Edited : ReviewWord::Reviewed);
        }
        // `check_post` has already refused negative times, so the number reads back as the
        // unsigned integer that `read_post` requires.
        if (p.written)
            o["written"] = *p.written;
    }
    void operator()(const Edit &e) {
        o["target"] = e.target;
        o["text"] = e.text;
        if (!e.mentions.empty())
            o["mentions"] = mentions_json(e.mentions);
    }
    void operator()(const Delete &d) { o["target"] = d.target; }
    void operator()(const React &r) {
        o["target"] = r.target;
        o["emoji"] = r.emoji;
    }
    void operator()(const Seen &s) { o["target"] = s.target; }
    void operator()(const Typing &) {}
    void operator()(const Room &r) {
        o["name"] = r.name;
        if (r.roles)
            o["roles"] = roles_json(*r.roles);
        if (r.description)
            o["description"] = *r.description;
    }
    void operator()(const Resume &) {}
    void operator()(const Profile &p) {
        J a = J::array();
        for (const auto &r : p.records) {
            J ro = J::object();
            ro["record"] = r.record;
            ro["sig"] = r.sig;
            a.push_back(std::move(ro));
        }
        o["records"] = std::move(a);
    }
    void operator()(const Provider &p) {
        o["agent"] = p.agent;
        o["provider"] = p.provider;
        if (p.model)
            o["model"] = *p.model;
        o["outside"] = p.outside;
    }
};

// ---- checks per kind ----

Result<void> check_post(const Post &p) {
    if (p.reply_to)
        if (auto r = check_id("reply_to", *p.reply_to); !r)
            return r;
    if (p.agent && !agent::is_agent_id(p.agent->agent))
        return std::unexpected(invalid("agent", "must be exactly 12 lower-case hex characters"));
    // The count is tested before the loop, so an overlong list is refused without looking at its
    // files.
    if (p.files.size() > max_files)
        return std::unexpected(
            invalid("files", "at most " + std::to_string(max_files) + " files are allowed"));
    for (std::size_t i = 0; i < p.files.size(); ++i) {
        const auto &f = p.files[i];
        // The prefix places an error exactly, for example "files[0].name".
        const std::string base = at("files", i);
        if (auto r = check_name(base + ".name", f.name); !r)
            return r;
        if (auto r = check_mime(base + ".type", f.type); !r)
            return r;
        if (auto r = check_file_ref(base + ".ref", f.ref); !r)
            return r;
        if (auto r = check_hex(base + ".key", f.key); !r)
            return r;
        if (auto r = check_hex(base + ".sha256", f.sha256); !r)
            return r;
    }
    if (auto r = check_mentions(p.mentions); !r)
        return r;
    if (p.files.empty() && p.text.empty())
        return std::unexpected(invalid("text", "a post needs text or at least one file"));
    // `read_post` cannot produce a negative time; this guards `encode`, where the value comes from
    // the caller.
    if (p.written && *p.written < 0)
        return std::unexpected(invalid("written", "is before 1970"));
    return {};
}

Result<void> check_roles(const RoleHead &h) {
    if (auto r = check_hex("roles.hash", h.hash); !r)
        return r;
    if (h.effective) {
        const auto &e = *h.effective;
        if (e.owner)
            if (auto r = check_account_id("roles.effective.owner", *e.owner); !r)
                return r;
        // Asking for "strictly less" between neighbours covers order and repeats at once: b before
        // a fails, and so does a before a. Starting at 1 lets lists of no or one name pass.
        for (std::size_t i = 1; i < e.admins.size(); ++i)
            if (!(e.admins[i - 1] < e.admins[i]))
                return std::unexpected(invalid("roles.effective.admins",
                                               "must be sorted and without the same person twice"));
        for (const auto &admin : e.admins) {
            if (auto r = check_account_id("roles.effective.admins", admin); !r)
                return r;
            // Without an owner there is nothing to compare with, so the rule applies only when one
            // is given.
            if (e.owner && admin == *e.owner)
                return std::unexpected(
                    invalid("roles.effective.admins", "must not name the owner"));
        }
    }
    for (const auto &[person, fingerprint] : h.keys) {
        if (auto r = check_account_id("roles.keys", person); !r)
            return r;
        // Fingerprints have 20 digits, so neither `check_hex` with its 64 nor `check_account_id`
        // with its 32 fits.
        if (!is_lower_hex(fingerprint, 20))
            return std::unexpected(invalid(
                "roles.keys", "each fingerprint must be exactly 20 lower-case hex characters"));
    }
    return {};
}

// Applies the rules of each kind to its fields. It does not see the envelope's id, which `check`
// tests before it comes here.
struct Checker {
    Result<void> operator()(const Post &p) const { return check_post(p); }
    Result<void> operator()(const Edit &e) const {
        if (auto r = check_id("target", e.target); !r)
            return r;
        // Trimmed first, so an edit that holds nothing but white space counts as empty.
        if (utf8::trim(e.text).empty())
            return std::unexpected(invalid("text", "an edit needs text"));
        return check_mentions(e.mentions);
    }
    Result<void> operator()(const Delete &d) const { return check_id("target", d.target); }
    Result<void> operator()(const React &r) const {
        if (auto c = check_id("target", r.target); !c)
            return c;
        return check_emoji(r.emoji);
    }
    Result<void> operator()(const Seen &s) const { return check_id("target", s.target); }
    Result<void> operator()(const Typing &) const { return {}; }
    Result<void> operator()(const Room &room) const {
        if (auto r = check_room_name(room.name); !r)
            return r;
        if (room.description)
            if (auto r = check_room_description(*room.description); !r)
                return r;
        if (room.roles)
            return check_roles(*room.roles);
        return {};
    }
    Result<void> operator()(const Resume &) const { return {}; }
    Result<void> operator()(const Profile &p) const {
        // The lower and upper bounds are tested before the loop, which then names the first empty
        // record by its place.
        if (p.records.empty())
            return std::unexpected(
                invalid("records", "a profile message needs at least one record"));
        if (p.records.size() > max_records)
            return std::unexpected(invalid("records", "at most " + std::to_string(max_records) +
                                                          " records are allowed"));
        for (std::size_t i = 0; i < p.records.size(); ++i)
            if (p.records[i].record.empty())
                return std::unexpected(invalid(at("records", i) + ".record", "must not be empty"));
        return {};
    }
    Result<void> operator()(const Provider &p) const {
        auto kind = agent::parse_identity(p.agent);
        if (!kind)
            return std::unexpected(invalid("agent", kind.error()));
        // A device identity parses correctly too, so it has to be turned away by its type after
        // parsing has succeeded.
        if (std::holds_alternative<agent::DeviceIdentity>(*kind))
            return std::unexpected(invalid("agent", "must be an agent key identity, not a device"));
        bool known = false;
        for (auto w : provider_words)
            known = known || p.provider == w;
        if (!known)
            return std::unexpected(
                invalid("provider", "must be anthropic, ollama-local, ollama-cloud or other"));
        if (p.model)
            return check_provider_model(*p.model);
        return {};
    }
};

} // namespace

// ---- errors ----

FormatError malformed(std::string text) {
    return FormatError(FormatError::Kind::Malformed, std::move(text));
}

FormatError invalid(std::string_view field, std::string_view rule) {
    return FormatError(FormatError::Kind::Invalid, std::string(field) + ": " + std::string(rule));
}

std::string FormatError::message() const {
    // The kind of error chooses the prefix, and `invalid` has put the field in front of the rule,
    // which gives "invalid message: text: an edit needs text".
    return (kind_ == Kind::Malformed ? "malformed message: " : "invalid message: ") + text_;
}

std::string_view review_word(ReviewWord w) {
    // `read_post` compares against these words and `Writer` puts them out, so the spelling is held
    // in one place.
    return w == ReviewWord::Edited ? "edited" : "reviewed";
}

std::string_view kind_word(const Content &content) {
    return kind_words[content.index()];
}

// ---- writer and reader ----

Result<Bytes> encode(const Envelope &envelope) {
    // Checked before anything is written, so an envelope that breaks a rule yields an error and no
    // bytes.
    if (auto r = check(envelope); !r)
        return std::unexpected(r.error());
    J o = J::object();
    // These three members come first in the text. The number is the only version `decode` reads in
    // full; a higher one makes it answer `NeedsNewer`.
    o["v"] = 1u;
    o["id"] = envelope.id;
    o["kind"] = std::string(kind_word(envelope.content));
    std::visit(Writer{o}, static_cast<const Content::variant &>(envelope.content));
    std::string text;
    try {
        // The strict handler throws on bytes that are not UTF-8. The checks do not test a post's
        // text for that, so it comes to light here as an error instead of being replaced silently.
        text = o.dump(-1, ' ', false, J::error_handler_t::strict);
    } catch (const std::exception &e) {
        return std::unexpected(malformed(std::string("could not write the JSON: ") + e.what()));
    }
    return Bytes(text.begin(), text.end());
}

Result<Decoded> decode(std::span<const std::uint8_t> bytes) {
    // Looks at the same bytes as characters, without copying them.
    return decode(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

Result<Decoded> decode(std::string_view text) {
    // Comes first because the scan below walks the text character by character.
    if (!valid_utf8(text))
        return std::unexpected(malformed("not valid UTF-8"));
    {
        // Finds the first character that is not white space and asks for '{'. An array, a bare
        // number and an empty text thus all get the same short answer, without the parser being
        // called.
        bool object = false, done = false;
        each_char(text, [&](char32_t c) {
            if (done || utf8::is_white_space(c))
                return;
            object = c == '{';
            done = true;
        });
        if (!object)
            return std::unexpected(malformed("not a JSON object"));
    }
    // Repeats are kept so that an unknown key given twice does not spoil the message; the keys
    // that matter are tested by name below.
    auto parsed = json::parse(text, json::Repeats::keep);
    if (!parsed)
        return std::unexpected(malformed(parsed.error().text));
    const J &o = *parsed;
    if (!o.is_object())
        return std::unexpected(malformed("not a JSON object"));
    // Only these two names are tested for now, because they decide whether the other members are
    // read at all.
    if (auto bad = repeated(o, {"v", "kind"}))
        return std::unexpected(*bad);

    auto v = req_unsigned(o, "v");
    if (!v)
        return std::unexpected(v.error());
    if (*v == 0)
        return std::unexpected(malformed("v must be at least 1"));
    const J *kind = member(o, "kind");
    // In version 1 a missing or non-string kind is an error. A higher version may have changed
    // that member, so {"v":2} gives `NeedsNewer` with an empty word and version 2.
    if (!kind || !kind->is_string()) {
        if (*v == 1)
            return std::unexpected(malformed("kind must be a string"));
        return Decoded(NeedsNewer{"", *v});
    }
    std::string word = kind->get<std::string>();
    // Decided before the kind or any other field is judged: {"v":2,"kind":"post"} is handed back
    // as newer even though "post" is a known word and no id is given.
    if (*v > 1)
        return Decoded(NeedsNewer{std::move(word), *v});
    bool known = false;
    for (auto w : kind_words)
        known = known || word == w;
    // An unknown word in version 1 is also reported as newer and not as malformed, so the caller
    // can tell it apart from broken text.
    if (!known)
        return Decoded(NeedsNewer{std::move(word), 1});

    // Must come before the id and the fields are looked up, since a look-up takes the first of two
    // equal keys without complaint.
    if (auto bad = repeated_in_kind(word, o))
        return std::unexpected(*bad);
    auto id = req_string(o, "id");
    if (!id)
        return std::unexpected(id.error());
    auto content = parse(word, o);
    if (!content)
        return std::unexpected(content.error());
    Envelope envelope{std::move(*id), std::move(*content)};
    // The same check as in `encode`, so received and written envelopes obey the same rules.
    if (auto r = check(envelope); !r)
        return std::unexpected(r.error());
    return Decoded(std::move(envelope));
}

std::string new_id() {
    // Sixteen bytes become 32 hex digits, which fits the 64 characters and the alphabet that
    // `check_id` allows.
    return encoding::hex(
        crypto::random_bytes(16, "the system's random source failed; message ids need it"));
}

// ---- rules ----

Result<void> check_id(std::string_view field, std::string_view value) {
    return ids_rule(field, value, 64);
}

Result<void> check_file_ref(std::string_view field, std::string_view value) {
    return ids_rule(field, value, 256);
}

Result<void> check_account_id(std::string_view field, std::string_view value) {
    // 32 digits are 16 bytes; the shorter agent ids and the longer keys and hashes have checks of
    // their own.
    if (!is_lower_hex(value, 32))
        return std::unexpected(invalid(field, "must be exactly 32 lowercase hex characters"));
    return {};
}

Result<void> check_hex(std::string_view field, std::string_view value) {
    // 64 hex digits are 32 bytes, the length of a SHA-256 digest; file keys and the roles hash are
    // held to the same length.
    if (!is_lower_hex(value, 64))
        return std::unexpected(invalid(field, "must be exactly 64 lowercase hex characters"));
    return {};
}

Result<void> check_name(std::string_view field, std::string_view value) {
    // The limit is in characters and not bytes, so a name of 255 two-byte letters, 510 bytes long,
    // is still accepted.
    auto n = utf8::count(value);
    if (n == 0)
        return std::unexpected(invalid(field, "must not be empty"));
    if (n > 255)
        return std::unexpected(invalid(field, "must be at most 255 characters"));
    bool bad = false;
    each_char(value,
              [&](char32_t c) { bad = bad || utf8::is_control(c) || c == '/' || c == '\\'; });
    if (bad)
        return std::unexpected(invalid(field, "may not hold control characters, '/' or '\\'"));
    // Both consist of permitted characters, so the scan above lets them through; in a path they
    // would stand for a directory and not a file. Only the exact names are refused, so "..a"
    // passes.
    if (value == "." || value == "..")
        return std::unexpected(invalid(field, "may not be '.' or '..'"));
    return {};
}

Result<void> check_mime(std::string_view field, std::string_view value) {
    auto n = utf8::count(value);
    if (n == 0)
        return std::unexpected(invalid(field, "must not be empty"));
    if (n > 127)
        return std::unexpected(invalid(field, "must be at most 127 characters"));
    if (utf8::has_control(value))
        return std::unexpected(invalid(field, "may not hold control characters"));
    return {};
}

// Applies the same two rules as a post does to its files, but with plain field names, for a file
// that has no place in a list yet.
Result<void> check_file(std::string_view name, std::string_view type) {
    if (auto r = check_name("name", name); !r)
        return r;
    return check_mime("type", type);
}

Result<void> check_emoji(std::string_view value) {
    if (value.empty())
        return std::unexpected(invalid("emoji", "must not be empty"));
    // Counted in bytes, since one visible emoji may be several code points: four people of four
    // bytes each, linked by three joiners of three bytes, take 25 and fit.
    if (value.size() > 32)
        return std::unexpected(invalid("emoji", "must be at most 32 bytes"));
    bool bad = false;
    each_char(value,
              [&](char32_t c) { bad = bad || utf8::is_white_space(c) || utf8::is_control(c); });
    if (bad)
        return std::unexpected(invalid("emoji", "may not hold whitespace or control characters"));
    return {};
}

Result<void> check_author(std::string_view value) {
    // The slash decides the form: without one the author must be a plain id, with one it must
    // parse as an identity, whose own error text is passed on.
    if (value.find('/') == std::string_view::npos)
        return check_id("author", value);
    auto kind = agent::parse_identity(value);
    if (!kind)
        return std::unexpected(invalid("author", kind.error()));
    return {};
}

Result<void> check_room_name(std::string_view value) {
    auto n = utf8::count(value);
    if (n == 0)
        return std::unexpected(invalid("name", "must not be empty"));
    if (n > 100)
        return std::unexpected(invalid("name", "must be at most 100 characters"));
    if (utf8::has_control(value))
        return std::unexpected(invalid("name", "may not hold control characters"));
    return {};
}

Result<void> check_room_description(std::string_view value) {
    auto n = utf8::count(value);
    // Empty is refused because absence already stands for "no description"; the two would
    // otherwise mean the same thing.
    if (n == 0)
        return std::unexpected(
            invalid("description", "must not be empty; leave it out for no description"));
    if (n > 500)
        return std::unexpected(invalid("description", "must be at most 500 characters"));
    bool bad = false;
    // The line feed, 0x0A, is the one control character let through, so a description may span
    // several lines.
    each_char(value, [&](char32_t c) { bad = bad || (utf8::is_control(c) && c != 0x0A); });
    if (bad)
        return std::unexpected(
            invalid("description", "may not hold control characters other than line breaks"));
    return {};
}

Result<void> check_provider_model(std::string_view value) {
    // There is no lower limit, so an empty model passes.
    if (utf8::count(value) > max_model)
        return std::unexpected(
            invalid("model", "must be at most " + std::to_string(max_model) + " characters"));
    return {};
}

Result<std::vector<Mention>> mentions_from(const std::vector<MentionObject> &objects) {
    std::vector<Mention> out;
    out.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto &o = objects[i];
        const std::string field = at("mentions", i);
        // Exactly one of the two names must be set; these tests make it certain that `o.agent`
        // holds a value after the branch for people.
        if (!o.person && !o.agent)
            return std::unexpected(invalid(field, "must name a person or an agent"));
        if (o.person && o.agent)
            return std::unexpected(invalid(field, "must name a person or an agent, not both"));
        if (o.person) {
            out.push_back(Mention::of_person(*o.person));
            continue;
        }
        const std::string &text = *o.agent;
        auto slash = text.find('/');
        // Demands one slash with something on both sides: "/x" fails on position 0, "ab/" because
        // 2 + 1 equals the size 3, and "a/b/c" because a second slash is found. Whether the halves
        // are proper ids is left to `check_mentions`.
        if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
            text.find('/', slash + 1) != std::string::npos)
            return std::unexpected(invalid(field, "an agent mention is \"<person>/<agent id>\""));
        out.push_back(Mention::of_agent(text.substr(0, slash), text.substr(slash + 1)));
    }
    return out;
}

Result<void> check_mentions(const std::vector<Mention> &mentions) {
    if (mentions.size() > max_mentions)
        return std::unexpected(invalid("mentions", "at most " + std::to_string(max_mentions) +
                                                       " people may be mentioned"));
    for (std::size_t i = 0; i < mentions.size(); ++i) {
        const auto &m = mentions[i];
        const std::string field = at("mentions", i);
        // An agent mention needs two valid parts, the person's account id and the agent id; errors
        // name the part that failed.
        if (m.agent) {
            if (auto r = check_account_id(field + ".agent.person", m.person); !r)
                return r;
            if (!agent::is_agent_id(*m.agent))
                return std::unexpected(
                    invalid(field + ".agent", "must be exactly 12 lower-case hex characters"));
        } else if (auto r = check_account_id(field + ".person", m.person); !r) {
            return r;
        }
        // Compares with the earlier entries only, so the later of two equal mentions is the one
        // named: if the first and third match, the error is at "mentions[2]".
        for (std::size_t j = 0; j < i; ++j)
            if (mentions[j] == m)
                return std::unexpected(
                    invalid(field, "the same person or agent is mentioned twice"));
    }
    return {};
}

Result<void> check(const Envelope &envelope) {
    // The id is tested first, so a bad one is reported before any fault in the content.
    if (auto r = check_id("id", envelope.id); !r)
        return r;
    return std::visit(Checker{}, static_cast<const Content::variant &>(envelope.content));
}

} // namespace message
