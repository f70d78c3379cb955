/*
 * Turns rooms held in the store into readable files: one Markdown transcript per room and
 * decrypted copies of the kept files. write_transcripts runs first, because copy_files needs the
 * label and name maps it returns to pick a folder and a room name for a file. File names are built
 * from reduced ASCII parts, and times from milliseconds since 1970 with integer arithmetic alone.
 * A failed write ends the run through the returned error, while a kept file that can't be opened
 * or decrypted is noted in the ExportReport and the loop goes on.
 */
#include "core/export/transcripts.h"

#include "core/export/export_files.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/store/settings.h"
#include "core/store/store.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace data_export {

namespace {

constexpr std::int64_t day_ms = 86'400'000;

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day number counted from 1970-01-01.
Civil civil_from_days(std::int64_t z) {
    // The shift makes day 0 fall on 0000-03-01, so a leap day comes at the end of a counted year
    // and month lengths follow one formula.
    z += 719'468;
    // An era is 400 years, or 146097 days. Integer division truncates towards zero, so a negative
    // z is lowered first to round down: z = -1 gives era -1 and doe 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Leap days are taken out before dividing by 365, which gives a year from 0 to 399. For
    // 1970-01-01 doe is 135080, so yoe is (135080 - 92 + 3 - 0) / 365 = 369 and doy is 306.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five in a row from March span 153 days. A doy of 306 gives
    // mp 10, a month that starts at (153 * 10 + 2) / 5 = 306, hence day 1 of month 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 4 * 400 + 1 = 1970.
    return {yoe + era * 400 + (month <= 2), month, day};
}

// The day number (rounded towards minus infinity) and the non-negative milliseconds into it.
std::pair<std::int64_t, std::int64_t> split_day(std::int64_t ms) {
    std::int64_t days = ms / day_ms;
    std::int64_t rest = ms % day_ms;
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. For ms = -1
    // this turns 0 and -1 into -1 and 86399999, the last second of 1969-12-31.
    if (rest < 0) {
        days -= 1;
        rest += day_ms;
    }
    return {days, rest};
}

std::string date_text(const Civil &c) {
    // Room for the longest output: 20 characters for a 64-bit year, 10 for each unsigned, two
    // dashes and the closing zero make 43.
    std::array<char, 48> buf{};
    std::snprintf(buf.data(), buf.size(), "%04lld-%02u-%02u", static_cast<long long>(c.year),
                  c.month, c.day);
    return buf.data();
}

// Range checks instead of std::isalnum, which depends on the locale and is undefined for negative
// char values such as UTF-8 bytes where char is signed.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto &c : out)
        c = ascii_lower(c);
    return out;
}

// The length of the well-formed UTF-8 sequence at text[i], 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n;
    // Some lead bytes narrow the range of the second byte: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
        n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end of the text counts as malformed, and the loop below relies on
    // this to stay inside the text.
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
            return 0;
    }
    return n;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The first eight ASCII letters and digits of a message id.
std::string short_id(std::string_view id) {
    // Other characters are skipped, not replaced: "ab-12cd34ef" gives "ab12cd34". An id with fewer
    // than eight usable characters gives a shorter or even empty text.
    std::string out;
    for (char c : id) {
        if (out.size() == 8)
            break;
        if (ascii_alnum(c))
            out += c;
    }
    return out;
}

// The name part of a file's copy: safe, without trailing dots and spaces unless nothing would
// be left.
std::string copy_name(std::string_view name) {
    // The cut to 100 comes before the trimming, so a dot or space left at the end by the cut goes
    // too. "a.txt. " becomes "a.txt", and "..." is first turned into "_.." and ends as "_".
    std::string safe = safe_component(name, "file", 100);
    auto end = safe.find_last_not_of(". ");
    if (end == std::string::npos)
        return safe;
    return safe.substr(0, end + 1);
}

bool path_exists(const std::filesystem::path &p) {
    std::error_code ec;
    // An error counts as absent, so that the numbering loop in copy_files ends instead of trying
    // one suffix after another.
    return std::filesystem::exists(p, ec) && !ec;
}

CopyOutcome failed(std::string text) {
    return {CopyOutcome::Kind::failed, std::move(text)};
}
// For trouble on the writing side, which may well hit the next files too; copy_files stops on it,
// whereas it lists a failed outcome and moves on.
CopyOutcome fatal_write(const std::error_code &ec) {
    return {CopyOutcome::Kind::fatal, "the copy could not be written: " + os_text(ec)};
}

} // namespace

std::string utc_date_time(std::int64_t ms) {
    auto [days, rest] = split_day(ms);
    const auto secs = rest / 1000;
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), " %02lld:%02lld:%02lld UTC",
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    return date_text(civil_from_days(days)) + buf.data();
}

std::string utc_date(std::int64_t ms) {
    return date_text(civil_from_days(split_day(ms).first));
}

std::string plain_mentions(std::string_view text) {
    constexpr std::string_view open = "[@", middle = "](mention:";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const auto at = text.find(open, pos);
        if (at == std::string_view::npos) {
            out += text.substr(pos);
            return out;
        }
        // The searched text starts with ']' while text[at + 1] is '@', so a match begins at at + 2
        // or later and the name length can't drop below zero.
        const auto mid = text.find(middle, at + 1);
        if (mid != std::string_view::npos) {
            const auto name = text.substr(at + 2, mid - (at + 2));
            auto k = mid + middle.size();
            const auto digits_from = k;
            while (k < text.size() && text[k] >= '0' && text[k] <= '9')
                ++k;
            // The name may be empty, the number may not. In "hi [@Ann](mention:42)!" at is 3, mid
            // is 8 and the digits run from 18 up to the ')' at 20, so "hi @Ann" is written and pos
            // becomes 21.
            if (name.find(']') == std::string_view::npos && k > digits_from && k < text.size() &&
                text[k] == ')') {
                out += text.substr(pos, at - pos);
                out += '@';
                out += name;
                pos = k + 1;
                continue;
            }
        }
        // Passing on just the two opening characters lets a mention further along still be found.
        // In "[@a] [@Bob](mention:7)" the first try spans "a] [@Bob" and is refused for its ']';
        // the second gives "[@a] @Bob".
        out += text.substr(pos, at + open.size() - pos);
        pos = at + open.size();
    }
}

std::string safe_component(std::string_view text, std::string_view fallback, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            out += ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_' ? c : '_';
            ++i;
        } else {
            const auto n = utf8_length(text, i);
            out += '_';
            // A malformed byte advances by one, so the loop moves forward on any input.
            i += n ? n : 1;
        }
    }
    // Turns ".." into "_.", so the result can't name the parent folder.
    if (!out.empty() && out.front() == '.')
        out.front() = '_';
    if (out.empty())
        out = fallback;
    // The text taken from the input is plain ASCII by now, so the cut can't split a character.
    if (out.size() > max)
        out.resize(max);
    return out;
}

std::string room_name_or_id(std::string_view room, const std::optional<std::string> &stored) {
    return stored && !stored->empty() ? *stored : std::string(room);
}

std::string RoomLabels::assign(std::string_view room, std::string_view room_name) {
    std::string id;
    for (char c : room)
        id += ascii_alnum(c) || c == '-' || c == '_' ? c : '_';
    // Only the name is cut; the id keeps its full length, so rooms with the same long name still
    // differ.
    const std::string candidate = safe_component(room_name, "room", 60) + "-" + id;
    std::string label = candidate;
    // Some file systems treat names that differ only in case as one, hence the lowered comparison.
    // After "Team-r1", the candidate "team-R1" becomes "team-R1-2". The number is put on the
    // candidate each time, so suffixes don't pile up.
    for (unsigned n = 2; taken_.contains(lowered(label)); ++n)
        label = candidate + "-" + std::to_string(n);
    taken_.insert(lowered(label));
    return label;
}

Result<std::string> person_label(store::Store &store, std::string_view room,
                                 std::string_view person, std::string_view my_person,
                                 const std::optional<std::string> &own_room_name) {
    std::optional<std::string> name;
    // The store isn't asked for this account's own display name here; write_transcripts has
    // already settled it, and an empty or absent one falls through to the nickname.
    if (person == my_person) {
        name = own_room_name;
    } else {
        auto shown = store.display_name(room, person);
        if (!shown)
            return std::unexpected(store_failure("reading a person's display name", shown.error()));
        name = std::move(*shown);
    }
    if (name && !name->empty())
        return *name;
    auto nickname = store.person_nickname(person);
    if (!nickname)
        return std::unexpected(store_failure("reading a person's nickname", nickname.error()));
    if (*nickname)
        return **nickname;
    return std::string("unknown person");
}

// Builds the whole text in memory and writes it last, so a failed store query leaves no transcript
// file behind.
Result<std::uint64_t> write_transcript(store::Store &store, const std::filesystem::path &rooms_dir,
                                       std::string_view room, std::string_view room_name,
                                       std::string_view label, std::string_view my_person,
                                       const std::optional<std::string> &own_room_name) {
    const std::string name(room_name);
    auto members = store.members(room);
    if (!members)
        return std::unexpected(store_failure("reading the members of " + name, members.error()));
    auto description = store.room_description(room);
    if (!description)
        return std::unexpected(
            store_failure("reading the description of " + name, description.error()));

    // Labels are read once per person of the room.
    std::unordered_map<std::string, std::string> labels;
    auto label_of = [&](std::string_view identity) -> Result<std::string> {
        // The cache is keyed by person, so identities that person_of maps to the same person share
        // one lookup. Errors aren't cached, since they end the transcript.
        const std::string person(person_of(identity));
        if (auto found = labels.find(person); found != labels.end())
            return found->second;
        auto got = person_label(store, room, person, my_person, own_room_name);
        if (!got)
            return got;
        labels.emplace(person, *got);
        return got;
    };

    std::vector<std::string> lines;
    lines.push_back("# " + name);
    lines.emplace_back();
    if (*description && !blank(**description)) {
        lines.push_back(**description);
        lines.emplace_back();
    }
    std::string members_line = "Members: ";
    if (members->empty())
        members_line += "none held on this device";
    for (std::size_t i = 0; i < members->size(); ++i) {
        auto member = label_of((*members)[i]);
        if (!member)
            return std::unexpected(member.error());
        members_line += (i ? ", " : "") + *member;
    }
    lines.push_back(std::move(members_line));
    lines.emplace_back();

    auto messages = store.messages_with_parts(room);
    if (!messages)
        return std::unexpected(store_failure("reading the messages of " + name, messages.error()));
    auto withheld_ids = store.withheld_messages(room);
    if (!withheld_ids)
        return std::unexpected(store_failure("reading the messages", withheld_ids.error()));
    const std::unordered_set<std::string> withheld(withheld_ids->begin(), withheld_ids->end());

    for (const auto &parts : *messages) {
        const auto &m = parts.message;
        auto author = label_of(m.author);
        if (!author)
            return std::unexpected(author.error());
        lines.push_back("**" + *author + "** \u00b7 " + utc_date_time(m.sent_at));
        // The first mark that fits wins, so a deleted message that is also withheld shows as
        // deleted. Text and file names are added in the last branch alone; moving them out would
        // put the content of marked messages into the transcript.
        if (m.deleted)
            lines.emplace_back("(deleted)");
        else if (m.hidden_suspicious)
            lines.emplace_back("(hidden: looks suspicious)");
        else if (withheld.contains(m.id))
            lines.emplace_back("(withheld until the new key is accepted)");
        else {
            lines.push_back(plain_mentions(m.text));
            for (const auto &f : parts.files)
                lines.push_back("[file: " + f.name + "]");
        }
        lines.emplace_back();
    }

    std::string text;
    // Newlines go between lines only. The list ends with an empty entry, which gives the file its
    // one closing newline.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            text += '\n';
        text += lines[i];
    }
    const std::string file_name = std::string(label) + ".md";
    if (auto written = write_new_file(rooms_dir / file_name, text); !written)
        return std::unexpected(ExportError{"writing rooms/" + file_name, os_text(written.error())});
    return messages->size();
}

Result<RoomMaps> write_transcripts(store::Store &store, const std::filesystem::path &rooms_dir,
                                   const std::vector<std::string> &rooms,
                                   std::string_view my_person,
                                   const std::optional<std::string> &account_name,
                                   ExportReport &report) {
    RoomMaps maps;
    // One instance serves the whole loop because it remembers the labels given; one per room would
    // let two rooms share a label.
    RoomLabels labels;
    const std::optional<std::string> account =
        account_name && !account_name->empty() ? account_name : std::nullopt;
    for (const auto &room : rooms) {
        auto stored = store.room_name(room);
        if (!stored)
            return std::unexpected(store_failure("reading the room names", stored.error()));
        const std::string name = room_name_or_id(room, *stored);
        const std::string label = labels.assign(room, name);
        maps.names[room] = name;
        maps.labels[room] = label;

        auto own = store.own_room_display_name(room);
        if (!own)
            return std::unexpected(store_failure("reading your room name", own.error()));
        const std::optional<std::string> own_room_name = *own && !(*own)->empty() ? *own : account;

        auto count =
            write_transcript(store, rooms_dir, room, name, label, my_person, own_room_name);
        if (!count)
            return std::unexpected(count.error());
        // Counted only once the transcript is written, so a room that failed isn't included.
        report.rooms += 1;
        report.messages += *count;
    }
    return maps;
}

CopyOutcome copy_one_kept(const store::Store &store, const store::FileKeeping &file,
                          const std::filesystem::path &target) {
    // The source, key and hash are checked before create_new, so a failure up to there has no
    // target to clear away.
    auto kept = keep::kept_path(store, file.room, file.file.ref);
    if (!kept)
        return failed(kept.error().message());
    auto key = settings::hex_decode(file.file.key);
    if (!key || key->size() != files::key_size)
        return failed("the file's key is not 32 bytes of hex");
    auto sha = settings::hex_decode(file.file.sha256);
    if (!sha || sha->size() != files::hash_size)
        return failed("the file's hash is not 32 bytes of hex");
    auto in = files::File::open_read(*kept);
    if (!in)
        return failed("its kept copy could not be read: " + os_text(in.error()));
    auto opener = files::Opener::make(std::move(*in), *key, *sha, file.file.size);
    if (!opener)
        return failed(opener.error().message());
    auto out = create_new(target);
    if (!out)
        return fatal_write(out.error());

    std::vector<std::uint8_t> buffer(files::piece_size);
    for (;;) {
        auto got = opener->read(buffer);
        // A read can fail after earlier pieces were written, so the partial copy is removed to
        // keep a failed outcome free of a target. It is closed first because some systems refuse
        // to delete an open file.
        if (!got) {
            (void)out->close();
            std::error_code ignored;
            std::filesystem::remove(target, ignored);
            return failed(got.error().message());
        }
        if (*got == 0)
            break;
        // Only the bytes just read are written; the rest of the buffer may still hold an earlier
        // piece.
        if (auto written = out->write_all(std::span(buffer.data(), *got)); !written)
            return fatal_write(written.error());
    }
    if (auto done = finish_file(*out); !done)
        return fatal_write(done.error());
    return {};
}

Result<void> copy_files(store::Store &store, const std::filesystem::path &folder,
                        const std::map<std::string, std::string> &labels,
                        const std::map<std::string, std::string> &names, ExportReport &report,
                        std::vector<MissingFile> &missing) {
    constexpr const char *reading = "reading the files this computer keeps";
    auto all = store.file_keeping();
    if (!all)
        return std::unexpected(store_failure(reading, all.error()));
    for (const auto &f : *all) {
        // Deleted and withheld messages are passed over before the keeping state is looked at, so
        // their files are not counted as missing either.
        if (f.deleted)
            continue;
        auto withheld = store.message_is_withheld(f.room, f.message_id);
        if (!withheld)
            return std::unexpected(store_failure(reading, withheld.error()));
        if (*withheld)
            continue;
        auto named = names.find(f.room);
        const std::string room_name = named != names.end() ? named->second : f.room;
        // Comes before the label lookup, so a missing file is listed even when its room has no
        // label, under the room's id when it has no name.
        if (f.keeping.kind != store::KeepState::Kind::Kept) {
            report.files_missing += 1;
            missing.push_back({room_name, f.file.name});
            continue;
        }
        auto label = labels.find(f.room);
        if (label == labels.end())
            continue;
        // Made only when there is a file to copy, so a room without kept files gets no folder.
        const auto dir = folder / "files" / label->second;
        if (auto made = make_folders(dir); !made)
            return std::unexpected(ExportError{"copying files", os_text(made.error())});
        // For a message sent at 0 with id "ab-12cd34ef" and a file "a.txt" this gives
        // "1970-01-01-ab12cd34-a.txt".
        const std::string base =
            utc_date(f.sent_at) + "-" + short_id(f.message_id) + "-" + copy_name(f.file.name);
        auto target = dir / base;
        // Files of one message can share a name. The number goes after the extension, so the
        // second "a.txt" ends in "a.txt-2".
        for (unsigned n = 2; path_exists(target); ++n)
            target = dir / (base + "-" + std::to_string(n));

        auto outcome = copy_one_kept(store, f, target);
        switch (outcome.kind) {
        case CopyOutcome::Kind::copied:
            report.files_copied += 1;
            break;
        case CopyOutcome::Kind::failed:
            report.failed.push_back({f.file.name, std::move(outcome.text)});
            break;
        case CopyOutcome::Kind::fatal:
            return std::unexpected(ExportError{"copying files", std::move(outcome.text)});
        }
    }
    return {};
}

} // namespace data_export
