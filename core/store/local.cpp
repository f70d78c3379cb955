// Local settings and device bookkeeping.
#include "core/store/local.h"

#include "core/store/store.h"

#include <algorithm>

namespace store {

namespace {

// Seven days in milliseconds, 7 * 86'400'000. The `now` and `at` values it is compared with have
// to be in milliseconds too.
constexpr std::int64_t week_ms = 604'800'000;
// The one name under which the three linked history methods below store, read and remove their
// list; a change here orphans a list already stored.
constexpr std::string_view linked_rooms = "files.linked.rooms";

// A JSON list of strings, or none.
std::optional<std::vector<std::string>> string_list(const json::Sorted &v) {
    if (!v.is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto &e : v) {
        // One element of another type rejects the whole list instead of being skipped, so a caller
        // never works with a shortened one: ["a",1] gives none, while [] gives an empty list.
        if (!e.is_string())
            return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::vector<std::string>> room_ids(db::Connection &conn) {
    return lift(conn.rows("SELECT id FROM rooms", [](db::Statement &s) { return s.text(0); }));
}

// Fetches the ids of all rooms and compares them here, so the cost grows with the number of rooms.
// An unknown room is the answer false, not an error.
Result<bool> known_room(db::Connection &conn, std::string_view room) {
    auto ids = room_ids(conn);
    if (!ids)
        return std::unexpected(ids.error());
    return std::find(ids->begin(), ids->end(), room) != ids->end();
}

// The comparison is strict: a link exactly a week old stays. It opens no transaction of its own;
// both callers run it inside theirs, before the commit.
Result<void> drop_old_draft_links(db::Connection &conn, std::int64_t now) {
    return lift(conn.run("DELETE FROM draft_links WHERE at < ?1", now - week_ms));
}

} // namespace

// An empty optional means that no row has the name. A setting that holds JSON null still comes
// back as a value, so callers can tell the two apart.
Result<std::optional<json::Sorted>> Store::local_setting(std::string_view name) {
    auto text = conn_.query_text("SELECT value FROM local_settings WHERE name = ?1", name);
    if (!text)
        return std::unexpected(StoreError(text.error()));
    if (!*text)
        return std::optional<json::Sorted>{};
    // Text that does not parse is an error naming the setting, and the row is left as it is.
    // page_cache_mb treats the same damage as if nothing were set.
    auto v = json::parse_sorted(**text);
    if (!v)
        return std::unexpected(StoreError::db("the local setting " + std::string(name) +
                                              " is damaged: " + v.error().text));
    return std::optional<json::Sorted>(std::move(*v));
}

Result<void> Store::set_local_setting(std::string_view name, const json::Sorted &value) {
    return lift(conn_.run("INSERT INTO local_settings (name, value) VALUES (?1, ?2) ON "
                          "CONFLICT(name) DO UPDATE SET value = excluded.value",
                          name, json::write(value)));
}

// A name that is not stored matches no row, and the call still succeeds.
Result<void> Store::remove_local_setting(std::string_view name) {
    return lift(conn_.run("DELETE FROM local_settings WHERE name = ?1", name));
}

Result<std::int64_t> Store::page_cache_mb() {
    auto text =
        conn_.query_text("SELECT value FROM local_settings WHERE name = ?1", page_cache_setting);
    if (!text)
        return std::unexpected(StoreError(text.error()));
    // Anything but a whole number, damaged text too, leaves the default: a store opens anyway.
    if (!*text)
        return page_cache_default_mb;
    auto value = json::parse_sorted(**text);
    // The integer test holds for unsigned numbers as well. A fraction such as 64.5 or a quoted
    // "64" gives the default of 8.
    if (!value || !value->is_number_integer())
        return page_cache_default_mb;
    const auto &v = *value;
    // Unsigned values are compared before any conversion to a signed number. Read as signed first,
    // 18446744073709551615 would turn into -1 and end at the lower bound of 2 instead of the upper
    // bound of 1024.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > static_cast<std::uint64_t>(page_cache_max_mb)
                   ? page_cache_max_mb
                   : std::max(v.get<std::int64_t>(), page_cache_min_mb);
    // Reached for negative numbers, so -5 gives 2.
    return std::clamp(v.get<std::int64_t>(), page_cache_min_mb, page_cache_max_mb);
}

Result<void> Store::set_page_cache_mb(std::int64_t mb) {
    // A value out of range is refused here, whereas page_cache_mb pulls a stored one into range: 2
    // and 1024 pass, 1 and 1025 do not.
    if (mb < page_cache_min_mb || mb > page_cache_max_mb)
        return std::unexpected(
            StoreError::refused("the page cache is " + std::to_string(page_cache_min_mb) + " to " +
                                std::to_string(page_cache_max_mb) + " MiB, not " +
                                std::to_string(mb) + "; nothing was changed"));
    // The setting is written before the open connection is touched, so when the write fails the
    // cache in use stays as it was.
    if (auto r = set_local_setting(page_cache_setting, json::Sorted(mb)); !r)
        return r;
    return set_page_cache(conn_, mb);
}

// Reads the text itself instead of calling local_setting, so that unparsable JSON and JSON of the
// wrong shape both report damage to the linked history's rooms. No stored setting counts as an
// empty list.
Result<std::vector<std::string>> Store::linked_history_rooms() {
    auto text = conn_.query_text("SELECT value FROM local_settings WHERE name = ?1", linked_rooms);
    if (!text)
        return std::unexpected(StoreError(text.error()));
    if (!*text)
        return std::vector<std::string>{};
    auto damaged = [](const std::string &why) {
        return std::unexpected(StoreError::db("the linked history's rooms are damaged: " + why));
    };
    auto v = json::parse_sorted(**text);
    if (!v)
        return damaged(v.error().text);
    auto list = string_list(*v);
    if (!list)
        return damaged("not a list of room ids");
    return std::move(*list);
}

// Replaces the stored list as a whole; nothing is merged with the rooms noted before, so a caller
// that adds one room has to pass the others as well.
Result<void> Store::note_linked_history_rooms(const std::vector<std::string> &rooms) {
    return set_local_setting(linked_rooms, json::Sorted(rooms));
}

Result<void> Store::clear_linked_history_rooms() {
    return remove_local_setting(linked_rooms);
}

// Only the presence of the row counts, not its age. A request older than a week still reads as run
// until the next remember_request_run clears it away.
Result<bool> Store::request_already_run(std::string_view request) {
    auto there = conn_.query_int("SELECT 1 FROM answered_requests WHERE request = ?1", request);
    if (!there)
        return std::unexpected(StoreError(there.error()));
    return there->has_value();
}

Result<void> Store::remember_request_run(std::string_view request, std::int64_t now) {
    // An immediate transaction takes the write lock at its start rather than at the first write.
    // The new row and both clean-ups then take effect together at the commit.
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    // A repeated request keeps the time of its first run, so repeats do not lengthen how long it
    // is remembered.
    if (auto r = conn_.run("INSERT INTO answered_requests (request, at) VALUES (?1, ?2) ON "
                           "CONFLICT(request) DO NOTHING",
                           request, now);
        !r)
        return std::unexpected(StoreError(r.error()));
    // Old rows are cleared whenever a new run is remembered, which bounds the table by a week of
    // requests. With `now` at 1'000'000'000, rows with `at` below 395'200'000 go.
    if (auto r = conn_.run("DELETE FROM answered_requests WHERE at < ?1", now - week_ms); !r)
        return std::unexpected(StoreError(r.error()));
    if (auto r = drop_old_draft_links(conn_, now); !r)
        return r;
    return lift(tx->commit());
}

// One nullable column carries three answers: no row means nothing is known of the draft, a row
// with a NULL post means it was discarded, and a row with a post names what it became.
Result<std::optional<DraftLink>> Store::draft_link(std::string_view draft) {
    auto st = conn_.prepare("SELECT post FROM draft_links WHERE draft = ?1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(draft); !r)
        return std::unexpected(StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return std::optional<DraftLink>{};
    if (st->is_null(0))
        return std::optional<DraftLink>(DraftDiscarded{});
    return std::optional<DraftLink>(DraftPosted{st->text(0)});
}

// A link recorded with `own` false gives none here, although draft_link still returns it.
Result<std::optional<std::string>> Store::own_draft_post(std::string_view draft) {
    return lift(
        conn_.query_text("SELECT post FROM draft_links WHERE draft = ?1 AND own = 1", draft));
}

// A missing `post` is stored as NULL, the mark by which draft_link recognises a discarded draft.
// Both public recorders go through here, so they share the rule on `own` and the weekly clean-up.
Result<void> Store::record_draft_link(std::string_view draft,
                                      const std::optional<std::string> &post, bool own,
                                      std::int64_t now) {
    auto tx = db::Transaction::deferred(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    // The WHERE of the update protects a link marked own from a report that is not: after own = 1
    // with post "a", a call with own = 0 and post "b" leaves "a" and its time in place, and still
    // succeeds. In the other three combinations the newer call replaces post, own and time.
    if (auto r = conn_.run("INSERT INTO draft_links (draft, post, own, at) VALUES (?1, ?2, ?3, ?4) "
                           "ON CONFLICT(draft) DO UPDATE SET post = excluded.post, own = "
                           "excluded.own, at = excluded.at WHERE NOT (draft_links.own = 1 AND "
                           "excluded.own = 0)",
                           draft, post, own, now);
        !r)
        return std::unexpected(StoreError(r.error()));
    if (auto r = drop_old_draft_links(conn_, now); !r)
        return r;
    return lift(tx->commit());
}

Result<void> Store::record_draft_post(std::string_view draft, std::string_view post, bool own,
                                      std::int64_t now) {
    return record_draft_link(draft, std::string(post), own, now);
}

Result<void> Store::record_draft_discarded(std::string_view draft, bool own, std::int64_t now) {
    return record_draft_link(draft, std::nullopt, own, now);
}

// Keeping the same draft again replaces the post, the body, the edited mark and the time, so there
// is one row for each draft and a later `at` moves it back in the order of kept_drafts.
Result<void> Store::keep_draft(std::string_view draft, std::string_view post, std::string_view body,
                               bool edited, std::int64_t at) {
    return lift(conn_.run("INSERT INTO kept_drafts (draft, post, body, edited, at) VALUES (?1, ?2, "
                          "?3, ?4, ?5) ON CONFLICT(draft) DO UPDATE SET post = excluded.post, "
                          "body = excluded.body, edited = excluded.edited, at = excluded.at",
                          draft, post, body, edited, at));
}

// Oldest first. The draft id decides between equal times, so the order stays the same from one
// call to the next.
Result<std::vector<KeptDraft>> Store::kept_drafts() {
    return lift(
        conn_.rows("SELECT draft, post, body, edited FROM kept_drafts ORDER BY at ASC, draft ASC",
                   [](db::Statement &s) {
                       return KeptDraft{s.text(0), s.text(1), s.text(2), s.int64(3) != 0};
                   }));
}

Result<void> Store::forget_kept_draft(std::string_view draft) {
    return lift(conn_.run("DELETE FROM kept_drafts WHERE draft = ?1", draft));
}

Result<std::optional<StatedProvider>> Store::agent_provider(std::string_view room,
                                                            std::string_view identity) {
    // Provider rows can be there for a room that `rooms` does not list. Such a room answers none,
    // without an error.
    auto known = known_room(conn_, room);
    if (!known)
        return std::unexpected(known.error());
    if (!*known)
        return std::optional<StatedProvider>{};
    auto st = conn_.prepare(
        "SELECT provider, model, outside FROM agent_providers WHERE room = ?1 AND identity = ?2");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(room, identity); !r)
        return std::unexpected(StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return std::optional<StatedProvider>{};
    return std::optional<StatedProvider>(
        StatedProvider{std::string(identity), st->text(0), st->opt_text(1), st->int64(2) != 0});
}

Result<std::vector<StatedProvider>> Store::room_agent_providers(std::string_view room,
                                                                const MembersOf &members_of) {
    auto known = known_room(conn_, room);
    if (!known)
        return std::unexpected(known.error());
    if (!*known)
        return std::vector<StatedProvider>{};
    // The members are fetched before the statement below is opened, so the callback does not run
    // in the middle of a walk over the rows. It is not called at all for an unknown room.
    auto current = members_of(room);
    if (!current)
        return std::unexpected(current.error());
    auto st = conn_.prepare("SELECT identity, provider, model, outside FROM agent_providers WHERE "
                            "room = ?1 ORDER BY identity ASC");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(room); !r)
        return std::unexpected(StoreError(r.error()));
    std::vector<StatedProvider> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        auto identity = st->text(0);
        // Rows of identities that are not among the current members are left out of the answer but
        // stay in the table, so they show again if the identity returns to the room.
        if (std::find(current->begin(), current->end(), identity) == current->end())
            continue;
        out.push_back({std::move(identity), st->text(1), st->opt_text(2), st->int64(3) != 0});
    }
    return out;
}

// An empty optional says that nothing was ever stored for the room. A stored empty list is a
// different answer: it comes back with the time at which it was set.
Result<std::optional<std::pair<std::vector<std::string>, std::int64_t>>>
Store::agents_ready(std::string_view room) {
    using Ready = std::pair<std::vector<std::string>, std::int64_t>;
    auto st = conn_.prepare("SELECT agents, at FROM agents_ready WHERE room = ?1");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(room); !r)
        return std::unexpected(StoreError(r.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return std::optional<Ready>{};
    auto v = json::parse_sorted(st->text(0));
    if (!v)
        return std::unexpected(
            StoreError::db("the stored ready agents could not be read: " + v.error().text));
    // The column has to hold a JSON list made up of strings. Any other shape is an error, so
    // damage is not mistaken for an empty list of ready agents.
    auto list = string_list(*v);
    if (!list)
        return std::unexpected(
            StoreError::db("the stored ready agents could not be read: not a list of identities"));
    return std::optional<Ready>(Ready{std::move(*list), st->int64(1)});
}

// There is one row for each room. List and time are replaced together, so the time belongs to the
// list it is returned with.
Result<void> Store::set_agents_ready(std::string_view room, const std::vector<std::string> &agents,
                                     std::int64_t at) {
    return lift(conn_.run("INSERT INTO agents_ready (room, agents, at) VALUES (?1, ?2, ?3) ON "
                          "CONFLICT(room) DO UPDATE SET agents = excluded.agents, at = excluded.at",
                          room, json::write(json::Sorted(agents)), at));
}

} // namespace store
