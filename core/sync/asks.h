// Asks between a person's devices: the jobs that carry an answer from planning (with the client)
// through its transfer (with only a transfer handle) to finishing (with the client again), on
// the asking side (AnswerJob: fetch what another device sent) and on the answering side
// (AskAnswerJob: upload what this device holds). The client's side is declared in
// core/net/net.h.
#pragma once

#include "core/files/file_tools.h"
#include "core/net/error.h"
#include "core/net/notice.h"
#include "core/records/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// The wire text of an ask's kind in the "ask" request: "history" or "files".
std::string_view ask_kind_text(AskKind kind);

// One answer of another device to fetch: a history snapshot or one file.
struct AnswerJob {
    std::string room;
    std::string name; // a file's name from its message; empty for a history
    std::string token;
    std::string url;
    std::optional<std::filesystem::path> path; // history: the temporary file
    std::optional<std::string> file_ref;
    std::optional<std::string> sha256_text; // file: the sealed SHA-256 its message names
    std::optional<std::filesystem::path> part_path;
    std::optional<std::filesystem::path> kept_path;
    std::uint64_t asked_from = 0, asked_to = 0;   // history: the range the ask named
    std::uint64_t answer_from = 0, answer_to = 0; // history: the range the answer covers
    std::uint64_t size = 0;                       // history: the snapshot's plain size
    std::uint64_t sealed_size = 0;
    AskKind kind = AskKind::History;
    std::optional<std::vector<std::uint8_t>> key;    // history: the sealing key
    std::optional<std::vector<std::uint8_t>> sha256; // history: the sealed SHA-256
};

// A job after its fetch: no failure means the blob is in place (a file also checked).
struct AnswerOutcome {
    AnswerJob job;
    std::optional<std::string> failure;
};

// One blob to upload in answer to another device's ask.
struct AskAnswerJob {
    std::string ask;
    std::string room;
    std::string blob, url, token;
    std::filesystem::path path; // the sealed snapshot, or the kept file
    std::optional<std::string> file_ref;
    std::optional<std::vector<std::uint8_t>> sealed_key; // history: the key note, person-sealed
    std::uint64_t size = 0;
    std::vector<std::uint8_t> sha256;
    AskKind kind = AskKind::History;
};

// A job after its upload: no failure means the blob was uploaded.
struct AskAnswerOutcome {
    AskAnswerJob job;
    std::optional<std::string> failure;
};

// The 32 bytes of the field, which holds 64 hexadecimal characters; else Error::Protocol
// "the history's {field} is not 64 hex characters".
Result<std::vector<std::uint8_t>> history_key(const ::json::Sorted &value, std::string_view field);

} // namespace net
