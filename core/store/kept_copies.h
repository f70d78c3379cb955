// The files this device keeps a copy of, read without the rest of their rows, for passes that
// visit every kept copy (the folder backup's copying of kept files). Each keeping of a file
// takes the next number of a counter that only grows, so a pass can ask for only the files
// kept since an earlier one.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace store {

// One kept file: its room and reference (several rows of one room may share a reference).
struct KeptCopy {
    std::string room;
    std::string file_ref;
    bool operator==(const KeptCopy &) const = default;
};

// Every (room, reference) with a kept time whose message is not deleted, once each, ordered by
// room and reference; with `after` above 0, only those kept under a number above it.
Result<std::vector<KeptCopy>> kept_copies_in(db::Connection &conn, std::uint64_t after = 0);

// The number the newest keeping of a file took; 0 before any. Files kept later take higher ones.
Result<std::uint64_t> kept_copies_mark_in(db::Connection &conn);

} // namespace store
