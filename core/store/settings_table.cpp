// Synced settings and person data, sealed under the account key.
#include "core/store/drafts.h"
#include "core/store/keys.h"
#include "core/store/local_text.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "crypto/encoding.h"

#include <limits>

namespace store {

namespace {

// A value that does not parse is a Db error, not a refusal, because the text comes from this
// database and not from a peer.
Result<json::Sorted> parse_stored(std::string_view name, std::string_view text) {
    auto v = json::parse_sorted(text);
    if (!v)
        return std::unexpected(StoreError::db("the stored setting " + std::string(name) +
                                              " is damaged: " + v.error().text));
    return std::move(*v);
}

// Guards the later get<std::int64_t>, which would wrap a larger number: -5 and 9223372036854775807
// fit, 9223372036854775808 and 1.5 do not.
bool fits_i64(const json::Ordered &v) {
    return v.is_number_integer() &&
           (!v.is_number_unsigned() ||
            v.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Makes a LIKE pattern in which the prefix stands for itself: a_b becomes a\_b%, so the underscore
// no longer matches any character. The query must name the backslash in its ESCAPE clause.
std::string like_prefix(std::string_view prefix) {
    std::string out;
    for (char c : prefix) {
        if (c == '\\' || c == '%' || c == '_')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

} // namespace

// Makes a local change: takes the next counter, signs and seals the setting, and stores it in the
// clear under the same counter. The keys and the time are fetched first, so a failure there ends
// the call before the write lock is taken.
Result<Bytes> Store::seal_setting(std::string_view name, const json::Sorted &value,
                                  std::optional<std::string_view> keep_sealed_as) {
    auto stored = export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    auto pair = settings::key_pair(*stored);
    if (!pair)
        return std::unexpected(pair.error());
    auto key = settings::settings_key(*stored);
    if (!key)
        return std::unexpected(key.error());
    auto at = wallclock::now_ms();
    if (!at)
        return std::unexpected(at.error());

    // Immediate takes the write lock before the counter is read. Two connections sealing the same
    // name therefore cannot both read 4 and both hand out 5.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    auto counter = conn_.query_int("SELECT counter FROM settings WHERE name = ?1", name);
    if (!counter)
        return std::unexpected(StoreError(counter.error()));
    // A name without a row starts at 1. Since take_setting stores received counters in the same
    // column, a local change also counts on from what another device sent: after taking 8, the
    // next one here is 9.
    const std::int64_t next = counter->has_value() ? **counter + 1 : 1;

    // Name and counter go inside the signed text because take_setting reads them from there; the
    // sealed body carries them nowhere else.
    json::Sorted text = json::Sorted::object();
    text["at"] = *at;
    text["counter"] = next;
    text["name"] = std::string(name);
    text["value"] = value;
    auto written = json::write_exact(text);
    if (!written)
        return std::unexpected(
            StoreError::db("the setting could not be written: " + written.error()));
    auto sealed = settings::seal_body(*pair, *key, *written);
    if (!sealed)
        return std::unexpected(sealed.error());
    if (auto r = settings::store_setting(conn_, name, next, value, *at); !r)
        return std::unexpected(r.error());
    // The sealed copy, a JSON string of base64, is written in the same transaction, so the kept
    // body and the settings row are committed together and carry the same counter.
    if (keep_sealed_as)
        if (auto r = set_local_setting_text_in(conn_, *keep_sealed_as,
                                               json::write(json::Sorted(encoding::b64(*sealed))));
            !r)
            return std::unexpected(r.error());
    // The bytes are handed out only after the commit, so the caller gets no body whose counter was
    // not recorded.
    if (auto r = tx->commit(); !r)
        return std::unexpected(StoreError(r.error()));
    return std::move(*sealed);
}

// Opens and checks a received body completely before it starts the transaction, then decides by
// counter whether to store it. A refused body therefore changes nothing, and its version is not
// noted here either.
Result<SettingTaken> Store::take_setting(std::string_view name,
                                         std::span<const std::uint8_t> sealed,
                                         std::uint64_t version) {
    auto stored = export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    auto pair = settings::key_pair(*stored);
    if (!pair)
        return std::unexpected(pair.error());
    auto key = settings::settings_key(*stored);
    if (!key)
        return std::unexpected(key.error());
    auto text = settings::open_body(*pair, *key, name, sealed);
    if (!text)
        return std::unexpected(text.error());

    const std::string head = "setting " + std::string(name) + ": ";
    auto refuse = [&](std::string why) { return std::unexpected(StoreError::refused(head + why)); };
    // Members other than the four are ignored, however often they occur; the four may occur
    // once, and the value is read whole, so no key may repeat inside it.
    auto setting = json::parse(*text, json::Repeats::keep);
    if (!setting)
        return refuse("the setting is not JSON: " + setting.error().text);
    if (auto key = json::repeated(*setting, {"at", "counter", "name", "value"}))
        return refuse("the setting is not JSON: " + json::duplicate(*key).text);
    if (setting->is_object() && setting->contains("value"))
        if (auto key = json::first_repeat((*setting)["value"]))
            return refuse("the setting is not JSON: " + json::duplicate(*key).text);
    if (!setting->is_object() || !setting->contains("name") || !(*setting)["name"].is_string())
        return refuse("the setting has no name");
    const std::string named = (*setting)["name"].get<std::string>();
    // The name is compared with the signed one because open_body does not do it; otherwise a
    // genuine body of one setting could be stored under another name.
    if (named != name)
        return refuse("the body names another setting: " + named);
    // The counter must be unsigned and fit the signed column: 0 passes, -1 is refused. The time
    // below may be negative.
    if (!setting->contains("counter") || !(*setting)["counter"].is_number_unsigned() ||
        !fits_i64((*setting)["counter"]))
        return refuse("the setting has no whole number counter");
    if (!setting->contains("value"))
        return refuse("the setting has no value");
    if (!setting->contains("at") || !fits_i64((*setting)["at"]))
        return refuse("the setting has no time");
    const auto counter = (*setting)["counter"].get<std::int64_t>();
    const auto at = (*setting)["at"].get<std::int64_t>();
    // Converted to the type parse_stored gives, so that the two values can be compared below.
    const json::Sorted value((*setting)["value"]);

    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    auto st = conn_.prepare("SELECT counter, value FROM settings WHERE name = ?1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(name); !r)
        return std::unexpected(StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    std::optional<std::pair<std::int64_t, std::string>> current;
    if (*row)
        current.emplace(st->int64(0), st->text(1));
    // Noted before the outcome is known, so Older and Same bodies move the version forward too. It
    // shares the transaction, so an error further down leaves it uncommitted.
    if (auto r = settings::note_settings_version_in(conn_, version); !r)
        return std::unexpected(r.error());

    // With counter 5 stored, an arriving 4 is Older, and 5 with an equal value is Same and leaves
    // the row's time alone. A 5 with a different value is Stored, so the arriving one wins a tie;
    // 6 is Stored even with an equal value, to move the counter up. Without a row, the body is
    // Stored.
    SettingTaken outcome = SettingTaken::Stored;
    if (current && current->first > counter) {
        outcome = SettingTaken::Older;
    } else if (current) {
        auto before = parse_stored(name, current->second);
        if (!before)
            return std::unexpected(before.error());
        if (current->first == counter && *before == value)
            outcome = SettingTaken::Same;
    }
    if (outcome == SettingTaken::Stored)
        if (auto r = settings::store_setting(conn_, name, counter, value, at); !r)
            return std::unexpected(r.error());
    if (auto r = tx->commit(); !r)
        return std::unexpected(StoreError(r.error()));
    return outcome;
}

// An unknown name gives an empty optional, not an error; a stored JSON null comes back as a value
// that is present.
Result<std::optional<json::Sorted>> Store::setting(std::string_view name) {
    auto text = conn_.query_text("SELECT value FROM settings WHERE name = ?1", name);
    if (!text)
        return std::unexpected(StoreError(text.error()));
    if (!*text)
        return std::optional<json::Sorted>{};
    auto v = parse_stored(name, **text);
    if (!v)
        return std::unexpected(v.error());
    return std::optional<json::Sorted>(std::move(*v));
}

// An empty prefix makes the pattern % and lists the whole table. One damaged value fails the call,
// with no partial list.
Result<std::vector<std::pair<std::string, json::Sorted>>>
Store::settings_with_prefix(std::string_view prefix) {
    auto st = conn_.prepare(
        "SELECT name, value FROM settings WHERE name LIKE ?1 ESCAPE '\\' ORDER BY name");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(like_prefix(prefix)); !r)
        return std::unexpected(StoreError(r.error()));
    std::vector<std::pair<std::string, json::Sorted>> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        auto name = st->text(0);
        auto v = parse_stored(name, st->text(1));
        if (!v)
            return std::unexpected(v.error());
        out.emplace_back(std::move(name), std::move(*v));
    }
    return out;
}

// Reads 0 while no version has been noted. The lower bound keeps a negative number from becoming a
// huge unsigned one in the cast.
Result<std::uint64_t> Store::settings_after() {
    auto v = conn_.query_int("SELECT after FROM settings_sync WHERE id = 1");
    if (!v)
        return std::unexpected(StoreError(v.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v->value_or(0)));
}

// For noting a version without taking a body; like take_setting, it leaves a higher version in
// place.
Result<void> Store::note_setting_version(std::uint64_t version) {
    return settings::note_settings_version_in(conn_, version);
}

// Works from the exported account key alone: nothing is written to the settings table and no
// counter is used.
Result<Bytes> Store::seal_person_data(const json::Sorted &data) {
    auto stored = export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    return drafts::seal_with_account(*stored, data);
}

Result<json::Sorted> Store::open_person_data(std::span<const std::uint8_t> sealed) {
    auto stored = export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    return drafts::open_with_account(*stored, sealed);
}

// Tests only that the export succeeds and drops the key. The bytes are not parsed, so a damaged
// key passes here and is reported once key_pair reads it.
Result<void> Store::require_account_key() {
    auto stored = export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    return {};
}

} // namespace store
