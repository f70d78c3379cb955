/*
 * Reads from the store who is in a room and what this account may do there, and finds the person
 * behind a typed nickname. app_members and app_room_rights collect the marks, members and roles,
 * then leave the decisions to build_members and rights_for. A room whose roles are not stored yet
 * is no error for these two: they answer with the actions withheld. bind_members wraps both in
 * reading, which supplies the store and turns failures into UiError, and to_json shapes the rows.
 */
#include "app/commands/rooms/members.h"

#include "app/common/commands.h"
#include "core/records/agent.h"
#include "core/records/utf8.h"

#include <algorithm>

namespace commands {

namespace {

// Given as the leave reason when the roles are missing and the room is neither deleted nor left.
constexpr std::string_view unknown_roles_reason =
    "this computer has not read this room's roles yet; it can act here once a device in the "
    "room has added it and it has synced";

// The default also takes in any value added to the enum later, which would then read as "review"
// until it gets its own case.
std::string_view files_word(role_record::AgentFiles files) {
    switch (files) {
    case role_record::AgentFiles::Never:
        return "never";
    case role_record::AgentFiles::Own:
        return "own";
    default:
        return "review";
    }
}

// An error means the read failed; an empty optional means no roles are stored yet. Callers have to
// test both: room_roles turns the empty case into an error, while app_members and app_room_rights
// still answer.
std::expected<std::optional<store::Roles>, std::string> stored_roles(store::Store &store,
                                                                     std::string_view room) {
    auto roles = store.roles(room);
    if (!roles)
        return std::unexpected("the roles of " + std::string(room) +
                               " could not be read: " + roles.error().message());
    return *roles;
}

std::expected<std::vector<std::string>, std::string> member_ids(store::Store &store,
                                                                std::string_view room) {
    auto members = store.members(room);
    if (!members)
        return std::unexpected("the members of " + std::string(room) +
                               " could not be read: " + members.error().message());
    return *members;
}

// Testing the result itself asks only whether the read worked. The mark is the value inside, so
// callers need the dereference as well; the same holds for left_mark.
std::expected<bool, std::string> deleted_mark(store::Store &store, std::string_view room) {
    auto deleted = store.room_deleted(room);
    if (!deleted)
        return std::unexpected("whether " + std::string(room) +
                               " was deleted could not be read: " + deleted.error().message());
    return *deleted;
}

std::expected<bool, std::string> left_mark(store::Store &store, std::string_view room) {
    auto left = store.room_left(room);
    if (!left)
        return std::unexpected("whether " + std::string(room) +
                               " was left could not be read: " + left.error().message());
    return *left;
}

} // namespace

std::string_view role_text(Role role) {
    switch (role) {
    case Role::owner:
        return "owner";
    case Role::admin:
        return "admin";
    default:
        return "member";
    }
}

nlohmann::ordered_json to_json(const Member &m) {
    nlohmann::ordered_json o;
    o["name"] = m.name;
    // Without a nickname the key is left out, not set to null.
    if (m.handle)
        o["handle"] = *m.handle;
    o["devices"] = m.devices;
    o["role"] = role_text(m.role);
    o["me"] = m.me;
    o["canMakeAdmin"] = m.can_make_admin;
    o["canUnmakeAdmin"] = m.can_unmake_admin;
    o["canPassOwnership"] = m.can_pass_ownership;
    o["canRemove"] = m.can_remove;
    o["agentsOff"] = m.agents_off;
    return o;
}

nlohmann::ordered_json to_json(const RoomRights &r) {
    nlohmann::ordered_json o;
    o["role"] = role_text(r.role);
    o["canRename"] = r.can_rename;
    o["canAdd"] = r.can_add;
    o["canDelete"] = r.can_delete;
    o["canLeave"] = r.can_leave;
    if (r.leave_reason)
        o["leaveReason"] = *r.leave_reason;
    // Unlike leaveReason, this key is present in each answer and is null when there is no ceiling.
    o["agentCeiling"] = r.agent_ceiling ? nlohmann::ordered_json(*r.agent_ceiling) : nullptr;
    o["suspiciousOff"] = r.suspicious_off;
    o["agentFiles"] = r.agent_files;
    return o;
}

// The owner is tested first, so someone who is also listed as an admin counts as the owner. A
// person the roles do not name comes out as a member, even one who is not in the room.
Role role_of(const store::Roles &roles, std::string_view person) {
    if (roles.owner == person)
        return Role::owner;
    if (std::find(roles.admins.begin(), roles.admins.end(), person) != roles.admins.end())
        return Role::admin;
    return Role::member;
}

std::expected<store::Roles, std::string> room_roles(store::Store &store, std::string_view room) {
    auto roles = stored_roles(store, room);
    if (!roles)
        return std::unexpected(roles.error());
    if (!*roles)
        return std::unexpected(std::string("this room's roles are not known yet; sync the room "
                                           "first"));
    return std::move(**roles);
}

std::expected<std::vector<std::string>, std::string> room_people(store::Store &store,
                                                                 std::string_view room) {
    auto members = member_ids(store, room);
    if (!members)
        return std::unexpected(members.error());
    std::vector<std::string> people;
    for (const auto &m : *members)
        people.emplace_back(person_of(m));
    // std::unique drops only neighbouring repeats, so the sort has to come first. "bob/1", "ann/1"
    // and "bob/2" give ann and bob.
    std::sort(people.begin(), people.end());
    people.erase(std::unique(people.begin(), people.end()), people.end());
    return people;
}

std::map<std::string, std::uint64_t> device_counts(const std::vector<std::string> &members) {
    std::map<std::string, std::uint64_t> counts;
    for (const auto &m : members) {
        // The entry is made before the agent test, so a person present only through agents is
        // still listed, with 0 devices. Two devices and one agent of ann give ann 2.
        auto &n = counts[std::string(person_of(m))];
        auto parsed = agent::parse_identity(m);
        // An identity that does not parse is counted as a device.
        if (!parsed || !std::holds_alternative<agent::AgentIdentity>(*parsed))
            ++n;
    }
    return counts;
}

// Decides from its arguments alone. For an owner in a shared room of 2 people, renaming, adding
// and deleting are allowed but leaving is not, and the reason is set; with people = 1 the same
// owner may leave.
RoomRights rights_for(Role role, std::size_t people, bool deleted, bool left, bool is_private) {
    const bool gone = deleted || left;
    const bool leads = role == Role::owner || role == Role::admin;
    // Counts people, not devices, so an owner who is alone on three devices may leave. A private
    // chat is exempt.
    const bool must_pass = !is_private && role == Role::owner && people >= 2;
    RoomRights r;
    r.role = role;
    r.can_rename = !gone && !is_private && leads;
    r.can_add = r.can_rename;
    r.can_delete = !gone && !is_private && role == Role::owner;
    r.can_leave = !gone && !must_pass;
    // A room that is gone cannot be left either, but it gets no reason, as there is nothing to
    // pass on.
    if (!gone && must_pass)
        r.leave_reason = "pass ownership on before you leave";
    return r;
}

std::expected<std::vector<Member>, std::string>
build_members(store::Store &store, std::string_view room, std::string_view me, Role my_role,
              const store::Roles &roles, const std::map<std::string, std::uint64_t> &counts,
              bool gone) {
    std::vector<Member> rows;
    // The map sorts by person id, so the rows come in that order and not by the name shown. One
    // label that cannot be read fails the whole list.
    for (const auto &[person, devices] : counts) {
        auto label = person_label(store, room, person);
        if (!label)
            return std::unexpected(label.error());
        Member m;
        m.name = std::move(label->name);
        m.handle = std::move(label->nickname);
        m.devices = devices;
        m.role = role_of(roles, person);
        m.me = person == me;
        // True when this account owns a room that is not gone and the row is someone else. The
        // three owner-only flags build on it, so they are false on one's own row.
        const bool owner = !gone && my_role == Role::owner && !m.me;
        m.can_make_admin = owner && m.role == Role::member;
        m.can_unmake_admin = owner && m.role == Role::admin;
        m.can_pass_ownership = owner && m.role != Role::owner;
        // An owner may remove anyone else, an admin only plain members: for an admin, the rows of
        // the owner and of other admins get false.
        m.can_remove =
            !gone && !m.me &&
            (my_role == Role::owner || (my_role == Role::admin && m.role == Role::member));
        // Filled in for rooms that are gone too, since it tells a state and not an action.
        m.agents_off = !roles.may_bring_agents(person);
        rows.push_back(std::move(m));
    }
    return rows;
}

std::expected<std::vector<Member>, std::string> app_members(store::Store &store,
                                                            std::string_view room) {
    auto me = own_person(store);
    if (!me)
        return std::unexpected(me.error());
    auto deleted = deleted_mark(store, room);
    if (!deleted)
        return std::unexpected(deleted.error());
    auto left = left_mark(store, room);
    if (!left)
        return std::unexpected(left.error());
    auto members = member_ids(store, room);
    if (!members)
        return std::unexpected(members.error());
    const auto counts = device_counts(*members);
    auto roles = stored_roles(store, room);
    if (!roles)
        return std::unexpected(roles.error());
    // Passing gone as true turns the action flags off in each row, while names and device counts
    // are still listed. The empty Roles names no admins, so no row shows one.
    if (!*roles)
        return build_members(store, room, *me, Role::member, store::Roles{}, counts, true);
    return build_members(store, room, *me, role_of(**roles, *me), **roles, counts,
                         *deleted || *left);
}

std::expected<RoomRights, std::string> app_room_rights(store::Store &store, std::string_view room) {
    auto me = own_person(store);
    if (!me)
        return std::unexpected(me.error());
    auto deleted = deleted_mark(store, room);
    if (!deleted)
        return std::unexpected(deleted.error());
    bool left = false;
    // A deleted room counts as gone whatever the other mark says, so that mark is not read and a
    // failure to read it cannot fail the answer.
    if (!*deleted) {
        auto l = left_mark(store, room);
        if (!l)
            return std::unexpected(l.error());
        left = *l;
    }
    auto roles = stored_roles(store, room);
    if (!roles)
        return std::unexpected(roles.error());
    // Only the reason is set here; the rest keeps the defaults of RoomRights. A deleted or left
    // room gets no reason.
    if (!*roles) {
        RoomRights r;
        if (!*deleted && !left)
            r.leave_reason = std::string(unknown_roles_reason);
        return r;
    }
    auto people = room_people(store, room);
    if (!people)
        return std::unexpected(people.error());
    const store::Roles &in_force = **roles;
    // Roles without an owner are taken as those of a private chat, which is the last argument.
    // That rules out renaming, adding and deleting, and lets either side leave.
    RoomRights r =
        rights_for(role_of(in_force, *me), people->size(), *deleted, left, in_force.owner.empty());
    // Room settings, not rights of the role: rights_for knows nothing of them, and they are filled
    // in even for a room that is gone.
    r.agent_ceiling = in_force.agent_ceiling;
    r.suspicious_off = in_force.suspicious_off;
    r.agent_files = std::string(files_word(in_force.agent_files));
    return r;
}

std::expected<std::string, std::string> member_person(store::Store &store, std::string_view room,
                                                      std::string_view name) {
    // Read before the name is checked, so a failed read is reported ahead of "the member is
    // empty".
    auto people = room_people(store, room);
    if (!people)
        return std::unexpected(people.error());
    // Only the typed name is trimmed. The comparison below is exact, so "ann" does not find "Ann".
    const std::string wanted(utf8::trim(name));
    if (wanted.empty())
        return std::unexpected(std::string("the member is empty"));
    std::optional<std::string> found;
    // Does not stop at the first match, since a second person with the same nickname must turn the
    // answer into a refusal. room_people lists each person once, so someone with two devices is no
    // second match. A nickname that cannot be read fails the look-up even if another one matched.
    for (const auto &person : *people) {
        auto nickname = store.person_nickname(person);
        if (!nickname)
            return std::unexpected("the nickname of a member could not be read: " +
                                   nickname.error().message());
        // A person without a nickname cannot be found by this look-up.
        if (!*nickname || **nickname != wanted)
            continue;
        if (found)
            return std::unexpected("more than one member is named " + wanted);
        found = person;
    }
    if (!found)
        return std::unexpected("no member is named " + wanted);
    return *found;
}

namespace {

// Wraps a store read as a command. The body gets the store and the room as sent, and gives JSON or
// a sentence. The weak pointer keeps the bound command from holding the app alive; a share is
// taken for the length of each call.
template <class Body> dispatcher::Command reading(std::weak_ptr<state::AppState> weak, Body body) {
    return [weak, body](const dispatcher::Args &args) -> dispatcher::Result {
        auto app = weak.lock();
        if (!app)
            return std::unexpected(ui_error::UiError("the app is shutting down"));
        const std::string room = args.text("room");
        return read_account(*app->account, [&](state::Inner &inner) -> dispatcher::Result {
            auto client = client_ref(inner);
            if (!client)
                return std::unexpected(ui_error::UiError(client.error()));
            auto answer = body((*client)->store(), room);
            if (!answer)
                return std::unexpected(ui_error::UiError(answer.error()));
            return std::move(*answer);
        });
    };
}

} // namespace

void bind_members(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("members", reading(app,
                                       [](store::Store &store, const std::string &room)
                                           -> std::expected<nlohmann::ordered_json, std::string> {
                                           auto rows = app_members(store, room);
                                           if (!rows)
                                               return std::unexpected(rows.error());
                                           // Made an array explicitly: a default-built JSON value
                                           // is null, and a list without rows would reach the page
                                           // as null instead of [].
                                           nlohmann::ordered_json out =
                                               nlohmann::ordered_json::array();
                                           for (const auto &m : *rows)
                                               out.push_back(to_json(m));
                                           return out;
                                       }));
    dispatcher.bind("room_rights",
                    reading(app,
                            [](store::Store &store, const std::string &room)
                                -> std::expected<nlohmann::ordered_json, std::string> {
                                auto rights = app_room_rights(store, room);
                                if (!rights)
                                    return std::unexpected(rights.error());
                                return to_json(*rights);
                            }));
}

} // namespace commands
