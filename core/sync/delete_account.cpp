// Deleting the account at the relay: every room handed on and left first, then the request.
#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"

namespace net {

namespace {

constexpr std::string_view not_a_member = "not a member of this room";

// The relay's bare reason for a refusal, else the error's display text.
std::string failure_text(const Error &e) {
    return e.kind() == Error::Kind::Refused ? e.text() : e.message();
}

} // namespace

// Works from the store's list of rooms and stops at the first error it cannot pass over, so rooms
// handled earlier stay handed on and left. The rooms returned are those the relay said this person
// was not in; they do not stop the run.
Result<std::vector<RoomSkipped>> Client::delete_account_rooms() {
    if (auto refused = refuse_agent_change("delete the account"); !refused)
        return std::unexpected(refused.error());
    auto me = person();
    if (!me)
        return std::unexpected(me.error());
    // Roles, members and successors are read from the store below, so it is brought up to date
    // first; otherwise a room could be passed on by stale roles.
    if (auto synced = sync_all(); !synced)
        return std::unexpected(synced.error());

    auto rooms = store_.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    const store::MembersOf members_of = [this](std::string_view r) { return store_.members(r); };
    std::vector<RoomSkipped> skipped;
    for (const std::string &room : *rooms) {
        auto deleted = store_.room_deleted(room);
        if (!deleted)
            return std::unexpected(Error::store(deleted.error()));
        auto left = store_.room_left(room);
        if (!left)
            return std::unexpected(Error::store(left.error()));
        // Rooms the store already marks as deleted or left need no request, which also lets a
        // repeated call pass over them.
        if (*deleted || *left)
            continue;

        // Gives the room's name for error texts, or its id when it has no name. It is a lambda so
        // that the store is asked only when an error has to be worded.
        auto shown = [&]() -> Result<std::string> {
            auto name = store_.room_name(room);
            if (!name)
                return std::unexpected(Error::store(name.error()));
            return name->value_or(room);
        };
        auto effective = store_.effective_roles(room, members_of);
        if (!effective)
            return std::unexpected(Error::store(effective.error()));
        auto roles = store_.roles(room);
        if (!roles)
            return std::unexpected(Error::store(roles.error()));
        // A private chat's roles have no owner: nothing to pass on there.
        const bool owner_here =
            *roles && !(*roles)->owner.empty() && *effective && (*effective)->owner == *me;
        // Ownership has to move before leaving, while this person can still act in the room. When
        // the store finds no successor, the owner leaves without passing anything on.
        if (owner_here) {
            auto next = store_.successor(room, *me, members_of);
            if (!next)
                return std::unexpected(Error::store(next.error()));
            if (*next)
                if (auto passed = pass_ownership(room, **next); !passed) {
                    auto label = shown();
                    if (!label)
                        return std::unexpected(label.error());
                    return std::unexpected(Error::message_error(
                        "the room " + *label +
                        " could not be passed on: " + failure_text(passed.error())));
                }
        }
        if (auto gone = leave_room(room); !gone) {
            const Error &e = gone.error();
            // The relay's text is compared exactly: this one refusal means there is nothing left
            // to leave, so the room is noted and the loop goes on. A refusal with other wording
            // ends the run below.
            if (e.kind() == Error::Kind::Refused && e.text() == not_a_member) {
                skipped.push_back({room, std::string(not_a_member)});
                continue;
            }
            // A store error concerns this device rather than the relay's view of the room, so it
            // is returned unchanged, without the room's name around it.
            if (e.kind() == Error::Kind::Store)
                return std::unexpected(e);
            auto label = shown();
            if (!label)
                return std::unexpected(label.error());
            return std::unexpected(Error::message_error("the room " + *label +
                                                        " could not be left: " + failure_text(e)));
        }
    }
    return skipped;
}

// Sends the request over plain HTTP with the login session's bearer instead of through request().
// It neither leaves rooms nor checks that they were left, so delete_account_rooms has to succeed
// first.
Result<void> Client::delete_account(const login::Session &session) {
    HttpRequest post;
    post.method = "POST";
    post.url = base_ + "/account/delete";
    post.body = "{}";
    post.header("content-type", "application/json");
    post.header("authorization", session.bearer());
    login::protocol(post);
    auto response = http_.send(post);
    if (!response)
        return std::unexpected(response.error());
    if (auto ok = expect_ok(std::move(*response)); !ok)
        return std::unexpected(ok.error());
    return {};
}

} // namespace net
