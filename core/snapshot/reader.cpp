#include "core/snapshot/reader.h"

#include "core/records/quoted.h"
#include "core/snapshot/apply.h"
#include "core/store/keys.h"
#include "core/store/store.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace snapshot {

using store::Result;
using store::StoreError;

namespace {

std::unexpected<StoreError> db_fail(const db::Error &e) {
    return std::unexpected(StoreError(e));
}

std::unexpected<StoreError> refuse(std::string text) {
    return std::unexpected(StoreError::db(std::move(text)));
}

template <class T> std::unexpected<StoreError> failed(const Result<T> &r) {
    return std::unexpected(r.error());
}

// Where the UTF-8 in `text` first goes wrong, or npos. A sequence cut at the end counts as
// wrong: lines end at a line feed, which never splits a character.
std::size_t bad_utf8(std::string_view text) {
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
        if (i + len > n)
            return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return i;
        i += len;
    }
    return std::string_view::npos;
}

const json::Ordered *field(const json::Ordered &record, std::string_view key) {
    if (!record.is_object())
        return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

bool whole_i64(const json::Ordered &v) {
    if (!v.is_number_integer())
        return false;
    return !v.is_number_unsigned() ||
           v.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Result<void> checked(const message::Result<void> &r) {
    if (!r)
        return std::unexpected(format_check(r.error()));
    return {};
}

// A text field with one of the record rules.
template <class Check>
Result<std::string> checked_str(const json::Ordered &r, std::string_view key, Check &&check) {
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

Result<void> earlier(db::Connection &conn, const json::Ordered &r) {
    auto id = required_str(r, "message");
    if (!id)
        return failed(id);
    return require_earlier_message(conn, *id);
}

Result<void> non_negative(const json::Ordered &r, std::string_view key, std::string_view why) {
    auto n = required_i64(r, key);
    if (!n)
        return failed(n);
    if (*n < 0)
        return refuse(std::string(why));
    return {};
}

// The checks of one record line; an "accountKey" record's key goes to `account_key`.
Result<void> validate_one(db::Connection &conn, std::int64_t n, const json::Ordered &r,
                          std::optional<std::vector<std::uint8_t>> &account_key) {
    auto t = field(r, "t");
    if (!t || !t->is_string())
        return refuse("a snapshot record has no type");
    const auto &type = t->get_ref<const std::string &>();
    auto ok = [](auto &&res) -> Result<void> {
        if (!res)
            return std::unexpected(res.error());
        return {};
    };
    if (type == "pin") {
        if (auto v = id_field(r, "person", "a pin person"); !v)
            return failed(v);
        if (auto v = key_hex_from(r, "accountKey"); !v)
            return failed(v);
        if (auto v = optional_str(r, "nickname"); !v)
            return failed(v);
        return non_negative(r, "firstSeen", "a snapshot pin has a time before 1970");
    }
    if (type == "keyChange") {
        if (auto v = id_field(r, "person", "a keyChange person"); !v)
            return failed(v);
        if (auto v = key_hex_from(r, "oldKey"); !v)
            return failed(v);
        if (auto v = key_hex_from(r, "newKey"); !v)
            return failed(v);
        if (auto v = non_negative(r, "firstSeen", "a snapshot key change has a time before 1970");
            !v)
            return v;
        return ok(key_change_flags(r));
    }
    if (type == "unaccepted") {
        if (auto v = checked_str(r, "identity", message::check_author); !v)
            return failed(v);
        if (auto v = id_field(r, "person", "an unaccepted person"); !v)
            return failed(v);
        return ok(key_hex_from(r, "accountKey"));
    }
    if (type == "room") {
        if (auto v = id_field(r, "id", "room"); !v)
            return failed(v);
        auto name = optional_str(r, "name");
        if (!name)
            return failed(name);
        if (*name)
            return checked(message::check_room_name(**name));
        return {};
    }
    if (type == "message") {
        auto m = message_from(r);
        if (!m)
            return failed(m);
        if (auto w = conn.run("INSERT INTO snapshot_message_ids (n, id) VALUES (?1, ?2)", n, m->id);
            !w)
            return db_fail(w.error());
        return {};
    }
    if (type == "file") {
        if (auto v = earlier(conn, r); !v)
            return v;
        if (auto v = checked_str(r, "name",
                                 [](auto &s) { return message::check_name("a file name", s); });
            !v)
            return failed(v);
        if (auto v = non_negative(r, "size", "a snapshot file is a negative number of bytes"); !v)
            return v;
        if (auto v = checked_str(r, "type",
                                 [](auto &s) { return message::check_mime("a file type", s); });
            !v)
            return failed(v);
        if (auto v = checked_str(r, "ref",
                                 [](auto &s) { return message::check_file_ref("a file ref", s); });
            !v)
            return failed(v);
        if (auto v =
                checked_str(r, "key", [](auto &s) { return message::check_hex("a file key", s); });
            !v)
            return failed(v);
        return ok(checked_str(r, "sha256",
                              [](auto &s) { return message::check_hex("a file sha256", s); }));
    }
    if (type == "attachment") {
        if (auto v = earlier(conn, r); !v)
            return v;
        if (auto v = checked_str(
                r, "name", [](auto &s) { return message::check_name("an attachment name", s); });
            !v)
            return failed(v);
        auto text = optional_str(r, "text");
        if (!text)
            return failed(text);
        if (*text)
            return check_text_len("an attachment text", (*text)->size());
        return {};
    }
    if (type == "reaction") {
        if (auto v = earlier(conn, r); !v)
            return v;
        if (auto v = id_field(r, "person", "a reaction person"); !v)
            return failed(v);
        return ok(checked_str(r, "emoji", message::check_emoji));
    }
    if (type == "mention") {
        if (auto v = earlier(conn, r); !v)
            return v;
        auto idx = required_i64(r, "idx");
        if (!idx)
            return failed(idx);
        if (*idx < 0 || *idx > 31)
            return refuse("a snapshot mention has place " + std::to_string(*idx) +
                          "; a message holds at most 32");
        if (auto v = checked_str(
                r, "person",
                [](auto &s) { return message::check_account_id("a mention person", s); });
            !v)
            return failed(v);
        if (auto w = conn.run("INSERT INTO snapshot_mention_slots (message, idx) VALUES (?1, ?2)",
                              required_str(r, "message").value(), *idx);
            !w)
            return db_fail(w.error());
        return {};
    }
    if (type == "profile") {
        if (auto v = id_field(r, "room", "a profile room"); !v)
            return failed(v);
        if (auto v = id_field(r, "person", "a profile person"); !v)
            return failed(v);
        if (auto v = required_str(r, "record"); !v)
            return failed(v);
        return ok(required_str(r, "sig"));
    }
    if (type == "seen") {
        if (auto v = id_field(r, "room", "a seen room"); !v)
            return failed(v);
        if (auto v = id_field(r, "person", "a seen person"); !v)
            return failed(v);
        return ok(id_field(r, "message", "a seen message"));
    }
    if (type == "draft") {
        if (auto v = id_field(r, "room", "a draft room"); !v)
            return failed(v);
        auto text = required_str(r, "text");
        if (!text)
            return failed(text);
        return check_text_len("a draft text", text->size());
    }
    if (type == "accountKey") {
        auto key = account_key_from(r);
        if (!key)
            return failed(key);
        if (account_key)
            return refuse("the snapshot holds more than one accountKey");
        account_key = std::move(*key);
        return {};
    }
    return refuse("the snapshot holds a record of an unknown type " + quoted::quote(type));
}

// Reads the staged record lines in order and hands each parsed one to `f`.
template <class F> Result<void> each_record(db::Connection &conn, std::int64_t lines, F &&f) {
    auto st =
        conn.query("SELECT n, line FROM snapshot_lines WHERE n >= 2 AND n < ?1 ORDER BY n", lines);
    if (!st)
        return db_fail(st.error());
    for (;;) {
        auto more = st->step();
        if (!more)
            return db_fail(more.error());
        if (!*more)
            return {};
        auto n = st->int64(0);
        auto record = json::parse(st->text(1));
        if (!record)
            return refuse("a snapshot record is not JSON: " + record.error().text);
        if (auto r = f(n, *record); !r)
            return r;
    }
}

} // namespace

Result<std::optional<std::string>> LineReader::next() {
    std::string line;
    for (;;) {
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
        if (line.size() + take > limit_)
            return refuse("the snapshot's line " + std::to_string(number_ + 1) +
                          " is longer than " + std::to_string(limit_) + " bytes");
        line.append(reinterpret_cast<const char *>(start), take);
        at_ += take;
        if (nl) {
            ++at_;
            ++number_;
            if (bad_utf8(line) != std::string_view::npos)
                return refuse("reading the snapshot failed: line " + std::to_string(number_) +
                              " is not UTF-8 text");
            return std::optional<std::string>(std::move(line));
        }
    }
    if (line.empty())
        return std::optional<std::string>();
    ++number_;
    if (bad_utf8(line) != std::string_view::npos)
        return refuse("reading the snapshot failed: line " + std::to_string(number_) +
                      " is not UTF-8 text");
    return std::optional<std::string>(std::move(line));
}

Result<std::string> required_str(const json::Ordered &record, std::string_view key) {
    auto v = field(record, key);
    if (!v || !v->is_string())
        return refuse("a snapshot record has no text " + std::string(key));
    return v->get<std::string>();
}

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

Result<std::vector<std::uint8_t>> key_hex_from(const json::Ordered &record, std::string_view key) {
    auto text = required_str(record, key);
    if (!text)
        return failed(text);
    auto bytes = hex_decode(*text);
    if (!bytes)
        return refuse("the snapshot's " + std::string(key) + " is not hex");
    if (bytes->size() != 32)
        return refuse("the snapshot's " + std::string(key) + " is " +
                      std::to_string(bytes->size()) + " bytes; an account key is 32");
    return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> account_key_from(const json::Ordered &record) {
    auto text = required_str(record, "key");
    if (!text)
        return failed(text);
    auto bytes = hex_decode(*text);
    if (!bytes)
        return refuse("the snapshot's accountKey is not hex");
    return std::move(*bytes);
}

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
        return failed(accepted);
    auto taken_back = flag("takenBack");
    if (!taken_back)
        return failed(taken_back);
    if (*taken_back && !*accepted)
        return refuse("a snapshot key change is taken back but not accepted");
    return std::pair{*accepted, *taken_back};
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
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
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

Result<void> check_text_len(std::string_view label, std::size_t len) {
    if (len <= max_text)
        return {};
    return refuse(std::string(label) + " is " + std::to_string(len) +
                  " bytes; a message entry is at most " + std::to_string(max_text));
}

StoreError format_check(const message::FormatError &e) {
    return StoreError::db("a snapshot record is not valid: " + e.message());
}

Result<store::Message> message_from(const json::Ordered &r) {
    store::Message m;
    auto id = id_field(r, "id", "a message id");
    if (!id)
        return failed(id);
    m.id = std::move(*id);
    auto room = id_field(r, "room", "a message room");
    if (!room)
        return failed(room);
    m.room = std::move(*room);
    auto author = checked_str(r, "author", message::check_author);
    if (!author)
        return failed(author);
    m.author = std::move(*author);
    auto kind = required_str(r, "authorKind");
    if (!kind)
        return failed(kind);
    if (*kind == "agent")
        m.author_kind = store::AuthorKind::Agent;
    else if (*kind != "person")
        return refuse("a snapshot message is from " + quoted::quote(*kind) +
                      ", not person or agent");
    auto sent_at = required_i64(r, "sentAt");
    if (!sent_at)
        return failed(sent_at);
    m.sent_at = *sent_at;
    auto text = required_str(r, "text");
    if (!text)
        return failed(text);
    if (auto c = check_text_len("a message text", text->size()); !c)
        return failed(c);
    m.text = std::move(*text);
    auto review = optional_str(r, "review");
    if (!review)
        return failed(review);
    if (*review) {
        if (**review == "reviewed")
            m.review = store::Review::Reviewed;
        else if (**review == "edited")
            m.review = store::Review::Edited;
        else if (**review == "automatic")
            m.review = store::Review::Automatic;
        else
            return refuse("a snapshot message has an unknown review " + quoted::quote(**review));
        if (m.author_kind != store::AuthorKind::Agent)
            return refuse(
                "a snapshot message from a person carries a review; only an agent's post does");
    }
    auto reply_to = optional_str(r, "replyTo");
    if (!reply_to)
        return failed(reply_to);
    if (*reply_to)
        if (auto c = checked(message::check_id("a reply_to", **reply_to)); !c)
            return failed(c);
    m.reply_to = std::move(*reply_to);
    auto first = optional_str(r, "firstText");
    if (!first)
        return failed(first);
    if (*first)
        if (auto c = check_text_len("a first text", (*first)->size()); !c)
            return failed(c);
    m.first_text = std::move(*first);
    auto deleted = required_bool(r, "deleted");
    if (!deleted)
        return failed(deleted);
    m.deleted = *deleted;
    auto newer = required_bool(r, "needsNewer");
    if (!newer)
        return failed(newer);
    m.needs_newer = *newer;
    if (m.needs_newer && !m.text.empty())
        return refuse("a snapshot message that needs a newer quendal must carry no text");
    if (auto hidden = field(r, "hiddenSuspicious"); hidden && !hidden->is_null()) {
        if (!hidden->is_boolean())
            return refuse("a snapshot message's hiddenSuspicious is not a boolean");
        m.hidden_suspicious = hidden->get<bool>();
    }
    m.delivery = store::Delivery::Sent;
    if (auto delivery = field(r, "delivery"); delivery && !delivery->is_null()) {
        if (!delivery->is_string() || delivery->get_ref<const std::string &>() != "failed")
            return refuse("a snapshot message's delivery is " + json::write(*delivery) +
                          ", not \"failed\" or absent");
        m.delivery = store::Delivery::Failed;
    }
    return m;
}

Result<void> require_earlier_message(db::Connection &conn, std::string_view id) {
    auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM snapshot_message_ids WHERE id = ?1)", id);
    if (!n)
        return db_fail(n.error());
    if (n->value_or(0) == 0)
        return refuse("a snapshot record names message " + std::string(id) +
                      ", which the snapshot does not hold earlier");
    return {};
}

Result<std::optional<std::vector<std::uint8_t>>> validate_records(db::Connection &conn,
                                                                  std::int64_t lines) {
    if (auto r = conn.exec("DROP TABLE IF EXISTS main.snapshot_message_ids;"
                           "DROP TABLE IF EXISTS main.snapshot_mention_slots;"
                           "CREATE TABLE main.snapshot_message_ids (n INTEGER PRIMARY KEY, "
                           "id TEXT NOT NULL);"
                           "CREATE INDEX main.snapshot_message_ids_id ON snapshot_message_ids(id);"
                           "CREATE TABLE main.snapshot_mention_slots (message TEXT NOT NULL, "
                           "idx INTEGER NOT NULL, PRIMARY KEY (message, idx));");
        !r)
        return db_fail(r.error());
    std::optional<std::vector<std::uint8_t>> account_key;
    auto walked = each_record(conn, lines, [&](std::int64_t n, const json::Ordered &record) {
        return validate_one(conn, n, record, account_key);
    });
    if (!walked)
        return failed(walked);
    if (account_key) {
        auto checked_key = rooms::check_account_key(*account_key);
        if (!checked_key)
            return failed(checked_key);
        auto stored = rooms::account_key_public_in(conn);
        if (!stored)
            return failed(stored);
        if (*stored && **stored != checked_key->public_key)
            return refuse("this history belongs to another account key");
    }
    return account_key;
}

Result<void> drop_staging(db::Connection &conn) {
    if (auto r = conn.exec("DROP TABLE IF EXISTS main.snapshot_lines;"
                           "DROP TABLE IF EXISTS main.snapshot_message_ids;"
                           "DROP TABLE IF EXISTS main.snapshot_mention_slots;"
                           "DROP TABLE IF EXISTS main.snapshot_added;");
        !r)
        return db_fail(r.error());
    return {};
}

namespace {

// Staging, checks, validation and apply; the caller removes the staging afterwards.
Result<std::pair<std::uint64_t, std::uint64_t>> import_staged(db::Connection &conn,
                                                              std::string_view person, Reader &in,
                                                              const store::IncomingCheck &screen) {
    {
        auto tx = db::Transaction::deferred(conn);
        if (!tx)
            return db_fail(tx.error());
        if (auto r = conn.exec("CREATE TABLE main.snapshot_lines (n INTEGER PRIMARY KEY, "
                               "line TEXT NOT NULL);");
            !r)
            return db_fail(r.error());
        LineReader lines(in);
        for (;;) {
            auto line = lines.next();
            if (!line)
                return failed(line);
            if (!*line)
                break;
            auto &text = **line;
            while (!text.empty() && text.back() == '\r')
                text.pop_back();
            if (text.empty())
                return refuse("the snapshot has an empty line");
            if (auto r = conn.run("INSERT INTO snapshot_lines (n, line) VALUES (?1, ?2)",
                                  static_cast<std::int64_t>(lines.number()), text);
                !r)
                return db_fail(r.error());
        }
        if (auto r = tx->commit(); !r)
            return db_fail(r.error());
    }

    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_fail(tx.error());
    auto count = conn.query_int("SELECT count(*) FROM snapshot_lines");
    if (!count)
        return db_fail(count.error());
    const std::int64_t lines = count->value_or(0);
    if (lines == 0)
        return refuse("the snapshot is empty");
    if (lines == 1)
        return refuse("the snapshot has no end record; it was cut off");

    auto line_text = [&](std::int64_t n) -> Result<std::string> {
        auto t = conn.query_text("SELECT line FROM snapshot_lines WHERE n = ?1", n);
        if (!t)
            return db_fail(t.error());
        return t->value_or(std::string());
    };
    auto first = line_text(1);
    if (!first)
        return failed(first);
    auto header = json::parse(*first);
    if (!header)
        return refuse("the snapshot's first line is not JSON: " + header.error().text);
    auto version = field(*header, "quendal-snapshot");
    if (!version || !whole_i64(*version))
        return refuse("the snapshot's first line is not a quendal snapshot header");
    auto v = version->get<std::int64_t>();
    if (v >= 2)
        return refuse("this history was made by a newer quendal; update quendal");
    if (v <= 0)
        return refuse("the snapshot version " + std::to_string(v) +
                      " is not one this quendal knows");
    auto who = field(*header, "person");
    if (!who || !who->is_string())
        return refuse("the snapshot header has no person");
    if (who->get_ref<const std::string &>() != person)
        return refuse("this history is " + who->get<std::string>() + "'s, not " +
                      std::string(person) + "'s");

    auto last = line_text(lines);
    if (!last)
        return failed(last);
    auto end = json::parse(*last);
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

    auto account_key = validate_records(conn, lines);
    if (!account_key)
        return failed(account_key);

    if (auto r = conn.exec("DROP TABLE IF EXISTS main.snapshot_added;"
                           "CREATE TABLE main.snapshot_added (id TEXT PRIMARY KEY);");
        !r)
        return db_fail(r.error());
    Counts counts;
    MissingHidden missing;
    if (*account_key)
        if (auto r = rooms::import_account_key_in(conn, **account_key); !r)
            return failed(r);
    auto applied = each_record(conn, lines, [&](std::int64_t, const json::Ordered &record) {
        auto type = field(record, "t");
        if (type && type->is_string() && type->get_ref<const std::string &>() == "accountKey")
            return Result<void>{};
        return apply_record(conn, record, counts, missing);
    });
    if (!applied)
        return failed(applied);
    if (auto r = recompute_missing_hidden(conn, missing, screen); !r)
        return failed(r);
    if (auto r = tx->commit(); !r)
        return db_fail(r.error());
    return std::pair{counts.rooms, counts.messages};
}

} // namespace

} // namespace snapshot

namespace store {

Result<std::pair<std::uint64_t, std::uint64_t>>
Store::import_snapshot(snapshot::Reader &in, const IncomingCheck &screen) {
    auto person = my_person();
    if (!person)
        return std::unexpected(person.error());
    // Staging of an earlier import that never got to its end goes first.
    if (auto r = snapshot::drop_staging(conn_); !r)
        return std::unexpected(r.error());
    auto imported = snapshot::import_staged(conn_, *person, in, screen);
    auto dropped = snapshot::drop_staging(conn_);
    if (!imported)
        return imported;
    if (!dropped)
        return std::unexpected(dropped.error());
    return imported;
}

} // namespace store
