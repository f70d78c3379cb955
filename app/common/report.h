// Fault reports: the last user-visible errors, kept with names and paths hidden (first in
// memory, then in the account's store under the local setting "report.errors"), and the text of
// a report built from them.
#pragma once

#include "core/store/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace state {
struct Account;
}
namespace store {
class Store;
}

namespace report {

// Entries older than this many ms before the reference time are dropped.
inline constexpr std::int64_t max_age_ms = 604'800'000;
// At most this many entries are kept in memory and in the store.
inline constexpr std::size_t max_kept = 20;
// A kept text has at most this many characters.
inline constexpr std::size_t max_chars = 500;
// A report is kept within this many bytes (see build_report).
inline constexpr std::size_t max_report_bytes = 20'000;

struct KeptError {
    std::int64_t at = 0; // ms since 1970
    std::string text;
    bool operator==(const KeptError &) const = default;
};

// The inputs of one report.
struct Report {
    std::string os;   // "linux"
    std::string arch; // "x86_64"
    std::optional<std::string> os_version;
    std::string server;
    std::uint32_t protocol = 0;
    std::string connection;
    std::uint64_t rooms = 0;
    std::uint64_t private_chats = 0;
    std::optional<std::uint64_t> own_devices;
    std::uint64_t own_agents = 0;
    std::vector<KeptError> errors; // newest first
    std::optional<std::string> note;
};

// Hands the fault reporter the account state and the profile folder, and makes every
// `ui_error::UiError` and "error" event a note. Each value is set once; later calls keep them.
void set_state(std::shared_ptr<state::Account> account, const std::filesystem::path &profile);

// Notes an error text at `at_ms`: scrubbed, the paths hidden, cut to 500 characters and put in
// memory, then flushed. Nothing before set_state. Any thread; a note on the main thread leaves
// the flush to a later note or to kept_errors, so the main thread never reads the store.
void note(std::string_view text, std::int64_t at_ms);

// Moves the noted errors into the account's store when the account lock is free (it only tries)
// and the store is open; otherwise they stay in memory.
void flush();

// Adds one entry to the store's list, with the store's names hidden.
store::Result<void> keep_error(store::Store &store, std::int64_t at_ms, std::string_view text);

// The kept errors for a report: newest first, at most 20, none older than 7 days before `now`.
// With a store the noted errors move into it first (a failed write is ignored).
std::vector<KeptError> kept_errors(store::Store *store, std::int64_t now_ms);

// The stored list; empty on any failure.
std::vector<KeptError> read_setting(store::Store &store);
store::Result<void> write_setting(store::Store &store, const std::vector<KeptError> &list);

// The text with the store's names (rooms, people, nicknames, kept files), its folder and all
// paths hidden.
std::string redact(store::Store &store, std::string_view text);
// The folder as "the app's folder", then every other path.
std::string redact_paths(const std::filesystem::path &folder, std::string_view text);
// Each path after a start (the text's beginning, white space, ', ", (, =, [ or ,) becomes
// "a path"; one shorter than 3 bytes stays.
std::string redact_any_path(std::string_view text);
// Each occurrence of a word, longest first (of equal lengths the first listed), by its
// replacement; replacements are not scanned again.
std::string replace_words(std::string_view text,
                          const std::vector<std::pair<std::string, std::string>> &words);
// The first 500 characters.
std::string cut_chars(std::string_view text);

// PRETTY_NAME of /etc/os-release; none when unreadable or absent.
std::optional<std::string> os_version();
// The same from the file's text.
std::optional<std::string> os_version_in(std::string_view os_release);

// Milliseconds since 1970; 0 before 1970.
std::int64_t now_ms();

// The report text with these errors (in the given order) and the note.
std::string assemble(const Report &report, const std::vector<KeptError> &errors,
                     const std::optional<std::string> &note);
// The report text within 20,000 bytes: the oldest errors go first, then the note is cut.
std::string build_report(const Report &report);

} // namespace report
