#include "core/rooms/apply.h"

#include "core/rooms/room_sync.h"

#include "core/records/agent.h"
#include "core/records/role_record.h"
#include "core/store/keys.h"
#include "core/store/profile.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/wallclock.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace rooms {

namespace {

using store::Result;
using store::StoreError;

std::unexpected<StoreError> refused(std::string text) {
    return std::unexpected(StoreError::refused(std::move(text)));
}

template <class T> std::unexpected<StoreError> failed(const db::Result<T> &r) {
    return std::unexpected(StoreError(r.error()));
}

template <class T> std::unexpected<StoreError> failed(const Result<T> &r) {
    return std::unexpected(r.error());
}

// The room's read position, where a refresh of its roles takes effect.
Result<std::int64_t> read_position_in(db::Connection &conn, std::string_view room) {
    auto v = room_sync::next_seq_in(conn, room);
    if (!v)
        return failed(v);
    return static_cast<std::int64_t>(*v);
}

Result<void> refuse_unaccepted(db::Connection &conn, std::string_view sender) {
    auto listed = conn.query_int(
        "SELECT EXISTS(SELECT 1 FROM unaccepted_devices WHERE identity = ?1)", sender);
    if (!listed)
        return failed(listed);
    if (listed->value_or(0) == 0)
        return {};
    auto nickname = person_nickname_in(conn, person_of(sender));
    if (!nickname)
        return failed(nickname);
    return refused(nickname->value_or("this person") +
                   "'s new account key is not accepted on this device yet");
}

// The sentence that refuses a kind from an agent; none for a post and typing, which agents send.
std::optional<std::string_view> agent_refusal(const message::Content &content) {
    struct Text {
        std::optional<std::string_view> operator()(const message::Post &) const { return {}; }
        std::optional<std::string_view> operator()(const message::Typing &) const { return {}; }
        std::optional<std::string_view> operator()(const message::Edit &) const {
            return "agents do not edit messages; an agent's edit is refused";
        }
        std::optional<std::string_view> operator()(const message::Delete &) const {
            return "agents do not delete messages; an agent's deletion is refused";
        }
        std::optional<std::string_view> operator()(const message::React &) const {
            return "only a person reacts; an agent's reaction is refused";
        }
        std::optional<std::string_view> operator()(const message::Seen &) const {
            return "only a person sends seen; an agent's seen is refused";
        }
        std::optional<std::string_view> operator()(const message::Room &) const {
            return "agents do not name rooms; a room's name comes only from a person's device";
        }
        std::optional<std::string_view> operator()(const message::Resume &) const {
            return "only a person sends resume; an agent's resume is refused";
        }
        std::optional<std::string_view> operator()(const message::Profile &) const {
            return "display names come only from a person's device; an agent's profile is refused";
        }
        std::optional<std::string_view> operator()(const message::Provider &) const {
            return "a provider comes from a person's device; an agent key's provider is refused";
        }
    };
    return std::visit(Text{}, static_cast<const message::Content::variant &>(content));
}

// ---- the inputs every kind shares ----

struct Apply {
    db::Connection &conn;
    std::string_view room;
    const message::Envelope &record;
    std::string_view sender;
    std::string_view person; // the sender's person
    bool sender_is_agent;
    const PersonTest &is_member_person;
    const AgentLookup &member_agent;
    const MemberTest &is_member;
    std::int64_t entry_time;
    bool marked;
    const store::IncomingCheck &suspicious;

    Result<Incoming> post(const message::Post &p);
    Result<Incoming> edit(const message::Edit &e);
    Result<Incoming> remove(const message::Delete &d);
    Result<Incoming> react(const message::React &r);
    Result<Incoming> seen(const message::Seen &s);
    Result<Incoming> resume();
    Result<Incoming> profile(const message::Profile &p);
    Result<Incoming> provider(const message::Provider &p);
    Result<Incoming> name(const message::Room &r);

    // The sender's person must be the target's author's person; `verb` names the act.
    Result<void> own_post(std::string_view target, std::string_view verb);
    Result<void> note_head(const message::RoleHead &head);
};

// ---- posts, edits and deletions ----

// Whether a post in a room with these roles is hidden for what the check finds.
Result<bool> hidden_for(Apply &a, const message::Post &p, std::string_view author) {
    auto roles = store::roles_in(a.conn, a.room);
    if (!roles)
        return failed(roles);
    if (!*roles || (*roles)->roles.owner.empty() || !(*roles)->roles.suspicious_off)
        return false;
    if (!a.suspicious)
        return std::unexpected(StoreError::db("room " + std::string(a.room) +
                                              " screens posts, but no check was given"));
    std::vector<std::string> parts;
    auto shown = store::person_name_in(a.conn, a.room, person_of(author));
    if (!shown)
        return failed(shown);
    if (*shown)
        parts.push_back(std::move(**shown));
    parts.push_back(p.text);
    for (const auto &f : p.files)
        parts.push_back(f.name);
    return a.suspicious(parts);
}

Result<Incoming> Apply::post(const message::Post &p) {
    store::Message m;
    m.id = record.id;
    m.room = std::string(room);
    // When its author wrote it, but never after the relay took it (a clock ahead says nothing).
    m.sent_at = p.written && *p.written < entry_time ? *p.written : entry_time;
    m.text = p.text;
    m.reply_to = p.reply_to;
    m.delivery = store::Delivery::Sent;
    if (!p.agent) {
        m.author = std::string(sender);
        m.author_kind = sender_is_agent ? store::AuthorKind::Agent : store::AuthorKind::Person;
        if (sender_is_agent)
            m.review = store::Review::Automatic;
    } else {
        if (sender_is_agent)
            return refused(std::string(sender) +
                           " is an agent key; a reviewed post comes only from its owner's device");
        auto found = member_agent(person, p.agent->agent);
        if (!found)
            return refused(std::string(sender) + " sent a reviewed post of " + std::string(person) +
                           "'s agent " + p.agent->agent + ", which is not a member of room " +
                           std::string(room));
        m.author = std::move(*found);
        m.author_kind = store::AuthorKind::Agent;
        m.review = p.agent->edited ? store::Review::Edited : store::Review::Reviewed;
    }

    if (auto r = check_agent_mentions(room, p.mentions, member_agent); !r)
        return failed(r);

    if (m.review && !p.files.empty()) {
        auto roles = store::roles_in(conn, room);
        if (!roles)
            return failed(roles);
        if (*roles && !(*roles)->roles.owner.empty() &&
            (*roles)->roles.agent_files == role_record::AgentFiles::Never)
            return refused("this room does not allow agents' files");
    }

    auto present = conn.query_int("SELECT 1 FROM messages WHERE id = ?1", record.id);
    if (!present)
        return failed(present);
    if (*present)
        return refused("a message with id " + record.id + " is already here");

    auto hidden = hidden_for(*this, p, m.author);
    if (!hidden)
        return failed(hidden);
    m.hidden_suspicious = *hidden;

    if (auto r = store::insert_message(conn, m, {}); !r)
        return failed(r);
    if (auto r = store::mark_arrived(conn, room, m.id); !r)
        return failed(r);
    if (auto r = store::insert_files(conn, room, m.id, p.files); !r)
        return failed(r);
    if (auto r = store::insert_mentions(conn, room, m.id, p.mentions); !r)
        return failed(r);
    return Incoming::Posted{std::move(m)};
}

Result<void> Apply::own_post(std::string_view target, std::string_view verb) {
    auto author = post_author(conn, room, target);
    if (!author)
        return failed(author);
    if (person_of(*author) != person)
        return refused(std::string(sender) + " may not " + std::string(verb) + " " +
                       std::string(target) + ", which is " + *author + "'s");
    return {};
}

Result<Incoming> Apply::edit(const message::Edit &e) {
    if (auto r = own_post(e.target, "edit"); !r)
        return failed(r);
    if (auto r = check_agent_mentions(room, e.mentions, member_agent); !r)
        return failed(r);
    if (auto r = conn.run("UPDATE messages SET text = ?1, first_text = COALESCE(first_text, text) "
                          "WHERE id = ?2 AND room = ?3",
                          e.text, e.target, room);
        !r)
        return failed(r);
    if (auto r = store::delete_mentions(conn, room, e.target); !r)
        return failed(r);
    if (auto r = store::insert_mentions(conn, room, e.target, e.mentions); !r)
        return failed(r);
    if (auto r = store::set_search_text(conn, e.target, e.text); !r)
        return failed(r);
    return Incoming::Edited{e.target};
}

Result<Incoming> Apply::remove(const message::Delete &d) {
    if (auto r = own_post(d.target, "delete"); !r)
        return failed(r);
    for (std::string_view sql : {"DELETE FROM message_files WHERE message_id = ?1",
                                 "DELETE FROM attachments WHERE message_id = ?1",
                                 "DELETE FROM reactions WHERE message_id = ?1"})
        if (auto r = conn.run(sql, d.target); !r)
            return failed(r);
    if (auto r = store::delete_mentions(conn, room, d.target); !r)
        return failed(r);
    if (auto r = store::delete_search_rows(conn, d.target); !r)
        return failed(r);
    if (auto r = conn.run("UPDATE messages SET text = '', first_text = '', deleted = 1 "
                          "WHERE id = ?1 AND room = ?2",
                          d.target, room);
        !r)
        return failed(r);
    return Incoming::Deleted{d.target};
}

// ---- reactions, read marks, resumes, display names and providers ----

Result<Incoming> Apply::react(const message::React &r) {
    if (auto author = post_author(conn, room, r.target); !author)
        return failed(author);
    if (auto w = conn.run("INSERT INTO reactions (message_id, person, emoji) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT(message_id, person) DO UPDATE SET emoji = excluded.emoji",
                          r.target, person, r.emoji);
        !w)
        return failed(w);
    return Incoming::Reacted{r.target, std::string(person), r.emoji};
}

Result<Incoming> Apply::seen(const message::Seen &s) {
    if (auto w =
            conn.run("INSERT INTO seen (room, person, message_id) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(room, person) DO UPDATE SET message_id = excluded.message_id",
                     room, person, s.target);
        !w)
        return failed(w);
    return Incoming::Seen{std::string(person), s.target};
}

Result<Incoming> Apply::resume() {
    if (auto w = store::add_resume_in(conn, room, record.id, entry_time, sender); !w)
        return failed(w);
    return Incoming::Resumed{record.id};
}

Result<Incoming> Apply::profile(const message::Profile &p) {
    auto now = wallclock::now_ms();
    if (!now)
        return failed(now);
    auto counts = profile::apply_records_in(conn, room, p.records, is_member_person, *now);
    if (!counts)
        return failed(counts);
    return Incoming::Profiles{counts->applied, counts->notes};
}

Result<Incoming> Apply::provider(const message::Provider &p) {
    auto kind = agent::parse_identity(p.agent);
    const auto *stated = kind ? std::get_if<agent::AgentIdentity>(&*kind) : nullptr;
    if (!stated)
        return refused(p.agent + " is not an agent key, so no provider can be stated for it");
    if (stated->person != person)
        return refused(std::string(sender) +
                       " may not state the provider of another person's agent key " + p.agent);
    if (!is_member(p.agent))
        return refused(p.agent + " is not a member of room " + std::string(room) +
                       ", so its provider is not stated here");
    if (auto w = conn.run("INSERT INTO agent_providers (room, identity, provider, model, outside, "
                          "at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                          "    ON CONFLICT(room, identity) DO UPDATE SET provider = "
                          "excluded.provider, model = excluded.model, outside = excluded.outside, "
                          "at = excluded.at",
                          room, p.agent, p.provider, p.model, p.outside, entry_time);
        !w)
        return failed(w);
    return Incoming::ProviderStated{p.agent, p.provider, p.model, p.outside};
}

// Records the head as stated by the sender and derives the room's roles again.
Result<void> Apply::note_head(const message::RoleHead &head) {
    store::HeadStatement statement;
    if (head.effective)
        statement.effective = role_record::Effective{head.effective->admins, head.effective->owner};
    statement.keys = head.keys;
    if (auto r = store::note_role_head_in(conn, room, person, static_cast<std::int64_t>(head.n),
                                          head.hash, entry_time, statement);
        !r)
        return r;
    auto at_seq = read_position_in(conn, room);
    if (!at_seq)
        return failed(at_seq);
    auto now = wallclock::now_ms();
    if (!now)
        return failed(now);
    return store::refresh_roles_in(conn, room, *at_seq, *now);
}

Result<Incoming> Apply::name(const message::Room &r) {
    auto roles = store::roles_in(conn, room);
    if (!roles)
        return failed(roles);
    if (*roles && (*roles)->roles.owner.empty())
        return refused("a private chat has no name");
    // The stored role tables keep numbers as signed 64-bit values.
    if (r.roles &&
        r.roles->n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return refused("the stated role head " + std::to_string(r.roles->n) +
                       " is past the numbers a room's role chain can reach");

    struct StoredName {
        std::string name;
        std::optional<std::string> description;
    };
    auto stored = conn.row(
        "SELECT name, description FROM room_names WHERE room = ?1",
        [](db::Statement &s) {
            return StoredName{s.text(0), s.opt_text(1)};
        },
        room);
    if (!stored)
        return failed(stored);
    const bool unchanged =
        *stored && (*stored)->name == r.name && (*stored)->description == r.description;

    auto adder = conn.query_text("SELECT added_by FROM room_trust WHERE room = ?1", room);
    if (!adder)
        return failed(adder);
    const bool from_adder = *adder && **adder == person;

    bool head_noted = false;
    if (r.roles) {
        auto awaiting = store::newcomer_awaits_head_in(conn, room);
        if (!awaiting)
            return failed(awaiting);
        if (*awaiting) {
            head_noted = from_adder;
            if (auto n = note_head(*r.roles); !n)
                return failed(n);
        }
    }

    // Why the name is not applied; none when it is.
    auto refusal = [&]() -> Result<std::optional<std::string>> {
        // A newcomer takes the room's first name from whoever added it, as it takes the role
        // head from them: a device taken back after a start-over cannot check the role chain
        // signed with its person's old key.
        const bool adders_first_name = !*stored && from_adder;
        if (adders_first_name || unchanged)
            return std::nullopt;
        if (!marked)
            return "a rename must come marked as a room change; this one did not";
        auto effective = store::effective_roles_now_in(conn, room, is_member_person);
        if (!effective)
            return failed(effective);
        if (!*effective)
            return "this room's roles are not known yet";
        const auto &e = **effective;
        if ((e.owner && *e.owner == person) ||
            std::find(e.admins.begin(), e.admins.end(), person) != e.admins.end())
            return std::nullopt;
        return "only the room's owner and admins rename it";
    }();
    if (!refusal)
        return failed(refusal);
    if (*refusal) {
        if (head_noted)
            return Incoming::HeadNoted{};
        return refused(std::move(**refusal));
    }

    if (r.roles)
        if (auto n = note_head(*r.roles); !n)
            return failed(n);
    if (auto w = conn.run("INSERT INTO room_names (room, name, description) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT(room) DO UPDATE SET name = excluded.name, "
                          "description = excluded.description",
                          room, r.name, r.description);
        !w)
        return failed(w);
    return Incoming::RoomNamed{r.name};
}

} // namespace

store::Result<Incoming> apply_envelope_marked(db::Connection &conn, std::string_view room,
                                              const message::Envelope &record,
                                              std::string_view sender, bool sender_is_agent,
                                              const PersonTest &is_member_person,
                                              const AgentLookup &member_agent,
                                              const MemberTest &is_member, std::int64_t entry_time,
                                              bool marked, const store::IncomingCheck &suspicious) {
    const auto &content = record.content;
    if (std::holds_alternative<message::Typing>(content))
        return Incoming::Typing{std::string(sender)};
    const auto *post = std::get_if<message::Post>(&content);
    if (!post || post->agent)
        if (auto r = refuse_unaccepted(conn, sender); !r)
            return failed(r);
    if (sender_is_agent)
        if (auto text = agent_refusal(content))
            return refused(std::string(*text));

    Apply a{conn,
            room,
            record,
            sender,
            person_of(sender),
            sender_is_agent,
            is_member_person,
            member_agent,
            is_member,
            entry_time,
            marked,
            suspicious};
    struct Dispatch {
        Apply &a;
        Result<Incoming> operator()(const message::Post &p) { return a.post(p); }
        Result<Incoming> operator()(const message::Edit &e) { return a.edit(e); }
        Result<Incoming> operator()(const message::Delete &d) { return a.remove(d); }
        Result<Incoming> operator()(const message::React &r) { return a.react(r); }
        Result<Incoming> operator()(const message::Seen &s) { return a.seen(s); }
        Result<Incoming> operator()(const message::Typing &) {
            return Incoming::Typing{std::string(a.sender)};
        }
        Result<Incoming> operator()(const message::Room &r) { return a.name(r); }
        Result<Incoming> operator()(const message::Resume &) { return a.resume(); }
        Result<Incoming> operator()(const message::Profile &p) { return a.profile(p); }
        Result<Incoming> operator()(const message::Provider &p) { return a.provider(p); }
    };
    return std::visit(Dispatch{a}, static_cast<const message::Content::variant &>(content));
}

store::Result<std::string> post_author(db::Connection &conn, std::string_view room,
                                       std::string_view message_id) {
    auto author = conn.query_text("SELECT author FROM messages WHERE id = ?1 AND room = ?2 AND "
                                  "deleted = 0 AND needs_newer = 0",
                                  message_id, room);
    if (!author)
        return failed(author);
    if (!*author)
        return refused("no post " + std::string(message_id) + " in room " + std::string(room) +
                       " on this device");
    return std::move(**author);
}

store::Result<void> check_agent_mentions(std::string_view room,
                                         const std::vector<message::Mention> &mentions,
                                         const AgentLookup &member_agent) {
    for (const auto &m : mentions) {
        if (!m.agent)
            continue;
        if (!member_agent(m.person, *m.agent))
            return refused("the post mentions " + m.person + "'s agent " + *m.agent +
                           ", which is not a member of room " + std::string(room));
    }
    return {};
}

} // namespace rooms
