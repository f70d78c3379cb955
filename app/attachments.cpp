/*
 * Serves the commands on a room's pending files and takes in files dropped on the window. The list
 * lives in the app state behind attachments_mutex, which each access here locks. Sending holds the
 * account mutex as well and copies the list before it looks at any file: a message without files
 * is posted and announced with "changed", one with files is checked, connected, read and planned,
 * and ends in an error. Commands answer through their Result, whereas a drop has no caller to
 * answer and reports through events.
 */
#include "app/attachments.h"

#include "app/commands.h"
#include "app/create_post.h"
#include "app/ui_error.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace commands {

namespace {

// No uploading is built into this program yet: a send with files stops here, before anything
// leaves, and says so.
constexpr const char *no_uploads = "files cannot be uploaded by this version of quendal yet";

dispatcher::Result fail(std::string text) {
    return std::unexpected(ui_error::UiError(std::move(text)));
}

// Changes A to Z alone, whatever the locale. Taking each byte as unsigned char keeps those above
// 127 from turning negative, and they pass through untouched, so a UTF-8 name stays intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string attachments_event(const std::string &room, const nlohmann::ordered_json &pending) {
    nlohmann::ordered_json payload;
    payload["room"] = room;
    payload["pending"] = pending;
    return payload.dump();
}

} // namespace

std::string media_type_for(std::string_view name) {
    // The last dot counts: "Photo.JPG" gives "jpg" and so image/jpeg, "a.tar.gz" gives "gz", which
    // the table lacks. A name that is just "pdf" is looked up whole and matches, and a trailing
    // dot leaves an empty part that matches nothing.
    auto dot = name.rfind('.');
    const std::string part =
        ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"png", "image/png"},
        {"gif", "image/gif"},         {"webp", "image/webp"},     {"pdf", "application/pdf"},
        {"txt", "text/plain"},        {"md", "text/markdown"},    {"csv", "text/csv"},
        {"json", "application/json"}, {"zip", "application/zip"},
    };
    for (const auto &[key, type] : table)
        if (part == key)
            return std::string(type);
    return "application/octet-stream";
}

UploadPlan upload_plan(std::span<const std::uint8_t> bytes, std::string_view name,
                       bool confirmed_as_file) {
    auto format = state::picture_format(bytes);
    if (!format) {
        std::string type = media_type_for(name);
        // Bytes not recognised as a picture must not go out labelled as one: a text file named
        // notes.png gets image/png from its name and leaves as application/octet-stream.
        if (type.starts_with("image/"))
            type = "application/octet-stream";
        return {UploadPlan::Kind::as_is, std::move(type), {}};
    }
    // Tested before the confirmation, so a picture that can be cleaned is cleaned even when it was
    // confirmed as a plain file.
    if (state::can_clean(*format))
        return {UploadPlan::Kind::clean, {}, {}};
    if (confirmed_as_file)
        return {UploadPlan::Kind::as_is, "application/octet-stream", {}};
    return {UploadPlan::Kind::refuse, {}, *format};
}

std::expected<std::vector<std::uint8_t>, std::string> read_pending(const state::PendingFile &file) {
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(file.name + " could not be read: " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    // The limit is enforced on the bytes read, not on a size asked for beforehand, so a file that
    // grows meanwhile is still bounded. The buffer can pass the limit by at most one chunk. A file
    // of exactly 20971520 bytes goes round once more, reads 0 and is accepted; one byte more is
    // refused below.
    while (bytes.size() <= max_file_bytes) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before it delivered anything, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno and the message would then name the
            // wrong cause.
            int err = errno;
            ::close(fd);
            return std::unexpected(file.name + " could not be read: " + std::strerror(err));
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (bytes.size() > max_file_bytes)
        return std::unexpected(file.name + ": file larger than 20 MB");
    return bytes;
}

dispatcher::Result pending_attachments(state::AppState &app, const std::string &room) {
    std::lock_guard lock(app.attachments_mutex);
    return app.attachments.pending(room);
}

dispatcher::Result remove_attachment(state::AppState &app, const std::string &room,
                                     const std::string &id) {
    std::lock_guard lock(app.attachments_mutex);
    return app.attachments.remove(room, id);
}

dispatcher::Result confirm_attachment_as_file(state::AppState &app, const std::string &room,
                                              const std::string &id) {
    std::lock_guard lock(app.attachments_mutex);
    return app.attachments.confirm_as_file(room, id);
}

dispatcher::Result send_with_attachments(state::AppState &app, const std::string &room,
                                         const std::string &text,
                                         const std::vector<std::string> &handles) {
    // The account mutex is taken before attachments_mutex. Code that needs both must keep this
    // order, or two threads can deadlock.
    std::unique_lock lock(app.account->mutex);
    auto &inner = app.account->inner;
    auto readable_here = [&](std::string sentence) {
        return inner.client ? readable(inner.client->store(), sentence) : sentence;
    };
    // A copy, so that attachments_mutex is free again while files are read from disk and the list
    // can still be shown or edited.
    std::vector<state::PendingFile> files;
    {
        std::lock_guard pending_lock(app.attachments_mutex);
        files = app.attachments.files(room);
    }
    // Text of white space alone counts as empty, but only when no file comes with it. The trimmed
    // form serves this test; the text is passed on as given.
    const bool blank = utf8::trim(text).empty();
    // 32 files pass and 33 are refused, before any connection is made.
    if (files.size() > max_files_per_message)
        return fail(readable_here("at most " + std::to_string(max_files_per_message) +
                                  " files can be sent in one message"));
    if (files.empty() && blank)
        return fail(readable_here("the message is empty"));
    if (files.empty()) {
        if (auto posted = post_as_given(inner, room, text, handles); !posted)
            return fail(posted.error());
        // Released ahead of the event, so that whatever reacts to it can lock the account at once.
        lock.unlock();
        desktop::emit("changed", "null");
        return nlohmann::ordered_json(nullptr);
    }
    if (auto connected = connect_if_needed(inner); !connected)
        return fail(connected.error());
    auto client = client_mut(inner);
    if (!client)
        return fail(client.error());
    // Called for its failure alone: mentions that cannot be resolved stop the send before a file
    // is opened.
    if (auto mentions = mention_persons((*client)->store(), room, handles); !mentions)
        return fail(mentions.error());
    // Each file is read and planned in list order; nothing is uploaded before the first refusal.
    for (const auto &file : files) {
        auto bytes = read_pending(file);
        if (!bytes)
            return fail(note_if_dead(inner, bytes.error()));
        UploadPlan plan = upload_plan(*bytes, file.name, file.confirmed_as_file);
        if (plan.kind == UploadPlan::Kind::refuse)
            return fail(note_if_dead(inner, file.name + " is a " + plan.format_name +
                                                " picture quendal cannot clean yet; send it as "
                                                "a file first"));
        return fail(note_if_dead(inner, file.name + " could not be sent: " + no_uploads));
    }
    return fail(std::string(no_uploads));
}

void on_files_dropped(state::AppState &app, const std::vector<std::filesystem::path> &paths) {
    // Copied once, so all files of this drop go to the same room even if the view changes while
    // their entries are made.
    std::optional<std::string> room;
    {
        std::lock_guard lock(app.attachments_mutex);
        room = app.attachments.room_in_view;
    }
    if (!room) {
        ui_error::emit_error("open a room first, then drop the files there");
        return;
    }
    std::vector<state::PendingFile> made;
    std::vector<std::string> failures;
    for (const auto &p : paths) {
        if (auto entry = state::pending_from_path(p))
            made.push_back(std::move(*entry));
        else
            failures.push_back(std::move(entry.error()));
    }
    nlohmann::ordered_json pending;
    {
        std::lock_guard lock(app.attachments_mutex);
        // Also runs when each path failed: the batch is then empty, and the event still goes out
        // ahead of the errors.
        pending = app.attachments.append(*room, std::move(made));
    }
    desktop::emit("attachments", attachments_event(*room, pending));
    for (const auto &f : failures)
        ui_error::emit_error(f);
}

void bind_attachments(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("pending_attachments",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return pending_attachments(a, args.text("room"));
                    }));
    dispatcher.bind("remove_attachment",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return remove_attachment(a, args.text("room"), args.text("id"));
                    }));
    dispatcher.bind("confirm_attachment_as_file",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return confirm_attachment_as_file(a, args.text("room"), args.text("id"));
                    }));
    dispatcher.bind("send_with_attachments",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return send_with_attachments(a, args.text("room"), args.text("text"),
                                                     args.texts("mentions"));
                    }));
}

} // namespace commands
