// One identity's local encrypted database: opening, keying and the reads and writes of the
// rest of the program. A Store is used by one thread at a time and starts no threads.
#pragma once

#include "core/src/db.h"
#include "core/src/store_error.h"
#include "core/src/store_messages.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using Bytes = std::vector<std::uint8_t>;

// The folder of kept files for a database path: its parent joined with "files" ("." when the
// path has no parent).
std::filesystem::path files_dir_of(const std::filesystem::path& db_path);

class Store {
public:
    // Opens an existing store (`existing` true) or creates a new one, keys it with the raw
    // 32-byte key, proves the key, switches to a write-ahead log and migrates the schema.
    // NotFound / AlreadyExists / WrongKey leave the file as it was.
    static Result<Store> open(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                              bool existing);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    db::Connection& conn() { return conn_; }
    const std::filesystem::path& files_dir() const { return files_dir_; }

    // Brings the schema to the current version; run once by open().
    Result<void> migrate();

    // ---- schema and migrations ----


    // ---- local settings and device bookkeeping ----


    // ---- messages and profiles ----
    // Reads that name a message take its room too and see only that room's message. A message
    // is withheld when it is hidden as suspicious or its author device is not accepted yet.

    // Every message of the room, deleted ones included, ordered by sent_at and then id; the
    // texts of an unaccepted device's messages read as empty.
    Result<std::vector<Message>> messages(std::string_view room);
    // The message's file references in the order written.
    Result<std::vector<message::FileRef>> files(std::string_view room, std::string_view message_id);
    // The message's mentions as (index, mention) by index; none for an unaccepted author.
    Result<std::vector<std::pair<std::int64_t, message::Mention>>>
    mentions(std::string_view room, std::string_view message_id);
    // Every reaction on the message as (person, emoji), ordered by person.
    Result<std::vector<std::pair<std::string, std::string>>> reactions(std::string_view room,
                                                                       std::string_view message_id);
    // The room's resume marks, ordered by time and then id.
    Result<std::vector<ResumeMark>> resumes(std::string_view room);
    // Whether the message mentions this device's person (or one of its agents); false without
    // an own identity or for an unaccepted author.
    Result<bool> mentions_me(std::string_view room, std::string_view message_id);
    // Up to `limit` messages not deleted whose arrival number is above `after`, by number.
    Result<std::vector<std::pair<std::int64_t, Message>>>
    messages_arrived_after(std::int64_t after, std::int64_t limit);
    // The message if it has an arrival number and is not deleted.
    Result<std::optional<Message>> arrived_message(std::string_view room,
                                                   std::string_view message_id);
    // The highest arrival number of all messages, deleted ones included.
    Result<std::optional<std::int64_t>> newest_arrived();
    // The highest arrival number among messages sent before `before`.
    Result<std::optional<std::int64_t>> newest_arrived_older_than(std::int64_t before);
    // The latest sent_at of all messages of all rooms.
    Result<std::optional<std::int64_t>> newest_message_at();
    // The message's attachments as (name, text) in the order written; empty when withheld.
    Result<std::vector<Attachment>> text_attachments(std::string_view room,
                                                     std::string_view message_id);
    // Whether the room holds that message and it is withheld.
    Result<bool> message_is_withheld(std::string_view room, std::string_view message_id);
    // The ids of the room's withheld messages that are not deleted, in no set order.
    Result<std::vector<std::string>> withheld_messages(std::string_view room);
    // Runs `check` over the author's name in the room (`name_of`), the text, the attachments'
    // names and texts (none for a withheld message) and the files' names; true when it finds
    // anything.
    Result<bool> message_is_suspicious(const Message& message, const IncomingCheck& check,
                                       const PersonName& name_of);
    // The room's automatic agent posts since the last person's or released post or resume mark.
    Result<std::uint32_t> agent_posts_in_a_row(std::string_view room);
    // Removes this device's own post that the relay refused, with every row that hangs on it,
    // in one transaction. Anything else is Refused and removes nothing.
    Result<void> forget_failed_post(std::string_view room, std::string_view message_id);
    // (room, UTF-8 bytes of texts, first texts and attachment texts) over messages not
    // deleted, for each room that has one; in no set order.
    Result<std::vector<std::pair<std::string, std::uint64_t>>> text_bytes_by_room();

    // ---- full-text search ----


    // ---- rooms ----


    // ---- file keeping records and file asks ----


    // ---- people, account keys and key changes ----


    // ---- member generations and roles in force ----


    // ---- stored role chain, role heads and role holders ----


    // ---- MLS rooms: identity, key packages, groups ----


    // ---- outbox and received log entries ----


private:
    Store(db::Connection conn, std::filesystem::path files_dir)
        : conn_(std::move(conn)), files_dir_(std::move(files_dir)) {}

    db::Connection conn_;
    std::filesystem::path files_dir_;
};

}  // namespace store
