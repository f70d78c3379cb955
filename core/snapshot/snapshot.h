// The history snapshot: one account's local history as JSON lines (a header, records, an end
// line), the byte sinks and sources it is written to and read from, and the high-water marks of
// an incremental snapshot. The writer is Store::export_snapshot(_since); it only reads the store.
#pragma once

#include "core/records/json.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace files {
class File;
class Opener;
class Sealer;
} // namespace files

namespace snapshot {

// The format version written in the header's "quendal-snapshot".
inline constexpr std::int64_t format_version = 1;

// A byte sink that takes every byte or says why not (the system's error text).
class Writer {
public:
    virtual ~Writer() = default;
    virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A byte source: up to out.size() bytes, 0 at the end, or why it could not read.
class Reader {
public:
    virtual ~Reader() = default;
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// Writes straight into an open plain file (which the caller closes).
class FileWriter final : public Writer {
public:
    explicit FileWriter(files::File &file) : file_(file) {}
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override;

private:
    files::File &file_;
};

// Writes through a sealing writer; finishing the sealed file is the caller's.
class SealerWriter final : public Writer {
public:
    explicit SealerWriter(files::Sealer &sealer) : sealer_(sealer) {}
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override;

private:
    files::Sealer &sealer_;
};

// Reads an open plain file.
class FileReader final : public Reader {
public:
    explicit FileReader(files::File &file) : file_(file) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

private:
    files::File &file_;
};

// Reads the plain bytes of a sealed file; its checks' failures are read failures.
class OpenerReader final : public Reader {
public:
    explicit OpenerReader(files::Opener &opener) : opener_(opener) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

private:
    files::Opener &opener_;
};

// The marks an incremental snapshot starts from and returns: the highest row ids written of
// each table, per room for the per-room tables. The empty marks select everything; a room
// missing from a map counts as 0.
struct SnapshotSince {
    std::int64_t pins = 0;
    std::int64_t key_changes = 0;
    std::int64_t unaccepted = 0;
    std::int64_t rooms = 0;
    std::map<std::string, std::int64_t> messages;
    std::map<std::string, std::int64_t> profiles;
    std::map<std::string, std::int64_t> seen;
    std::map<std::string, std::int64_t> drafts;
    bool operator==(const SnapshotSince &) const = default;
};

// The marks as a JSON object of the eight keys "pins", "key_changes", "unaccepted", "rooms"
// (integers) and "messages", "profiles", "seen", "drafts" (room id to integer).
::json::Sorted since_to_json(const SnapshotSince &since);
// Reads that object (all eight keys required, unknown keys ignored) or the eight values as an
// array in field order. Db "the snapshot marks are damaged: {}" otherwise.
store::Result<SnapshotSince> since_from_json(const ::json::Ordered &value);

// Writes the object as one compact line and a line feed. Db "writing a snapshot record failed:
// {}" when it cannot be written as JSON, "writing the snapshot failed: {}" when the sink fails.
store::Result<void> write_record(Writer &out, const ::json::Sorted &record);
// Writes the "message" record of one stored message.
store::Result<void> write_message(Writer &out, const store::Message &message);
// The "message" record of one stored message.
::json::Sorted message_record(const store::Message &message);

// The identity's text before its first '/'; Db "this store's identity is not a person/device
// name: {}" (quoted) when it has none.
store::Result<std::string> person_of_identity(std::string_view identity);
// Lower-case hex, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);
// Now in ms since 1970; Db "the system clock is before 1970: {}".
store::Result<std::int64_t> now_ms();

} // namespace snapshot
