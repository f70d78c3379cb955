// The keep-and-show step of the change loop and its pieces, which the sync command runs too:
// fetching the files this device keeps, asking the other devices for a linked history's files,
// answering their asks, and fetching and taking in their answers to this device's asks. Each
// piece locks the account briefly by itself; no piece holds the lock while it transfers.
#pragma once

#include "app/commands/rooms/sync_command.h"

#include <string>
#include <utility>
#include <vector>

namespace state {
struct Account;
struct AppState;
} // namespace state

namespace commands {

// At most this many passes of planning, fetching and finishing keep jobs per call.
inline constexpr int keep_passes = 50;

// (file label, error text) per file that could not be kept.
using KeepFailures = std::vector<std::pair<std::string, std::string>>;

// Fetches the queued keep jobs (pass 0: those the sync planned; later passes plan more first)
// and finishes them into their kept places.
KeepFailures keep_new_files(state::Account &account);
// Asks this person's other devices for the gone files of a linked history.
std::vector<std::string> ask_linked_history(state::Account &account);
// Fetches the answers the other devices sent to this device's asks and takes them in.
std::vector<std::string> fetch_answers(state::Account &account);

// What the four pieces met, each list in the order it arose.
struct KeepProblems {
    KeepFailures kept;
    std::vector<std::string> linked, answering, taken_in;
    bool empty() const;
};

// The four pieces in the loop's order: keeping, the linked-history ask, answering, taking in.
KeepProblems run_keep_pieces(state::Account &account);
// Emits every problem as "error": each keep failure as "the file {} could not be kept: {}",
// then the linked-history, answering and taking-in texts, made readable when the account has a
// relay client. Takes no lock and emits nothing when there is no problem.
void show_keep_problems(state::Account &account, const KeepProblems &problems);

// The change loop's step: the pieces, then their problems shown. Emits no "changed".
void keep_and_show(state::AppState &app);

// The pieces as the sync command runs them.
KeepPieces keep_pieces();

} // namespace commands
