/*
 * Builds the list of a message's files as shown to the user, joining each reference with the
 * store's keep record and the copy on disk. message_files_in reads the clock and hands over to
 * message_files_at, which decides each state. A kept mark whose copy has disappeared is either
 * cleared during that pass or collected for the caller to give to clear_vanished later.
 */
#include "app/common/file_views.h"

#include "app/common/commands.h"
#include "core/files/keep.h"

#include <limits>
#include <set>
#include <system_error>

namespace commands {
namespace {

bool ends_with_md(std::string_view name) {
    // Guards the subtraction below, which would wrap around for a shorter name and make substr
    // throw. The name ".md" itself passes.
    if (name.size() < 3)
        return false;
    std::string_view tail = name.substr(name.size() - 3);
    return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') &&
           (tail[2] == 'd' || tail[2] == 'D');
}

// now - then without overflow.
std::int64_t age(std::int64_t now, std::int64_t then) {
    std::int64_t out = 0;
    // On overflow the result is pinned to the end the true difference lies beyond: now = -2 with
    // then = the largest value gives the smallest value.
    if (__builtin_sub_overflow(now, then, &out))
        return then > now ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
    return out;
}

} // namespace

nlohmann::ordered_json to_json(const MessageFile &file) {
    nlohmann::ordered_json j;
    j["index"] = file.index;
    j["name"] = file.name;
    j["size"] = file.size;
    j["kind"] = file.kind;
    j["state"] = file.state;
    return j;
}

std::string file_kind(std::string_view name, std::string_view type) {
    // The image type is tested before the name, so "notes.md" sent as image/png is a photo. Types
    // are compared exactly, and other image types fall through to "file".
    if (type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp")
        return "photo";
    if (ends_with_md(name) || type == "text/markdown")
        return "md";
    return "file";
}

std::expected<std::vector<MessageFile>, std::string>
message_files_at(store::Store &store, std::string_view room,
                 const std::vector<message::FileRef> &files, std::int64_t now,
                 std::vector<std::string> *vanished) {
    std::vector<MessageFile> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const message::FileRef &file = files[i];
        // The files of an own post still waiting for its uploads have no reference yet.
        if (file.ref.empty()) {
            // Added before any store lookup, as those need a reference. The index stays the
            // position in `files`.
            out.push_back({i, file.name, file.size, file_kind(file.name, file.type), "waiting"});
            continue;
        }
        auto kept = store.file_kept(room, file.ref);
        if (!kept)
            return std::unexpected("where keeping the file " + file.name +
                                   " stands could not be read: " + kept.error().message());
        using Kind = store::KeepState::Kind;
        // No record at all is treated like Kind::None and ends as "missing".
        Kind kind = *kept ? (*kept)->kind : Kind::None;
        std::string state;
        if (kind == Kind::Kept) {
            auto path = keep::kept_path(store, room, file.ref);
            std::error_code ec;
            // The error_code overload reports a failed check as false instead of throwing.
            if (path && std::filesystem::exists(*path, ec)) {
                state = "kept";
            } else {
                // With a list given, the store is left unwritten and the reference is only noted.
                // Without one the mark is cleared now, and a failure to do so fails the whole
                // listing.
                if (vanished)
                    vanished->push_back(file.ref);
                else if (auto cleared = clear_vanished(store, room, {file.ref}); !cleared)
                    return std::unexpected(cleared.error());
                state = "missing";
            }
        } else if (kind == Kind::Gone) {
            auto asked = store.file_ask_at(room, file.ref);
            if (!asked)
                return std::unexpected(
                    "where asking your other devices stands could not be read: " +
                    asked.error().message());
            // A gone file never asked for is "gone". An ask younger than ask_shown_ms shows
            // "asked"; at exactly that age it turns to "none". An ask dated after now has a
            // negative age and still counts as recent.
            if (!*asked)
                state = "gone";
            else
                state = age(now, **asked) < ask_shown_ms ? "asked" : "none";
        } else {
            state = "missing";
        }
        out.push_back({i, file.name, file.size, file_kind(file.name, file.type), std::move(state)});
    }
    return out;
}

std::expected<std::vector<MessageFile>, std::string>
message_files_in(store::Store &store, std::string_view room,
                 const std::vector<message::FileRef> &files, std::vector<std::string> *vanished) {
    auto now = now_ms();
    // One reading serves the whole list, so all asks are measured against the same moment.
    if (!now)
        return std::unexpected(now.error());
    return message_files_at(store, room, files, *now, vanished);
}

std::expected<void, std::string> clear_vanished(store::Store &store, std::string_view room,
                                                const std::vector<std::string> &vanished) {
    // Holds views into `vanished`, which outlives it, so a reference listed twice is handled once.
    std::set<std::string_view> done;
    for (const auto &ref : vanished) {
        if (!done.insert(ref).second)
            continue;
        // A copy kept again since it was found gone stays kept.
        std::error_code ec;
        if (auto path = keep::kept_path(store, room, ref);
            path && std::filesystem::exists(*path, ec))
            continue;
        // The first failure ends the loop; marks cleared before it stay cleared.
        if (auto cleared = store.clear_file_kept(room, ref); !cleared)
            return std::unexpected("the kept mark could not be cleared: " +
                                   cleared.error().message());
    }
    return {};
}

} // namespace commands
