/*
 * Seals an account's person data into bytes that open again only with the same account key, and
 * checks, writes and reads drafts, answer requests and their answers as JSON. Sealing signs the
 * written data, wraps text and signature in a JSON body and encrypts that body; opening undoes
 * these steps in reverse and refuses at the first one that fails. Records are read in two stages:
 * the readers from JSON settle only field names and types and report a plain string, while the
 * check functions settle lengths, formats and ranges and report a StoreError. Neither stage calls
 * the other, so a caller that takes in a record needs both. No state is kept between calls; the
 * functions share only two constant labels.
 */
#include "core/store/drafts.h"

#include "core/records/message.h"
#include "core/records/utf8.h"
#include "core/store/settings.h"
#include "crypto/encoding.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace drafts {

namespace {

// Put in front of the text that is signed, so a signature made here holds for no text signed
// without this label. Changing it makes verify fail for everything signed so far.
constexpr std::string_view data_label = "quendal person data v1:";
// The info input of the key derivation in person_key. Changing it yields another key, and data
// sealed before no longer opens.
constexpr std::string_view data_info = "quendal person data v1";

// Builds the exact bytes that are signed: the label, then the text. seal_with_account and verify
// must both go through here, or their signatures stop matching.
Bytes labelled(crypto::ByteView text) {
    Bytes b(data_label.begin(), data_label.end());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// A view into the same bytes without a copy, so it must not outlive the buffer behind `b`.
std::string_view as_text(crypto::ByteView b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

// The refusal already wrapped as unexpected, so a check can return it directly whatever its
// result's value type is.
std::unexpected<store::StoreError> refuse(std::string_view label, std::string_view rule) {
    return std::unexpected(refused(label, rule));
}

// at_most(32, "files") gives "at most 32 files are allowed".
std::string at_most(std::size_t n, std::string_view what) {
    return "at most " + std::to_string(n) + " " + std::string(what) + " are allowed";
}

// ---- strict reading ----

using Keys = std::initializer_list<std::string_view>;

std::string key_list(Keys keys) {
    std::string out;
    for (auto k : keys) {
        if (!out.empty())
            out += ", ";
        out += k;
    }
    return out;
}

// Checks that the value is an object with only known members and all required ones.
std::optional<std::string> check_members(const json::Ordered &v, std::string_view record, Keys keys,
                                         Keys required) {
    if (!v.is_object())
        return std::string(record) + " must be a JSON object";
    // Unknown names are looked for before missing ones, so a misspelt required field is reported
    // under the name that was written, together with the list of allowed names.
    for (const auto &[k, _] : v.items())
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            return "unknown field \"" + k + "\" in " + std::string(record) + ", expected one of " +
                   key_list(keys);
    for (auto k : required)
        if (!v.contains(k))
            return std::string(record) + " has no field \"" + std::string(k) + "\"";
    return std::nullopt;
}

std::string wrong_type(std::string_view record, std::string_view key, std::string_view type) {
    return "the field \"" + std::string(key) + "\" of " + std::string(record) + " must be " +
           std::string(type);
}

// Looks the key up with at(), so the field must exist; callers run check_members with the key
// among the required ones first. The result is an error text, and none means success.
std::optional<std::string> read_text(const json::Ordered &v, std::string_view record,
                                     const char *key, std::string &out) {
    const auto &m = v.at(key);
    if (!m.is_string())
        return wrong_type(record, key, "a string");
    out = m.get<std::string>();
    return std::nullopt;
}

// A missing field and an explicit null mean the same and leave `out` as it was. This matches
// to_json, which writes null for an absent value.
std::optional<std::string> read_opt_text(const json::Ordered &v, std::string_view record,
                                         const char *key, std::optional<std::string> &out) {
    if (!v.contains(key) || v.at(key).is_null())
        return std::nullopt;
    const auto &m = v.at(key);
    if (!m.is_string())
        return wrong_type(record, key, "a string or null");
    out = m.get<std::string>();
    return std::nullopt;
}

// A missing field leaves `out` untouched, but null is refused, unlike in read_opt_text. Items are
// appended as they are read, so `out` may be partly filled on an error; the callers here then give
// up the whole record.
std::optional<std::string> read_texts(const json::Ordered &v, std::string_view record,
                                      const char *key, std::vector<std::string> &out) {
    if (!v.contains(key))
        return std::nullopt;
    const auto &m = v.at(key);
    if (!m.is_array())
        return wrong_type(record, key, "a list of strings");
    for (const auto &e : m) {
        if (!e.is_string())
            return wrong_type(record, key, "a list of strings");
        out.push_back(e.get<std::string>());
    }
    return std::nullopt;
}

std::optional<std::string> read_time(const json::Ordered &v, std::string_view record,
                                     const char *key, std::int64_t &out) {
    const auto &m = v.at(key);
    // Unsigned values above the signed maximum must be caught before the conversion below, which
    // would turn them into another number: 9223372036854775807 passes and 9223372036854775808 is
    // refused. Fractions are refused too. Zero and negative numbers pass here and are left to the
    // `at` rules of check_draft and check_request.
    if (!m.is_number_integer() ||
        (m.is_number_unsigned() &&
         m.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        return wrong_type(record, key, "a whole number that fits 64 bits");
    out = m.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

// ---- sealing ----

store::Result<crypto::Secret> person_key(std::span<const std::uint8_t> account_key) {
    // The account's private bytes are the input of the derivation, with no salt, and 32 bytes come
    // out. The same account key therefore gives the same key each time, which is how
    // open_with_account gets back the key used for sealing without it being stored.
    auto ikm = settings::private_bytes(account_key);
    if (!ikm)
        return std::unexpected(ikm.error());
    auto key = crypto::hkdf({}, *ikm, crypto::view(data_info), 32);
    if (!key)
        return std::unexpected(store::StoreError::db(key.error().message()));
    return std::move(*key);
}

// `data_text` is the text without the label, byte for byte as it was signed. JSON that was parsed
// and written again may differ in spacing or order and then fails.
bool verify(crypto::ByteView public_key, crypto::ByteView data_text, crypto::ByteView sig) {
    return crypto::ed25519_verify(public_key, labelled(data_text), sig);
}

store::Result<Bytes> seal_with_account(std::span<const std::uint8_t> account_key,
                                       const json::Sorted &data) {
    // Both secrets are derived before anything is written: the key pair signs and the person key
    // encrypts, so a bad account key fails with its own error before any other work.
    auto pair = settings::key_pair(account_key);
    if (!pair)
        return std::unexpected(pair.error());
    auto key = person_key(account_key);
    if (!key)
        return std::unexpected(key.error());
    auto written = json::write_exact(data);
    if (!written)
        return std::unexpected(
            store::StoreError::db("the person data could not be written: " + written.error()));
    // These bytes are what gets signed, so the same string must go into the body below; writing
    // `data` a second time would risk a different text.
    const std::string text = std::move(*written);
    auto sig = crypto::ed25519_sign(pair->seed, labelled(crypto::view(text)));
    if (!sig)
        return std::unexpected(
            store::StoreError::db("the person data could not be signed: " + sig.error().message()));
    // The data travels as a JSON string inside the body, not as a nested object. Parsing the body
    // then gives back the signed text exactly, whatever the order or spacing within it.
    json::Ordered body = json::Ordered::object();
    body["data"] = text;
    body["sig"] = encoding::hex(*sig);
    auto body_written = json::write_exact(body);
    if (!body_written)
        return std::unexpected(store::StoreError::db(
            "the sealed person data could not be written: " + body_written.error()));
    const std::string body_text = std::move(*body_written);
    // The person key is the same for each sealing with an account key, so the nonce has to be
    // fresh each time: two GCM messages under one key and nonce would expose their contents and
    // allow forged tags. It also means that sealing equal data twice gives different bytes.
    Bytes nonce(crypto::gcm_nonce_size);
    if (auto r = crypto::fill_random(nonce); !r)
        return std::unexpected(
            store::StoreError::db("the system's random source failed: " + r.error().message()));
    auto sealed = crypto::aes_gcm_seal(*key, nonce, {}, crypto::view(body_text));
    if (!sealed)
        return std::unexpected(store::StoreError::db("sealing the person data failed"));
    // The result is the nonce followed by the output of aes_gcm_seal. open_with_account splits at
    // gcm_nonce_size, so this layout must stay the same on both sides.
    nonce.insert(nonce.end(), sealed->begin(), sealed->end());
    return nonce;
}

store::Result<json::Sorted> open_with_account(std::span<const std::uint8_t> account_key,
                                              crypto::ByteView sealed) {
    // Errors in deriving the keys are passed on unchanged, while everything wrong with the sealed
    // bytes themselves is reported as refused through `no` below.
    auto pair = settings::key_pair(account_key);
    if (!pair)
        return std::unexpected(pair.error());
    auto key = person_key(account_key);
    if (!key)
        return std::unexpected(key.error());
    auto no = [](std::string why) { return std::unexpected(store::StoreError::refused(why)); };
    // The first() and subspan() calls below need at least a nonce's worth of bytes. Input of
    // exactly nonce plus tag size gets past this check; it can only hold an empty body, which then
    // fails as JSON.
    if (sealed.size() < crypto::gcm_nonce_size + crypto::gcm_tag_size)
        return no("the person data is " + std::to_string(sealed.size()) +
                  " bytes, too short to hold a nonce and a tag");
    // The tag is checked as part of opening, so nothing below parses bytes that were changed after
    // sealing or sealed under another key.
    auto plain = crypto::aes_gcm_open(*key, sealed.first(crypto::gcm_nonce_size), {},
                                      sealed.subspan(crypto::gcm_nonce_size));
    if (!plain)
        return no("the person data body does not open (it is another account's data, a "
                  "setting, or its bytes changed)");
    // Other members of the body are ignored, however often they occur; "data" and "sig" may
    // occur once.
    auto body = json::parse(as_text(*plain), json::Repeats::keep);
    if (!body)
        return no("the opened person data is not JSON: " + body.error().text);
    // The parser was told to keep repeated members, so they are looked for here. Otherwise it
    // would be unclear which of two "data" texts the signature is meant to cover. Inside this
    // `if`, `key` is the repeated name and hides the encryption key.
    if (auto key = json::repeated(*body, {"data", "sig"}))
        return no("the opened person data is not JSON: " + json::duplicate(*key).text);
    if (!body->is_object() || !body->contains("data") || !(*body)["data"].is_string())
        return no("the person data body carries no data");
    // A missing signature, one that is not a string and one that does not decode all leave this
    // empty and share one refusal.
    std::optional<Bytes> sig;
    if (body->contains("sig") && (*body)["sig"].is_string())
        sig = settings::hex_decode((*body)["sig"].get<std::string>());
    if (!sig)
        return no("the person data body's signature is missing or not hex");
    const std::string text = (*body)["data"].get<std::string>();
    // The signature is checked over the text as it came out of the body, before that text is
    // parsed, so only data signed by this account key reaches the caller.
    if (!verify(pair->public_key, crypto::view(text), *sig))
        return no("the person data's signature is not this account key's");
    auto data = json::parse_sorted(text);
    if (!data)
        return no("the person data is not JSON: " + data.error().text);
    return std::move(*data);
}

// ---- field checks ----

store::StoreError refused(std::string_view label, std::string_view rule) {
    // refused("the draft", "needs text or at least one file") gives "the draft is not valid: needs
    // text or at least one file". Rules are therefore phrased to follow the colon.
    return store::StoreError::refused(std::string(label) + " is not valid: " + std::string(rule));
}

store::Result<void> check_name(std::string_view label, std::string_view value) {
    // The size is in bytes, which equals characters for every name that can pass, since only ASCII
    // is allowed below. A name of 40 two-byte letters is 80 bytes and is refused here for its
    // length, not its letters. Refusing the empty name first also makes value[0] valid.
    if (value.empty() || value.size() > 64)
        return refuse(label, "must be 1 to 64 characters");
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The slash is not among the allowed characters, which to_json and draft_from_json depend on:
    // they join and split a mention's person and agent at a slash.
    bool ok = alnum(value[0]) && std::all_of(value.begin(), value.end(), [&](char c) {
                  return alnum(c) || c == '.' || c == '-' || c == '_';
              });
    if (!ok)
        return refuse(label, "may only hold letters, digits, '.', '-' and '_', and must start "
                             "with a letter or digit");
    return {};
}

// Uppercase digits are refused rather than folded, so one value has a single spelling and can be
// compared as plain text, as check_claim does with agents.
store::Result<void> check_hex(std::string_view label, std::string_view value) {
    bool ok = value.size() == 12 && std::all_of(value.begin(), value.end(), [](char c) {
                  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
              });
    if (!ok)
        return refuse(label, "must be exactly 12 lowercase hex characters");
    return {};
}

store::Result<void> check_room(std::string_view label, std::string_view value) {
    if (auto r = message::check_room_name(value); !r)
        return refuse(label, r.error().message());
    return {};
}

// The limit applies to utf8::count and not to the size in bytes. Only a truly empty value counts
// as empty; one made of spaces passes.
store::Result<void> check_length(std::string_view label, std::string_view value, std::size_t max) {
    if (value.empty())
        return refuse(label, "must not be empty");
    if (utf8::count(value) > max)
        return refuse(label, "must be at most " + std::to_string(max) + " characters");
    return {};
}

store::Result<void> check_message_id(std::string_view label, std::string_view value) {
    if (auto r = message::check_id(label, value); !r)
        return refuse(label, r.error().message());
    return {};
}

store::Result<void> check_why(std::string_view value) {
    if (value == "review" || value == "suspicious")
        return {};
    constexpr std::string_view held = "held: ";
    // The prefix includes its space, so "held:x" does not match. "held: " alone has a reason of
    // length 0 and falls through to the refusal below, as does a reason longer than 1000.
    if (value.starts_with(held)) {
        auto n = utf8::count(value.substr(held.size()));
        if (n >= 1 && n <= 1000)
            return {};
    }
    return refuse("the draft's why", "must be \"review\", \"suspicious\" or \"held: <reason>\"");
}

// ---- drafts ----

store::Result<void> check_draft(const Draft &d) {
    // The first broken rule is returned and the rest are not looked at, so the order here decides
    // which message a draft with several faults gets.
    if (auto r = check_name("the draft's id", d.id); !r)
        return r;
    if (auto r = check_hex("the draft's agent", d.agent); !r)
        return r;
    if (auto r = check_room("the draft's room", d.room); !r)
        return r;
    if (utf8::count(d.text) > 100000)
        return refuse("the draft's text", "must be at most 100000 characters");
    // Text of only blanks counts as none, but is accepted when a file comes with it. The text
    // itself is not trimmed or changed.
    if (utf8::trim(d.text).empty() && d.files.empty())
        return refuse("the draft", "needs text or at least one file");
    if (d.files.size() > 32)
        return refuse("the draft's files", at_most(32, "files"));
    // The position counts from 0 and becomes part of the label, so the second file's text is
    // reported as files[1].text. An empty file text is refused, even though the draft's own text
    // may be empty.
    for (std::size_t i = 0; i < d.files.size(); ++i) {
        const std::string pos = std::to_string(i);
        if (auto r = message::check_name("files[" + pos + "].name", d.files[i].name); !r)
            return refuse("a draft file's name", r.error().message());
        if (auto r = check_length("files[" + pos + "].text", d.files[i].text, 32768); !r)
            return r;
    }
    if (d.warnings.size() > 32)
        return refuse("the draft's warnings", at_most(32, "warnings"));
    for (std::size_t i = 0; i < d.warnings.size(); ++i)
        if (auto r = check_length("warnings[" + std::to_string(i) + "]", d.warnings[i], 1000); !r)
            return r;
    // An absent optional field is fine, but one that is present must hold a valid value; an empty
    // string does not stand for absent. The same goes for the model and the computer.
    if (d.reply_to)
        if (auto r = check_message_id("the draft's replyTo", *d.reply_to); !r)
            return r;
    if (d.model)
        if (auto r = check_length("the draft's model", *d.model, 100); !r)
            return r;
    if (d.computer)
        if (auto r = check_name("the draft's computer", *d.computer); !r)
            return r;
    if (auto r = check_why(d.why); !r)
        return r;
    if (d.at <= 0)
        return refuse("the draft's at", "must be a positive time in milliseconds");
    if (d.mentions.size() > 32)
        return refuse("the draft's mentions", at_most(32, "mentions"));
    // The person's rule keeps slashes out and the agent's rule fixes 12 hex digits, so a mention
    // that passes here survives being written as one string and split again.
    for (const auto &m : d.mentions) {
        if (auto r = check_name("a draft mention's person", m.person); !r)
            return r;
        if (m.agent)
            if (auto r = check_hex("a draft mention's agent", *m.agent); !r)
                return r;
    }
    return {};
}

json::Ordered to_json(const DraftFile &f) {
    json::Ordered v = json::Ordered::object();
    v["name"] = f.name;
    v["text"] = f.text;
    return v;
}

json::Ordered to_json(const Draft &d) {
    // Absent values are written as null instead of being left out; read_opt_text turns the null
    // back into none.
    auto opt = [](const std::optional<std::string> &s) {
        return s ? json::Ordered(*s) : json::Ordered(nullptr);
    };
    json::Ordered v = json::Ordered::object();
    v["id"] = d.id;
    v["agent"] = d.agent;
    v["room"] = d.room;
    v["text"] = d.text;
    v["files"] = json::Ordered::array();
    for (const auto &f : d.files)
        v["files"].push_back(to_json(f));
    v["warnings"] = d.warnings;
    v["replyTo"] = opt(d.reply_to);
    v["model"] = opt(d.model);
    v["computer"] = opt(d.computer);
    v["why"] = d.why;
    v["at"] = d.at;
    // Unlike files and warnings, which are written even when empty, mentions appear only when
    // there are some; the reader takes a missing list as empty. A mention of person p1 with agent
    // 0123456789ab becomes "p1/0123456789ab", and one without an agent just "p1".
    if (!d.mentions.empty()) {
        v["mentions"] = json::Ordered::array();
        for (const auto &m : d.mentions)
            v["mentions"].push_back(m.agent ? m.person + "/" + *m.agent : m.person);
    }
    return v;
}

// Counterpart of draft_from_text. It does not run check_draft, so the caller decides whether the
// draft must be valid first.
std::string draft_text(const Draft &d) {
    return json::write(to_json(d));
}

std::expected<DraftFile, std::string> draft_file_from_json(const json::Ordered &v) {
    constexpr std::string_view rec = "a draft file";
    // Both fields are required and no others are allowed, which also ensures the two reads below
    // find their keys. Lengths and the form of the name are left to check_draft.
    if (auto bad = check_members(v, rec, {"name", "text"}, {"name", "text"}))
        return std::unexpected(*bad);
    DraftFile f;
    if (auto bad = read_text(v, rec, "name", f.name))
        return std::unexpected(*bad);
    if (auto bad = read_text(v, rec, "text", f.text))
        return std::unexpected(*bad);
    return f;
}

std::expected<Draft, std::string> draft_from_json(const json::Ordered &v) {
    constexpr std::string_view rec = "a draft";
    // The second list holds the required fields. The others may be missing and then stay empty,
    // while an unknown name fails the whole draft, so a new field has to be added here as well as
    // in to_json.
    if (auto bad = check_members(v, rec,
                                 {"id", "agent", "room", "text", "files", "warnings", "replyTo",
                                  "model", "computer", "why", "at", "mentions"},
                                 {"id", "agent", "room", "text", "why", "at"}))
        return std::unexpected(*bad);
    Draft d;
    // Pairs each key with the member of `d` it fills. The keys are all in the required list above,
    // as read_text needs.
    for (auto [key, out] : {std::pair{"id", &d.id},
                            {"agent", &d.agent},
                            {"room", &d.room},
                            {"text", &d.text},
                            {"why", &d.why}})
        if (auto bad = read_text(v, rec, key, *out))
            return std::unexpected(*bad);
    if (v.contains("files")) {
        const auto &files = v.at("files");
        if (!files.is_array())
            return std::unexpected(wrong_type(rec, "files", "a list"));
        // The first bad file fails the whole draft; no draft comes back with some of its files
        // left out.
        for (const auto &e : files) {
            auto f = draft_file_from_json(e);
            if (!f)
                return std::unexpected(f.error());
            d.files.push_back(std::move(*f));
        }
    }
    if (auto bad = read_texts(v, rec, "warnings", d.warnings))
        return std::unexpected(*bad);
    for (auto [key, out] :
         {std::pair{"replyTo", &d.reply_to}, {"model", &d.model}, {"computer", &d.computer}})
        if (auto bad = read_opt_text(v, rec, key, *out))
            return std::unexpected(*bad);
    if (auto bad = read_time(v, rec, "at", d.at))
        return std::unexpected(*bad);
    std::vector<std::string> mentions;
    if (auto bad = read_texts(v, rec, "mentions", mentions))
        return std::unexpected(*bad);
    // Splits at the first slash: "p1" names a person, "p1/0123456789ab" a person and an agent. Odd
    // forms are not refused here: "a/b/c" gives the agent part "b/c" and "p1/" an empty one, and
    // judging them is left to check_draft.
    for (const auto &m : mentions) {
        const auto slash = m.find('/');
        d.mentions.push_back(
            slash == std::string::npos
                ? message::Mention::of_person(m)
                : message::Mention::of_agent(m.substr(0, slash), m.substr(slash + 1)));
    }
    return d;
}

// Text that is not JSON and JSON that is not a draft both come back as an error string, so the
// caller cannot tell them apart except by reading it.
std::expected<Draft, std::string> draft_from_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v)
        return std::unexpected(v.error().text);
    return draft_from_json(*v);
}

// ---- answer requests and answers ----

store::Result<void> check_request(const AnswerRequest &r) {
    // `e` holds the result of a check, so `!e` means that the check failed, and the first failure
    // is returned.
    if (r.kind != "answer")
        return refuse("the request's kind", "must be \"answer\"");
    if (auto e = check_name("the request's request", r.request); !e)
        return e;
    if (auto e = check_hex("the request's agent", r.agent); !e)
        return e;
    if (auto e = check_room("the request's room", r.room); !e)
        return e;
    // With the next check this allows 1 to 50 messages. Both run before the loop, so no more than
    // 50 ids are examined.
    if (r.messages.empty())
        return refuse("the request's messages", "must name at least one message");
    if (r.messages.size() > 50)
        return refuse("the request's messages", "select at most 50 messages");
    for (std::size_t i = 0; i < r.messages.size(); ++i)
        if (auto e = check_message_id("messages[" + std::to_string(i) + "]", r.messages[i]); !e)
            return e;
    // Mode and start are closed sets compared exactly, case included. A new value must be added
    // here, or requests that carry it are refused.
    if (r.mode != "review" && r.mode != "own")
        return refuse("the request's mode", "must be \"review\" or \"own\"");
    if (r.start != "click" && r.start != "mention" && r.start != "every")
        return refuse("the request's start", "must be \"click\", \"mention\" or \"every\"");
    if (auto e = check_name("the request's from", r.from); !e)
        return e;
    if (r.at <= 0)
        return refuse("the request's at", "must be a positive time in milliseconds");
    return {};
}

store::Result<void> check_claim(std::string_view claimed_request, std::string_view claimed_agent,
                                const AnswerRequest &r, std::int64_t now) {
    // The body is checked on its own first, so the comparisons below work on well-formed names and
    // an `at` above zero.
    if (auto e = check_request(r); !e)
        return e;
    auto names = [](std::string_view claimed, std::string_view body) {
        return "names " + std::string(claimed) + " but its body says " + std::string(body);
    };
    // The request was claimed under a name and an agent given from outside its body. Both must
    // equal what the body says, or one request could be run under the name of another.
    if (r.request != claimed_request)
        return refuse("the claimed request's request", names(claimed_request, r.request));
    if (r.agent != claimed_agent)
        return refuse("the claimed request's agent", names(claimed_agent, r.agent));
    // Compare differences, not sums, so extreme times cannot overflow.
    if (now > r.at && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(r.at) > 600000)
        return refuse("the claimed request", "is older than 10 minutes; it is not run");
    // Both limits are inclusive: with `now` at 1000000, an `at` from 400000 to 1120000 is
    // accepted, while 399999 is too old and 1120001 too far ahead. Comparing the two times first
    // keeps the unsigned difference from wrapping round.
    if (r.at > now && static_cast<std::uint64_t>(r.at) - static_cast<std::uint64_t>(now) > 120000)
        return refuse("the claimed request",
                      "is more than 2 minutes ahead of this computer's clock");
    return {};
}

store::Result<void> check_answer(const RequestAnswer &a) {
    // Tries the forms one after another; get_if gives null for a form the answer does not hold.
    if (auto *d = std::get_if<AnswerDraft>(&a))
        return check_name("the answer's draft", d->draft);
    if (auto *p = std::get_if<AnswerPosted>(&a))
        return check_message_id("the answer's posted", p->posted);
    if (auto *n = std::get_if<AnswerNoReply>(&a)) {
        // answer_from_json accepts false here because it checks only the type; this is where false
        // is turned down.
        if (!n->no_reply)
            return refuse("the answer's noReply", "must be true");
        return {};
    }
    // The three forms above have been ruled out, so get finds the remaining one. A new form of
    // answer needs its own branch before this line, or get throws for it.
    const auto &f = std::get<AnswerFailed>(a);
    if (utf8::trim(f.failed).empty())
        return refuse("the answer's failed", "must not be empty");
    // The length counts the text as it stands, with the blanks that the check above trims only for
    // its own test. The message spells the limit out as a number, so it has to be kept in step
    // with kFailedMost.
    if (utf8::count(f.failed) > kFailedMost)
        return refuse("the answer's failed", "must be at most 500 characters");
    return {};
}

json::Ordered to_json(const AnswerRequest &r) {
    // All nine fields are written each time, since request_from_json requires every one of them.
    json::Ordered v = json::Ordered::object();
    v["kind"] = r.kind;
    v["request"] = r.request;
    v["agent"] = r.agent;
    v["room"] = r.room;
    v["messages"] = r.messages;
    v["mode"] = r.mode;
    v["start"] = r.start;
    v["from"] = r.from;
    v["at"] = r.at;
    return v;
}

std::expected<AnswerRequest, std::string> request_from_json(const json::Ordered &v) {
    constexpr std::string_view rec = "an answer request";
    // One list serves as both the allowed and the required names, so a request has exactly these
    // fields, with none optional.
    Keys keys = {"kind", "request", "agent", "room", "messages", "mode", "start", "from", "at"};
    if (auto bad = check_members(v, rec, keys, keys))
        return std::unexpected(*bad);
    AnswerRequest r;
    for (auto [key, out] : {std::pair{"kind", &r.kind},
                            {"request", &r.request},
                            {"agent", &r.agent},
                            {"room", &r.room},
                            {"mode", &r.mode},
                            {"start", &r.start},
                            {"from", &r.from}})
        if (auto bad = read_text(v, rec, key, *out))
            return std::unexpected(*bad);
    // An empty list is read without complaint; check_request is what demands at least one message.
    if (auto bad = read_texts(v, rec, "messages", r.messages))
        return std::unexpected(*bad);
    if (auto bad = read_time(v, rec, "at", r.at))
        return std::unexpected(*bad);
    return r;
}

json::Ordered to_json(const RequestAnswer &a) {
    json::Ordered v = json::Ordered::object();
    // Writes exactly one member, whose name tells the form. answer_from_json relies on that to
    // choose the form again.
    if (auto *d = std::get_if<AnswerDraft>(&a))
        v["draft"] = d->draft;
    else if (auto *p = std::get_if<AnswerPosted>(&a))
        v["posted"] = p->posted;
    else if (auto *n = std::get_if<AnswerNoReply>(&a))
        v["noReply"] = n->no_reply;
    else
        v["failed"] = std::get<AnswerFailed>(a).failed;
    return v;
}

std::expected<RequestAnswer, std::string> answer_from_json(const json::Ordered &v) {
    // Exactly one member is allowed, so an object with both "draft" and "posted" is refused
    // instead of one of them being picked. A known name with the wrong type, such as a "noReply"
    // that holds text, matches no branch and ends in the same error. The values themselves are for
    // check_answer to judge.
    if (v.is_object() && v.size() == 1) {
        auto it = v.begin();
        const std::string &key = it.key();
        const json::Ordered &m = it.value();
        if (key == "draft" && m.is_string())
            return AnswerDraft{m.get<std::string>()};
        if (key == "posted" && m.is_string())
            return AnswerPosted{m.get<std::string>()};
        if (key == "noReply" && m.is_boolean())
            return AnswerNoReply{m.get<bool>()};
        if (key == "failed" && m.is_string())
            return AnswerFailed{m.get<std::string>()};
    }
    return std::unexpected(
        std::string("the value fits none of the forms of a request's answer ({\"draft\": text}, "
                    "{\"posted\": text}, {\"noReply\": true or false}, {\"failed\": text})"));
}

} // namespace drafts
