/*
 * Keeps the roles of each room: the chain of signed role records, the roles in force taken from
 * it, and the failures met on the way. Store::apply_role_chain stores received records, and
 * refresh_roles_in then checks the whole chain and keeps it, cuts it at the first bad record, or
 * lets it wait for the head stated by whoever added this device. An accepted head goes to
 * role_good and room_roles, stamped with a member generation. Comparing that stamp with each
 * person's generation leaves out holders who joined after the roles were accepted. The helpers
 * taking a connection mostly rely on the caller's transaction.
 */
#include "core/store/roles.h"

#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "core/store/keys.h"
#include "core/store/memo.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace store {

namespace {

// Returns the unexpected part alone, which converts to a Result of any value type, so the same
// call fits functions with different results.
std::unexpected<StoreError> db_error(std::string text) {
    return std::unexpected(StoreError::db(std::move(text)));
}

// Leaves the enclosing function or lambda on failure and drops the value on success. It expands to
// an unbraced if whose last semicolon comes from the place of use, so do not put an else behind
// it.
#define TRY(expr)                                                                                  \
    if (auto _r = (expr); !_r)                                                                     \
    return std::unexpected(StoreError(_r.error()))

bool contains(std::span<const std::string> list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A compact JSON list of texts, or the reader's complaint.
std::expected<std::vector<std::string>, std::string> read_text_list(std::string_view text) {
    auto v = json::parse_sorted(text);
    if (!v)
        return std::unexpected(v.error().text);
    if (!v->is_array())
        return std::unexpected(std::string("not a list"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto &item : *v) {
        // One item of another type fails the whole list, so callers do not get a shortened one. An
        // empty list is fine.
        if (!item.is_string())
            return std::unexpected(std::string("not a list of texts"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string write_text_list(std::span<const std::string> items) {
    return json::write(json::Sorted(std::vector<std::string>(items.begin(), items.end())));
}

// These words are what room_roles stores, and roles_in accepts just these three; a new rule needs
// a word in both places.
const char *files_word(role_record::AgentFiles f) {
    switch (f) {
    case role_record::AgentFiles::Never:
        return "never";
    case role_record::AgentFiles::Own:
        return "own";
    case role_record::AgentFiles::Review:
        break;
    }
    return "review";
}

// The person of this device's identity, none before one is made.
Result<std::optional<std::string>> own_person_in(db::Connection &conn) {
    auto id = rooms::identity_in(conn);
    if (!id)
        return std::unexpected(id.error());
    if (!*id)
        return std::optional<std::string>{};
    return std::optional<std::string>(std::string(rooms::person_of((*id)->identity)));
}

// Used for times that come from another member's statement before they are stored as a failure
// time: -5 becomes 0.
std::int64_t clamp0(std::int64_t v) {
    return v < 0 ? 0 : v;
}

// The number the next stored record of the room would carry.
Result<std::int64_t> next_stored_n_in(db::Connection &conn, std::string_view room) {
    // With records 0 to 4 stored the answer is 5. A room without records has no highest number and
    // starts at 0.
    auto top = conn.query_int("SELECT max(n) FROM role_records WHERE room = ?1", room);
    if (!top)
        return db_failure(top.error());
    return *top ? **top + 1 : 0;
}

std::string unreadable_text(std::string_view room, std::string_view why) {
    return "room " + std::string(room) +
           " received a role record that cannot be read: " + std::string(why);
}

} // namespace

// ---- roles in force ----

Result<Roles> Roles::private_chat(std::string_view a, std::string_view b) {
    // The two people are put in order, so ("b", "a") and ("a", "b") give equal roles. The owner
    // stays empty, and that is how the rest of this code recognizes a private chat.
    if (a == b)
        return db_error("a private chat needs two different people");
    Roles r;
    r.admins = {std::string(std::min(a, b)), std::string(std::max(a, b))};
    return r;
}

// With the people "a" and "b", asking for "a" gives "b". None for a room with an owner and for a
// person who is not one of the two.
std::optional<std::string> Roles::other_person(std::string_view person) const {
    if (!owner.empty() || !contains(admins, person))
        return std::nullopt;
    for (const auto &p : admins)
        if (p != person)
            return p;
    return std::nullopt;
}

// The no-agents list does not bind the owner or an admin, even when it names them. In a private
// chat the answer is yes for any person asked about, so this is no test of membership.
bool Roles::may_bring_agents(std::string_view person) const {
    if (owner.empty() || person == owner || contains(admins, person))
        return true;
    return !contains(no_agents, person);
}

// No row gives none, while a row that cannot be understood is an error, not a set of default
// roles. The caller can thus tell a room whose roles are not known yet from a damaged one.
Result<std::optional<StoredRoles>> roles_in(db::Connection &conn, std::string_view room) {
    auto st = conn.prepare("SELECT owner, admins, private, at_seq, no_agents, agent_ceiling, "
                           "suspicious_off, agent_files FROM room_roles WHERE room = ?1");
    if (!st)
        return db_failure(st.error());
    TRY(st->bind(1, room));
    auto row = st->step();
    if (!row)
        return db_failure(row.error());
    if (!*row)
        return std::optional<StoredRoles>{};
    const std::string r(room);

    StoredRoles out;
    out.at_seq = st->int64(3);
    // A value in the private column marks a private chat. Its two people become the admins, the
    // owner stays empty and the room settings in the other columns are not read.
    if (auto people = st->opt_text(2)) {
        auto list = read_text_list(*people);
        if (!list)
            return db_error("the people of private chat " + r +
                            " are not stored as JSON: " + list.error());
        if (list->size() != 2 || (*list)[0].empty() || (*list)[1].empty())
            return db_error("private chat " + r + " does not store exactly two people");
        out.roles.admins = std::move(*list);
        return out;
    }

    auto admins = read_text_list(st->text(1));
    if (!admins)
        return db_error("the admins of room " + r + " are not stored as JSON: " + admins.error());
    out.roles.admins = std::move(*admins);
    if (auto no = st->opt_text(4)) {
        auto list = read_text_list(*no);
        if (!list)
            return db_error("the no-agents list of room " + r +
                            " is not stored as JSON: " + list.error());
        out.roles.no_agents = std::move(*list);
    }
    // NULL means that no ceiling is set. The range is tested before the value is narrowed to 32
    // unsigned bits, where -1 would otherwise become a huge ceiling.
    if (auto ceiling = st->opt_int64(5)) {
        if (*ceiling < 1 || *ceiling > 600)
            return db_error("room " + r + " stores an agent ceiling of " +
                            std::to_string(*ceiling) +
                            ", not null and not a whole number from 1 to 600");
        out.roles.agent_ceiling = static_cast<std::uint32_t>(*ceiling);
    }
    // NULL and "review" both leave the rule as Roles starts out with it; an unknown word is an
    // error.
    if (auto files = st->opt_text(7)) {
        if (*files == "never")
            out.roles.agent_files = role_record::AgentFiles::Never;
        else if (*files == "own")
            out.roles.agent_files = role_record::AgentFiles::Own;
        else if (*files != "review")
            return db_error("room " + r + " stores an agents-files rule of " +
                            quoted::quote(*files) + ", not review, never or own");
    }
    out.roles.suspicious_off = st->opt_int64(6).value_or(0) != 0;
    out.roles.owner = st->text(0);
    return out;
}

// Overwrites the stored roles without comparing at_seq; apply_roles_before_gen_in is the way in
// that respects the order. Without a generation the roles are stamped with the room's current
// counter, so everyone numbered up to now counts as having joined before them.
Result<void> set_roles_at_gen_in(db::Connection &conn, std::string_view room, const Roles &roles,
                                 std::int64_t at_seq, std::optional<std::int64_t> gen) {
    const bool is_private = roles.owner.empty();
    if (is_private && roles.admins.size() != 2)
        return db_error("private chat " + std::string(room) + " needs exactly two people, not " +
                        std::to_string(roles.admins.size()));
    if (!gen) {
        auto counter = member_gen_counter_in(conn, room);
        if (!counter)
            return std::unexpected(counter.error());
        gen = *counter;
    }
    // On conflict every column but the room is replaced, so no setting of the earlier roles
    // survives beside the new ones.
    auto st = conn.prepare(
        "INSERT INTO room_roles (room, owner, admins, private, at_seq, no_agents, agent_ceiling, "
        "suspicious_off, agent_files, member_gen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(room) DO UPDATE SET owner = excluded.owner, admins = excluded.admins, "
        "private = excluded.private, at_seq = excluded.at_seq, no_agents = excluded.no_agents, "
        "agent_ceiling = excluded.agent_ceiling, suspicious_off = excluded.suspicious_off, "
        "agent_files = excluded.agent_files, member_gen = excluded.member_gen");
    if (!st)
        return db_failure(st.error());
    if (is_private) {
        // The people go into the private column, while owner and admins get an empty text and an
        // empty list. The ten values must stay in the order of the column list above.
        TRY(st->bind_all(room, "", "[]", write_text_list(roles.admins), at_seq, db::Null{},
                         db::Null{}, db::Null{}, db::Null{}, *gen));
    } else {
        std::optional<std::int64_t> ceiling;
        if (roles.agent_ceiling)
            ceiling = *roles.agent_ceiling;
        // Leaving private NULL is what makes roles_in read this row as a room with an owner.
        TRY(st->bind_all(room, roles.owner, write_text_list(roles.admins), db::Null{}, at_seq,
                         write_text_list(roles.no_agents), ceiling, roles.suspicious_off,
                         files_word(roles.agent_files), *gen));
    }
    TRY(st->run());
    return {};
}

// Stored roles from the same or a later at_seq stay, and the call still succeeds: with 10 stored,
// 10 changes nothing and 11 replaces the row. This keeps a late, older answer from undoing newer
// roles.
Result<void> apply_roles_before_gen_in(db::Connection &conn, std::string_view room,
                                       const Roles &roles, std::int64_t at_seq,
                                       std::optional<std::int64_t> gen) {
    auto stored = roles_in(conn, room);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored && (*stored)->at_seq >= at_seq)
        return {};
    return set_roles_at_gen_in(conn, room, roles, at_seq, gen);
}

// A record is either a room's or a private chat's, so the second branch reads the private part
// without testing for it. The two people become the admins and the owner stays empty, the same
// form that Roles::private_chat gives.
Roles roles_of_record(const role_record::Record &record) {
    Roles r;
    if (const auto *room = record.room_record()) {
        r.owner = room->owner;
        r.admins = room->admins;
        r.no_agents = room->settings.no_agents;
        if (room->settings.agent_ceiling)
            r.agent_ceiling = *room->settings.agent_ceiling;
        r.suspicious_off = room->settings.suspicious_off;
        r.agent_files = room->settings.agent_files;
    } else {
        const auto &p = *record.private_record();
        r.admins = {p.people[0], p.people[1]};
    }
    return r;
}

// None means that no roles are stored. An Effective without holders is something else: a private
// chat, or a room where none of the named holders counts at present.
Result<std::optional<role_record::Effective>>
effective_roles_now_in(db::Connection &conn, std::string_view room,
                       const std::function<bool(std::string_view person)> &is_member) {
    auto stored = roles_in(conn, room);
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored)
        return std::optional<role_record::Effective>{};
    const Roles &roles = (*stored)->roles;
    role_record::Effective e;
    if (roles.owner.empty())
        return e;

    // The generation the roles were stamped with when they were stored. Without a value it counts
    // as 0, so people numbered 1 or higher are taken as having joined later.
    auto stamp = conn.query_int("SELECT member_gen FROM room_roles WHERE room = ?1", room);
    if (!stamp)
        return db_failure(stamp.error());
    const std::int64_t gen_stamp = stamp->value_or(0);
    // A named holder counts while being a member and not numbered after the roles. With stamp 3,
    // generation 3 counts and generation 4 does not: that person joined after these roles were
    // accepted. A member without a generation row counts.
    auto counts = [&](const std::string &person) -> Result<bool> {
        if (!is_member(person))
            return false;
        auto gen = member_gen_in(conn, room, person);
        if (!gen)
            return std::unexpected(gen.error());
        return !*gen || **gen <= gen_stamp;
    };
    auto owner = counts(roles.owner);
    if (!owner)
        return std::unexpected(owner.error());
    if (*owner)
        e.owner = roles.owner;
    for (const auto &admin : roles.admins) {
        auto c = counts(admin);
        if (!c)
            return std::unexpected(c.error());
        if (*c)
            e.admins.push_back(admin);
    }
    return e;
}

// ---- member generations ----

Result<std::optional<std::int64_t>> member_gen_in(db::Connection &conn, std::string_view room,
                                                  std::string_view person) {
    return lift(
        conn.query_int("SELECT gen FROM member_gen WHERE room = ?1 AND person = ?2", room, person));
}

// A room without a counter is at 0; the first newcomer noted by note_membership_in then raises it
// to 1.
Result<std::int64_t> member_gen_counter_in(db::Connection &conn, std::string_view room) {
    auto v = conn.query_int("SELECT gen FROM room_member_gen WHERE room = ?1", room);
    if (!v)
        return db_failure(v.error());
    return v->value_or(0);
}

// An existing generation stays as it is, so seeding a second time does not bring a later joiner
// back to 0. Generation 0 is not above any counter value written here, so such a person counts for
// the roles stamped with it.
Result<void> seed_member_gen_in(db::Connection &conn, std::string_view room,
                                std::string_view person) {
    return lift(conn.run("INSERT OR IGNORE INTO member_gen (room, person, gen) VALUES (?1, ?2, 0)",
                         room, person));
}

// Like seed_member_gen_in, but with generation 1: the person counts as having joined after roles
// stamped 0, such as those gen_for_in gives a stated head.
Result<void> seed_member_gen_at_in(db::Connection &conn, std::string_view room,
                                   std::string_view person) {
    return lift(conn.run("INSERT OR IGNORE INTO member_gen (room, person, gen) VALUES (?1, ?2, 1)",
                         room, person));
}

// Lifts the counter to at least 1: 0 or no row becomes 1, and 5 stays 5. It goes with
// seed_member_gen_at_in: were the counter still 0, roles stamped with it would leave out the
// people seeded with 1.
Result<void> raise_member_gen_counter_in(db::Connection &conn, std::string_view room) {
    return lift(conn.run("INSERT INTO room_member_gen (room, gen) VALUES (?1, 1) "
                         "ON CONFLICT(room) DO UPDATE SET gen = max(gen, 1)",
                         room));
}

// Compares people, not devices, so a second device of someone already present changes nothing.
// With counter 2, before a/1 and b/1, after a/1, a/2 and c/1: c gets generation 3, the counter
// becomes 3 and b's row is deleted. If b returns, b gets a new, higher generation and the roles
// named earlier no longer count for b.
Result<void> note_membership_in(db::Connection &conn, std::string_view room,
                                std::span<const std::string> before,
                                std::span<const std::string> after) {
    std::vector<std::string> was, is;
    for (const auto &id : before)
        was.emplace_back(rooms::person_of(id));
    for (const auto &id : after)
        is.emplace_back(rooms::person_of(id));

    std::optional<std::int64_t> new_gen;
    for (const auto &p : is) {
        if (contains(was, p))
            continue;
        auto gen = member_gen_in(conn, room, p);
        if (!gen)
            return std::unexpected(gen.error());
        // The person has a number already, from a seeding call or from another of their devices
        // earlier in this loop, and keeps it.
        if (*gen)
            continue;
        // The counter goes up once per call and only when someone needs a number, so all people
        // joining in the same change share one generation.
        if (!new_gen) {
            auto counter = member_gen_counter_in(conn, room);
            if (!counter)
                return std::unexpected(counter.error());
            new_gen = *counter + 1;
            TRY(conn.run("INSERT INTO room_member_gen (room, gen) VALUES (?1, ?2) "
                         "ON CONFLICT(room) DO UPDATE SET gen = excluded.gen",
                         room, *new_gen));
        }
        TRY(conn.run("INSERT OR REPLACE INTO member_gen (room, person, gen) VALUES (?1, ?2, ?3)",
                     room, p, *new_gen));
    }
    for (const auto &q : was) {
        if (contains(is, q))
            continue;
        TRY(conn.run("DELETE FROM member_gen WHERE room = ?1 AND person = ?2", room, q));
    }
    return {};
}

// Number and hash must both match the accepted head, as another record may carry the same number.
// The test for a negative n comes before the cast, which would turn it into a huge unsigned
// number.
Result<std::optional<std::int64_t>> accepted_gen_in(db::Connection &conn, std::string_view room,
                                                    std::uint64_t n, std::string_view hash) {
    auto good = role_good_in(conn, room);
    if (!good)
        return std::unexpected(good.error());
    if (*good && (*good)->n >= 0 && static_cast<std::uint64_t>((*good)->n) == n &&
        (*good)->hash == hash)
        return std::optional<std::int64_t>((*good)->member_gen);
    return std::optional<std::int64_t>{};
}

// ---- stored role chain ----

Result<std::vector<role_record::SignedRecord>> stored_role_records_in(db::Connection &conn,
                                                                      std::string_view room) {
    // The order by n matters: check_stored_chain_in checks each record against the one before it.
    auto st = conn.prepare("SELECT record, sig FROM role_records WHERE room = ?1 ORDER BY n");
    if (!st)
        return db_failure(st.error());
    TRY(st->bind(1, room));
    std::vector<role_record::SignedRecord> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return db_failure(row.error());
        if (!*row)
            break;
        out.push_back({st->text(0), st->text(1)});
    }
    return out;
}

Result<void> store_role_record_in(db::Connection &conn, std::string_view room,
                                  const role_record::SignedRecord &record) {
    // Outside input: refuse this one record and keep its failure visible, so that the caller
    // can go on with the rest instead of freezing the room's roles.
    auto refuse = [&](std::string text) -> Result<void> {
        // The note is written in the caller's transaction, so a caller that rolls back on the
        // Refused error loses it; apply_role_chain_now goes on instead.
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        // An unreadable record has no number of its own, so the failure is placed right behind the
        // stored records.
        auto n = next_stored_n_in(conn, room);
        if (!n)
            return std::unexpected(n.error());
        if (auto noted = note_role_failure_in(conn, room, *n, *now); !noted)
            return std::unexpected(noted.error());
        return std::unexpected(StoreError::refused(std::move(text)));
    };
    auto parsed = role_record::Record::parse(record.text);
    if (!parsed)
        return refuse(unreadable_text(room, parsed.error()));
    if (parsed->room() != room)
        return refuse("room " + std::string(room) + " received a role record for room " +
                      parsed->room());
    // The first record stored under a number stays; another one with the same number is passed
    // over without an error until a cut deletes the first. The signature is not looked at here,
    // that is left to check_stored_chain_in.
    return lift(conn.run("INSERT OR IGNORE INTO role_records (room, n, record, sig) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         room, static_cast<std::int64_t>(parsed->n()), record.text, record.sig));
}

Result<std::optional<RoleGood>> role_good_in(db::Connection &conn, std::string_view room) {
    return lift(conn.row(
        "SELECT n, hash, member_gen FROM role_good WHERE room = ?1",
        [](db::Statement &s) {
            return RoleGood{s.int64(0), s.text(1), s.int64(2)};
        },
        room));
}

Result<std::optional<RoleLink>> role_confirm_in(db::Connection &conn, std::string_view room) {
    return lift(conn.row(
        "SELECT n, hash, at FROM role_confirm WHERE room = ?1",
        [](db::Statement &s) {
            return RoleLink{s.int64(0), s.text(1), s.int64(2)};
        },
        room));
}

// The accepted head only moves forward. With 4 stored, a call with 3 changes nothing, and neither
// does a call with 4 and another hash or generation.
Result<void> note_role_good_in(db::Connection &conn, std::string_view room, std::int64_t n,
                               std::string_view hash, std::int64_t member_gen) {
    return lift(
        conn.run("INSERT INTO role_good (room, n, hash, member_gen) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT(room) DO UPDATE SET n = excluded.n, hash = excluded.hash, "
                 "member_gen = excluded.member_gen WHERE excluded.n > role_good.n",
                 room, n, hash, member_gen));
}

// True while this device was added to a room but has not accepted a role chain: no row in
// role_trusted, no roles in force, a row in room_trust, and a chain that does not begin as a
// private chat. In that state the adder's statement stands in for an accepted head. Without any
// records yet the answer is also true.
Result<bool> newcomer_awaits_head_in(db::Connection &conn, std::string_view room) {
    auto trusted = conn.query_int("SELECT 1 FROM role_trusted WHERE room = ?1", room);
    if (!trusted)
        return db_failure(trusted.error());
    if (*trusted)
        return false;
    auto roles = roles_in(conn, room);
    if (!roles)
        return std::unexpected(roles.error());
    if (*roles)
        return false;
    auto joined = conn.query_int("SELECT 1 FROM room_trust WHERE room = ?1", room);
    if (!joined)
        return db_failure(joined.error());
    if (!*joined)
        return false;
    auto first =
        conn.query_text("SELECT record FROM role_records WHERE room = ?1 ORDER BY n LIMIT 1", room);
    if (!first)
        return db_failure(first.error());
    if (!*first)
        return true;
    // A first record that cannot be read does not end the waiting, since it does not show that the
    // chain is a private chat's.
    auto parsed = role_record::Record::parse(**first);
    return !(parsed && parsed->is_private());
}

Result<std::map<std::string, std::string>> stated_fingerprints_in(db::Connection &conn,
                                                                  std::string_view room) {
    auto keys = conn.query_text("SELECT keys FROM role_confirm WHERE room = ?1", room);
    if (!keys)
        return db_failure(keys.error());
    std::map<std::string, std::string> out;
    // No statement, or one kept from before fingerprints were stated: nothing stated.
    if (!*keys)
        return out;
    // One entry that is not text fails the whole statement; the entries gathered before it are
    // dropped with the error, so nobody compares keys against half a statement.
    auto v = json::parse_sorted(**keys);
    std::string why;
    if (!v)
        why = v.error().text;
    else if (!v->is_object())
        why = "not a JSON object";
    else
        for (const auto &[person, fp] : v->items()) {
            if (!fp.is_string()) {
                why = "the fingerprint of " + quoted::quote(person) + " is not text";
                break;
            }
            out.emplace(person, fp.get<std::string>());
        }
    if (!why.empty())
        return db_error("the stated account-key fingerprints of room " + std::string(room) +
                        " could not be read: " + why);
    return out;
}

// A person whose account key is not known here counts as differing, because the statement cannot
// be confirmed. Without a statement, or with an empty one, the answer is false.
Result<bool> stated_key_differs_in(db::Connection &conn, std::string_view room) {
    auto stated = stated_fingerprints_in(conn, room);
    if (!stated)
        return std::unexpected(stated.error());
    for (const auto &[person, fp] : *stated) {
        auto key = rooms::person_account_key_in(conn, person);
        if (!key)
            return std::unexpected(key.error());
        if (!*key || role_record::account_fingerprint(**key) != fp)
            return true;
    }
    return false;
}

// Gives the head that earlier records are measured against: the adder's stated one while waiting,
// else the one accepted last. An accepted head has no time in its row, so its link carries 0.
Result<std::optional<RoleLink>> role_trust_head_in(db::Connection &conn, std::string_view room) {
    auto awaiting = newcomer_awaits_head_in(conn, room);
    if (!awaiting)
        return std::unexpected(awaiting.error());
    if (*awaiting)
        return role_confirm_in(conn, room);
    auto good = role_good_in(conn, room);
    if (!good)
        return std::unexpected(good.error());
    if (!*good)
        return std::optional<RoleLink>{};
    return std::optional<RoleLink>(RoleLink{(*good)->n, (*good)->hash, 0});
}

// Walks the chain from its lowest number and stops at the first bad record. That is a result, not
// an error: passed holds the good part, and failure, failed_n and failed_at describe the stop. An
// error means that the store could not be read.
Result<RoleChainCheck> check_stored_chain_in(db::Connection &conn, std::string_view room,
                                             std::int64_t now) {
    auto records = stored_role_records_in(conn, room);
    if (!records)
        return std::unexpected(records.error());
    auto trusted = role_trust_head_in(conn, room);
    if (!trusted)
        return std::unexpected(trusted.error());
    auto awaiting = newcomer_awaits_head_in(conn, room);
    if (!awaiting)
        return std::unexpected(awaiting.error());
    std::map<std::string, std::string> stated;
    if (*awaiting) {
        auto s = stated_fingerprints_in(conn, room);
        if (!s)
            return std::unexpected(s.error());
        stated = std::move(*s);
    }

    // Read once for the holder condition: the check writes nothing, so they cannot change.
    bool holders_read = false;
    std::vector<std::string> members, joined_after;
    auto read_holders = [&]() -> Result<void> {
        holders_read = true;
        auto good = role_good_in(conn, room);
        if (!good)
            return std::unexpected(good.error());
        // Without an accepted head the limit is 0, so each person numbered 1 or higher goes into
        // joined_after as well as into members.
        const std::int64_t good_gen = *good ? (*good)->member_gen : 0;
        auto st = conn.prepare("SELECT person, gen FROM member_gen WHERE room = ?1");
        if (!st)
            return db_failure(st.error());
        TRY(st->bind(1, room));
        for (;;) {
            auto row = st->step();
            if (!row)
                return db_failure(row.error());
            if (!*row)
                break;
            members.push_back(st->text(0));
            if (st->int64(1) > good_gen)
                joined_after.push_back(members.back());
        }
        return {};
    };
    // Holds each signer's key after the first lookup, also the answer that none is known, so a
    // long chain by one signer reads the store once.
    std::unordered_map<std::string, std::optional<Bytes>> keys;

    RoleChainCheck out;
    // Leaves the passed records in the result, as cut_chain_in needs the last of them to find
    // where to cut.
    auto stop = [&](std::string why, std::uint64_t n, std::int64_t at) {
        out.failure = std::move(why);
        out.failed_n = n;
        out.failed_at = at;
        return out;
    };
    for (const auto &rec : *records) {
        auto parsed = role_record::Record::parse(rec.text);
        // The record cannot tell its number or time, so the position behind the last passed record
        // and the current time stand for them: after record 3 it is 4, at the start of the chain
        // 0.
        if (!parsed)
            return stop(parsed.error(), out.passed.empty() ? 0 : out.passed.back().record.n() + 1,
                        now);
        const std::uint64_t n = parsed->n();
        const std::int64_t at = parsed->at();
        const role_record::Checked *previous = out.passed.empty() ? nullptr : &out.passed.back();

        role_record::Parsed<role_record::Checked> step;
        bool signed_step = false;
        // Records up to the known head are checked without a signer's key; at the head itself the
        // hash of the text must equal the known one. With head number 3, records 0 to 3 take this
        // branch, and from 4 on the signer's pinned key is needed.
        if (*trusted && (*trusted)->n >= 0 && n <= static_cast<std::uint64_t>((*trusted)->n)) {
            if (n == static_cast<std::uint64_t>((*trusted)->n) &&
                role_record::sha256_hex(rec.text) != (*trusted)->hash)
                return stop("the role chain does not reach the head a member sent", n, at);
            step = role_record::check_step_inner(previous, rec, std::nullopt, now);
        } else {
            signed_step = true;
            const std::string &by = parsed->by();
            auto known = keys.find(by);
            if (known == keys.end()) {
                auto key = rooms::person_account_key_in(conn, by);
                if (!key)
                    return std::unexpected(key.error());
                known = keys.emplace(by, std::move(*key)).first;
            }
            if (!known->second)
                return stop("no account key is known for the role record's signer", n, at);
            // Only signers whom the adder named are compared. Outside the waiting state the map is
            // empty and this test does not apply.
            if (auto s = stated.find(by);
                s != stated.end() && role_record::account_fingerprint(*known->second) != s->second)
                return stop("the role record is signed with a key the room's adder did not state",
                            n, at);
            step =
                role_record::check_step_inner(previous, rec, crypto::ByteView(*known->second), now);
        }
        if (!step)
            return stop(step.error(), n, at);

        // The signer is held against the roles of the record before, so a record cannot make its
        // own signer a holder. The first record has no earlier roles, and private chats have no
        // holders, so both skip this.
        if (signed_step && previous && !parsed->is_private()) {
            if (!holders_read)
                if (auto r = read_holders(); !r)
                    return std::unexpected(r.error());
            // Without generation rows nobody can be told to be a member or not, so the condition
            // is not applied then.
            if (!members.empty()) {
                auto effective = role_record::effective_roles(*previous, members, joined_after);
                const std::string &by = parsed->by();
                if (effective.owner != by && !contains(effective.admins, by))
                    return stop("the role record is not signed by a role holder who is still a "
                                "member",
                                n, at);
            }
        }
        out.passed.push_back(std::move(*step));
    }
    return out;
}

// The first failure stays until clear_role_failure_in removes it, so later calls do not move its
// number or time.
Result<void> note_role_failure_in(db::Connection &conn, std::string_view room, std::int64_t n,
                                  std::int64_t at) {
    return lift(conn.run("INSERT INTO role_failed (room, n, at) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT(room) DO NOTHING",
                         room, n, at));
}

Result<void> clear_role_failure_in(db::Connection &conn, std::string_view room) {
    return lift(conn.run("DELETE FROM role_failed WHERE room = ?1", room));
}

namespace {

// The two writes have guards of their own: role_good goes by the record's number, room_roles by
// at_seq. One may therefore change while the other stays. Both get the same generation.
Result<void> take_roles_in(db::Connection &conn, std::string_view room,
                           const role_record::Checked &record, std::int64_t at_seq,
                           std::int64_t gen) {
    const auto n = static_cast<std::int64_t>(record.record.n());
    if (auto r = note_role_good_in(conn, room, n, record.hash, gen); !r)
        return r;
    return apply_roles_before_gen_in(conn, room, roles_of_record(record.record), at_seq, gen);
}

// Checking the same head again must not move its generation, or people who joined since would
// count as holders; so an already accepted head keeps its own. A newcomer taking the adder's
// stated head gets 0, and any other head gets the room's current counter.
Result<std::int64_t> gen_for_in(db::Connection &conn, std::string_view room,
                                const role_record::Checked &record,
                                const std::optional<RoleLink> &confirm, bool awaiting) {
    auto accepted = accepted_gen_in(conn, room, record.record.n(), record.hash);
    if (!accepted)
        return std::unexpected(accepted.error());
    if (*accepted)
        return **accepted;
    if (awaiting && confirm && confirm->n >= 0 &&
        static_cast<std::uint64_t>(confirm->n) == record.record.n())
        return 0;
    return member_gen_counter_in(conn, room);
}

// Keeps the good start of the chain and takes its roles, unless this device still waits for a
// stated head, when the failure is noted and no roles change.
Result<void> cut_chain_in(db::Connection &conn, std::string_view room, const RoleChainCheck &result,
                          std::int64_t at_seq, bool awaiting) {
    const std::int64_t from =
        result.passed.empty() ? 0 : static_cast<std::int64_t>(result.passed.back().record.n()) + 1;
    // With 3 as the last good record, 4 and up are deleted; with none good, the whole chain from
    // 0. The bad record has to go, since store_role_record_in would pass over a better one with
    // the same number.
    TRY(conn.run("DELETE FROM role_records WHERE room = ?1 AND n >= ?2", room, from));
    if (auto r = note_role_failure_in(conn, room, static_cast<std::int64_t>(result.failed_n),
                                      result.failed_at);
        !r)
        return r;
    if (result.passed.empty() || awaiting)
        return {};
    // Without a stated link and with awaiting false, gen_for_in can answer only with the accepted
    // generation or the current counter.
    auto gen = gen_for_in(conn, room, result.passed.back(), std::nullopt, false);
    if (!gen)
        return std::unexpected(gen.error());
    return take_roles_in(conn, room, result.passed.back(), at_seq, *gen);
}

// Accepts the chain as it stands: an old failure is cleared and the roles of its last record are
// taken.
Result<void> keep_chain_in(db::Connection &conn, std::string_view room,
                           const RoleChainCheck &result, std::int64_t at_seq, bool awaiting) {
    if (auto r = clear_role_failure_in(conn, room); !r)
        return r;
    // This row ends the newcomer state. From here on newcomer_awaits_head_in answers false, which
    // is why awaiting is read by the caller beforehand and passed in.
    TRY(conn.run("INSERT OR IGNORE INTO role_trusted (room) VALUES (?1)", room));
    if (result.passed.empty())
        return {};
    const auto &head = result.passed.back();
    auto confirm = role_confirm_in(conn, room);
    if (!confirm)
        return std::unexpected(confirm.error());
    auto gen = gen_for_in(conn, room, head, *confirm, awaiting);
    if (!gen)
        return std::unexpected(gen.error());
    return take_roles_in(conn, room, head, at_seq, *gen);
}

} // namespace

// Decides what the stored records mean for the room and writes the outcome. Without any records it
// leaves everything as it was, an earlier failure included. Run it inside a transaction, as the
// cut, the failure and the new roles belong together.
Result<void> refresh_roles_in(db::Connection &conn, std::string_view room, std::int64_t at_seq,
                              std::int64_t now) {
    auto any = conn.query_int("SELECT 1 FROM role_records WHERE room = ?1 LIMIT 1", room);
    if (!any)
        return db_failure(any.error());
    if (!*any)
        return {};
    // Read before anything is written, because accepting the chain changes the answer.
    auto awaiting = newcomer_awaits_head_in(conn, room);
    if (!awaiting)
        return std::unexpected(awaiting.error());
    auto result = check_stored_chain_in(conn, room, now);
    if (!result)
        return std::unexpected(result.error());

    if (!*awaiting)
        return result->failure ? cut_chain_in(conn, room, *result, at_seq, false)
                               : keep_chain_in(conn, room, *result, at_seq, false);

    auto confirm = role_confirm_in(conn, room);
    if (!confirm)
        return std::unexpected(confirm.error());
    // A newcomer without a statement decides nothing yet: the chain is neither cut nor accepted,
    // even when the check found a bad record.
    if (!*confirm)
        return {};
    const RoleLink &head = **confirm;
    // The stated head must be among the passed records with the same number and hash. It need not
    // be the last one, as the chain may have grown since the statement was made.
    const bool reached =
        std::any_of(result->passed.begin(), result->passed.end(), [&](const auto &c) {
            return head.n >= 0 && c.record.n() == static_cast<std::uint64_t>(head.n) &&
                   c.hash == head.hash;
        });
    // A bad record is dealt with first, also when the stated head was reached before it: the chain
    // is cut there, and the newcomer goes on waiting.
    if (result->failure)
        return cut_chain_in(conn, room, *result, at_seq, true);
    if (!reached) {
        // The chain does not contain the stated head, so the records up to its number are deleted.
        // Otherwise they would keep their numbers and the fitting records could not be stored.
        TRY(conn.run("DELETE FROM role_records WHERE room = ?1 AND n <= ?2", room, head.n));
        return note_role_failure_in(conn, room, head.n, clamp0(head.at));
    }
    auto differs = stated_key_differs_in(conn, room);
    if (!differs)
        return std::unexpected(differs.error());
    // The chain fits, but a stated account key is unknown here or differs. The failure is noted
    // and no roles are taken, so the room stays in the waiting state and a later refresh compares
    // again.
    if (*differs) {
        auto again = role_confirm_in(conn, room);
        if (!again)
            return std::unexpected(again.error());
        if (*again)
            return note_role_failure_in(conn, room, (*again)->n, clamp0((*again)->at));
        return note_role_failure_in(conn, room, 0, clamp0(now));
    }
    return keep_chain_in(conn, room, *result, at_seq, true);
}

// ---- role heads and role holders ----

Result<void> note_role_head_in(db::Connection &conn, std::string_view room, std::string_view sender,
                               std::int64_t n, std::string_view hash, std::int64_t at,
                               const HeadStatement &statement) {
    // A statement counts only when it comes from the one who added this device to the room. From
    // anyone else, or for a room without a row in room_trust, it is passed over and the call still
    // succeeds.
    auto st = conn.prepare("SELECT added_by FROM room_trust WHERE room = ?1");
    if (!st)
        return db_failure(st.error());
    TRY(st->bind(1, room));
    auto row = st->step();
    if (!row)
        return db_failure(row.error());
    if (!*row)
        return {};
    // A NULL adder (a row written by joining a repaired group): nobody's statement counts.
    auto adder = st->opt_text(0);
    if (!adder || *adder != sender)
        return {};

    // Without stated roles both stay empty and are stored as NULL, which differs from stated roles
    // that have no owner and an empty admin list.
    std::optional<std::string> owner, admins;
    if (statement.effective) {
        owner = statement.effective->owner;
        admins = write_text_list(statement.effective->admins);
    }
    json::Sorted keys = json::Sorted::object();
    for (const auto &[person, fp] : statement.keys)
        keys[person] = fp;
    // A statement about an older head does not replace a newer one, but one with the same number
    // does. With 5 stored, 4 is passed over and 5 or 6 is written, together with its keys.
    TRY(conn.run(
        "INSERT INTO role_confirm (room, n, hash, at, owner, admins, keys) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(room) DO UPDATE SET "
        "n = excluded.n, hash = excluded.hash, at = excluded.at, owner = excluded.owner, "
        "admins = excluded.admins, keys = excluded.keys WHERE excluded.n >= role_confirm.n",
        room, n, hash, at, owner, admins, json::write(keys)));
    if (!statement.effective)
        return {};

    auto awaiting = newcomer_awaits_head_in(conn, room);
    if (!awaiting)
        return std::unexpected(awaiting.error());
    if (!*awaiting)
        return {};
    for (const auto &[person, fp] : statement.keys) {
        auto key = rooms::person_account_key_in(conn, person);
        if (!key)
            return std::unexpected(key.error());
        // A person whose key is not known here is no failure yet at this point, unlike in
        // stated_key_differs_in, which judges when the chain is about to be accepted.
        if (*key && role_record::account_fingerprint(**key) != fp)
            if (auto r = note_role_failure_in(conn, room, n, at); !r)
                return r;
    }
    return {};
}

// The time of the first disagreement stays until compare_role_holders finds the holders in
// agreement and deletes the row.
Result<void> note_holders_failure_in(db::Connection &conn, std::string_view room, std::int64_t at) {
    return lift(conn.run("INSERT INTO role_holders_failed (room, at) VALUES (?1, ?2) "
                         "ON CONFLICT(room) DO NOTHING",
                         room, at));
}

// ---- Store methods ----

namespace {

// Runs `body` in one immediate transaction, rolled back on any failure (also of the commit).
template <class F> Result<void> in_transaction(db::Connection &conn, F &&body) {
    auto tx = db::Transaction::immediate(conn);
    if (!tx)
        return db_failure(tx.error());
    // An error from body leaves without a commit, and every write made in it is undone. A note
    // that must outlast a refusal therefore needs body to return success, as seed_role_holders_now
    // does.
    if (auto r = body(); !r)
        return r;
    return lift(tx->commit());
}

// Fetches the member list through the callback, then hands it to the overload that takes a list,
// which leaves out members with a waiting removal.
Result<std::vector<std::string>> present_people_in(db::Connection &conn, std::string_view room,
                                                   const MembersOf &members_of) {
    auto members = members_of(room);
    if (!members)
        return std::unexpected(members.error());
    return store::present_people_in(conn, room, std::span<const std::string>(*members));
}

// Takes a copy, so comparing two admin lists without regard to order does not reorder the
// originals.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

Result<std::optional<Roles>> Store::roles(std::string_view room) {
    auto stored = roles_in(conn_, room);
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored)
        return std::optional<Roles>{};
    return std::optional<Roles>(std::move((*stored)->roles));
}

Result<std::optional<role_record::Effective>> Store::effective_roles(std::string_view room,
                                                                     const MembersOf &members_of) {
    auto members = members_of(room);
    if (!members)
        return std::unexpected(members.error());
    // Device ids are reduced to people, so several devices of one person count once. Members whose
    // removal is waiting are still included here, other than in role_head_statement and
    // compare_role_holders.
    std::set<std::string, std::less<>> people;
    for (const auto &id : *members)
        people.emplace(rooms::person_of(id));
    return effective_roles_now_in(conn_, room,
                                  [&](std::string_view p) { return people.contains(p); });
}

// Signs only a record that names this device's person as its signer, because others check the
// signature against the key of the person in "by". An error in the stored key is reported as
// damage; a wrong signer is a refusal.
Result<role_record::SignedRecord> Store::sign_role_record(const role_record::Record &record) {
    auto person = own_person_in(conn_);
    if (!person)
        return std::unexpected(person.error());
    if (!*person)
        return db_error("this store has no identity yet");
    if (record.by() != **person)
        return std::unexpected(
            StoreError::refused("the role record's by is not this device's person"));

    auto exported = export_account_key();
    if (!exported)
        return std::unexpected(exported.error());
    const crypto::Secret &stored = *exported;

    // The stored form: {"private":[32 numbers],"public":[32 numbers],"signature_scheme":"ED25519"}.
    std::string_view text(reinterpret_cast<const char *>(stored.data()), stored.size());
    auto value = json::parse_sorted(text);
    auto damaged = [](std::string why) {
        return db_error("the stored account key is damaged: " + std::move(why));
    };
    if (!value)
        return damaged(value.error().text);
    crypto::Secret seed;
    crypto::Bytes public_key;
    std::string why;
    // Appends the named member's 32 numbers to out. On a wrong shape it sets why and stops,
    // perhaps with out partly filled, so out may be used only while why is empty.
    auto bytes_of = [&](const char *name, auto &out) {
        auto it = value->find(name);
        if (it == value->end() || !it->is_array() || it->size() != 32) {
            why = std::string("\"") + name + "\" is not a list of 32 bytes";
            return;
        }
        for (auto &b : *it) {
            // Each number must fit a byte; the cast alone would turn 256 into 0 and give another
            // key without notice.
            if (!b.is_number_unsigned() || b.template get<std::uint64_t>() > 255) {
                why = std::string("\"") + name + "\" is not a list of 32 bytes";
                return;
            }
            out.push_back(static_cast<std::uint8_t>(b.template get<std::uint64_t>()));
            b = 0; // leave no copy of the secret in the parsed value
        }
    };
    // The steps from here on run only while why is empty, so the first complaint is the one
    // reported and find is not tried on a value that is no object.
    if (!value->is_object())
        why = "not a JSON object";
    if (why.empty())
        bytes_of("private", seed);
    if (why.empty())
        bytes_of("public", public_key);
    if (why.empty()) {
        auto scheme = value->find("signature_scheme");
        if (scheme == value->end() || *scheme != "ED25519")
            why = "not an Ed25519 key pair";
    }
    if (!why.empty())
        return damaged(why);
    // The public key is worked out from the seed and compared with the stored one. With a
    // mismatched pair the record would be signed, but its signature would not fit the public key
    // that was stored.
    auto pair = crypto::ed25519_from_seed(seed);
    if (!pair)
        return damaged(pair.error().message());
    if (!crypto::equal(pair->public_key, public_key))
        return damaged("the public key does not belong to the private key");

    auto signed_rec = role_record::sign_with(*pair, record);
    if (!signed_rec)
        return std::unexpected(StoreError::refused(signed_rec.error()));
    return *signed_rec;
}

namespace {

// Stores the records, refreshes the roles and notes the refusals in one transaction, so readers
// see either the old state or the complete new one.
Result<void> apply_role_chain_now(db::Connection &conn, std::string_view room,
                                  std::span<const role_record::SignedRecord> records,
                                  std::int64_t at_seq) {
    return in_transaction(conn, [&]() -> Result<void> {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        std::vector<std::int64_t> refused; // where each refused record would have stood
        for (const auto &rec : records) {
            auto stored = store_role_record_in(conn, room, rec);
            if (stored)
                continue;
            // A refused record is skipped and the rest goes on; any other error ends the call and
            // undoes what was stored so far.
            if (stored.error().kind() != StoreError::Kind::Refused)
                return stored;
            // The refused record was not stored, so this is the place it would have taken. Two
            // refusals in a row get the same number.
            auto n = next_stored_n_in(conn, room);
            if (!n)
                return std::unexpected(n.error());
            refused.push_back(*n);
        }
        if (auto r = refresh_roles_in(conn, room, at_seq, *now); !r)
            return r;
        // A refresh that finds the readable records good clears old failures; the refused
        // records are still a failure of this answer.
        for (std::int64_t n : refused)
            if (auto r = note_role_failure_in(conn, room, n, *now); !r)
                return r;
        return {};
    });
}

} // namespace

Result<void> Store::apply_role_chain(std::string_view room,
                                     std::span<const role_record::SignedRecord> records,
                                     std::int64_t at_seq) {
    // The list holds only views, so the number needs a named string that lives until the hash is
    // made. at_seq is part of the inputs, because the same records at a later at_seq can still
    // change the stored roles.
    const std::string seq = std::to_string(at_seq);
    std::vector<std::string_view> inputs{seq};
    for (const auto &rec : records) {
        inputs.push_back(rec.text);
        inputs.push_back(rec.sig);
    }
    return unless_quiet(conn_, memo(), QuietCall::role_chain, room, inputs_hash(inputs),
                        [&] { return apply_role_chain_now(conn_, room, records, at_seq); });
}

// Places the failure at the adder's stated head with its time, or at 0 and the current time when
// there is no statement. A failure noted earlier stays as it is.
Result<void> Store::mark_role_mismatch(std::string_view room) {
    auto confirm = role_confirm_in(conn_, room);
    if (!confirm)
        return std::unexpected(confirm.error());
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (*confirm)
        return note_role_failure_in(conn_, room, (*confirm)->n, (*confirm)->at);
    return note_role_failure_in(conn_, room, 0, *now);
}

// Joins two kinds of failure into one answer: a bad role record, which has a number and an empty
// text, and a disagreement about the holders, which has a text and number 0.
Result<std::optional<RoleFailure>> Store::role_failure(std::string_view room) {
    auto st = conn_.prepare("SELECT n, at FROM role_failed WHERE room = ?1");
    if (!st)
        return db_failure(st.error());
    TRY(st->bind(1, room));
    auto row = st->step();
    if (!row)
        return db_failure(row.error());
    std::optional<std::pair<std::int64_t, std::int64_t>> failed;
    if (*row)
        failed.emplace(st->int64(0), st->int64(1));
    auto holders = conn_.query_int("SELECT at FROM role_holders_failed WHERE room = ?1", room);
    if (!holders)
        return db_failure(holders.error());

    if (!failed && !*holders)
        return std::optional<RoleFailure>{};
    if (!*holders)
        return std::optional<RoleFailure>(RoleFailure{"", failed->first, failed->second});
    if (!failed)
        return std::optional<RoleFailure>(RoleFailure{
            "the server and this device count the room's role holders differently", 0, **holders});
    // With both present the record's number is given with the earlier of the two times: failures
    // at 900 and 700 are reported as 700.
    return std::optional<RoleFailure>(
        RoleFailure{"", failed->first, std::min(failed->second, **holders)});
}

// Gives, for each room where this device still waits for its first role chain, the fingerprint the
// adder stated for the person. Rooms whose chain has been accepted are left out.
Result<std::vector<std::pair<std::string, std::string>>>
Store::newcomer_stated_fingerprints(std::string_view person) {
    auto st = conn_.prepare("SELECT room, keys FROM role_confirm WHERE keys IS NOT NULL");
    if (!st)
        return db_failure(st.error());
    // The rows are collected first, so the statement over role_confirm has ended before the
    // queries for each room begin.
    std::vector<std::pair<std::string, std::string>> rows;
    for (;;) {
        auto row = st->step();
        if (!row)
            return db_failure(row.error());
        if (!*row)
            break;
        rows.emplace_back(st->text(0), st->text(1));
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &[room, keys] : rows) {
        auto awaiting = newcomer_awaits_head_in(conn_, room);
        if (!awaiting)
            return std::unexpected(awaiting.error());
        if (!*awaiting)
            continue;
        auto v = json::parse_sorted(keys);
        // A statement that cannot be read is passed over here, so one damaged room does not hide
        // the others. stated_fingerprints_in reports the same damage as an error.
        if (!v || !v->is_object())
            continue;
        bool all_text =
            std::all_of(v->begin(), v->end(), [](const auto &x) { return x.is_string(); });
        if (!all_text)
            continue;
        if (auto it = v->find(std::string(person)); it != v->end())
            out.emplace_back(room, it->template get<std::string>());
    }
    return out;
}

// Checks the stored chain anew on each call and writes nothing. The answer is the last record that
// passed, also when a later one failed; none when not even the first passes.
Result<std::optional<RoleHead>> Store::role_head(std::string_view room) {
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    auto check = check_stored_chain_in(conn_, room, *now);
    if (!check)
        return std::unexpected(check.error());
    if (check->passed.empty())
        return std::optional<RoleHead>{};
    auto &last = check->passed.back();
    return std::optional<RoleHead>(RoleHead{std::move(last.hash), std::move(last.record)});
}

// Builds what a member tells a newcomer: the head of the chain, the holders who count at present,
// and the fingerprints of their account keys. The receiving side is note_role_head_in.
Result<std::optional<std::pair<RoleHead, HeadStatement>>>
Store::role_head_statement(std::string_view room, const MembersOf &members_of) {
    using Out = std::optional<std::pair<RoleHead, HeadStatement>>;
    auto head = role_head(room);
    if (!head)
        return std::unexpected(head.error());
    if (!*head)
        return Out{};
    auto people = present_people_in(conn_, room, members_of);
    if (!people)
        return std::unexpected(people.error());
    auto effective = effective_roles_now_in(
        conn_, room, [&](std::string_view p) { return contains(*people, p); });
    if (!effective)
        return std::unexpected(effective.error());
    // The chain has a good head, but its roles have not been taken yet, as for a newcomer who
    // still waits. Such a device cannot vouch for the holders and refuses.
    if (!*effective)
        return std::unexpected(StoreError::refused("this room's roles are not known yet"));

    HeadStatement statement;
    std::vector<std::string> holders;
    if ((*effective)->owner)
        holders.push_back(*(*effective)->owner);
    holders.insert(holders.end(), (*effective)->admins.begin(), (*effective)->admins.end());
    for (const auto &p : holders) {
        auto key = rooms::person_account_key_in(conn_, p);
        if (!key)
            return std::unexpected(key.error());
        // A holder whose key is not known here gets no entry in the statement, but still appears
        // among the holders.
        if (*key)
            statement.keys[p] = role_record::account_fingerprint(**key);
    }
    statement.effective = std::move(**effective);
    return Out(std::pair(std::move(**head), std::move(statement)));
}

namespace {

// The holders as texts for a memo's inputs: a marked owner (or none), then the admins.
std::vector<std::string_view> holder_texts(const role_record::Effective &holders,
                                           std::string &owner) {
    // The mark keeps a missing owner apart from a named one: "a1" becomes "+a1" and none becomes
    // "-". The list holds a view of owner, so the caller supplies the string and must keep it
    // alive while the list is used.
    owner = holders.owner ? "+" + *holders.owner : "-";
    std::vector<std::string_view> out{owner};
    for (const auto &a : holders.admins)
        out.push_back(a);
    return out;
}

// Compares the holders named from outside with the newest role record and, for a newcomer, lets
// those holders count. Does nothing when no record is given and none is stored.
Result<void> seed_role_holders_now(db::Connection &conn, std::string_view room,
                                   const role_record::Effective &holders,
                                   std::optional<std::string_view> newest) {
    // Kept outside the transaction on purpose: returning this error from the body would roll back
    // the failure note. The body succeeds, the note is committed, and the refusal is returned
    // afterwards.
    std::optional<StoreError> refused;
    auto done = in_transaction(conn, [&]() -> Result<void> {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        std::string text;
        if (newest) {
            text = *newest;
        } else {
            auto last = conn.query_text(
                "SELECT record FROM role_records WHERE room = ?1 ORDER BY n DESC LIMIT 1", room);
            if (!last)
                return db_failure(last.error());
            if (!*last)
                return {};
            text = std::move(**last);
        }
        auto record = role_record::Record::parse(text);
        if (!record) {
            // The relay's record is outside input: refuse it, but keep the failure visible.
            auto n = next_stored_n_in(conn, room);
            if (!n)
                return std::unexpected(n.error());
            if (auto r = note_role_failure_in(conn, room, *n, *now); !r)
                return r;
            refused =
                StoreError::refused("room " + std::string(room) +
                                    "'s newest role record cannot be read: " + record.error());
            return {};
        }
        // The holders may be fewer than the record names, but none may be added. With owner a and
        // admins b and c in the record, holders with admin b alone match and holders with admin d
        // do not. A private chat must have none.
        bool match;
        if (const auto *r = record->room_record())
            match = (!holders.owner || *holders.owner == r->owner) &&
                    std::all_of(holders.admins.begin(), holders.admins.end(),
                                [&](const auto &a) { return contains(r->admins, a); });
        else
            match = !holders.owner && holders.admins.empty();
        if (!match)
            return note_holders_failure_in(conn, room, *now);

        auto awaiting = newcomer_awaits_head_in(conn, room);
        if (!awaiting)
            return std::unexpected(awaiting.error());
        // Past the waiting state the generations follow the membership changes seen here and must
        // not be reset from outside.
        if (!*awaiting)
            return {};
        std::vector<std::string> named;
        if (holders.owner)
            named.push_back(*holders.owner);
        named.insert(named.end(), holders.admins.begin(), holders.admins.end());
        for (const auto &p : named) {
            auto gen = member_gen_in(conn, room, p);
            if (!gen)
                return std::unexpected(gen.error());
            // A person with a generation is set back to 0, since a newcomer's stated head is
            // stamped 0 and a holder numbered 1 would not count for it. A person without a row
            // needs no change, as effective_roles_now_in already counts such a member.
            if (*gen)
                TRY(conn.run("INSERT OR REPLACE INTO member_gen (room, person, gen) "
                             "VALUES (?1, ?2, 0)",
                             room, p));
        }
        return {};
    });
    if (!done)
        return done;
    if (refused)
        return std::unexpected(*refused);
    return {};
}

} // namespace

Result<void> Store::seed_role_holders(std::string_view room, const role_record::Effective &holders,
                                      std::optional<std::string_view> newest) {
    // Must outlive inputs, which holds a view of it.
    std::string owner;
    auto inputs = holder_texts(holders, owner);
    // The mark separates the admins from the record's text, so a missing record and one more admin
    // cannot give the same inputs.
    inputs.push_back(newest ? "+" : "-");
    if (newest)
        inputs.push_back(*newest);
    return unless_quiet(conn_, memo(), QuietCall::seed_holders, room, inputs_hash(inputs),
                        [&] { return seed_role_holders_now(conn_, room, holders, newest); });
}

namespace {

// For an answer that named no holders. It is noted as a failure only while this device waits for
// its first chain and the newest stored record is a readable one of a room; for a private chat,
// missing holders are normal.
Result<void> note_missing_holders_now(db::Connection &conn, std::string_view room) {
    return in_transaction(conn, [&]() -> Result<void> {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        auto awaiting = newcomer_awaits_head_in(conn, room);
        if (!awaiting)
            return std::unexpected(awaiting.error());
        if (!*awaiting)
            return {};
        auto last = conn.query_text(
            "SELECT record FROM role_records WHERE room = ?1 ORDER BY n DESC LIMIT 1", room);
        if (!last)
            return db_failure(last.error());
        if (!*last)
            return {};
        auto record = role_record::Record::parse(**last);
        if (!record || record->is_private())
            return {};
        return note_holders_failure_in(conn, room, *now);
    });
}

} // namespace

Result<void> Store::note_missing_holders(std::string_view room) {
    return unless_quiet(conn_, memo(), QuietCall::missing_holders, room, inputs_hash({}),
                        [&] { return note_missing_holders_now(conn_, room); });
}

// The everyday form: it takes the members from this store and goes through unless_quiet with the
// holders as inputs. The three-argument call inside picks the other overload, which does the work
// in its own transaction.
Result<void> Store::compare_role_holders(std::string_view room,
                                         const role_record::Effective &holders) {
    std::string owner;
    auto inputs = holder_texts(holders, owner);
    return unless_quiet(conn_, memo(), QuietCall::compare_holders, room, inputs_hash(inputs), [&] {
        return compare_role_holders(room, holders,
                                    [this](std::string_view r) { return members(r); });
    });
}

Result<void> Store::compare_role_holders(std::string_view room,
                                         const role_record::Effective &holders,
                                         const MembersOf &members_of) {
    return in_transaction(conn_, [&]() -> Result<void> {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        auto awaiting = newcomer_awaits_head_in(conn_, room);
        if (!awaiting)
            return std::unexpected(awaiting.error());
        // A newcomer has not accepted any roles yet, so there is nothing of its own to compare.
        if (*awaiting)
            return {};
        auto people = present_people_in(conn_, room, members_of);
        if (!people)
            return std::unexpected(people.error());
        auto effective = effective_roles_now_in(
            conn_, room, [&](std::string_view p) { return contains(*people, p); });
        if (!effective)
            return std::unexpected(effective.error());
        if (!*effective)
            return {};
        // The owners must be equal, or missing on both sides. The order of the admins does not
        // matter, but a name listed twice on one side only counts as a difference.
        bool agree = (*effective)->owner == holders.owner &&
                     sorted((*effective)->admins) == sorted(holders.admins);
        // Agreement also removes a disagreement noted earlier, so role_failure stops reporting it.
        if (agree)
            return lift(conn_.run("DELETE FROM role_holders_failed WHERE room = ?1", room));
        return note_holders_failure_in(conn_, room, *now);
    });
}

// Removals are looked up for each device, so a person stays while at least one of their devices
// has none waiting: with a/1 waiting for removal and a/2 not, a is still present. Each person is
// listed once, in the order of first appearance.
Result<std::vector<std::string>> present_people_in(db::Connection &conn, std::string_view room,
                                                   std::span<const std::string> members) {
    std::vector<std::string> people;
    for (const auto &id : members) {
        auto waiting = removal_waiting_in(conn, room, id);
        if (!waiting)
            return std::unexpected(waiting.error());
        if (*waiting)
            continue;
        std::string p(rooms::person_of(id));
        if (std::find(people.begin(), people.end(), p) == people.end())
            people.push_back(std::move(p));
    }
    return people;
}

} // namespace store

#undef TRY
