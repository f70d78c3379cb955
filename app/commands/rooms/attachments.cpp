/*
 * Takes a room's files from being chosen to being sent. Picked or dropped paths become entries in
 * the state's pending list, which is reached only through the attachments lock. Sending copies
 * that list, reads and cleans the files with no lock held, then takes the account lock to queue
 * the post, sync it and look up what became of it. Only the entries that went into the post then
 * leave the list, so files added meanwhile stay. Where both locks are needed, the account lock is
 * taken first; the "changed" and "attachments" events go out after both are released.
 */
#include "app/commands/rooms/attachments.h"

#include "app/commands/rooms/create_post.h"
#include "app/commands/rooms/waiting_uploads.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "core/photo/photo.h"
#include "core/records/utf8.h"
#include "core/rooms/outbox.h"
#include "core/store/messages.h"
#include "desktop/bridge.h"
#include "desktop/dialogs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace commands {

namespace {

constexpr const char *poisoned = "the attachment list is locked by a failed task";

// Changes only A to Z and leaves other bytes alone, so UTF-8 names stay intact and the locale
// plays no part. 'P' (80) becomes 80 - 65 + 97 = 112, 'p'.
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

// Makes the entries outside the lock (a slow disk holds nobody up), then appends them; gives the
// room's list and the sentences of the paths that could not be added.
std::expected<std::pair<nlohmann::ordered_json, std::vector<std::string>>, std::string>
add_outside_lock(state::AppState &app, const std::string &room,
                 const std::vector<std::filesystem::path> &paths) {
    // Only a check: this lock ends with the if statement, so a poisoned list fails before any disk
    // work and the lock is free while the entries are made.
    if (auto held = lock_attachments(app); !held)
        return std::unexpected(held.error());
    auto [made, failures] = state::pending_from_paths(paths);
    // Locked afresh, since another task may have changed or poisoned the list in the meantime. The
    // append works on the list as it is now.
    auto held = lock_attachments(app);
    if (!held)
        return std::unexpected(held.error());
    return std::pair{(*held)->append(room, std::move(made)), std::move(failures)};
}

} // namespace

// Notes how many exceptions are in flight at the start, so that the destructor can tell a new one
// from one that was already unwinding.
AttachmentsLock::AttachmentsLock(state::AppState &app)
    : app_(&app), lock_(app.attachments_mutex), exceptions_(std::uncaught_exceptions()) {}

// Made at count 0 and left by a throw, it sees 1 > 0 and marks the list; a normal exit sees 0 > 0
// and does not. The owns_lock test skips moved-from objects, which no longer hold the mutex. The
// flag is written while the mutex is still held, because lock_ is released only after this body.
AttachmentsLock::~AttachmentsLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        app_->attachments_poisoned = true;
}

std::expected<AttachmentsLock, std::string> lock_attachments(state::AppState &app) {
    AttachmentsLock held(app);
    // The flag is read under the mutex that guards its writing. Returning the error destroys held,
    // which releases the lock.
    if (app.attachments_poisoned)
        return std::unexpected(std::string(poisoned));
    return held;
}

// "trip.tar.ZIP" is looked up as "zip". "notes." gives an empty part and falls through to the
// default, while a file named just "pdf" counts as a PDF.
std::string media_type_for(std::string_view name) {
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

// The bytes decide first and the name only when they are no known picture. The order of the checks
// matters: a cleanable picture is cleaned even if it was confirmed as a plain file.
UploadPlan upload_plan(std::span<const std::uint8_t> bytes, std::string_view name,
                       bool confirmed_as_file) {
    auto format = photo::sniff(bytes);
    if (!format) {
        std::string type = media_type_for(name);
        // Text saved as "cat.png" would get image/png from its name. This keeps bytes not
        // recognised as a picture from going out labelled as one.
        if (type.starts_with("image/"))
            type = "application/octet-stream";
        return {UploadPlan::Kind::as_is, std::move(type), {}};
    }
    if (state::can_clean(*format))
        return {UploadPlan::Kind::clean, {}, {}};
    if (confirmed_as_file)
        return {UploadPlan::Kind::as_is, "application/octet-stream", {}};
    return {UploadPlan::Kind::refuse, {}, std::string(*format)};
}

std::expected<std::vector<std::uint8_t>, std::string> read_pending(const state::PendingFile &file) {
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(file.name + " could not be read: " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    // The limit is 320 chunks of 65,536 bytes. A file of exactly that size passes the test once
    // more, reads 0 and is accepted; one byte more makes the size 20,971,521, which ends the loop
    // and is refused below. Memory stays bounded even if the file grows while it is read.
    while (bytes.size() <= max_file_bytes) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved because close may overwrite errno before the sentence is built.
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
    auto held = lock_attachments(app);
    if (!held)
        return refuse(held.error());
    // The answer is built before held is destroyed, so it shows one consistent state of the list.
    return (*held)->pending(room);
}

dispatcher::Result remove_attachment(state::AppState &app, const std::string &room,
                                     const std::string &id) {
    auto held = lock_attachments(app);
    if (!held)
        return refuse(held.error());
    return (*held)->remove(room, id);
}

dispatcher::Result confirm_attachment_as_file(state::AppState &app, const std::string &room,
                                              const std::string &id) {
    auto held = lock_attachments(app);
    if (!held)
        return refuse(held.error());
    return (*held)->confirm_as_file(room, id);
}

namespace {

// Whether a relay failure means only that the relay could not be reached or did not answer.
bool attachments_relay_unreachable(const net::Error &error) {
    using Kind = net::Error::Kind;
    return error.kind() == Kind::Connection || error.kind() == Kind::Timeout ||
           error.kind() == Kind::Closed;
}

// Each file read, and cleaned when it is a picture, in list order; the sentence of the first that
// cannot go.
std::expected<std::vector<net::Client::PlainFile>, std::string>
attachments_prepare(const std::vector<state::PendingFile> &files) {
    // Runs before anything is queued, so stopping at the first bad file leaves no half-made post.
    std::vector<net::Client::PlainFile> out;
    for (const auto &file : files) {
        auto bytes = read_pending(file);
        if (!bytes)
            return std::unexpected(bytes.error());
        UploadPlan plan = upload_plan(*bytes, file.name, file.confirmed_as_file);
        std::string type = plan.media_type;
        if (plan.kind == UploadPlan::Kind::refuse)
            return std::unexpected(file.name + " is a " + plan.format_name +
                                   " picture quendal cannot clean yet; send it as a file first");
        if (plan.kind == UploadPlan::Kind::clean) {
            auto cleaned = photo::clean(*bytes);
            if (!cleaned)
                return std::unexpected(file.name +
                                       " could not be cleaned: " + cleaned.error().text());
            // The plan carries no media type for a picture to be cleaned; it comes from the format
            // the cleaner wrote.
            type = photo::media_type(cleaned->format);
            *bytes = std::move(cleaned->bytes);
        }
        out.push_back({file.name, std::move(type), std::move(*bytes)});
    }
    return out;
}

} // namespace

// Errors found before the account lock is taken are kept and reported later, because making a
// sentence readable needs the store behind that lock.
dispatcher::Result send_with_attachments(state::AppState &app, const std::string &room,
                                         const std::string &text,
                                         const std::vector<std::string> &handles) {
    std::vector<state::PendingFile> files;
    {
        auto held = lock_attachments(app);
        if (!held) {
            // held carries an error here, not a lock, so the account lock is not being taken
            // inside the attachments lock.
            auto lock = commands::lock_account(*app.account);
            auto &inner = app.account->inner;
            return refuse(inner.client ? readable(inner.client->store(), held.error())
                                       : held.error());
        }
        // A copy of the entries. The list can change from here on without affecting this send.
        files = (*held)->files(room);
    }
    const std::string trimmed(utf8::trim(text));
    // Reading and cleaning the files is slow for large pictures; it holds nobody up.
    std::optional<std::expected<std::vector<net::Client::PlainFile>, std::string>> prepared;
    // Too many files are not even read. prepared then stays empty, as it does with no files, and
    // both cases return before it is dereferenced.
    if (!files.empty() && files.size() <= max_files_per_message)
        prepared = attachments_prepare(files);

    auto lock = commands::lock_account(*app.account);
    auto &inner = app.account->inner;
    // Call only with the account lock held, since it uses the client's store. Without a client the
    // sentence is returned unchanged.
    auto readable_here = [&](std::string sentence) {
        return inner.client ? readable(inner.client->store(), sentence) : sentence;
    };
    if (files.size() > max_files_per_message)
        return refuse(readable_here("at most " + std::to_string(max_files_per_message) +
                                    " files can be sent in one message"));
    // Text of blanks alone counts as empty, but files may go without any text.
    if (files.empty() && trimmed.empty())
        return refuse(readable_here("the message is empty"));
    // Without files the text goes on untrimmed, just as a plain post would send it.
    if (files.empty()) {
        if (auto posted = post_as_given(inner, room, text, handles); !posted)
            return refuse(posted.error());
        reconnect_soon(*app.account);
        lock.unlock();
        desktop::emit("changed", "null");
        return nlohmann::ordered_json(nullptr);
    }
    if (!*prepared)
        return refuse(readable_here(prepared->error()));

    // As a plain post: a set-up device keeps the post while it is not signed in or the relay
    // cannot be reached, and its files go up with a later sync.
    auto signed_in = signed_in_or_set_up(inner);
    if (!signed_in)
        return refuse(signed_in.error());
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    store::Store &store = (*client)->store();
    auto mentions = mention_persons(store, room, handles);
    if (!mentions)
        return refuse(mentions.error());
    // From here the post exists on this device. Its id is what the delivery, the refusal reasons
    // and the uploaded files are matched by below.
    auto id = (*client)->queue_post_with_files(room, trimmed, **prepared, *mentions);
    if (!id)
        return refuse(
            note_if_dead(inner, "the message could not be posted: " + id.error().message()));
    // A failed sync leaves the post waiting: it is kept and goes with a later sync, so its files
    // leave the list and the reason shows as an error. Only a post that can never go fails.
    // The files go up without the account lock held during their transfers.
    std::optional<std::string> waits_because;
    std::vector<std::pair<std::string, std::string>> refused;
    if (*signed_in) {
        auto synced = send_waiting_uploads(*app.account, lock, room);
        // The account lock was let go during the transfers, so the client has to be fetched and
        // checked again before use.
        client = client_mut(inner);
        if (!client)
            return refuse(client.error());
        if (!synced) {
            // An unreachable relay or a dead client is an ordinary wait and raises no error event;
            // another failure is shown, though the post is kept all the same.
            const bool unreachable =
                attachments_relay_unreachable(synced.error()) || (*client)->is_dead();
            std::string sentence =
                note_if_dead(inner, "the message waits to be sent: " + synced.error().message());
            if (!unreachable)
                waits_because = std::move(sentence);
        } else {
            refused = std::move(synced->failed_post_reasons);
        }
    }
    store::Store &after = (*client)->store();
    auto delivery = after.delivery(*id);
    if (!delivery)
        return refuse(
            readable_here("the message could not be posted: " + delivery.error().message()));
    // An empty delivery, or a state other than "failed", counts as success here, including a post
    // that is still waiting.
    if (*delivery && **delivery == "failed") {
        // The relay's refusal of the post itself, else why a file could not go up.
        std::string reason = "the room refused this post";
        // The reasons may concern other posts in the same sync, so they are matched by id. The
        // relay's own refusal is looked up afterwards and overrides what is found here.
        for (const auto &[post, why] : refused)
            if (post == *id)
                reason = why;
        if (auto failed = after.failed(room))
            for (const auto &f : *failed)
                if (f.local_id == *id)
                    reason = net::Error::refused(f.reason).message();
        // A refused post takes its files' kept copies with it.
        if (auto uploaded = store::files_of(after.conn(), room, *id)) {
            std::vector<std::string> refs;
            for (const auto &f : *uploaded)
                refs.push_back(f.ref);
            (*client)->discard_kept_files(room, refs);
        }
        return refuse(readable_here("the message could not be posted: " + reason));
    }
    // Removes by id instead of clearing the list: if a and b were sent and c was dropped in during
    // the upload, c stays.
    std::vector<std::string> sent;
    for (const auto &f : files)
        sent.push_back(f.id);
    std::optional<nlohmann::ordered_json> pending;
    // The post is already kept, so a failure to lock the list becomes an error event and not a
    // refusal. pending then stays empty and no "attachments" event follows.
    if (auto held = lock_attachments(app))
        pending = (*held)->remove_sent(room, sent);
    else
        ui_error::emit_error(held.error());
    reconnect_soon(*app.account);
    lock.unlock();
    desktop::emit("changed", "null");
    if (pending)
        desktop::emit("attachments", attachments_event(room, *pending));
    if (waits_because)
        ui_error::emit_error(*waits_because);
    return nlohmann::ordered_json(nullptr);
}

dispatcher::Result pick_attachments(state::AppState &app, desktop::Dialogs &dialogs,
                                    const std::string &room) {
    // Blocks until the user answers, which is why no lock may be held here.
    desktop::DialogAnswer answer = dialogs.pick_files().get();
    if (answer.kind == desktop::DialogAnswer::Kind::closed)
        return refuse("the file picker closed unexpectedly");
    // Cancelling returns the unchanged list, so the caller gets the same kind of answer as after a
    // pick.
    if (answer.kind == desktop::DialogAnswer::Kind::cancelled)
        return pending_attachments(app, room);
    std::vector<std::filesystem::path> paths;
    for (const auto &url : answer.urls) {
        auto path = desktop::local_path(url);
        // One address that gives no local path refuses the whole pick before anything is added. A
        // path that cannot be made into an entry costs only that file.
        if (!path)
            return refuse("a chosen file could not be used: " + path.error());
        paths.push_back(std::move(*path));
    }
    auto added = add_outside_lock(app, room, paths);
    if (!added)
        return refuse(added.error());
    for (const auto &f : added->second)
        ui_error::emit_error(f);
    return std::move(added->first);
}

// A drop has no caller waiting for a result, so failures and the new list alike are reported as
// events.
void on_files_dropped(state::AppState &app, const std::vector<std::filesystem::path> &paths) {
    std::optional<std::string> room;
    {
        auto held = lock_attachments(app);
        if (!held) {
            ui_error::emit_error(held.error());
            return;
        }
        // Copied out so that the lock ends with this block: add_outside_lock takes the same mutex,
        // which is not recursive. The files go to the room seen at this moment, even if the user
        // moves to another one while the entries are made.
        room = (*held)->room_in_view;
    }
    if (!room) {
        ui_error::emit_error("open a room first, then drop the files there");
        return;
    }
    auto added = add_outside_lock(app, *room, paths);
    if (!added) {
        ui_error::emit_error(added.error());
        return;
    }
    desktop::emit("attachments", attachments_event(*room, added->first));
    for (const auto &f : added->second)
        ui_error::emit_error(f);
}

// The handlers only unpack arguments by name; the functions above do the work and can be called
// without a dispatcher.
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

void bind_pick_attachments(dispatcher::Dispatcher &dispatcher,
                           const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs) {
    // Captures only the dialogs; the state is handed in by with_app at each call.
    dispatcher.bind("pick_attachments",
                    with_app(app, [&dialogs](state::AppState &a, const dispatcher::Args &args) {
                        return pick_attachments(a, dialogs, args.text("room"));
                    }));
}

} // namespace commands
