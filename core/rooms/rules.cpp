/*
 * Decides whether a committer may add the identities of a received key change, reading stored
 * roles and writing nothing. A private chat is settled from those roles alone. Otherwise the roles
 * in force are worked out, agent identities are checked whoever commits, and last the committer's
 * own standing gives true, false or a refusal.
 */
#include "core/rooms/rules.h"

#include "core/records/agent.h"
#include "core/records/role_record.h"
#include "core/store/roles.h"

#include <algorithm>
#include <variant>

namespace rooms {

namespace {

std::unexpected<store::StoreError> refuse(const char *text) {
    return std::unexpected(store::StoreError::refused(text));
}

bool contains(std::span<const std::string> list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

} // namespace

store::Result<bool> check_change_against_roles(db::Connection &conn, std::string_view room,
                                               std::string_view committer_person,
                                               std::span<const std::string> added,
                                               std::span<const std::string> present) {
    auto stored = store::roles_in(conn, room);
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored)
        return refuse("this room's roles are not known yet");
    const store::Roles &roles = (*stored)->roles;

    // An empty owner marks a private chat, whose people stand in admins. The committer is not
    // looked at on this path, and an empty added list passes.
    if (roles.owner.empty()) {
        for (const auto &identity : added)
            if (!contains(roles.admins, person_of(identity)))
                return refuse("a private chat holds only its two people");
        return true;
    }

    auto effective = store::effective_roles_now_in(
        conn, room, [&](std::string_view person) { return contains(present, person); });
    if (!effective)
        return std::unexpected(effective.error());
    if (!*effective)
        return refuse("this room's roles are not known yet");

    role_record::Settings settings;
    settings.no_agents = roles.no_agents;
    for (const auto &identity : added) {
        auto parsed = agent::parse_identity(identity);
        // Skips the agent rules only; the identity still counts in new_person below.
        if (!parsed)
            continue;
        const auto *agent = std::get_if<agent::AgentIdentity>(&*parsed);
        if (!agent)
            continue;
        // present dates from before the change, so adding a person together with that person's
        // agent is refused, even when the owner commits.
        if (!contains(present, agent->person))
            return refuse("an agent key needs a person who is already a member of this room");
        if (!role_record::may_bring_agents(**effective, settings, false, agent->person))
            return refuse("an agent key does not change who is in a room");
    }

    // With ann and bob present and bob holding no role, a second device of bob's yields false,
    // while a device of cat's is refused.
    const bool new_person = std::ranges::any_of(added, [&](const std::string &identity) {
        return !contains(present, person_of(identity));
    });
    const bool holds_role = ((*effective)->owner && *(*effective)->owner == committer_person) ||
                            contains((*effective)->admins, committer_person);
    if (holds_role)
        return true;
    if (!new_person)
        return false;
    return refuse("only the room's owner or an admin may add a new person");
}

} // namespace rooms
