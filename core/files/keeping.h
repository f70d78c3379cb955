// Keeping received files: the jobs that carry one planned fetch from planning (with the client)
// through the download (with only a transfer handle) to finishing (with the client again), and
// the keep-rule question that needs only the store. The client's side is declared in
// core/net/net.h.
#pragma once

#include "core/store/files.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace store {
class Store;
}

namespace net {

// One planned fetch of a file into its kept place.
struct KeepJob {
    std::string room;
    std::string file_ref;
    std::string name;                // the file's name from its message
    std::filesystem::path kept_path; // keep::kept_path
    std::filesystem::path part_path; // kept_path + ".part"
    std::string url;                 // the file's address at the relay
    std::string token;               // from "fileGet"
    std::uint64_t sealed_size = 0;
    std::uint64_t size = 0; // plain
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> sha256;
};

// A job after its download: no failure means the part file holds the whole sealed file with the
// right size and hash.
struct KeepOutcome {
    KeepJob job;
    std::optional<std::string> failure;
};

// (subject, message): the subject is the file's name, or "the files of this device".
using KeepProblem = std::pair<std::string, std::string>;

// Whether the keep rules fetch the row's file: the room's own time when it can be read and is
// set, else the device's; false for zero days, for no time and when the reads fail.
bool keep_would_fetch(store::Store &store, const store::FileKeeping &row);

} // namespace net
