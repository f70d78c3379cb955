/*
 * Turns the store's contents into a folder of plain files that appears under its final name only
 * once complete. export_my_data picks a free name, has write_everything fill the ".partial"
 * folder, syncs the folders and renames. Inside write_everything the steps feed each other: the
 * transcripts give the room labels and names that the file copies and the people list need, and
 * the README comes last because it lists what earlier steps missed or left out. Each step returns
 * an error naming itself, and export_my_data alone removes the partial folder, so the writers
 * below it return without cleaning up.
 */
#include "core/export/export.h"

#include "core/export/export_files.h"
#include "core/files/files.h"
#include "core/snapshot/snapshot.h"
#include "core/store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iomanip>
#include <ostream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace data_export {

namespace {

namespace fs = std::filesystem;

ExportError os_failure(std::string step, const std::error_code &ec) {
    return {std::move(step), os_text(ec)};
}

// A snapshot sink that writes to the file in 64 KiB blocks.
class BufferedWriter final : public snapshot::Writer {
public:
    // Holds the file by reference, so the file must outlive the writer. There is no flush on
    // destruction: whoever uses the writer must call flush() after the last write, or the tail
    // below 64 KiB is lost.
    explicit BufferedWriter(files::File &file) : file_(file) { buffer_.reserve(block); }

    // Appends first and checks the size after, so a write is never split at the block size. With
    // 10 bytes held, a write of 100000 sends all 100010 in one call, while a write of 100 only
    // leaves 110 waiting.
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        if (buffer_.size() >= block)
            return flush();
        return {};
    }

    std::expected<void, std::string> flush() {
        if (buffer_.empty())
            return {};
        auto written = file_.write_all(buffer_);
        // Cleared whether or not the write worked, so a failed block is not sent again by a later
        // flush. The caller has to stop at the first error.
        buffer_.clear();
        if (!written)
            return std::unexpected(os_text(written.error()));
        return {};
    }

private:
    static constexpr std::size_t block = 65536;
    files::File &file_;
    std::vector<std::uint8_t> buffer_;
};

// An output buffer over an open file that keeps the first write error.
class FileBuf final : public std::streambuf {
public:
    // The put area spans the whole of buffer_, so the stream calls overflow only once 65536
    // characters are waiting.
    explicit FileBuf(files::File &file) : file_(file) { setp(buffer_, buffer_ + sizeof buffer_); }
    const std::error_code &error() const { return error_; }

protected:
    // Called when the buffer is full. Draining resets the put area, which is what makes room to
    // store `ch` at pptr(). An eof argument means there is no character to store, and not_eof then
    // turns it into a value that reads as success.
    int_type overflow(int_type ch) override {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    // Sends the waiting characters to the file and empties the buffer. After a first error nothing
    // more is written: later calls drop their characters and return false, so error_ keeps the
    // original cause.
    bool drain() {
        const auto n = static_cast<std::size_t>(pptr() - pbase());
        if (n && !error_) {
            auto written =
                file_.write_all(std::span(reinterpret_cast<const std::uint8_t *>(pbase()), n));
            if (!written)
                error_ = written.error();
        }
        // setp also moves pptr back to the start. This happens after a failure too, so the buffer
        // never stays full.
        setp(buffer_, buffer_ + sizeof buffer_);
        return !error_;
    }

    files::File &file_;
    char buffer_[65536];
    std::error_code error_;
};

bool path_taken(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Renames without ever replacing what is at `to`.
std::expected<void, std::error_code> rename_new(const fs::path &from, const fs::path &to) {
    // The flag makes the kernel check and rename in one step, so a folder that appeared at `to`
    // after the name was chosen gives an error and is left as it is.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // These two codes can mean that the flag or the call is not supported, and only they lead to
    // the fallback. Any other error, an existing target included, goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // A file system without the flag: check, then rename.
    if (path_taken(to))
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

// Syncs every folder under `root`, deepest first, then `root` itself.
std::expected<void, std::error_code> sync_folders(const fs::path &root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(it->path());
    // A walk that stopped early has an incomplete list, so this fails before any folder is synced.
    if (ec)
        return std::unexpected(ec);
    // The walk lists a parent before its children, so reversing puts children first: files,
    // files/a, rooms becomes rooms, files/a, files. The root was not part of the walk and is added
    // at the end.
    std::reverse(folders.begin(), folders.end());
    folders.push_back(root);
    for (const auto &f : folders)
        if (auto synced = sync_folder(f); !synced)
            return synced;
    return {};
}

// Errors are dropped because this runs after another step has failed, and that first failure is
// the one to report.
void remove_folder(const fs::path &p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

// Copied word for word into README.txt by write_readme. Nothing ties these texts to the code, so a
// change to the files written or to what they leave out needs a matching change here.
constexpr const char *readme_lines[] = {
    "restore/history.jsonl \u2014 the history as this computer holds it, one record per line, "
    "without the account key, in the format a restore reads. It holds every message as stored, "
    "including the ones the transcripts hide as suspicious or withheld: do not hand it to an "
    "agent or open it where planted text could do harm.",
    "rooms/<room name>-<short id>.md \u2014 one readable transcript per room: its name, "
    "description, members, then each message with its author, time and text. A deleted message "
    "is \"(deleted)\"; a hidden suspicious message is \"(hidden: looks suspicious)\" without its "
    "text; a message from a device whose new key is not accepted is \"(withheld until the new "
    "key is accepted)\".",
    "files/<room name>-<short id>/<date>-<file name> \u2014 a plain copy of each file this "
    "computer kept.",
    "people.json \u2014 the people this computer knows from its rooms: nickname, display name and "
    "the rooms shared. It holds no account ids and no keys.",
    "settings.json \u2014 your synced settings that may be shared, by name and value. Settings "
    "that may hold key material are never written.",
    "README.txt \u2014 this file.",
};

} // namespace

// Nothing is reserved here, so the name is free only at the time of the check. The first try has
// no number: if the base name exists and "-2.partial" is there from an unfinished run, the result
// ends in "-3".
Result<std::string> choose_folder_name(const fs::path &chosen, std::int64_t now) {
    const std::string base = "quendal-data-" + utc_date(now);
    for (unsigned n = 1; n <= max_exports_a_day; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        if (!path_taken(chosen / name) && !path_taken(chosen / (name + ".partial")))
            return name;
    }
    return std::unexpected(ExportError{"choosing the export folder",
                                       "there are already " + std::to_string(max_exports_a_day) +
                                           " exports from this day in the chosen folder"});
}

Result<ExportReport> export_my_data(store::Store &store, const fs::path &chosen,
                                    std::string_view device_name, std::int64_t now) {
    constexpr const char *identity_step = "reading this computer's identity";
    auto identity = store.identity();
    if (!identity)
        return std::unexpected(store_failure(identity_step, identity.error()));
    // Two levels are checked: the outer one is a failed read, the inner one a store that was read
    // but holds no identity. Only after both can the person be taken from it.
    if (!*identity)
        return std::unexpected(ExportError{
            identity_step, "this store has no identity yet; there is nothing to export"});
    const std::string my_person((person_of((*identity)->first)));

    auto name = choose_folder_name(chosen, now);
    if (!name)
        return std::unexpected(name.error());
    const fs::path partial = chosen / (*name + ".partial");
    const fs::path final_folder = chosen / *name;
    // Returns without remove_folder, since this run has not made a folder to remove.
    if (auto made = make_folder(partial); !made)
        return std::unexpected(os_failure("creating the export folder", made.error()));

    auto report = write_everything(store, partial, device_name, now, my_person, final_folder);
    if (!report) {
        remove_folder(partial);
        return std::unexpected(report.error());
    }
    constexpr const char *finishing = "finishing the export folder";
    // The folder entries are synced before the rename, so that the final name does not reach the
    // disk ahead of the contents it stands for.
    if (auto synced = sync_folders(partial); !synced) {
        remove_folder(partial);
        return std::unexpected(os_failure(finishing, synced.error()));
    }
    if (auto renamed = rename_new(partial, final_folder); !renamed) {
        remove_folder(partial);
        return std::unexpected(os_failure(finishing, renamed.error()));
    }
    // The rename is done; a chosen folder that cannot be synced leaves it to the system.
    (void)sync_folder(chosen);
    return report;
}

Result<ExportReport> write_everything(store::Store &store, const fs::path &partial,
                                      std::string_view device_name, std::int64_t now,
                                      std::string_view my_person, const fs::path &final_folder) {
    // Passed by reference to the transcript and file steps, which fill it in; report.failed is
    // later read for the README.
    ExportReport report;
    {
        constexpr const char *step = "writing restore/history.jsonl";
        if (auto made = make_folders(partial / "restore"); !made)
            return std::unexpected(os_failure(step, made.error()));
        auto file = create_new(partial / "restore" / "history.jsonl");
        if (!file)
            return std::unexpected(os_failure(step, file.error()));
        BufferedWriter out(*file);
        auto written = store.export_snapshot(out, false, std::nullopt);
        if (!written)
            return std::unexpected(store_failure(step, written.error()));
        // The last bytes are still in `out` when export_snapshot returns. They must reach the file
        // before finish_file is called on it.
        if (auto flushed = out.flush(); !flushed)
            return std::unexpected(ExportError{step, flushed.error()});
        if (auto done = finish_file(*file); !done)
            return std::unexpected(os_failure(step, done.error()));
    }

    auto rooms = store.rooms();
    if (!rooms)
        return std::unexpected(store_failure("reading the rooms", rooms.error()));
    auto account_name = store.own_display_name();
    if (!account_name)
        return std::unexpected(store_failure("reading your display name", account_name.error()));

    if (auto made = make_folders(partial / "rooms"); !made)
        return std::unexpected(os_failure("creating the rooms folder", made.error()));
    auto maps =
        write_transcripts(store, partial / "rooms", *rooms, my_person, *account_name, report);
    if (!maps)
        return std::unexpected(maps.error());

    if (auto made = make_folders(partial / "files"); !made)
        return std::unexpected(os_failure("creating the files folder", made.error()));
    // Filled by copy_files and used only for the README's list of files not on this device.
    std::vector<MissingFile> missing;
    if (auto copied = copy_files(store, partial, maps->labels, maps->names, report, missing);
        !copied)
        return std::unexpected(copied.error());

    if (auto people = write_people(store, partial, *rooms, maps->names, my_person); !people)
        return std::unexpected(people.error());
    auto left_out = write_settings(store, partial);
    if (!left_out)
        return std::unexpected(left_out.error());
    if (auto readme = write_readme(partial, device_name, now, missing, report.failed, *left_out);
        !readme)
        return std::unexpected(readme.error());
    // Names the folder as it will be after the caller's rename; at this point the files are still
    // under `partial`.
    report.folder = final_folder;
    return report;
}

Result<void> write_people(store::Store &store, const fs::path &folder,
                          const std::vector<std::string> &rooms,
                          const std::map<std::string, std::string> &names,
                          std::string_view my_person) {
    // Merges the members of all rooms by person, so someone met in three rooms, or through several
    // identities, gets one entry. The id is only the map's key and is not written out.
    std::map<std::string, PersonExport> people; // by person id
    for (const auto &room : rooms) {
        auto members = store.members(room);
        if (!members)
            return std::unexpected(store_failure("reading the members of a room", members.error()));
        auto named = names.find(room);
        // A room without an entry in `names` is listed by its raw identifier.
        const std::string room_name = named != names.end() ? named->second : room;
        for (const auto &identity : *members) {
            const std::string person(person_of(identity));
            // Compares persons, not identities, so the user's other identities are skipped as
            // well.
            if (person == my_person)
                continue;
            auto &entry = people[person];
            if (!entry.nickname) {
                auto nickname = store.person_nickname(person);
                if (!nickname)
                    return std::unexpected(
                        store_failure("reading a person's nickname", nickname.error()));
                entry.nickname = std::move(*nickname);
            }
            // Asked room by room until one gives a non-empty name, so the order of `rooms` decides
            // which name wins. An empty name counts as none and lets a later room supply one.
            if (!entry.display_name) {
                auto shown = store.display_name(room, person);
                if (!shown)
                    return std::unexpected(
                        store_failure("reading a person's display name", shown.error()));
                if (*shown && !(*shown)->empty())
                    entry.display_name = std::move(*shown);
            }
            // Compares names, not rooms: two shared rooms with the same name appear once.
            if (std::find(entry.rooms.begin(), entry.rooms.end(), room_name) == entry.rooms.end())
                entry.rooms.push_back(room_name);
        }
    }

    // Points into `people`, which must not change from here until the JSON is built.
    std::vector<const PersonExport *> order;
    for (const auto &[person, entry] : people)
        order.push_back(&entry);
    auto key = [](const PersonExport *p) -> std::string_view {
        if (p->display_name)
            return *p->display_name;
        if (p->nickname)
            return *p->nickname;
        return {};
    };
    // Plain byte order puts "Zoe" before "ann", because capitals have lower values. Entries with
    // equal keys keep the map's order by person id, so the same data gives the same file.
    std::stable_sort(order.begin(), order.end(),
                     [&](const PersonExport *a, const PersonExport *b) { return key(a) < key(b); });

    json::Ordered out = json::Ordered::array();
    for (const auto *p : order) {
        json::Ordered entry = json::Ordered::object();
        // A missing name is written as null, so each entry has the same three fields.
        entry["displayName"] = p->display_name ? json::Ordered(*p->display_name) : nullptr;
        entry["nickname"] = p->nickname ? json::Ordered(*p->nickname) : nullptr;
        entry["rooms"] = p->rooms;
        out.push_back(std::move(entry));
    }
    return write_json(folder, "people.json", out);
}

// An allow list with a veto in front: a name that matches nothing is not shared, so a new setting
// stays out until it is added here.
bool setting_shared(std::string_view name) {
    std::string lower(name);
    for (auto &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Tested first and on the lower-case copy, so it overrides the lists below wherever the word
    // stands: "agent.sessionId" is refused despite its prefix. The lists compare the original
    // spelling, so "notify.sound" passes and "Notify.sound" does not.
    for (std::string_view word : {"key", "recovery", "secret", "session"})
        if (lower.find(word) != std::string::npos)
            return false;
    for (std::string_view prefix : {"agent.", "notify.", "profile.", "files.keep.room."})
        if (name.starts_with(prefix))
            return true;
    for (std::string_view exact :
         {"notify", "providers", "neverMention", "files.keep.files", "files.keep.photos"})
        if (name == exact)
            return true;
    return false;
}

Result<std::vector<std::string>> write_settings(store::Store &store, const fs::path &folder) {
    auto all = store.settings_with_prefix("");
    if (!all)
        return std::unexpected(store_failure("reading the settings", all.error()));
    json::Ordered shared = json::Ordered::object();
    std::vector<std::string> left_out;
    // Only the name of a refused setting is kept, never its value, because this list ends up in
    // the README.
    for (const auto &[name, value] : *all) {
        if (setting_shared(name))
            shared[name] = json::Ordered(value);
        else
            left_out.push_back(name);
    }
    if (auto written = write_json(folder, "settings.json", shared); !written)
        return std::unexpected(written.error());
    return left_out;
}

Result<void> write_readme(const fs::path &folder, std::string_view device_name, std::int64_t now,
                          const std::vector<MissingFile> &missing,
                          const std::vector<CopyFailure> &failed,
                          const std::vector<std::string> &left_out) {
    std::string t = "quendal data\n\n";
    t += "made on " + std::string(device_name) + " at " + utc_date_time(now) +
         " on this computer.\n";
    t += "These files are not encrypted: keep them somewhere safe.\n\n";
    t += "What is here\n\n";
    // The last line gets two line feeds, which leaves a blank line before the next heading.
    for (std::size_t i = 0; i < std::size(readme_lines); ++i)
        t += std::string(readme_lines[i]) + (i + 1 < std::size(readme_lines) ? "\n" : "\n\n");
    t += "files not on this device\n\n";
    for (const auto &m : missing)
        t += "- " + m.file_name + " (in " + m.room_name + ")\n";
    // Each of the three lists says "None." when empty, so a reader can tell an empty list from one
    // that was cut off.
    if (missing.empty())
        t += "None.\n";
    t += "\nfiles that could not be copied\n\n";
    for (const auto &f : failed)
        t += "- " + f.name + ": " + f.reason + "\n";
    if (failed.empty())
        t += "None.\n";
    t += "\nFiles of deleted, hidden or withheld messages are not copied either.\n";
    t += "\nsettings not exported\n\n";
    for (const auto &name : left_out)
        t += "- " + name + "\n";
    if (left_out.empty())
        t += "None.\n";
    if (auto written = write_new_file(folder / "README.txt", t); !written)
        return std::unexpected(os_failure("writing README.txt", written.error()));
    return {};
}

Result<void> write_json(const fs::path &folder, std::string_view file_name,
                        const json::Ordered &value) {
    const std::string step = "writing " + std::string(file_name);
    auto file = create_new(folder / file_name);
    if (!file)
        return std::unexpected(os_failure(step, file.error()));
    FileBuf buf(*file);
    std::ostream out(&buf);
    // An exception from writing the value becomes an error of this step, so callers see only
    // Result values.
    try {
        out << std::setw(2) << value << '\n';
    } catch (const json::Ordered::exception &e) {
        return std::unexpected(ExportError{step, e.what()});
    }
    // Pushes the rest of the buffer through sync() into the file. Without it a small value would
    // still be wholly in memory, and a write error would not show in the checks below.
    out.flush();
    // Checked before the stream's own state because it carries the system's reason; a failed `out`
    // alone gives only the general message.
    if (buf.error())
        return std::unexpected(os_failure(step, buf.error()));
    if (!out)
        return std::unexpected(ExportError{step, "the file could not be written"});
    if (auto done = finish_file(*file); !done)
        return std::unexpected(os_failure(step, done.error()));
    return {};
}

} // namespace data_export
