/*
 * Keeps the latest error texts and builds a fault report from them. A noted text is scrubbed, has
 * its paths hidden, is cut and goes into the memory list; flush moves that list into the account's
 * store, where the names known to the store are hidden as well. kept_errors merges what is still
 * in memory with the stored list, and build_report shortens errors and note to fit a byte limit.
 * set_state must run first, since note and flush do nothing before it. flush takes the account
 * lock before memory_mutex, and the latter is not held during store access or redaction.
 */
#include "app/common/report.h"

#include "app/common/ui_error.h"
#include "app/config/config.h"
#include "app/state/state.h"
#include "core/records/json.h"
#include "core/records/utf8.h"
#include "core/store/store.h"
#include "desktop/app.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace report {
namespace {

constexpr std::string_view setting_name = "report.errors";

// Set once by set_state: the profile folder first, then the account.
std::mutex set_mutex;
std::filesystem::path profile_dir;
// Never released: tasks may still note while the process exits.
std::shared_ptr<state::Account> &account_state = *new std::shared_ptr<state::Account>();
// Set last and with release order: a thread that reads true with acquire also sees both values
// above, so note and flush read them without set_mutex. They must not change afterwards.
std::atomic<bool> ready{false};

// Errors noted but not yet stored, newest first. Held only for list work.
std::mutex memory_mutex;
std::vector<KeptError> memory;

// The 128-bit difference cannot overflow, even for extreme stored times. An entry exactly
// max_age_ms old stays, and so does one later than the reference, whose difference is negative.
bool too_old(std::int64_t at, std::int64_t reference) {
    return static_cast<__int128>(reference) - static_cast<__int128>(at) > max_age_ms;
}

void drop_old(std::vector<KeptError> &list, std::int64_t reference) {
    std::erase_if(list, [&](const KeptError &e) { return too_old(e.at, reference); });
}

// Stable, so entries with equal times keep their order and one just inserted in front stays ahead
// of them.
void newest_first(std::vector<KeptError> &list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const KeptError &a, const KeptError &b) { return a.at > b.at; });
}

void keep_newest(std::vector<KeptError> &list) {
    if (list.size() > max_kept)
        list.resize(max_kept);
}

// Invalid UTF-8 becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        utf8::Char c = utf8::at(text, i);
        if (c.code == U'\uFFFD' && text.substr(i, c.size) != "\xEF\xBF\xBD")
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(i, c.size));
        i += c.size;
    }
    return out;
}

// Words and their replacements, matched longest first in one walk over the text.
class WordTable {
public:
    // Builds a tree of bytes: node 0 is the root, each edge is one byte, and words with a common
    // beginning share nodes. The node where a word ends holds the index of its replacement.
    explicit WordTable(const std::vector<std::pair<std::string, std::string>> &words) {
        nodes_.push_back(-1);
        for (const auto &[word, replacement] : words) {
            if (word.empty())
                continue;
            std::int32_t node = 0;
            for (unsigned char byte : word) {
                auto key = edge(node, byte);
                auto found = edges_.find(key);
                if (found == edges_.end()) {
                    nodes_.push_back(-1);
                    found = edges_.emplace(key, static_cast<std::int32_t>(nodes_.size() - 1)).first;
                }
                node = found->second;
            }
            // Of two equal words the one listed first wins.
            if (nodes_[node] < 0) {
                nodes_[node] = static_cast<std::int32_t>(replacements_.size());
                replacements_.push_back(replacement);
            }
        }
    }

    std::string apply(std::string_view text) const {
        std::string out;
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            // Follow the tree as far as the text allows and remember the last word end passed.
            // With the words "Ann" and "Anna", "Annabel" matches "Anna" and goes on at "bel",
            // while "Annie" falls back to "Ann" and goes on at "ie".
            std::int32_t node = 0;
            std::int32_t best = -1;
            std::size_t best_end = i;
            for (std::size_t j = i; j < text.size(); ++j) {
                auto found = edges_.find(edge(node, static_cast<unsigned char>(text[j])));
                if (found == edges_.end())
                    break;
                node = found->second;
                if (nodes_[node] >= 0) {
                    best = nodes_[node];
                    best_end = j + 1;
                }
            }
            if (best >= 0) {
                out += replacements_[best];
                i = best_end;
                continue;
            }
            // Without a match a whole character is copied, so the next try does not start inside a
            // multi-byte character.
            std::size_t size = utf8::at(text, i).size;
            out.append(text.substr(i, size));
            i += size;
        }
        return out;
    }

private:
    // The low 8 bits hold the byte and the bits above them the node, so no two edges share a key:
    // node 3 with byte 97 gives 3 * 256 + 97 = 865.
    static std::uint64_t edge(std::int32_t node, unsigned char byte) {
        return (static_cast<std::uint64_t>(node) << 8) | byte;
    }
    std::vector<std::int32_t> nodes_; // index of the node's replacement, -1 for none
    std::unordered_map<std::uint64_t, std::int32_t> edges_;
    std::vector<std::string> replacements_;
};

std::string folder_text(const std::filesystem::path &folder) {
    return valid_utf8(folder.string());
}

std::string_view person_part(std::string_view identity) {
    return identity.substr(0, identity.find('/'));
}

// The store's names to hide, in their order; reads that fail and empty values are left out.
std::vector<std::pair<std::string, std::string>> store_words(store::Store &store) {
    // The order decides between equal words, as WordTable keeps the first. Within one room the
    // room's name is added before its people, so a text that is both becomes "a room".
    std::vector<std::pair<std::string, std::string>> words;
    auto add = [&](std::string word, const char *replacement) {
        if (!word.empty())
            words.emplace_back(std::move(word), replacement);
    };
    auto add_read = [&](const store::Result<std::optional<std::string>> &read,
                        const char *replacement) {
        // A failed read and a read without a value both add nothing, and the remaining names are
        // still collected.
        if (read && *read)
            add(**read, replacement);
    };
    add(folder_text(store.files_dir().parent_path()), "the app's folder");
    if (auto rooms = store.rooms()) {
        for (const std::string &room : *rooms) {
            add_read(store.room_name(room), "a room");
            add_read(store.own_room_display_name(room), "someone");
            if (auto records = store.profile_records(room))
                for (const store::ProfileRow &row : *records) {
                    add(row.name, "someone");
                    add_read(store.person_nickname(row.person), "someone");
                }
            if (auto members = store.members(room))
                for (const std::string &identity : *members) {
                    std::string_view person = person_part(identity);
                    add_read(store.display_name(room, person), "someone");
                    add_read(store.person_nickname(person), "someone");
                }
        }
    }
    add_read(store.own_display_name(), "someone");
    if (auto identity = store.identity(); identity && *identity)
        add_read(store.person_nickname(person_part((*identity)->first)), "someone");
    if (auto files = store.file_keeping())
        for (const store::FileKeeping &f : *files)
            add(f.file.name, "a file");
    return words;
}

// Hides the store's names, then every path.
class Redactor {
public:
    explicit Redactor(store::Store &store) : table_(store_words(store)) {}
    std::string operator()(std::string_view text) const {
        // Names go first so that the app's folder is still whole when it is looked for. With the
        // folder "/home/u/app", "open /home/u/app/x.db" becomes "open the app's folder/x.db"; the
        // rest stays because its slash follows a letter, not one of the starts redact_any_path
        // accepts.
        return redact_any_path(table_.apply(text));
    }

private:
    WordTable table_;
};

store::Result<void> keep_with(store::Store &store, const Redactor &redactor, std::int64_t at,
                              std::string_view text) {
    // The text is cut after redaction because a replacement can be longer than the name it hides:
    // "Al" grows from 2 to 7 characters as "someone".
    KeptError entry{at, cut_chars(redactor(text))};
    std::vector<KeptError> list = read_setting(store);
    // Ages are measured from the new entry, so it cannot be dropped itself.
    drop_old(list, at);
    list.insert(list.begin(), std::move(entry));
    newest_first(list);
    keep_newest(list);
    return write_setting(store, list);
}

// Reads one stored entry, either an object with "at" and "text" or a pair of the two in that
// order; write_setting writes the object form. The time must be an integer and the text a string,
// else the result is none.
std::optional<KeptError> kept_error_of(const json::Sorted &value) {
    const json::Sorted *at = nullptr;
    const json::Sorted *text = nullptr;
    if (value.is_object()) {
        auto a = value.find("at");
        auto t = value.find("text");
        if (a == value.end() || t == value.end())
            return std::nullopt;
        at = &*a;
        text = &*t;
    } else if (value.is_array() && value.size() == 2) {
        at = &value[0];
        text = &value[1];
    } else {
        return std::nullopt;
    }
    if (!text->is_string())
        return std::nullopt;
    std::int64_t when = 0;
    if (at->is_number_unsigned()) {
        auto u = at->get<std::uint64_t>();
        // A larger value would turn negative in the cast below and pass for a very old time.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        when = static_cast<std::int64_t>(u);
    } else if (at->is_number_integer()) {
        when = at->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    return KeptError{when, text->get<std::string>()};
}

// Days since 1970-01-01 to (year, month, day) on the proleptic Gregorian calendar.
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
    // The shift moves day 0 to 0000-03-01, so years run from March and the leap day comes last.
    // 1970-01-01 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month
    // 1 and year 369 + 1600 + 1 = 1970.
    z += 719468;
    // Division truncates toward zero, so a negative z is lowered first to round down: z = -1 gives
    // era -1 and doe 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::string utc_minute(std::int64_t at_ms) {
    constexpr std::int64_t day_ms = 86'400'000;
    std::int64_t days = at_ms / day_ms;
    std::int64_t rest = at_ms % day_ms;
    // Before 1970 the remainder is negative, so a day is borrowed: -1 ms gives day -1 and rest
    // 86,399,999, which prints as 1969-12-31 23:59 UTC.
    if (rest < 0) {
        rest += day_ms;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // The year at least four digits wide, a sign counting as one.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02" PRId64 ":%02" PRId64 " UTC", year,
                  month, day, rest / 3'600'000, rest / 60'000 % 60);
    return buf;
}

// The note cut to at most `room` bytes at a character boundary.
std::string cut_bytes(std::string_view text, std::size_t room) {
    if (text.size() <= room)
        return std::string(text);
    std::size_t end = 0;
    // Steps over whole characters and stops at the first that would pass room, so a 3-byte
    // character with 2 bytes left is dropped whole.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i + utf8::at(text, i).size;
        if (next > room)
            break;
        end = i = next;
    }
    return std::string(text.substr(0, end));
}

} // namespace

void set_state(std::shared_ptr<state::Account> account, const std::filesystem::path &profile) {
    {
        std::lock_guard lock(set_mutex);
        if (!ready.load(std::memory_order_acquire)) {
            profile_dir = profile;
            account_state = std::move(account);
            ready.store(true, std::memory_order_release);
        }
    }
    // Installed after ready is set, since note would discard what the sink passes on before that.
    ui_error::set_note_sink([](std::string_view text, std::int64_t at) { note(text, at); });
}

void note(std::string_view text, std::int64_t at_ms) {
    if (!ready.load(std::memory_order_acquire))
        return;
    // A room whose roles are not read yet settles with its next sync: no fault to report.
    if (text.find("this room's roles are not known yet") != std::string_view::npos)
        return;
    // Only paths can be hidden here, as no store is at hand; names are hidden when keep_with or
    // kept_errors moves the text to the store.
    std::string hidden = cut_chars(redact_paths(profile_dir, ui_error::scrub(text)));
    {
        // This block must end before flush, which locks memory_mutex again; one thread must not
        // lock a std::mutex twice.
        std::lock_guard lock(memory_mutex);
        memory.insert(memory.begin(), KeptError{at_ms, std::move(hidden)});
        drop_old(memory, at_ms);
        keep_newest(memory);
    }
    // The main thread never reads the store: its notes wait for a later flush.
    if (!desktop::on_main_thread())
        flush();
}

void flush() {
    if (!ready.load(std::memory_order_acquire))
        return;
    // Only tried: the thread that notes may hold the account itself (every command does), and
    // glibc's try_lock then reports the lock as busy.
    std::unique_lock lock(account_state->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    state::Inner &inner = account_state->inner;
    if (!inner.client)
        return;
    // Taken only now that the account is locked and the client open, so the returns above leave
    // the notes in memory. The swap keeps the memory_mutex hold short and lets other threads note
    // during the store writes.
    std::vector<KeptError> taken;
    {
        std::lock_guard guard(memory_mutex);
        taken.swap(memory);
    }
    if (taken.empty())
        return;
    store::Store &store = inner.client->store();
    Redactor redactor(store);
    // Oldest first, because keep_with puts each entry in front: of two with equal times the later
    // note ends up first.
    for (auto e = taken.rbegin(); e != taken.rend(); ++e)
        if (!keep_with(store, redactor, e->at, e->text))
            break;
}

store::Result<void> keep_error(store::Store &store, std::int64_t at_ms, std::string_view text) {
    return keep_with(store, Redactor(store), at_ms, text);
}

std::vector<KeptError> kept_errors(store::Store *store, std::int64_t now) {
    // Only a try: if the account is locked, the notes are still in memory and are moved below
    // through the store the caller passed.
    flush();
    if (!store) {
        std::lock_guard lock(memory_mutex);
        drop_old(memory, now);
        keep_newest(memory);
        return memory;
    }
    std::vector<KeptError> taken;
    {
        std::lock_guard lock(memory_mutex);
        taken.swap(memory);
    }
    std::vector<KeptError> list = read_setting(*store);
    if (!taken.empty()) {
        Redactor redactor(*store);
        for (KeptError &e : taken)
            list.push_back(KeptError{e.at, cut_chars(redactor(e.text))});
    }
    drop_old(list, now);
    newest_first(list);
    keep_newest(list);
    (void)write_setting(*store, list);
    return list;
}

std::vector<KeptError> read_setting(store::Store &store) {
    auto value = store.local_setting(setting_name);
    if (!value || !*value || !(*value)->is_array())
        return {};
    std::vector<KeptError> list;
    for (const json::Sorted &item : **value) {
        auto entry = kept_error_of(item);
        // One unusable entry discards the whole list, not just itself.
        if (!entry)
            return {};
        list.push_back(std::move(*entry));
    }
    return list;
}

store::Result<void> write_setting(store::Store &store, const std::vector<KeptError> &list) {
    json::Sorted array = json::Sorted::array();
    for (const KeptError &e : list)
        array.push_back(json::Sorted{{"at", e.at}, {"text", e.text}});
    // The exact text is made only to check that the array can be written; the store is given the
    // array itself.
    if (auto text = json::write_exact(array); !text)
        return std::unexpected(
            store::StoreError::refused("the kept errors could not be written: " + text.error()));
    return store.set_local_setting(setting_name, array);
}

std::string redact(store::Store &store, std::string_view text) {
    return Redactor(store)(text);
}

std::string redact_paths(const std::filesystem::path &folder, std::string_view text) {
    return redact_any_path(replace_words(text, {{folder_text(folder), "the app's folder"}}));
}

std::string redact_any_path(std::string_view text) {
    // A start, then a root (a drive, a share, "~/" or "/") and the path's other characters.
    // Never destroyed: a pool worker may still redact a text while the program exits.
    static const icu::RegexPattern *const pattern = []() -> icu::RegexPattern * {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(R"((^|[\p{White_Space}'"(=\[,])((?:[A-Za-z]:\\|\\\\|~/|/))"
                                         R"([^\p{White_Space}'"\)\],]+))"),
            parse, status));
        // The static is filled once, so a failed compile leaves it null and every later call
        // returns the fixed sentence below.
        if (U_FAILURE(status))
            p.reset();
        return p.release();
    }();
    // Takes the place of the whole text when matching fails, so that a half-checked text is not
    // returned.
    const char *unchecked = "(a text that could not be checked for paths)";
    if (!pattern)
        return unchecked;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status))
        return unchecked;
    // The pattern is linear; the limit only guards against a fault.
    matcher->setTimeLimit(10'000, status);
    icu::UnicodeString out;
    // Marks where the uncopied rest begins. It and the matcher's offsets count UTF-16 units of
    // input, not bytes of text.
    std::int32_t last = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::int32_t start = matcher->start(status);
        std::int32_t path_start = matcher->start(2, status);
        std::int32_t end = matcher->end(status);
        if (U_FAILURE(status))
            break;
        out.append(input, last, start - last);
        // The character before the path belongs to the match but is kept: "open(/etc/hosts)" gives
        // "open(a path)".
        out.append(input, start, path_start - start);
        std::string path;
        input.tempSubStringBetween(path_start, end).toUTF8String(path);
        // Counted in UTF-8 bytes: "/x" has 2 and stays, "/é" has 3 and is hidden.
        if (path.size() >= 3)
            out.append(icu::UnicodeString::fromUTF8("a path"));
        else
            out.append(input, path_start, end - path_start);
        last = end;
    }
    if (U_FAILURE(status))
        return unchecked;
    out.append(input, last, input.length() - last);
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string replace_words(std::string_view text,
                          const std::vector<std::pair<std::string, std::string>> &words) {
    return WordTable(words).apply(text);
}

std::string cut_chars(std::string_view text) {
    std::size_t chars = 0;
    // The 501st character takes the count past 500 and the text ends just before it, while a text
    // of exactly 500 characters stays whole.
    for (std::size_t i = 0; i < text.size(); i += utf8::at(text, i).size)
        if (++chars > max_chars)
            return std::string(text.substr(0, i));
    return std::string(text);
}

std::optional<std::string> os_version() {
    std::ifstream in("/etc/os-release", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return os_version_in(text.str());
}

std::optional<std::string> os_version_in(std::string_view os_release) {
    constexpr std::string_view key = "PRETTY_NAME=";
    while (!os_release.empty()) {
        std::size_t end = os_release.find('\n');
        std::string_view line = os_release.substr(0, end);
        os_release =
            end == std::string_view::npos ? std::string_view{} : os_release.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() < key.size() || !line.starts_with(key))
            continue;
        std::string_view value = utf8::trim(line.substr(key.size()));
        // Strips every double quote at both ends, not just one pair. A value of quotes alone
        // becomes empty, and the search goes on with the next line.
        while (value.starts_with('"'))
            value.remove_prefix(1);
        while (value.ends_with('"'))
            value.remove_suffix(1);
        if (!value.empty())
            return valid_utf8(value);
    }
    return std::nullopt;
}

std::int64_t now_ms() {
    return ui_error::now_ms();
}

// Takes errors and note apart from report, so that build_report can try shorter ones with the
// other fields unchanged. Without a note the last heading stays, with nothing below it.
std::string assemble(const Report &report, const std::vector<KeptError> &errors,
                     const std::optional<std::string> &note) {
    std::string out = "quendal " + std::string(config::version_text) + "\n";
    out += "System: " + report.os + " " + report.arch;
    if (report.os_version)
        out += " " + *report.os_version;
    out += "\nServer: " + report.server + "\nProtocol: " + std::to_string(report.protocol) +
           "\nConnection: " + report.connection + "\n";
    out += "Rooms: " + std::to_string(report.rooms) +
           ", private chats: " + std::to_string(report.private_chats) + ", my devices: " +
           (report.own_devices ? std::to_string(*report.own_devices) : "unknown") +
           ", my agents on this computer: " + std::to_string(report.own_agents) + "\n";
    out += "Last errors:\n";
    for (const KeptError &e : errors)
        out += utc_minute(e.at) + " " + e.text + "\n";
    out += "What I was doing:\n";
    if (note)
        out += *note + "\n";
    return out;
}

std::string build_report(const Report &report) {
    std::vector<KeptError> errors = report.errors;
    for (;;) {
        std::string text = assemble(report, errors, report.note);
        if (text.size() <= max_report_bytes)
            return text;
        if (errors.empty())
            break;
        // The list is newest first, so the last entry is the oldest.
        errors.pop_back();
    }
    if (!report.note)
        return assemble(report, {}, std::nullopt);
    // An empty note still adds its line end, so bare plus the note's bytes is the full size. If
    // bare is 300, cut_bytes may keep up to 19,700 bytes of the note.
    std::size_t bare = assemble(report, {}, std::string()).size();
    if (bare > max_report_bytes - 1)
        return assemble(report, {}, std::string());
    return assemble(report, {}, cut_bytes(*report.note, max_report_bytes - bare));
}

} // namespace report
