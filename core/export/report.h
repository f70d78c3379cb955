// What a data export gives back: the report of a finished export and the one error that ends an
// export, with the step it was at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace data_export {

// A kept file that could not be copied: its name as the message gave it, and why.
struct CopyFailure {
    std::string name;
    std::string reason;
    bool operator==(const CopyFailure &) const = default;
};

// A file of a visible message that this device does not hold: its room's name and its name.
struct MissingFile {
    std::string room_name;
    std::string file_name;
    bool operator==(const MissingFile &) const = default;
};

// A finished export: its folder under the final name and what went into it. `messages` counts
// every message of every transcript, deleted, hidden and withheld ones included.
struct ExportReport {
    std::filesystem::path folder;
    std::uint64_t rooms = 0;
    std::uint64_t messages = 0;
    std::uint64_t files_copied = 0;
    std::uint64_t files_missing = 0;
    std::vector<CopyFailure> failed; // in the order met
};

// What was being done when the export stopped, and the cause.
struct ExportError {
    std::string step;
    std::string message;
    // "{step}: {message}".
    std::string text() const { return step + ": " + message; }
    bool operator==(const ExportError &) const = default;
};

// The error of a store read or write that failed at `step`.
inline ExportError store_failure(std::string step, const store::StoreError &e) {
    return {std::move(step), e.message()};
}

// The person of an identity ("{person}/{device}").
inline std::string_view person_of(std::string_view identity) {
    return identity.substr(0, identity.find('/'));
}

} // namespace data_export
