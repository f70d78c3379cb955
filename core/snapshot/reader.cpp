/*
 * Reads a line-by-line JSON snapshot and writes it into the store as one database transaction.
 * LineReader cuts the input into lines, check_record turns a record line into a typed Record, and
 * Import drives both while it holds back the first header, record and write errors so that they
 * can be ranked at the end. Records that must wait for the account key are parked in a staging
 * table and applied once the key is in place. The two Store methods at the bottom share one helper
 * that clears the staging tables before and after the run.
 */
#include "core/snapshot/reader.h"

#include "core/records/quoted.h"
#include "core/snapshot/apply.h"
#include "core/store/keys.h"
#include "core/store/store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace snapshot {

using store::Result;
using store::StoreError;

namespace {

// Callers return this from functions with many different Result types, since an unexpected
// StoreError converts to each of them.
std::unexpected<StoreError> refuse(std::string text) {
    return std::unexpected(StoreError::db(std::move(text)));
}

// Where the UTF-8 in `text` first goes wrong, or npos. A sequence cut at the end counts as
// wrong: lines end at a line feed, which never splits a character.
std::size_t bad_utf8(std::string_view text) {
    // Returns the index of the lead byte of the bad sequence, even when a later byte is the one
    // that breaks it. The callers here only compare the result with npos.
    std::size_t i = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
        // character. A stray continuation byte (0x80 to 0xBF) and anything above 0xF4 fall through
        // to the refusal as well.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        // Must come before the loop below, which reads s[i + 1] to s[i + len - 1] without a bounds
        // check of its own.
        if (i + len > n)
            return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
            // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to
            // 0x20AC, the euro sign.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The lead byte alone can't rule these out: E0 80 80 decodes to 0, an overlong form; ED A0
        // 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the last code point.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return i;
        i += len;
    }
    return std::string_view::npos;
}

// The pointer leads into `record` and is valid only as long as that object lives unchanged. A
// record that is not an object gives nullptr, the same as a missing key, so the callers need no
// separate test for it.
const json::Ordered *field(const json::Ordered &record, std::string_view key) {
    if (!record.is_object())
        return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// An unsigned value is compared as unsigned first, because reading it as int64 would wrap:
// 9223372036854775807 passes, 9223372036854775808 does not. Numbers stored as floating point are
// refused.
bool whole_i64(const json::Ordered &v) {
    if (!v.is_number_integer())
        return false;
    return !v.is_number_unsigned() ||
           v.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Turns the message library's FormatError into a StoreError, so that the field checks can pass it
// up like their other failures.
Result<void> checked(const message::Result<void> &r) {
    if (!r)
        return std::unexpected(format_check(r.error()));
    return {};
}

// A text field with one of the record rules.
template <class Check>
Result<std::string> checked_str(const json::Ordered &r, std::string_view key, Check &&check) {
    // Presence and type are settled before the rule runs, so `check` gets a real string, though
    // possibly an empty one.
    auto v = required_str(r, key);
    if (!v)
        return v;
    if (auto c = checked(check(*v)); !c)
        return std::unexpected(c.error());
    return v;
}

Result<std::string> id_field(const json::Ordered &r, std::string_view key, std::string_view label) {
    return checked_str(r, key, [&](const std::string &v) { return message::check_id(label, v); });
}

using Earlier = std::function<Result<void>(const std::string &)>;

// The "message" of a record that hangs on one, checked to stand on an earlier line.
Result<std::string> earlier_message(const json::Ordered &r, const Earlier &earlier) {
    // The id's own form is not checked here. It has to equal the id of a message listed before,
    // and that id went through check_id when its message was read.
    auto id = required_str(r, "message");
    if (!id)
        return id;
    if (auto e = earlier(*id); !e)
        return std::unexpected(e.error());
    return id;
}

// `why` is the whole text of the refusal, not a label. Zero is accepted; a missing or non-integer
// field fails in required_i64 with its own text.
Result<std::int64_t> non_negative(const json::Ordered &r, std::string_view key,
                                  std::string_view why) {
    auto n = required_i64(r, key);
    if (!n)
        return n;
    if (*n < 0)
        return refuse(std::string(why));
    return n;
}

// Like the other check_ functions below, this reads its fields in a fixed order and returns at the
// first failure, so a record with several bad fields is refused for the earliest one in the code.
// No database access happens here.
Result<PinRecord> check_pin(const json::Ordered &r) {
    PinRecord p;
    auto person = id_field(r, "person", "a pin person");
    if (!person)
        return store::failure_of(person);
    p.person = std::move(*person);
    auto key = key_hex_from(r, "accountKey");
    if (!key)
        return store::failure_of(key);
    p.key = std::move(*key);
    auto nickname = optional_str(r, "nickname");
    if (!nickname)
        return store::failure_of(nickname);
    p.nickname = std::move(*nickname);
    auto at = non_negative(r, "firstSeen", "a snapshot pin has a time before 1970");
    if (!at)
        return store::failure_of(at);
    p.first_seen = *at;
    return p;
}

// Both keys must decode to 32 bytes. The two flags are read as a pair because one combination of
// them is refused.
Result<KeyChangeRecord> check_key_change(const json::Ordered &r) {
    KeyChangeRecord k;
    auto person = id_field(r, "person", "a keyChange person");
    if (!person)
        return store::failure_of(person);
    k.person = std::move(*person);
    auto old_key = key_hex_from(r, "oldKey");
    if (!old_key)
        return store::failure_of(old_key);
    k.old_key = std::move(*old_key);
    auto new_key = key_hex_from(r, "newKey");
    if (!new_key)
        return store::failure_of(new_key);
    k.new_key = std::move(*new_key);
    auto at = non_negative(r, "firstSeen", "a snapshot key change has a time before 1970");
    if (!at)
        return store::failure_of(at);
    k.first_seen = *at;
    auto flags = key_change_flags(r);
    if (!flags)
        return store::failure_of(flags);
    k.accepted = flags->first;
    k.taken_back = flags->second;
    return k;
}

Result<UnacceptedRecord> check_unaccepted(const json::Ordered &r) {
    UnacceptedRecord u;
    auto identity = checked_str(r, "identity", message::check_author);
    if (!identity)
        return store::failure_of(identity);
    u.identity = std::move(*identity);
    auto person = id_field(r, "person", "an unaccepted person");
    if (!person)
        return store::failure_of(person);
    u.person = std::move(*person);
    auto key = key_hex_from(r, "accountKey");
    if (!key)
        return store::failure_of(key);
    u.key = std::move(*key);
    return u;
}

Result<RoomRecord> check_room(const json::Ordered &r) {
    RoomRecord room;
    auto id = id_field(r, "id", "room");
    if (!id)
        return store::failure_of(id);
    room.id = std::move(*id);
    auto name = optional_str(r, "name");
    if (!name)
        return store::failure_of(name);
    // The outer test is on the optional, so an absent or null name skips the rule while an empty
    // string is still put to check_room_name.
    if (*name)
        if (auto c = checked(message::check_room_name(**name)); !c)
            return store::failure_of(c);
    room.name = std::move(*name);
    return room;
}

// The message is looked up before any other field is read, so a file that names an unknown message
// is refused for that reason first. A size of 0 is accepted.
Result<FileRecord> check_file(const json::Ordered &r, const Earlier &earlier) {
    FileRecord f;
    auto message = earlier_message(r, earlier);
    if (!message)
        return store::failure_of(message);
    f.message = std::move(*message);
    auto name =
        checked_str(r, "name", [](auto &s) { return message::check_name("a file name", s); });
    if (!name)
        return store::failure_of(name);
    f.name = std::move(*name);
    auto size = non_negative(r, "size", "a snapshot file is a negative number of bytes");
    if (!size)
        return store::failure_of(size);
    f.size = *size;
    auto type =
        checked_str(r, "type", [](auto &s) { return message::check_mime("a file type", s); });
    if (!type)
        return store::failure_of(type);
    f.type = std::move(*type);
    auto ref =
        checked_str(r, "ref", [](auto &s) { return message::check_file_ref("a file ref", s); });
    if (!ref)
        return store::failure_of(ref);
    f.ref = std::move(*ref);
    auto key = checked_str(r, "key", [](auto &s) { return message::check_hex("a file key", s); });
    if (!key)
        return store::failure_of(key);
    f.key = std::move(*key);
    auto sha =
        checked_str(r, "sha256", [](auto &s) { return message::check_hex("a file sha256", s); });
    if (!sha)
        return store::failure_of(sha);
    f.sha256 = std::move(*sha);
    return f;
}

Result<AttachmentRecord> check_attachment(const json::Ordered &r, const Earlier &earlier) {
    AttachmentRecord a;
    auto message = earlier_message(r, earlier);
    if (!message)
        return store::failure_of(message);
    a.message = std::move(*message);
    auto name = checked_str(r, "name",
                            [](auto &s) { return message::check_name("an attachment name", s); });
    if (!name)
        return store::failure_of(name);
    a.name = std::move(*name);
    auto text = optional_str(r, "text");
    if (!text)
        return store::failure_of(text);
    // Only a text that is present is measured; a null or absent one stays an empty optional in the
    // record.
    if (*text)
        if (auto c = check_text_len("an attachment text", (*text)->size()); !c)
            return store::failure_of(c);
    a.text = std::move(*text);
    return a;
}

Result<ReactionRecord> check_reaction(const json::Ordered &r, const Earlier &earlier) {
    ReactionRecord x;
    auto message = earlier_message(r, earlier);
    if (!message)
        return store::failure_of(message);
    x.message = std::move(*message);
    auto person = id_field(r, "person", "a reaction person");
    if (!person)
        return store::failure_of(person);
    x.person = std::move(*person);
    auto emoji = checked_str(r, "emoji", message::check_emoji);
    if (!emoji)
        return store::failure_of(emoji);
    x.emoji = std::move(*emoji);
    return x;
}

Result<MentionRecord> check_mention(const json::Ordered &r, const Earlier &earlier) {
    MentionRecord m;
    auto message = earlier_message(r, earlier);
    if (!message)
        return store::failure_of(message);
    m.message = std::move(*message);
    auto idx = required_i64(r, "idx");
    if (!idx)
        return store::failure_of(idx);
    // Places count from 0, so 32 mentions take 0 to 31 and place 32 is refused. That no two
    // mentions of one message share a place is enforced later, in Import::record.
    if (*idx < 0 || *idx > 31)
        return refuse("a snapshot mention has place " + std::to_string(*idx) +
                      "; a message holds at most 32");
    m.idx = *idx;
    // A mention's person must pass check_account_id, where a reaction's person goes through
    // check_id.
    auto person = checked_str(
        r, "person", [](auto &s) { return message::check_account_id("a mention person", s); });
    if (!person)
        return store::failure_of(person);
    m.person = std::move(*person);
    m.agent = optional_str(r, "agent");
    return m;
}

Result<ProfileRecord> check_profile(const json::Ordered &r) {
    ProfileRecord p;
    auto room = id_field(r, "room", "a profile room");
    if (!room)
        return store::failure_of(room);
    p.room = std::move(*room);
    auto person = id_field(r, "person", "a profile person");
    if (!person)
        return store::failure_of(person);
    p.person = std::move(*person);
    // The record and its signature only have to be text at this point and are passed on unchanged.
    auto record = required_str(r, "record");
    if (!record)
        return store::failure_of(record);
    p.record = std::move(*record);
    auto sig = required_str(r, "sig");
    if (!sig)
        return store::failure_of(sig);
    p.sig = std::move(*sig);
    return p;
}

// Takes no Earlier, so the message it names need not stand on an earlier line; only the form of
// its id is checked.
Result<SeenRecord> check_seen(const json::Ordered &r) {
    SeenRecord x;
    auto room = id_field(r, "room", "a seen room");
    if (!room)
        return store::failure_of(room);
    x.room = std::move(*room);
    auto person = id_field(r, "person", "a seen person");
    if (!person)
        return store::failure_of(person);
    x.person = std::move(*person);
    auto message = id_field(r, "message", "a seen message");
    if (!message)
        return store::failure_of(message);
    x.message = std::move(*message);
    return x;
}

Result<DraftRecord> check_draft(const json::Ordered &r) {
    DraftRecord d;
    auto room = id_field(r, "room", "a draft room");
    if (!room)
        return store::failure_of(room);
    d.room = std::move(*room);
    auto text = required_str(r, "text");
    if (!text)
        return store::failure_of(text);
    // The length counts bytes, not characters. An empty draft text passes, but a missing one was
    // refused just above.
    if (auto c = check_text_len("a draft text", text->size()); !c)
        return store::failure_of(c);
    d.text = std::move(*text);
    return d;
}

// Wraps a checked record in the Record variant, or carries its failure over, so that check_record
// has one return type for every kind.
template <class T> Result<Record> as_record(Result<T> &&r) {
    if (!r)
        return store::failure_of(r);
    return Record(std::move(*r));
}

} // namespace

// The bytes from at_ to end_ in buffer_ are the unread rest of the last read and carry over
// between calls. A line that spans several reads is gathered in `line`. An empty line comes back
// as an empty string, while the end of the input comes back as an empty optional, and the caller
// relies on the difference.
Result<std::optional<std::string>> LineReader::next() {
    std::string line;
    for (;;) {
        // The buffer is refilled only once it is used up, so memchr below has at least one byte to
        // search. After the input has ended, done_ keeps later calls from reading again.
        if (at_ == end_) {
            if (done_)
                break;
            auto got = in_.read(buffer_);
            if (!got)
                return refuse("reading the snapshot failed: " + got.error());
            if (*got == 0) {
                done_ = true;
                break;
            }
            at_ = 0;
            end_ = *got;
        }
        const auto *start = buffer_.data() + at_;
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(start, '\n', end_ - at_));
        std::size_t take = nl ? static_cast<std::size_t>(nl - start) : end_ - at_;
        // Tested before the append, so `line` never grows past limit_ even if no line feed ever
        // comes. The line feed itself is not counted, but a carriage return before it is. number_
        // counts finished lines, hence the + 1 for the one in progress.
        if (line.size() + take > limit_)
            return refuse("the snapshot's line " + std::to_string(number_ + 1) +
                          " is longer than " + std::to_string(limit_) + " bytes");
        line.append(reinterpret_cast<const char *>(start), take);
        at_ += take;
        if (nl) {
            // Steps over the line feed, which was not part of `take`.
            ++at_;
            ++number_;
            if (bad_utf8(line) != std::string_view::npos)
                return refuse("reading the snapshot failed: line " + std::to_string(number_) +
                              " is not UTF-8 text");
            return std::optional<std::string>(std::move(line));
        }
    }
    // Reached at the end of the input. A file that ends in a line feed leaves nothing here and
    // gives no extra empty line; a last line without one is still returned and counted.
    if (line.empty())
        return std::optional<std::string>();
    ++number_;
    if (bad_utf8(line) != std::string_view::npos)
        return refuse("reading the snapshot failed: line " + std::to_string(number_) +
                      " is not UTF-8 text");
    return std::optional<std::string>(std::move(line));
}

// A null value is refused like a missing one. An empty string passes, so a caller that needs
// content has to check for it.
Result<std::string> required_str(const json::Ordered &record, std::string_view key) {
    auto v = field(record, key);
    if (!v || !v->is_string())
        return refuse("a snapshot record has no text " + std::string(key));
    return v->get<std::string>();
}

// Absent and null both give an empty optional, while an empty string stays a value. Any other type
// is refused rather than treated as absent.
Result<std::optional<std::string>> optional_str(const json::Ordered &record, std::string_view key) {
    auto v = field(record, key);
    if (!v || v->is_null())
        return std::optional<std::string>();
    if (!v->is_string())
        return refuse("a snapshot record's " + std::string(key) + " is not text");
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::int64_t> required_i64(const json::Ordered &record, std::string_view key) {
    auto v = field(record, key);
    if (!v || !whole_i64(*v))
        return refuse("a snapshot record has no whole number " + std::string(key));
    return v->get<std::int64_t>();
}

Result<bool> required_bool(const json::Ordered &record, std::string_view key) {
    auto v = field(record, key);
    if (!v || v->is_null())
        return refuse("a snapshot record has no true-or-false " + std::string(key));
    if (!v->is_boolean())
        return refuse("a snapshot record's " + std::string(key) + " is not true or false");
    return v->get<bool>();
}

// The text must be 64 hex digits, in either case. 62 digits decode to 31 bytes and are refused
// with that count in the message.
Result<std::vector<std::uint8_t>> key_hex_from(const json::Ordered &record, std::string_view key) {
    auto text = required_str(record, key);
    if (!text)
        return store::failure_of(text);
    auto bytes = hex_decode(*text);
    if (!bytes)
        return refuse("the snapshot's " + std::string(key) + " is not hex");
    if (bytes->size() != 32)
        return refuse("the snapshot's " + std::string(key) + " is " +
                      std::to_string(bytes->size()) + " bytes; an account key is 32");
    return std::move(*bytes);
}

// Sets no length of its own, unlike key_hex_from. The bytes wait in Import's account_key_ and go
// through rooms::check_account_key before they are stored.
Result<std::vector<std::uint8_t>> account_key_from(const json::Ordered &record) {
    auto text = required_str(record, "key");
    if (!text)
        return store::failure_of(text);
    auto bytes = hex_decode(*text);
    if (!bytes)
        return refuse("the snapshot's accountKey is not hex");
    return std::move(*bytes);
}

// Returns accepted first, taken back second. A missing or null flag counts as false, so a record
// with neither flag is a change that is not accepted.
Result<std::pair<bool, bool>> key_change_flags(const json::Ordered &record) {
    auto flag = [&](std::string_view key) -> Result<bool> {
        auto v = field(record, key);
        if (!v || v->is_null())
            return false;
        if (!v->is_boolean())
            return refuse("a snapshot key change's " + std::string(key) + " is not true or false");
        return v->get<bool>();
    };
    auto accepted = flag("accepted");
    if (!accepted)
        return store::failure_of(accepted);
    auto taken_back = flag("takenBack");
    if (!taken_back)
        return store::failure_of(taken_back);
    // A change can be taken back only after it was accepted, which leaves three valid pairs:
    // false/false, true/false and true/true.
    if (*taken_back && !*accepted)
        return refuse("a snapshot key change is taken back but not accepted");
    return std::pair{*accepted, *taken_back};
}

// Empty text gives an empty vector, not nullopt, so callers that need bytes must check the size.
// Upper and lower case digits may be mixed.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // Besides refusing half a byte, this keeps text[i + 1] in the loop below within range.
    if (text.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// The limit is inclusive: a text of exactly max_text bytes passes.
Result<void> check_text_len(std::string_view label, std::size_t len) {
    if (len <= max_text)
        return {};
    return refuse(std::string(label) + " is " + std::to_string(len) +
                  " bytes; a message entry is at most " + std::to_string(max_text));
}

StoreError format_check(const message::FormatError &e) {
    return StoreError::db("a snapshot record is not valid: " + e.message());
}

// Checks everything about a message that can be judged from its own line. Whether its id clashes
// with another message is not looked at here. Some steps depend on earlier ones: the review rule
// needs the author kind, and the needsNewer rule needs the text.
Result<store::Message> message_from(const json::Ordered &r) {
    store::Message m;
    auto id = id_field(r, "id", "a message id");
    if (!id)
        return store::failure_of(id);
    m.id = std::move(*id);
    auto room = id_field(r, "room", "a message room");
    if (!room)
        return store::failure_of(room);
    m.room = std::move(*room);
    auto author = checked_str(r, "author", message::check_author);
    if (!author)
        return store::failure_of(author);
    m.author = std::move(*author);
    auto kind = required_str(r, "authorKind");
    if (!kind)
        return store::failure_of(kind);
    // "person" sets nothing and leaves author_kind at the value a new Message starts with.
    if (*kind == "agent")
        m.author_kind = store::AuthorKind::Agent;
    else if (*kind != "person")
        return refuse("a snapshot message is from " + quoted::quote(*kind) +
                      ", not person or agent");
    auto sent_at = required_i64(r, "sentAt");
    if (!sent_at)
        return store::failure_of(sent_at);
    m.sent_at = *sent_at;
    auto text = required_str(r, "text");
    if (!text)
        return store::failure_of(text);
    if (auto c = check_text_len("a message text", text->size()); !c)
        return store::failure_of(c);
    m.text = std::move(*text);
    auto review = optional_str(r, "review");
    if (!review)
        return store::failure_of(review);
    if (*review) {
        if (**review == "reviewed")
            m.review = store::Review::Reviewed;
        else if (**review == "edited")
            m.review = store::Review::Edited;
        else if (**review == "automatic")
            m.review = store::Review::Automatic;
        else
            return refuse("a snapshot message has an unknown review " + quoted::quote(**review));
        // Sits inside the test for a present review, so an agent's post without one is accepted.
        // It relies on author_kind having been set above.
        if (m.author_kind != store::AuthorKind::Agent)
            return refuse(
                "a snapshot message from a person carries a review; only an agent's post does");
    }
    auto reply_to = optional_str(r, "replyTo");
    if (!reply_to)
        return store::failure_of(reply_to);
    // Only the form of the id is checked. The message replied to may be absent from the snapshot,
    // unlike the one a reaction or file names.
    if (*reply_to)
        if (auto c = checked(message::check_id("a reply_to", **reply_to)); !c)
            return store::failure_of(c);
    m.reply_to = std::move(*reply_to);
    auto first = optional_str(r, "firstText");
    if (!first)
        return store::failure_of(first);
    if (*first)
        if (auto c = check_text_len("a first text", (*first)->size()); !c)
            return store::failure_of(c);
    m.first_text = std::move(*first);
    auto deleted = required_bool(r, "deleted");
    if (!deleted)
        return store::failure_of(deleted);
    m.deleted = *deleted;
    auto newer = required_bool(r, "needsNewer");
    if (!newer)
        return store::failure_of(newer);
    m.needs_newer = *newer;
    // The text field must still be there, because required_str has already asked for it; it has to
    // be the empty string.
    if (m.needs_newer && !m.text.empty())
        return refuse("a snapshot message that needs a newer quendal must carry no text");
    if (auto hidden = field(r, "hiddenSuspicious"); hidden && !hidden->is_null()) {
        if (!hidden->is_boolean())
            return refuse("a snapshot message's hiddenSuspicious is not a boolean");
        m.hidden_suspicious = hidden->get<bool>();
    }
    m.delivery = store::Delivery::Sent;
    // "failed" is the only value that may be written out. A message sent normally has no delivery
    // field, or null, and keeps the Sent set above.
    if (auto delivery = field(r, "delivery"); delivery && !delivery->is_null()) {
        if (!delivery->is_string() || delivery->get_ref<const std::string &>() != "failed")
            return refuse("a snapshot message's delivery is " + json::write(*delivery) +
                          ", not \"failed\" or absent");
        m.delivery = store::Delivery::Failed;
    }
    return m;
}

// The type decides which check runs. Only reactions, files, attachments and mentions get
// `earlier`, since they hang on a message. An unknown type is refused rather than skipped.
Result<Record> check_record(const json::Ordered &r, const Earlier &earlier) {
    auto t = field(r, "t");
    if (!t || !t->is_string())
        return refuse("a snapshot record has no type");
    const auto &type = t->get_ref<const std::string &>();
    if (type == "message") {
        auto m = message_from(r);
        if (!m)
            return store::failure_of(m);
        // Records whether the line stated the field at all, so that a missing or null flag can be
        // told from a stated false; the Message alone shows false for both when that is its
        // default. Other types were already refused in message_from.
        auto flag = field(r, "hiddenSuspicious");
        return Record(MessageRecord{std::move(*m), flag && flag->is_boolean()});
    }
    if (type == "reaction")
        return as_record(check_reaction(r, earlier));
    if (type == "file")
        return as_record(check_file(r, earlier));
    if (type == "attachment")
        return as_record(check_attachment(r, earlier));
    if (type == "mention")
        return as_record(check_mention(r, earlier));
    if (type == "room")
        return as_record(check_room(r));
    if (type == "pin")
        return as_record(check_pin(r));
    if (type == "keyChange")
        return as_record(check_key_change(r));
    if (type == "unaccepted")
        return as_record(check_unaccepted(r));
    if (type == "profile")
        return as_record(check_profile(r));
    if (type == "seen")
        return as_record(check_seen(r));
    if (type == "draft")
        return as_record(check_draft(r));
    if (type == "accountKey") {
        auto key = account_key_from(r);
        if (!key)
            return store::failure_of(key);
        return Record(AccountKeyRecord{std::move(*key)});
    }
    return refuse("the snapshot holds a record of an unknown type " + quoted::quote(type));
}

// IF EXISTS lets this run at any point: before an import, when there may be nothing to drop,
// inside the transaction just before the commit, and again after the run.
Result<void> drop_staging(db::Connection &conn) {
    if (auto r = conn.exec("DROP TABLE IF EXISTS main.snapshot_lines;"
                           "DROP TABLE IF EXISTS main.snapshot_message_ids;"
                           "DROP TABLE IF EXISTS main.snapshot_mention_slots;"
                           "DROP TABLE IF EXISTS main.snapshot_added;"
                           "DROP TABLE IF EXISTS main.snapshot_held;");
        !r)
        return store::db_failure(r.error());
    return {};
}

namespace {

// Records written after the account key pair wait in snapshot_held, by line number, their
// checked fields in columns a to f.
Result<void> hold(db::Connection &conn, std::int64_t n, const Record &record) {
    // Every call must pass exactly seven values, the type and then a to f, with `none` filling the
    // unused columns. held_from reads them back by position, so a change to the order here has to
    // be made there too.
    auto run = [&](const auto &...args) -> Result<void> {
        if (auto r = conn.run("INSERT INTO snapshot_held (n, t, a, b, c, d, e, f) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                              n, args...);
            !r)
            return store::db_failure(r.error());
        return {};
    };
    const db::Null none;
    if (auto *p = std::get_if<PinRecord>(&record))
        return run("pin", p->person, p->key, p->nickname, p->first_seen, none, none);
    if (auto *k = std::get_if<KeyChangeRecord>(&record))
        return run("keyChange", k->person, k->old_key, k->new_key, k->first_seen, k->accepted,
                   k->taken_back);
    if (auto *u = std::get_if<UnacceptedRecord>(&record))
        return run("unaccepted", u->identity, u->person, u->key, none, none, none);
    if (auto *p = std::get_if<ProfileRecord>(&record))
        return run("profile", p->room, p->person, p->record, p->sig, none, none);
    // after_account_key decides which records come here. A type added there also needs a branch
    // above and one in held_from, or the import is refused at this point.
    return refuse("a snapshot record of this type is not held back");
}

// Column 0 is the line number, 1 the type, and 2 to 7 are a to f as hold wrote them. The fields
// were checked before they were stored and are not checked again.
Record held_from(const db::Statement &s) {
    const auto t = s.text(1);
    if (t == "pin")
        return PinRecord{s.text(2), s.blob(3), s.opt_text(4), s.int64(5)};
    if (t == "keyChange")
        return KeyChangeRecord{s.text(2),  s.blob(3),       s.blob(4),
                               s.int64(5), s.int64(6) != 0, s.int64(7) != 0};
    if (t == "unaccepted")
        return UnacceptedRecord{s.text(2), s.text(3), s.blob(4)};
    // hold writes only four types, so whatever is left after the three tests is a profile.
    return ProfileRecord{s.text(2), s.text(3), s.text(4), s.text(5)};
}

// One import. Lines are checked as they are read; the records that touch rooms and messages are
// written at once, inside the import's transaction, the others after the account key pair.
// Refusals keep their order of precedence: a staging failure at once; then the line count, the
// header, the end line, the first failing record, the account key; then, in line order, the
// first failing write. A refusal rolls back everything, so nothing of it reaches the store.
class Import {
public:
    // The person view, the screen and the held set are kept by reference or pointer, so they must
    // outlive run. The object serves one run: its errors, counts and key are not reset.
    Import(db::Connection &conn, std::string_view person, const store::IncomingCheck &screen,
           std::set<std::string> *held, bool replace_present = false)
        : conn_(conn), person_(person), screen_(screen), held_(held),
          replace_present_(replace_present) {}

    Result<std::pair<std::uint64_t, std::uint64_t>> run(Reader &in);

private:
    void header(const std::string &line);
    void record(std::int64_t n, const std::string &line);
    Result<void> end(const std::string &line, std::int64_t lines);
    Result<void> apply_held();

    db::Connection &conn_;
    std::string_view person_;
    const store::IncomingCheck &screen_;
    std::set<std::string> *held_; // the rooms of room and message records, when asked for
    bool replace_present_;        // message records replace the stored messages they name
    // Empty until run has created the staging table that MessageIds works on; record and
    // apply_held dereference it without a test.
    std::optional<MessageIds> ids_;
    std::optional<StoreError> header_error_;
    std::optional<StoreError> record_error_;
    std::optional<StoreError> write_error_;
    // The maximum means no write has failed, so apply_held's n < ?1 then takes in all held
    // records.
    std::int64_t write_error_line_ = std::numeric_limits<std::int64_t>::max();
    std::optional<std::vector<std::uint8_t>> account_key_;
    Counts counts_;
    MissingHidden missing_;
};

// Only notes the problem in header_error_ and lets the reading go on, because a wrong line count
// is to be reported ahead of a bad header.
void Import::header(const std::string &line) {
    auto header = json::parse(line);
    if (!header) {
        header_error_ =
            StoreError::db("the snapshot's first line is not JSON: " + header.error().text);
        return;
    }
    auto version = field(*header, "quendal-snapshot");
    if (!version || !whole_i64(*version)) {
        header_error_ =
            StoreError::db("the snapshot's first line is not a quendal snapshot header");
        return;
    }
    auto v = version->get<std::int64_t>();
    // Only version 1 gets past these two tests. They come before the person is looked at, so a
    // newer format is reported as newer even if its header is laid out differently.
    if (v >= 2) {
        header_error_ = StoreError::db("this history was made by a newer quendal; update quendal");
        return;
    }
    if (v <= 0) {
        header_error_ = StoreError::db("the snapshot version " + std::to_string(v) +
                                       " is not one this quendal knows");
        return;
    }
    auto who = field(*header, "person");
    if (!who || !who->is_string()) {
        header_error_ = StoreError::db("the snapshot header has no person");
        return;
    }
    if (who->get_ref<const std::string &>() != person_)
        header_error_ = StoreError::db("this history is " + who->get<std::string>() + "'s, not " +
                                       std::string(person_) + "'s");
}

// Runs parse, check and write for one line. Failures of the first two go to record_error_ and stop
// all further work; a failed write goes to write_error_, after which lines are still checked,
// because a bad record further down outranks it.
void Import::record(std::int64_t n, const std::string &line) {
    // Past a refusal that outranks every record, the records need no further look.
    if (header_error_ || record_error_)
        return;
    auto parsed = json::parse(line);
    if (!parsed) {
        record_error_ = StoreError::db("a snapshot record is not JSON: " + parsed.error().text);
        return;
    }
    auto earlier = [&](const std::string &id) -> Result<void> {
        auto seen = ids_->seen(id);
        if (!seen)
            return store::failure_of(seen);
        if (*seen == MessageIds::Seen::not_yet)
            return refuse("a snapshot record names message " + id +
                          ", which the snapshot does not hold earlier");
        return {};
    };
    auto checked_record = check_record(*parsed, earlier);
    if (!checked_record) {
        record_error_ = checked_record.error();
        return;
    }
    const Record &rec = *checked_record;
    // Filled as the lines are read, before the outcome is known, so the set may name rooms of an
    // import that is refused in the end.
    if (held_) {
        if (auto *room = std::get_if<RoomRecord>(&rec))
            held_->insert(room->id);
        else if (auto *m = std::get_if<MessageRecord>(&rec))
            held_->insert(m->message.room);
    }
    if (auto *m = std::get_if<MentionRecord>(&rec)) {
        // The primary key on (message, idx) does the check: a second mention with the same message
        // and place fails the insert. It counts as a record error, so it stands before the
        // write_error_ test and still runs after a failed write.
        if (auto w = conn_.run("INSERT INTO snapshot_mention_slots (message, idx) VALUES (?1, ?2)",
                               m->message, m->idx);
            !w) {
            record_error_ = StoreError(w.error());
            return;
        }
    }
    // The key is only kept here. run checks and stores it after the last line, when no record has
    // failed, so it may stand anywhere among the records.
    if (auto *k = std::get_if<AccountKeyRecord>(&rec)) {
        if (account_key_)
            record_error_ = StoreError::db("the snapshot holds more than one accountKey");
        else
            account_key_ = k->key;
        return;
    }
    // Without these ids a later reaction or file would seem to name an unknown message, and that
    // false record error would hide the real write error.
    if (write_error_) {
        // Nothing is written any more; later records still need their message ids.
        if (auto *m = std::get_if<MessageRecord>(&rec))
            if (auto w = ids_->list(m->message.id); !w)
                record_error_ = w.error();
        return;
    }
    auto written = after_account_key(rec)
                       ? hold(conn_, n, rec)
                       : apply_record(conn_, rec, counts_, missing_, *ids_, replace_present_);
    if (!written) {
        // Set at most once, because the test above returns early from then on; the line number is
        // therefore that of the first failed write during reading.
        write_error_ = written.error();
        write_error_line_ = n;
    }
}

// run calls this only with two lines or more, so lines - 2 is not negative. The header and the end
// line are not counted: a file of 5 lines must state 3 records, and one of 2 lines must state 0.
Result<void> Import::end(const std::string &line, std::int64_t lines) {
    auto end = json::parse(line);
    if (!end)
        return refuse("the snapshot's last line is not JSON: " + end.error().text);
    auto t = field(*end, "t");
    if (!t || !t->is_string() || t->get_ref<const std::string &>() != "end")
        return refuse("the snapshot has no end record; it was cut off");
    auto stated = field(*end, "records");
    if (!stated || !whole_i64(*stated))
        return refuse("the snapshot's end record has no count");
    if (stated->get<std::int64_t>() != lines - 2)
        return refuse("the snapshot's end says " + std::to_string(stated->get<std::int64_t>()) +
                      " records, but it holds " + std::to_string(lines - 2));
    return {};
}

// The held records before the first failed write, in line order.
Result<void> Import::apply_held() {
    auto st =
        conn_.query("SELECT n, t, a, b, c, d, e, f FROM snapshot_held WHERE n < ?1 ORDER BY n",
                    write_error_line_);
    if (!st)
        return store::db_failure(st.error());
    for (;;) {
        auto more = st->step();
        if (!more)
            return store::db_failure(more.error());
        if (!*more)
            return {};
        if (auto r =
                apply_record(conn_, held_from(*st), counts_, missing_, *ids_, replace_present_);
            !r)
            return r;
    }
}

// Returns the numbers of rooms and messages counted. Each early return before the commit leaves
// the transaction unfinished, which undoes the staging tables along with the rows.
Result<std::pair<std::uint64_t, std::uint64_t>> Import::run(Reader &in) {
    // An immediate transaction takes SQLite's write lock at the start, so a busy database shows up
    // before any line is read.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return store::db_failure(tx.error());
    // These must exist before the first record: MessageIds uses the first, the mention check the
    // second and hold the third. They are plain CREATEs, so leftovers from an earlier import would
    // make them fail.
    if (auto r = conn_.exec("CREATE TABLE main.snapshot_message_ids (id TEXT PRIMARY KEY, "
                            "added INTEGER NOT NULL) WITHOUT ROWID;"
                            "CREATE TABLE main.snapshot_mention_slots (message TEXT NOT NULL, "
                            "idx INTEGER NOT NULL, PRIMARY KEY (message, idx));"
                            "CREATE TABLE main.snapshot_held (n INTEGER PRIMARY KEY, "
                            "t TEXT NOT NULL, a, b, c, d, e, f);");
        !r)
        return store::db_failure(r.error());
    auto ids = MessageIds::start(conn_);
    if (!ids)
        return store::failure_of(ids);
    ids_.emplace(std::move(*ids));

    // A line is a record once the next one shows it is not the last.
    LineReader lines(in);
    std::string last;
    for (;;) {
        auto line = lines.next();
        if (!line)
            return store::failure_of(line);
        if (!*line)
            break;
        auto &text = **line;
        // Accepts files with CRLF line ends. A line of nothing but carriage returns becomes empty
        // and is refused below.
        while (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.empty())
            return refuse("the snapshot has an empty line");
        const auto n = static_cast<std::int64_t>(lines.number());
        if (n == 1)
            header(text);
        else if (n > 2)
            record(n - 1, last);
        last = std::move(text);
    }
    const auto count = static_cast<std::int64_t>(lines.number());
    if (count == 0)
        return refuse("the snapshot is empty");
    if (count == 1)
        return refuse("the snapshot has no end record; it was cut off");
    // From here on the order of the tests is the order of precedence, so moving one changes which
    // refusal the user sees.
    if (header_error_)
        return std::unexpected(*header_error_);
    if (auto r = end(last, count); !r)
        return store::failure_of(r);
    if (record_error_)
        return std::unexpected(*record_error_);

    // A snapshot without an accountKey record skips this block and leaves the stored key as it is.
    if (account_key_) {
        auto checked_key = rooms::check_account_key(*account_key_);
        if (!checked_key)
            return store::failure_of(checked_key);
        auto stored = rooms::account_key_public_in(conn_);
        if (!stored)
            return store::failure_of(stored);
        // Compares public keys. With no key stored yet any valid one is taken; a stored one must
        // match, or the whole import is undone.
        if (*stored && **stored != checked_key->public_key)
            return refuse("this history belongs to another account key");
        if (auto r = rooms::import_account_key_in(conn_, *account_key_); !r)
            return store::failure_of(r);
    }
    // Has to follow the import of the account key, which is what these records were held back for,
    // and to precede the write_error_ test, since a failure here comes from an earlier line.
    if (auto r = apply_held(); !r)
        return store::failure_of(r);
    if (write_error_)
        return std::unexpected(*write_error_);
    // missing_ is passed to every apply_record call, so it is complete only once the held records
    // are applied too.
    if (auto r = recompute_missing_hidden(conn_, missing_, screen_); !r)
        return store::failure_of(r);
    // Dropped inside the transaction, so the commit that makes the imported rows visible also
    // leaves no staging tables behind.
    if (auto r = drop_staging(conn_); !r)
        return store::failure_of(r);
    if (auto r = tx->commit(); !r)
        return store::db_failure(r.error());
    return std::pair{counts_.rooms, counts_.messages};
}

} // namespace

} // namespace snapshot

namespace store {

namespace {

// `person` lives here for the whole run, which Import needs because it keeps only a view of it. If
// the store can't name its person, nothing is read or written.
Result<std::pair<std::uint64_t, std::uint64_t>>
import_snapshot_into(Store &st, db::Connection &conn, snapshot::Reader &in,
                     const IncomingCheck &screen, std::set<std::string> *held,
                     bool replace_present) {
    auto person = st.my_person();
    if (!person)
        return std::unexpected(person.error());
    // Staging of an earlier import that never got to its end goes first.
    if (auto r = snapshot::drop_staging(conn); !r)
        return std::unexpected(r.error());
    auto imported = snapshot::Import(conn, *person, screen, held, replace_present).run(in);
    // Runs whether the import succeeded or not. The import's own refusal is returned first, so a
    // failed drop can't hide it.
    auto dropped = snapshot::drop_staging(conn);
    if (!imported)
        return imported;
    if (!dropped)
        return std::unexpected(dropped.error());
    return imported;
}

} // namespace

Result<std::pair<std::uint64_t, std::uint64_t>>
Store::import_own_snapshot(snapshot::Reader &in, const IncomingCheck &screen) {
    // Message records replace the stored messages they name, and no set of rooms is collected.
    return import_snapshot_into(*this, conn_, in, screen, nullptr, true);
}

Result<std::pair<std::uint64_t, std::uint64_t>>
Store::import_snapshot(snapshot::Reader &in, const IncomingCheck &screen,
                       std::set<std::string> *held) {
    // Unlike import_own_snapshot, replacement is turned off here. `held` may be null when the
    // caller doesn't need the rooms.
    return import_snapshot_into(*this, conn_, in, screen, held, false);
}

} // namespace store
