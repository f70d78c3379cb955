/*
 * Keeps the folder backup's records: its settings and state in the local store, and the sealed
 * head file in the backup folder. The settings give the folder, from which the paths of the head
 * and the pieces follow. Head and state are written as JSON objects and read back through one
 * shared reader that also takes arrays. write_head seals the head and swaps it into place, and
 * head_needs_rewrite compares settings, state and disk to tell whether that has to be done again.
 * Failures of the store, the file system and the parser come out as BackupFolderError.
 */
#include "core/backup/folder.h"

#include "core/files/safe_files.h"
#include "core/records/utf8.h"
#include "core/store/local_text.h"
#include "core/store/store.h"
#include "crypto/encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace backup_folder {

namespace fs = std::filesystem;

namespace {

// For example, "type", "at" and "a signed 64-bit integer" give "invalid type for field `at`:
// expected a signed 64-bit integer".
std::string field_text(std::string_view what, std::string_view field, std::string_view expected) {
    return "invalid " + std::string(what) + " for field `" + std::string(field) + "`: expected " +
           std::string(expected);
}

// The values of a record read as an object (each named key at most once) or as an array in key
// order of `min` to keys.size() values; a missing key is null.
template <std::size_t N>
std::expected<std::array<const json::Ordered *, N>, std::string>
record_values(const json::Ordered &value, const std::array<std::string_view, N> &keys,
              std::size_t min, std::string_view record) {
    // The pointers lead into value, so the parsed document must outlive them. Null means the key
    // was absent; a key present with a JSON null has a pointer and fails later at the type check.
    std::array<const json::Ordered *, N> out{};
    if (value.is_array()) {
        // A head passes min equal to N and needs exactly 6 values, so 7 give "invalid length 7,
        // expected 6 values". A state passes 0 and may have 0 to 15.
        if (value.size() < min || value.size() > N) {
            std::string expected =
                min == N ? std::to_string(N) : std::to_string(min) + " to " + std::to_string(N);
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected " + expected + " values");
        }
        for (std::size_t i = 0; i < value.size(); ++i)
            out[i] = &value[i];
        return out;
    }
    if (!value.is_object())
        return std::unexpected("expected " + std::string(record) + " as an object or an array");
    // Keys outside the list are passed over, so a record with extra members still reads. A
    // repeated key can be noticed here because the callers parse with Repeats::keep.
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < N; ++i) {
            if (it.key() != keys[i])
                continue;
            if (out[i])
                return std::unexpected("duplicate field `" + std::string(keys[i]) + "`");
            out[i] = &it.value();
        }
    }
    return out;
}

std::expected<std::string, std::string> text_of(const json::Ordered &v, std::string_view field) {
    if (!v.is_string())
        return std::unexpected(field_text("type", field, "a string"));
    return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> unsigned_of(const json::Ordered &v,
                                                      std::string_view field) {
    // A negative number, a fraction or a number in quotes is refused, not converted.
    if (!v.is_number_unsigned())
        return std::unexpected(field_text("type", field, "an unsigned 64-bit integer"));
    return v.get<std::uint64_t>();
}

std::expected<std::int64_t, std::string> signed_of(const json::Ordered &v, std::string_view field) {
    // is_number_integer is also true for unsigned values, so those above 9223372036854775807 need
    // the second test. Without it 9223372036854775808 would come out as a negative number.
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() &&
         v.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        return std::unexpected(field_text("type", field, "a signed 64-bit integer"));
    return v.get<std::int64_t>();
}

// Makes text valid UTF-8 for display, and the bytes it replaces cannot be recovered from the
// result. The three bytes 'a', 0xFF, 'b' become five, with the replacement character in the
// middle.
std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto c = utf8::at(text, at);
        // A replacement character of size 1 stands for a byte that did not decode. One that is
        // really in the text takes three bytes and is copied like any other character.
        if (c.code == U'\uFFFD' && c.size == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(c.offset, c.size));
        at += c.size;
    }
    return out;
}

} // namespace

// ---- the head and the state ----

json::Ordered FolderHead::to_json() const {
    // The members are set in the order of the keys list in from_json, which is also the order that
    // the array form is read in.
    json::Ordered o = json::Ordered::object();
    o["account_key"] = account_key;
    o["device_name"] = device_name;
    o["content_key"] = content_key;
    o["last_piece"] = last_piece;
    o["full_piece"] = full_piece;
    o["at"] = at;
    return o;
}

std::expected<FolderHead, std::string> FolderHead::from_json(std::string_view text) {
    static constexpr std::array<std::string_view, 6> keys = {
        "account_key", "device_name", "content_key", "last_piece", "full_piece", "at"};
    auto parsed = json::parse(text, json::Repeats::keep);
    if (!parsed)
        return std::unexpected(parsed.error().text);
    auto values = record_values(*parsed, keys, keys.size(), "a head");
    if (!values)
        return std::unexpected(values.error());
    // All six fields are required, and a missing one is reported before any wrong type. An array
    // has already passed the length check, so this can only fail for an object.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!(*values)[i])
            return std::unexpected("missing field `" + std::string(keys[i]) + "`");
    FolderHead head;
    auto &v = *values;
    auto account = text_of(*v[0], keys[0]);
    if (!account)
        return std::unexpected(account.error());
    auto device = text_of(*v[1], keys[1]);
    if (!device)
        return std::unexpected(device.error());
    auto content = text_of(*v[2], keys[2]);
    if (!content)
        return std::unexpected(content.error());
    auto last = unsigned_of(*v[3], keys[3]);
    if (!last)
        return std::unexpected(last.error());
    auto full = unsigned_of(*v[4], keys[4]);
    if (!full)
        return std::unexpected(full.error());
    auto at = signed_of(*v[5], keys[5]);
    if (!at)
        return std::unexpected(at.error());
    head.account_key = std::move(*account);
    head.device_name = std::move(*device);
    head.content_key = std::move(*content);
    head.last_piece = *last;
    head.full_piece = *full;
    head.at = *at;
    return head;
}

json::Ordered BackupState::to_json() const {
    // A new field has to be added here and in from_json, at the end of the keys list there, since
    // the array form knows fields by position alone.
    json::Ordered o = json::Ordered::object();
    o["content_key"] = content_key;
    o["last_piece"] = last_piece;
    o["full_piece"] = full_piece;
    o["full_bytes"] = full_bytes;
    o["full_at"] = full_at;
    o["folder"] = folder;
    o["since"] = json::Ordered(snapshot::since_to_json(since));
    o["head_key"] = head_key;
    o["in_place"] = in_place;
    o["kept_mark"] = kept_mark;
    o["held_messages"] = held_messages;
    o["held_rooms"] = held_rooms;
    o["held_files"] = held_files;
    o["held_at"] = held_at;
    o["changes_mark"] = changes_mark;
    return o;
}

// Every field is optional: an absent one leaves the value a fresh BackupState has. An array of 6
// values therefore sets content_key to folder and leaves the other nine as they were.
std::expected<BackupState, std::string> BackupState::from_json(std::string_view text) {
    static constexpr std::array<std::string_view, 15> keys = {
        "content_key",   "last_piece", "full_piece", "full_bytes", "full_at",
        "folder",        "since",      "head_key",   "in_place",   "kept_mark",
        "held_messages", "held_rooms", "held_files", "held_at",    "changes_mark"};
    auto parsed = json::parse(text, json::Repeats::keep);
    if (!parsed)
        return std::unexpected(parsed.error().text);
    auto values = record_values(*parsed, keys, 0, "a backup state");
    if (!values)
        return std::unexpected(values.error());
    auto &v = *values;
    BackupState state;
    // The index picks both the value and the name used in an error, so the numbers in the calls
    // below must match the positions in keys. An absent value leaves out untouched and counts as
    // success.
    auto take_text = [&](std::size_t i, std::string &out) -> std::expected<void, std::string> {
        if (!v[i])
            return {};
        auto t = text_of(*v[i], keys[i]);
        if (!t)
            return std::unexpected(t.error());
        out = std::move(*t);
        return {};
    };
    auto take_unsigned = [&](std::size_t i,
                             std::uint64_t &out) -> std::expected<void, std::string> {
        if (!v[i])
            return {};
        auto n = unsigned_of(*v[i], keys[i]);
        if (!n)
            return std::unexpected(n.error());
        out = *n;
        return {};
    };
    if (auto r = take_text(0, state.content_key); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(1, state.last_piece); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(2, state.full_piece); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(3, state.full_bytes); !r)
        return std::unexpected(r.error());
    if (v[4]) {
        auto at = signed_of(*v[4], keys[4]);
        if (!at)
            return std::unexpected(at.error());
        state.full_at = *at;
    }
    if (auto r = take_text(5, state.folder); !r)
        return std::unexpected(r.error());
    if (v[6]) {
        auto since = snapshot::since_from_json(*v[6]);
        if (!since)
            return std::unexpected(since.error().text());
        state.since = std::move(*since);
    }
    if (auto r = take_text(7, state.head_key); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(8, state.in_place); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(9, state.kept_mark); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(10, state.held_messages); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(11, state.held_rooms); !r)
        return std::unexpected(r.error());
    if (auto r = take_unsigned(12, state.held_files); !r)
        return std::unexpected(r.error());
    if (v[13]) {
        auto at = signed_of(*v[13], keys[13]);
        if (!at)
            return std::unexpected(at.error());
        state.held_at = *at;
    }
    if (v[14]) {
        auto mark = signed_of(*v[14], keys[14]);
        if (!mark)
            return std::unexpected(mark.error());
        state.changes_mark = *mark;
    }
    return state;
}

// ---- settings ----

Result<std::optional<std::string>> local_text(store::Store &st, std::string_view name) {
    auto value = st.local_setting(name);
    if (!value)
        return std::unexpected(BackupFolderError::store(value.error()));
    // A setting that was never stored gives an empty optional, which callers treat as a normal
    // state; a stored value that is not text is an error.
    if (!*value)
        return std::optional<std::string>{};
    if (!(*value)->is_string())
        return std::unexpected(
            BackupFolderError::write("the " + std::string(name) + " setting is not text"));
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::optional<std::string>> chosen_folder(store::Store &st) {
    return local_text(st, folder_setting);
}

Result<bool> folder_backup_on(store::Store &st) {
    auto folder = chosen_folder(st);
    if (!folder)
        return std::unexpected(folder.error());
    // On means that the setting exists. Its text is not examined, and neither is the folder on
    // disk.
    return folder->has_value();
}

Result<std::optional<fs::path>> backup_dir(store::Store &st) {
    auto folder = chosen_folder(st);
    if (!folder)
        return std::unexpected(folder.error());
    auto name = local_text(st, folder_name_setting);
    if (!name)
        return std::unexpected(name.error());
    // Both the folder and the name are needed. The backup can therefore be on while there is still
    // no directory, and callers must handle the empty answer.
    if (!*folder || !*name)
        return std::optional<fs::path>{};
    return std::optional<fs::path>(fs::path(**folder) / backups_folder / **name);
}

fs::path head_path(const fs::path &dir) {
    return dir / "head";
}

// Pads to eight digits, so 42 becomes "00000042" and names sort like their numbers up to 99999999.
// Larger numbers just grow longer; the longest 64-bit value has 20 digits and fits the buffer.
std::string piece_name(std::uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(n));
    return buf;
}

fs::path piece_path(const fs::path &dir, std::uint64_t n) {
    return dir / "pieces" / piece_name(n);
}

// Reads a piece's file name back into its number, more loosely than piece_name writes it: "42",
// "+42" and "00000042" all give 42. Two different names can thus mean the same piece.
std::optional<std::uint64_t> piece_number(std::string_view name) {
    if (!name.empty() && name.front() == '+')
        name.remove_prefix(1);
    if (name.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // from_chars stops at the first character that is not a digit, so the end has to be compared
    // as well, or "12x" would pass as 12. A number too large for 64 bits is refused through ec.
    if (ec != std::errc() || end != name.data() + name.size())
        return std::nullopt;
    return n;
}

// Takes exactly 64 hex digits. The name is used only for the error text, which gives the length
// found but not the value.
Result<crypto::Secret> fixed32(std::string_view text, std::string_view name) {
    auto bytes = encoding::hex_decode(text);
    if (!bytes)
        return std::unexpected(
            BackupFolderError::damaged("the " + std::string(name) + " is not hex"));
    crypto::Secret out(bytes->begin(), bytes->end());
    // The decoded bytes are cleared before the length is checked, so a key of the wrong length
    // does not stay behind in this buffer either.
    crypto::wipe(bytes->data(), bytes->size());
    if (out.size() != 32)
        return std::unexpected(BackupFolderError::damaged(
            "the " + std::string(name) + " is " + std::to_string(out.size()) + " bytes, not 32"));
    return out;
}

// Three outcomes: no key stored gives an empty optional, a stored value that is not 32 bytes of
// hex text is Damaged, and a store failure is passed on as Store.
Result<std::optional<crypto::Secret>> setting_derived_key(store::Store &st) {
    auto value = st.setting(key_setting);
    if (!value)
        return std::unexpected(BackupFolderError::store(value.error()));
    if (!*value)
        return std::optional<crypto::Secret>{};
    if (!(*value)->is_string())
        return std::unexpected(BackupFolderError::damaged("the backup.key setting is not text"));
    // A reference, not a copy, so the wipe below clears the string inside the setting's value. It
    // has to follow fixed32, which still reads the text, and it comes before the error check so
    // that a bad key is cleared too.
    auto &text = (*value)->get_ref<std::string &>();
    auto key = fixed32(text, "backup.key setting");
    crypto::wipe(text.data(), text.size());
    if (!key)
        return std::unexpected(key.error());
    return std::optional<crypto::Secret>(std::move(*key));
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return encoding::hex(bytes);
}

std::optional<crypto::Bytes> hex_decode(std::string_view text) {
    return encoding::hex_decode(text);
}

// Expects an object with a text "reason" and an integer "at", and gives them as a pair. Nothing
// recorded gives an empty optional; a record of any other shape is Damaged.
Result<std::optional<std::pair<std::string, std::int64_t>>> last_error(store::Store &st) {
    auto value = st.local_setting(last_error_setting);
    if (!value)
        return std::unexpected(BackupFolderError::store(value.error()));
    if (!*value)
        return std::optional<std::pair<std::string, std::int64_t>>{};
    const auto &v = **value;
    // find is called only on an object; for other values the end iterator stands in, and the test
    // below refuses them before reason is read.
    auto reason = v.is_object() ? v.find("reason") : v.end();
    if (!v.is_object() || reason == v.end() || !reason->is_string())
        return std::unexpected(
            BackupFolderError::damaged("the recorded backup error has no reason"));
    auto at = v.find("at");
    // The same limit as in signed_of: a time above the largest signed 64-bit value is refused
    // instead of wrapping to a negative one.
    if (at == v.end() || !at->is_number_integer() ||
        (at->is_number_unsigned() &&
         at->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        return std::unexpected(BackupFolderError::damaged("the recorded backup error has no time"));
    return std::optional<std::pair<std::string, std::int64_t>>(
        std::pair(reason->get<std::string>(), at->get<std::int64_t>()));
}

Result<std::optional<BackupState>> read_state(store::Store &st) {
    // Takes the stored text itself, not a parsed value, so that BackupState::from_json does the
    // parsing and can refuse a repeated key.
    auto text = store::local_setting_text_in(st.conn(), state_setting);
    if (!text)
        return std::unexpected(BackupFolderError::store(text.error()));
    if (!*text)
        return std::optional<BackupState>{};
    auto state = BackupState::from_json(**text);
    if (!state)
        return std::unexpected(
            BackupFolderError::damaged("the backup state is damaged: " + state.error()));
    return std::optional<BackupState>(std::move(*state));
}

Result<void> store_state(store::Store &st, const BackupState &state) {
    // The text is made in full before the store is touched, so a state that cannot be written as
    // JSON leaves the stored one as it was.
    auto text = json::write_exact(state.to_json());
    if (!text)
        return std::unexpected(
            BackupFolderError::damaged("the backup state could not be written: " + text.error()));
    if (auto r = store::set_local_setting_text_in(st.conn(), state_setting, *text); !r)
        return std::unexpected(BackupFolderError::store(r.error()));
    return {};
}

// ---- the head ----

Result<void> write_head(const fs::path &dir, std::span<const std::uint8_t> head_key,
                        const FolderHead &head) {
    // A new random nonce for each write. AES-GCM loses its protection when one key seals two texts
    // with the same nonce, and heads are sealed again and again under the same key.
    std::array<std::uint8_t, crypto::gcm_nonce_size> nonce{};
    if (auto r = crypto::fill_random(nonce); !r)
        return std::unexpected(
            BackupFolderError::write("the system's random source failed: " + r.error().message()));
    auto text = json::write_exact(head.to_json());
    if (!text)
        return std::unexpected(
            BackupFolderError::damaged("the head could not be written: " + text.error()));
    // One error serves both a key that is not 32 bytes and a cipher that could not be made.
    const auto no_cipher =
        BackupFolderError::damaged("the backup key did not make an AES-256-GCM cipher");
    if (head_key.size() != 32)
        return std::unexpected(no_cipher);
    auto cipher = crypto::AesGcm::make(head_key);
    if (!cipher)
        return std::unexpected(no_cipher);
    // The file's layout is the nonce, then the sealed text, then room for the tag. The nonce is
    // not secret and stands in front because opening the head needs it first.
    crypto::Secret sealed(nonce.size() + text->size() + crypto::gcm_tag_size);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    auto done =
        cipher->seal_into(nonce, {}, crypto::view(*text), std::span(sealed).subspan(nonce.size()));
    // The JSON holds content_key in the clear. It is wiped before the result of sealing is looked
    // at, so a failed seal clears it too.
    crypto::wipe(text->data(), text->size());
    if (!done)
        return std::unexpected(BackupFolderError::damaged("the head could not be sealed"));

    // Checked before anything is created, so a linked folder gets no temporary file. The sealing
    // above has touched only memory.
    if (auto r = refuse_link(dir); !r)
        return r;
    // The temporary file lies in the same folder as the head, so the rename stays within one file
    // system and replaces the old head in one step. A reader finds the old head or the new one,
    // not half of one.
    const fs::path tmp = dir / "head.tmp";
    auto file = files::create_fresh(tmp);
    if (!file)
        return std::unexpected(BackupFolderError::io(file.error()));
    auto written = file->write_all(sealed);
    // finish_file runs only after a full write, and its result takes the place of the first, so
    // the branch below handles a failure of either step.
    if (written)
        written = files::finish_file(*file);
    // The results of closing and removing are dropped on purpose: the caller gets the error that
    // came first.
    if (!written) {
        (void)file->close();
        (void)files::remove_stale(tmp);
        return std::unexpected(BackupFolderError::io(written.error()));
    }
    std::error_code ec;
    fs::rename(tmp, head_path(dir), ec);
    if (ec) {
        // The removal has its own error code, so it cannot overwrite the rename's error, which is
        // the one returned.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(BackupFolderError::io(ec));
    }
    // The rename itself reaches the disk with the folder; a file system that cannot sync a
    // folder still holds a whole head, old or new.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Answers false when no head could be written at all: the backup is off, or there is no key or no
// directory. Otherwise it is true if the state is absent, belongs to another key, or the head is
// not on disk. The head itself is not opened, so damage inside it goes unnoticed here.
Result<bool> head_needs_rewrite(store::Store &st) {
    auto on = folder_backup_on(st);
    if (!on)
        return std::unexpected(on.error());
    if (!*on)
        return false;
    auto key = setting_derived_key(st);
    if (!key)
        return std::unexpected(key.error());
    if (!*key)
        return false;
    auto dir = backup_dir(st);
    if (!dir)
        return std::unexpected(dir.error());
    if (!*dir)
        return false;
    auto state = read_state(st);
    if (!state)
        return std::unexpected(state.error());
    if (!*state)
        return true;
    // The keys are compared as hex text, so head_key in the state has to be in the form that hex()
    // writes.
    if (hex(**key) != (*state)->head_key)
        return true;
    std::error_code ec;
    // A failed lookup also counts as not being a regular file, so it leads to a rewrite and not to
    // an error.
    return !fs::is_regular_file(head_path(**dir), ec);
}

// ---- the backup's own folders ----

Result<void> refuse_link(const fs::path &folder) {
    // Asks about this one path; a link further up in the path is not looked for here.
    if (files::is_link(folder))
        return std::unexpected(BackupFolderError::write(
            folder_display_name(folder) +
            " is a symbolic link; a backup is never written through a link"));
    return {};
}

Result<void> own_backup_folder(const fs::path &folder) {
    auto made = files::own_folder(folder);
    if (made)
        return {};
    // This code can come from a link at the folder itself or from elsewhere on the path.
    // refuse_link gives the clearer sentence in the first case; in the second it finds nothing,
    // and the system's own text is returned.
    if (made.error() == std::errc::too_many_symbolic_link_levels)
        if (auto r = refuse_link(folder); !r)
            return r;
    return std::unexpected(BackupFolderError::io(made.error()));
}

// ---- names ----

std::string path_text(const fs::path &path) {
    // A path's native bytes need not be valid UTF-8. The result is for showing, since a name with
    // replaced bytes no longer opens the same file.
    return lossy(path.native());
}

// Picks the last real part of the path: "/data/Backup/" and "/data/Backup/." both give "Backup".
// The trailing slash yields an empty part, which is skipped like the dot.
std::string folder_display_name(const fs::path &path) {
    std::optional<fs::path> last;
    for (const auto &part : path.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        last = part;
    }
    // The root alone has no parts, and a path ending in ".." does not say which folder it means,
    // so both show the plain word "folder".
    if (!last || *last == "..")
        return "folder";
    return lossy(last->native());
}

} // namespace backup_folder
