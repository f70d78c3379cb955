// The files this device keeps a copy of, read without the rest of their rows, for passes that
// visit every kept copy (the folder backup's copying of kept files).
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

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
// room and reference.
Result<std::vector<KeptCopy>> kept_copies_in(db::Connection &conn);

} // namespace store
