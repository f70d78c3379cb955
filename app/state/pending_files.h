// Files waiting to be sent: each room's list of files the user dropped on the window or picked,
// each one checked, measured and its first bytes looked at when it is added; the bytes are read
// again only when the message goes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace state {

struct PendingFile {
    // photo: a picture this program cleans before sending; unclean: a picture it cannot clean,
    // sent only as a plain file once confirmed; file: no picture.
    enum class Kind { photo, unclean, file };
    Kind kind = Kind::file;
    std::optional<std::string> format; // the picture format's name ("PNG"), none for a file
    std::string id;                    // 32 lower-case hex digits
    std::filesystem::path path;
    std::string name; // the last path component, invalid UTF-8 replaced
    std::uint64_t size = 0;
    bool confirmed_as_file = false;
};

// Whether a picture of this format (a name photo::sniff gives) is cleaned before it goes: JPEG,
// PNG, GIF and WebP are; any other waits with the warning until the user confirms it as a plain
// file.
bool can_clean(std::string_view format);

// The entry for a path, or the sentence why it cannot be one ("{} could not be read: {}", "{} is
// not a file", "a dropped file has no name", "{} could not be opened: {}"). Reads the metadata
// and at most 64 bytes, which photo::sniff names.
std::expected<PendingFile, std::string> pending_from_path(const std::filesystem::path &path);

// The entries of the paths that could be made, in order, and the sentences of the others. Meant
// for use outside the lists' lock: it reads the disk.
std::pair<std::vector<PendingFile>, std::vector<std::string>>
pending_from_paths(const std::vector<std::filesystem::path> &paths);

// The page's view of an entry.
struct PendingAttachment {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::string kind;                   // "photo", or "file" for an unclean picture and a file
    std::optional<std::string> warning; // only for an unclean picture not confirmed as a file
    // {"id","name","size","kind","warning"?} in that order.
    nlohmann::ordered_json json() const;
};

PendingAttachment view(const PendingFile &file);

// The lists of every room (a room's list is made on the first add and kept when emptied). The
// holder's mutex guards every call; none waits on anything but the file checks of add_paths.
class PendingLists {
public:
    // Appends the entries made from the paths in order; gives the room's list and the sentence
    // of each path that could not be added.
    std::pair<nlohmann::ordered_json, std::vector<std::string>>
    add_paths(const std::string &room, const std::vector<std::filesystem::path> &paths);
    // Appends entries made beforehand (outside the lock); gives the room's list.
    nlohmann::ordered_json append(const std::string &room, std::vector<PendingFile> files);
    // The room's list as the page's views (empty for an unknown room).
    nlohmann::ordered_json pending(const std::string &room) const;
    // Copies of the room's entries in order.
    std::vector<PendingFile> files(const std::string &room) const;
    // Each gives the room's list afterwards; unknown rooms and ids change nothing.
    nlohmann::ordered_json remove(const std::string &room, const std::string &id);
    nlohmann::ordered_json remove_sent(const std::string &room,
                                       const std::vector<std::string> &ids);
    nlohmann::ordered_json confirm_as_file(const std::string &room, const std::string &id);

private:
    std::unordered_map<std::string, std::vector<PendingFile>> rooms_;
};

} // namespace state
