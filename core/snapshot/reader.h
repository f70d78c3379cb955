// Reading a history snapshot back: bounded line reading, the field readers and checks that
// validation and apply share, the check of a message record and the validation of every record.
// The import itself is Store::import_snapshot. Its staging tables live in the store's own
// database (so they are encrypted and on disk like it), inside the import's transaction.
#pragma once

#include "core/records/json.h"
#include "core/records/message.h"
#include "core/snapshot/apply.h"
#include "core/snapshot/snapshot.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snapshot {

// The longest line read, in bytes before its line feed: far beyond any valid record.
inline constexpr std::size_t max_line = 16 * 1024 * 1024;
// The longest message, attachment, first or draft text, in bytes.
inline constexpr std::size_t max_text = 1048576;

// Reads lines of at most `limit` bytes from a source through an 8,192-byte buffer.
class LineReader {
public:
    explicit LineReader(Reader &in, std::size_t limit = max_line) : in_(in), limit_(limit) {}
    // The next line without its line feed, or none at the end. Db "reading the snapshot failed:
    // {}" for a read failure or text that is not UTF-8, "the snapshot's line {} is longer than
    // {} bytes" as soon as a line passes the limit.
    store::Result<std::optional<std::string>> next();
    // The number of the line `next` gave last (the first is 1).
    std::uint64_t number() const { return number_; }

private:
    Reader &in_;
    std::size_t limit_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(8192);
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
    std::uint64_t number_ = 0;
};

// ---- field readers; a record that is not an object has no fields ----

// A JSON string; Db "a snapshot record has no text {}".
store::Result<std::string> required_str(const ::json::Ordered &record, std::string_view key);
// Missing or null: none; a string: its text; Db "a snapshot record's {} is not text".
store::Result<std::optional<std::string>> optional_str(const ::json::Ordered &record,
                                                       std::string_view key);
// An integer in the signed 64-bit range without fraction or exponent; Db "a snapshot record has
// no whole number {}".
store::Result<std::int64_t> required_i64(const ::json::Ordered &record, std::string_view key);
// true or false; Db "a snapshot record has no true-or-false {}" (missing, null) or "a snapshot
// record's {} is not true or false".
store::Result<bool> required_bool(const ::json::Ordered &record, std::string_view key);
// Hex text of exactly 32 bytes; Db "the snapshot's {} is not hex", "the snapshot's {} is {}
// bytes; an account key is 32".
store::Result<std::vector<std::uint8_t>> key_hex_from(const ::json::Ordered &record,
                                                      std::string_view key);
// The "key" of an "accountKey" record as bytes; Db "the snapshot's accountKey is not hex".
store::Result<std::vector<std::uint8_t>> account_key_from(const ::json::Ordered &record);
// "accepted" and "takenBack" (missing or null is false); Db "a snapshot key change's {} is not
// true or false", "a snapshot key change is taken back but not accepted".
store::Result<std::pair<bool, bool>> key_change_flags(const ::json::Ordered &record);

// Hex digits of either case; none for an odd length or another character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// Db "{} is {} bytes; a message entry is at most {}" for more than 1,048,576 bytes.
store::Result<void> check_text_len(std::string_view label, std::size_t len);
// A failed field check as Db "a snapshot record is not valid: {}".
store::StoreError format_check(const message::FormatError &e);

// The message of a "message" record with every field checked.
store::Result<store::Message> message_from(const ::json::Ordered &record);

// The checks of one record line by its "t", fields in the order they are read. For a file,
// attachment, reaction or mention, `earlier` is asked right after its "message" is read and
// refuses when no earlier line held that message. Nothing is written.
store::Result<Record>
check_record(const ::json::Ordered &record,
             const std::function<store::Result<void>(const std::string &)> &earlier);

// Drops every staging table (leftovers of an earlier import included).
store::Result<void> drop_staging(db::Connection &conn);

} // namespace snapshot
