// The relay's sealed files of room messages: "fileStart" reserves a place and gives an upload
// token, "fileGet" gives a download token; the bodies are files on disk named by number, and the
// HTTP side (file_http.h) checks tokens, lengths and hashes against the rows kept here.
#pragma once

#include "relay/src/rooms.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// What the next PUT or GET on /files/ does instead of behaving (set by "testTransfer").
struct TransferTest {
    std::optional<std::uint64_t> cut;        // GET: close after this many body bytes
    bool ignore_range = false;               // GET: answer 200 with the whole body
    std::optional<std::uint64_t> slow_bytes; // move at most this many bytes ...
    std::chrono::milliseconds slow_wait{0};  // ... then wait this long
    std::optional<std::uint64_t> stall;      // move this many body bytes, then nothing
    std::optional<unsigned> status;          // answer with this status and body, and nothing else
    std::string body;
    std::uint64_t after = 0; // requests of the method that pass untouched first
};

// One stored (or reserved) file.
struct StoredFile {
    std::int64_t id = 0;
    std::string room;
    std::string ref;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> sha256;
    bool complete = false;
};

class FileStore {
public:
    enum class Access { Put, Get };

    // Keeps rows in the relay's database and bodies in `dir` (made when missing). Files larger
    // than `max_bytes` are refused at "fileStart".
    static db::Result<FileStore> open(std::shared_ptr<db::Connection> conn,
                                      std::filesystem::path dir, std::uint64_t max_bytes);

    // Answers "fileStart" and "fileGet" of a signed-in identity, and with `test_ops`
    // "testTransfer", "testLoseFile" and "testFileLast"; none for other requests.
    std::optional<RoomAnswer> handle(std::string_view identity, std::string_view op,
                                     const ::json::Sorted &frame, bool test_ops, std::int64_t now);

    // Answers "blobStart" and "blobGet" (blob_ops.cpp); none for other requests.
    std::optional<RoomAnswer> handle_blob(std::string_view identity, std::string_view op,
                                          const ::json::Sorted &frame, std::int64_t now);
    // The row key under which a person's blobs are kept beside the room files.
    static std::string blob_owner(std::string_view person) { return "blob:" + std::string(person); }

    // The file of (room, ref) when `token` is a live token of that access for it.
    db::Result<std::optional<StoredFile>> authorise(std::string_view room, std::string_view ref,
                                                    std::string_view token, Access access,
                                                    std::int64_t now);
    // Marks the file complete and ends its upload tokens.
    db::Result<void> mark_complete(std::int64_t id);

    std::filesystem::path body_path(std::int64_t id) const;
    std::filesystem::path part_path(std::int64_t id) const;

    // The test behaviour set for the next request of the method ("PUT" or "GET"), taken once.
    std::optional<TransferTest> take_test(std::string_view method);
    // Keeps the last /files/ request for "testFileLast".
    void note_request(std::string method, std::string target, std::string room, std::string ref,
                      std::string range);

private:
    // A fresh token of that access for the file, kept as its SHA-256 for an hour.
    db::Result<std::string> new_token(std::int64_t file, Access access, std::int64_t now);
    FileStore(std::shared_ptr<db::Connection> c, std::filesystem::path d, std::uint64_t max)
        : conn_(std::move(c)), dir_(std::move(d)), max_bytes_(max) {}
    std::shared_ptr<db::Connection> conn_;
    std::filesystem::path dir_;
    std::uint64_t max_bytes_;
    std::map<std::string, TransferTest, std::less<>> tests_;
    std::optional<::json::Sorted> last_request_;
    std::uint64_t requests_ = 0; // on /files/, for "testFileLast"
};

} // namespace relay
