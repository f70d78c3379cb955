// net::SyncReport: what a sync pass, one room's sync and the steps they call changed or could
// not do. Reports of several passes are merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace net {

// A room, an identity and a sentence.
struct RoomIdentityText {
    std::string room;
    std::string identity;
    std::string text;
    bool operator==(const RoomIdentityText &) const = default;
};

struct SyncReport {
    std::vector<std::pair<std::uint64_t, std::string>> unreadable_entries; // place, reason
    std::vector<std::string> failed_posts;                                 // local ids
    std::vector<std::pair<std::string, std::string>> failed_post_reasons;  // local id, reason
    std::vector<std::pair<std::string, std::string>> welcome_failures;     // room, text
    std::vector<std::pair<std::string, std::uint64_t>> bad_welcomes;       // room, number
    std::vector<std::pair<std::string, std::string>> bad_welcome_failures; // room, text
    std::vector<std::pair<std::string, std::string>> room_failures;        // room, refusal
    std::vector<std::string> away_newcomers;                               // identities
    std::vector<std::string> dropped_changes;                              // local ids
    std::vector<RoomIdentityText> rejoins_refused;
    std::vector<std::pair<std::string, std::string>> removals_carried; // room, identity
    std::vector<RoomIdentityText> removals_refused; // listed without evidence, and why
    std::vector<std::pair<std::string, std::string>> stranded_readded; // room, identity
    std::vector<RoomIdentityText> stranded_refused;
    std::vector<std::string> key_reset_people;                           // person ids
    std::vector<std::pair<std::string, std::string>> take_back_problems; // person or "", text
    std::vector<std::pair<std::string, std::int64_t>> posting_waits;     // room, until (ms)
    std::vector<std::pair<std::string, std::string>> keep_failures;      // file, text
    std::vector<std::string> ask_notes;
    std::optional<std::string> key_reset_error;
    std::optional<std::string> key_package_problem; // why this pass's key-package top-up failed
    std::uint64_t messages_received = 0;
    std::uint64_t own_changes_confirmed = 0;
    std::uint64_t welcomes_delivered = 0;
    bool must_rejoin = false;
    bool waiting_repair = false;

    // Folds a later report into this one: lists appended in order, counts added, flags or-ed,
    // the later key-reset error (when it has one) replacing this one's.
    void merge(SyncReport later);

    bool operator==(const SyncReport &) const = default;
};

} // namespace net
