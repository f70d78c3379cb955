#include "app/commands/rooms/attachments.h"

#include "app/commands/rooms/create_post.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "core/photo/photo.h"
#include "core/records/utf8.h"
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
    if (auto held = lock_attachments(app); !held)
        return std::unexpected(held.error());
    auto [made, failures] = state::pending_from_paths(paths);
    auto held = lock_attachments(app);
    if (!held)
        return std::unexpected(held.error());
    return std::pair{(*held)->append(room, std::move(made)), std::move(failures)};
}

} // namespace

AttachmentsLock::AttachmentsLock(state::AppState &app)
    : app_(&app), lock_(app.attachments_mutex), exceptions_(std::uncaught_exceptions()) {}

AttachmentsLock::~AttachmentsLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        app_->attachments_poisoned = true;
}

std::expected<AttachmentsLock, std::string> lock_attachments(state::AppState &app) {
    AttachmentsLock held(app);
    if (app.attachments_poisoned)
        return std::unexpected(std::string(poisoned));
    return held;
}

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

UploadPlan upload_plan(std::span<const std::uint8_t> bytes, std::string_view name,
                       bool confirmed_as_file) {
    auto format = photo::sniff(bytes);
    if (!format) {
        std::string type = media_type_for(name);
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
    while (bytes.size() <= max_file_bytes) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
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

void discard_uploaded_files(state::Inner &inner, std::string_view room,
                            const std::vector<message::FileRef> &uploaded) {
    if (uploaded.empty())
        return;
    auto client = client_mut(inner);
    if (!client)
        return;
    std::vector<std::string> refs;
    for (const auto &f : uploaded)
        refs.push_back(f.ref);
    (*client)->discard_kept_files(room, refs);
}

dispatcher::Result pending_attachments(state::AppState &app, const std::string &room) {
    auto held = lock_attachments(app);
    if (!held)
        return refuse(held.error());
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

dispatcher::Result send_with_attachments(state::AppState &app, const std::string &room,
                                         const std::string &text,
                                         const std::vector<std::string> &handles) {
    auto lock = commands::lock_account(*app.account);
    auto &inner = app.account->inner;
    auto readable_here = [&](std::string sentence) {
        return inner.client ? readable(inner.client->store(), sentence) : sentence;
    };
    std::vector<state::PendingFile> files;
    {
        auto held = lock_attachments(app);
        if (!held)
            return refuse(readable_here(held.error()));
        files = (*held)->files(room);
    }
    const std::string trimmed(utf8::trim(text));
    if (files.size() > max_files_per_message)
        return refuse(readable_here("at most " + std::to_string(max_files_per_message) +
                                    " files can be sent in one message"));
    if (files.empty() && trimmed.empty())
        return refuse(readable_here("the message is empty"));
    if (files.empty()) {
        if (auto posted = post_as_given(inner, room, text, handles); !posted)
            return refuse(posted.error());
        lock.unlock();
        desktop::emit("changed", "null");
        return nlohmann::ordered_json(nullptr);
    }
    auto client = connected_client(inner);
    if (!client)
        return refuse(client.error());
    auto mentions = mention_persons((*client)->store(), room, handles);
    if (!mentions)
        return refuse(mentions.error());

    // Each file is read, cleaned when it is a picture, and uploaded, in list order; the first
    // failure takes back the kept copies of what went before.
    std::vector<message::FileRef> uploaded;
    auto give_up = [&](std::string sentence) {
        discard_uploaded_files(inner, room, uploaded);
        return refuse(note_if_dead(inner, std::move(sentence)));
    };
    for (const auto &file : files) {
        auto bytes = read_pending(file);
        if (!bytes)
            return give_up(bytes.error());
        UploadPlan plan = upload_plan(*bytes, file.name, file.confirmed_as_file);
        std::string type = plan.media_type;
        if (plan.kind == UploadPlan::Kind::refuse)
            return give_up(file.name + " is a " + plan.format_name +
                           " picture quendal cannot clean yet; send it as a file first");
        if (plan.kind == UploadPlan::Kind::clean) {
            auto cleaned = photo::clean(*bytes);
            if (!cleaned)
                return give_up(file.name + " could not be cleaned: " + cleaned.error().text());
            type = photo::media_type(cleaned->format);
            *bytes = std::move(cleaned->bytes);
        }
        auto ref = (*client)->upload_bytes(room, file.name, type, *bytes);
        if (!ref)
            return give_up(file.name + " could not be sent: " + ref.error().message());
        uploaded.push_back(std::move(*ref));
    }
    // A refused post takes its files' kept copies with it.
    auto posted =
        (*client)->post_full(message::new_id(), room,
                             trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
                             std::nullopt, uploaded, *mentions, std::nullopt);
    if (!posted)
        return refuse(
            note_if_dead(inner, "the message could not be posted: " + posted.error().message()));

    std::vector<std::string> sent;
    for (const auto &f : files)
        sent.push_back(f.id);
    std::optional<nlohmann::ordered_json> pending;
    if (auto held = lock_attachments(app))
        pending = (*held)->remove_sent(room, sent);
    else
        ui_error::emit_error(held.error());
    lock.unlock();
    desktop::emit("changed", "null");
    if (pending)
        desktop::emit("attachments", attachments_event(room, *pending));
    return nlohmann::ordered_json(nullptr);
}

dispatcher::Result pick_attachments(state::AppState &app, desktop::Dialogs &dialogs,
                                    const std::string &room) {
    desktop::DialogAnswer answer = dialogs.pick_files().get();
    if (answer.kind == desktop::DialogAnswer::Kind::closed)
        return refuse("the file picker closed unexpectedly");
    if (answer.kind == desktop::DialogAnswer::Kind::cancelled)
        return pending_attachments(app, room);
    std::vector<std::filesystem::path> paths;
    for (const auto &url : answer.urls) {
        auto path = desktop::local_path(url);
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

void on_files_dropped(state::AppState &app, const std::vector<std::filesystem::path> &paths) {
    std::optional<std::string> room;
    {
        auto held = lock_attachments(app);
        if (!held) {
            ui_error::emit_error(held.error());
            return;
        }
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
    dispatcher.bind("pick_attachments",
                    with_app(app, [&dialogs](state::AppState &a, const dispatcher::Args &args) {
                        return pick_attachments(a, dialogs, args.text("room"));
                    }));
}

} // namespace commands
