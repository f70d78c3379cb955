// Posts with files that wait for their uploads: the post shows in its room at once with delivery
// 'waiting', each file sealed on this device beside the store, and is sealed into the outbox
// only once every file is on the relay. Each function runs one transaction of its own.
#pragma once

#include "core/records/message.h"
#include "core/store/error.h"
#include "core/store/store.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// One file of a waiting post, sealed under its key; `ref` once the relay has it.
struct WaitingFile {
    std::string name;
    std::string type;
    std::uint64_t plain_size = 0;
    std::uint64_t sealed_size = 0;
    std::string key;    // 64 lower-case hex digits
    std::string sha256; // of the sealed file
    std::optional<std::string> ref;
    bool operator==(const WaitingFile &) const = default;
};

// A post whose files are not all uploaded yet.
struct UploadWait {
    std::string post;
    std::string room;
    std::int64_t created_at = 0;
    std::vector<WaitingFile> files; // in the post's order
    bool operator==(const UploadWait &) const = default;
};

// Where file `index` of the post waits, sealed: beside the store, in "waiting-uploads".
std::filesystem::path waiting_upload_path(const Store &store, std::string_view post,
                                          std::size_t index);

// Shows the post in the room as this device's own with delivery 'waiting' (its text, mentions
// and files as given) and records that its files wait, in one transaction. The files are sealed
// at their waiting paths already. Db "this store has no identity yet"; Refused "the id {} is
// already used on this device; make ids with message::new_id"; "room {} is not on this device".
Result<void> queue_upload_wait(Store &store, std::string_view room, std::string_view post,
                               std::string_view text, const std::vector<message::Mention> &mentions,
                               const std::vector<WaitingFile> &files, std::int64_t now);

// The room's posts still waiting for uploads, oldest first (refused ones left out).
Result<std::vector<UploadWait>> upload_waits(Store &store, std::string_view room);

// The rooms with posts still waiting for uploads (refused ones left out), sorted.
Result<std::vector<std::string>> rooms_with_upload_waits(Store &store);

// The files of the room's waiting posts by post, for showing them, each with an empty
// reference: until its post is sealed no file of it is a message's file yet.
Result<std::map<std::string, std::vector<message::FileRef>>> waiting_files(Store &store,
                                                                           std::string_view room);

// Records the relay's reference of file `index` of the post.
Result<void> record_waiting_upload(Store &store, std::string_view post, std::size_t index,
                                   std::string_view ref);

// Once every file has its reference: replaces the shown post by the complete post sealed into
// the outbox under the same id, dated when it was first queued, in one transaction; the waiting
// rows go. Db "{} waits for no uploads", "{} still has files to upload"; the sealing's
// refusals (rooms::seal_envelope_in), after which nothing changed.
Result<void> seal_upload_wait(Store &store, std::string_view room, std::string_view post,
                              const IncomingCheck &suspicious);

// The post can never go: shows it failed and forgets its waiting rows; the caller removes what
// the files left on disk.
Result<void> fail_upload_wait(Store &store, std::string_view room, std::string_view post);

// Forgets the post's waiting rows, if any, inside the caller's transaction.
Result<void> forget_upload_wait_in(db::Connection &conn, std::string_view post);

} // namespace store
