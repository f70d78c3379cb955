/*
 * Turns dropped or picked paths into entries and keeps them in one list per room until they are
 * sent. pending_from_path makes a single entry from metadata and the first bytes, and
 * pending_from_paths sorts a batch into entries and failure sentences. PendingLists stores entries
 * and answers its JSON calls with the room's whole list, passed through view() and
 * PendingAttachment::json(), so that the page can redraw from one answer. The lists take no lock
 * of their own, and rooms_ is what the calls share.
 */
#include "app/state/pending_files.h"

#include "core/photo/photo.h"
#include "core/records/message.h"
#include "core/records/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace state {

namespace {

constexpr std::size_t head_size = 64;

// Bytes that are not UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        utf8::Char c = utf8::at(text, i);
        std::string_view piece = text.substr(c.offset, c.size);
        // A U+FFFD already in the text has the same code as a bad byte, so the bytes of the piece
        // tell the two apart.
        if (c.code == 0xFFFD && piece != "\xEF\xBF\xBD")
            out += "\xEF\xBF\xBD";
        else
            out += piece;
        i = c.offset + c.size;
    }
    return out;
}

// Starts the failure sentences: a name gives "\"a.png\" is not a file", no name gives "a dropped
// file is not a file".
std::string label(const std::string &name) {
    return name.empty() ? std::string("a dropped file") : "\"" + name + "\"";
}

// Null stands for a room without a list and gives [], the same as an emptied room.
nlohmann::ordered_json list_view(const std::vector<PendingFile> *files) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (files)
        for (const auto &f : *files)
            out.push_back(view(f).json());
    return out;
}

} // namespace

// The comparison is exact: "PNG" passes, while "png" would make the picture unclean.
bool can_clean(std::string_view format) {
    return format == "JPEG" || format == "PNG" || format == "GIF" || format == "WebP";
}

std::expected<PendingFile, std::string> pending_from_path(const std::filesystem::path &path) {
    PendingFile entry;
    // A path ending in "." or ".." has no last component of its own.
    const std::string last = path.filename().string();
    entry.name = last == "." || last == ".." ? std::string() : valid_utf8(last);
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec)
        return std::unexpected(label(entry.name) + " could not be read: " + ec.message());
    // status() follows symbolic links, so a link to a regular file passes. The test comes before
    // open(), which on a FIFO would wait for a writer.
    if (!std::filesystem::is_regular_file(status))
        return std::unexpected(label(entry.name) + " is not a file");
    if (entry.name.empty())
        return std::unexpected(std::string("a dropped file has no name"));
    // The size is the one at the time of adding; a later change to the file does not reach the
    // entry.
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::unexpected(label(entry.name) + " could not be read: " + ec.message());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(label(entry.name) + " could not be opened: " + std::strerror(errno));
    std::uint8_t head[head_size];
    std::size_t got = 0;
    // read() may give less than asked for, so it is repeated until 64 bytes or the end of the
    // file; a 10-byte file ends with got = 10.
    while (got < head_size) {
        ssize_t n = ::read(fd, head + got, head_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may change errno, so the read's error is kept first.
            int err = errno;
            ::close(fd);
            return std::unexpected(label(entry.name) + " could not be read: " + std::strerror(err));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Just the bytes read are looked at, as the rest of head is uninitialised.
    if (auto format = photo::sniff(std::span<const std::uint8_t>(head, got)))
        entry.format = std::string(*format);
    if (!entry.format)
        entry.kind = PendingFile::Kind::file;
    else if (can_clean(*entry.format))
        entry.kind = PendingFile::Kind::photo;
    else
        entry.kind = PendingFile::Kind::unclean;
    // The id is made per call and not from the path, so a file added twice gives two entries that
    // can be removed separately.
    entry.id = message::new_id();
    entry.path = path;
    entry.size = size;
    return entry;
}

PendingAttachment view(const PendingFile &file) {
    PendingAttachment v{file.id, file.name, file.size,
                        file.kind == PendingFile::Kind::photo ? "photo" : "file", std::nullopt};
    // The page sees an unclean picture as "file" both before and after the confirmation; what
    // changes is that the warning goes.
    if (file.kind == PendingFile::Kind::unclean && !file.confirmed_as_file)
        v.warning = "This picture is in a format (" + file.format.value_or("") +
                    ") quendal cannot clean of its location and camera data yet. It can only be "
                    "sent as a file, with that data.";
    return v;
}

nlohmann::ordered_json PendingAttachment::json() const {
    nlohmann::ordered_json v;
    v["id"] = id;
    v["name"] = name;
    v["size"] = size;
    v["kind"] = kind;
    if (warning)
        v["warning"] = *warning;
    return v;
}

// A path that fails does not stop the ones after it: of three paths with a bad second one, the
// result is two entries and one sentence.
std::pair<std::vector<PendingFile>, std::vector<std::string>>
pending_from_paths(const std::vector<std::filesystem::path> &paths) {
    std::pair<std::vector<PendingFile>, std::vector<std::string>> out;
    for (const auto &p : paths) {
        if (auto entry = pending_from_path(p))
            out.first.push_back(std::move(*entry));
        else
            out.second.push_back(std::move(entry.error()));
    }
    return out;
}

std::pair<nlohmann::ordered_json, std::vector<std::string>>
PendingLists::add_paths(const std::string &room, const std::vector<std::filesystem::path> &paths) {
    auto [made, failures] = pending_from_paths(paths);
    return {append(room, std::move(made)), std::move(failures)};
}

// The room's list is made even when no files come, for instance when each path of add_paths
// failed.
nlohmann::ordered_json PendingLists::append(const std::string &room,
                                            std::vector<PendingFile> files) {
    auto &list = rooms_[room];
    for (auto &f : files)
        list.push_back(std::move(f));
    return list_view(&list);
}

nlohmann::ordered_json PendingLists::pending(const std::string &room) const {
    auto it = rooms_.find(room);
    return list_view(it == rooms_.end() ? nullptr : &it->second);
}

std::vector<PendingFile> PendingLists::files(const std::string &room) const {
    auto it = rooms_.find(room);
    return it == rooms_.end() ? std::vector<PendingFile>{} : it->second;
}

nlohmann::ordered_json PendingLists::remove(const std::string &room, const std::string &id) {
    return remove_sent(room, {id});
}

// Matching by id rather than emptying the list keeps the files added while the message was on its
// way.
nlohmann::ordered_json PendingLists::remove_sent(const std::string &room,
                                                 const std::vector<std::string> &ids) {
    auto it = rooms_.find(room);
    if (it == rooms_.end())
        return list_view(nullptr);
    std::erase_if(it->second, [&](const PendingFile &f) {
        return std::find(ids.begin(), ids.end(), f.id) != ids.end();
    });
    return list_view(&it->second);
}

nlohmann::ordered_json PendingLists::confirm_as_file(const std::string &room,
                                                     const std::string &id) {
    auto it = rooms_.find(room);
    if (it == rooms_.end())
        return list_view(nullptr);
    for (auto &f : it->second)
        if (f.id == id)
            f.confirmed_as_file = true;
    return list_view(&it->second);
}

} // namespace state
