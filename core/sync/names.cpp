// Display names and room names in rooms: stating this person's name where it is used, and
// repeating a room's name and its members' names for devices just added. Except for
// set_display_name, problems become error notices and the operation ends.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/store/profile.h"

#include <algorithm>

namespace net {

namespace {

// Profile records one profile message may carry.
constexpr std::size_t records_per_message = 400;

// Joins the two halves the store hands out: number and hash come from the head itself, keys and
// the effective holders from the statement about it. Without effective holders in the statement,
// the field stays unset.
message::RoleHead head_of(const store::RoleHead &head, const store::HeadStatement &statement) {
    message::RoleHead out;
    out.n = head.record.n();
    out.hash = head.hash;
    if (statement.effective)
        out.effective = message::Effective{statement.effective->owner, statement.effective->admins};
    out.keys = statement.keys;
    return out;
}

} // namespace

void Client::notice_error(std::string message) {
    notices_.push_back(Notice{Notice::Error{std::move(message)}});
}

// Wraps the content in an envelope with a fresh id, queues it in the store and then syncs the
// room. An error can come from the sync, after the queueing, so a caller must not take it to mean
// that nothing was stored.
Result<void> Client::send_content(std::string_view room, message::Content content) {
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    message::Envelope envelope{message::new_id(), std::move(content)};
    if (auto queued = store_.send_envelope(room, envelope, *now, incoming_check_); !queued)
        return std::unexpected(Error::store(queued.error()));
    if (auto synced = sync_room(room); !synced)
        return std::unexpected(synced.error());
    return {};
}

// Stores the name, then sends it to each room that uses it. Store errors end the loop and are
// returned, while a failed send to one room becomes a notice inside send_own_profile and the next
// room still gets its turn.
Result<void> Client::set_display_name(std::string_view name) {
    auto checked = profile::check_name(name);
    if (!checked)
        return std::unexpected(Error::store(store::StoreError::refused(checked.error())));
    // The checked form is stored, not the text as given. Nothing below undoes this, so an error
    // from the loop can come back with the new name already set.
    if (auto r = put_setting("profile.name", json::Sorted(*checked)); !r)
        return r;
    auto rooms = store_.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    for (const auto &room : *rooms) {
        auto own = store_.own_room_display_name(room);
        if (!own)
            return std::unexpected(Error::store(own.error()));
        // A room where this person has a name of its own keeps that one, so the general name is
        // not sent there.
        if (*own)
            continue;
        // Rooms this account left or whose owner deleted them take no more messages.
        auto deleted = store_.room_deleted(room);
        if (!deleted)
            return std::unexpected(Error::store(deleted.error()));
        auto left = store_.room_left(room);
        if (!left)
            return std::unexpected(Error::store(left.error()));
        if (*deleted || *left)
            continue;
        send_own_profile(room);
    }
    return {};
}

void Client::send_own_profile(std::string_view room) {
    const std::string prefix = "this person's display name for room " + std::string(room);
    auto name = name_for_room(room);
    if (!name) {
        notice_error(prefix + " could not be read, so it is not sent: " + name.error().message());
        return;
    }
    // Having no name for the room is not an error; there is simply nothing to state.
    if (!*name)
        return;
    auto record = store_.make_own_profile_record(room, **name);
    if (!record) {
        notice_error(prefix +
                     " could not be signed, so it is not sent: " + record.error().message());
        return;
    }
    message::Profile profile;
    profile.records.push_back(std::move(*record));
    if (auto sent = send_content(room, std::move(profile)); !sent)
        notice_error(prefix + " could not be sent: " + sent.error().message());
}

// Sends name, description and the head of the role chain in a single message. A name or
// description that cannot be read stops the message, while unreadable roles cost a notice and the
// message goes out without them.
void Client::send_room_name_after_add(std::string_view room) {
    const std::string of_room = " of room " + std::string(room);
    auto name = store_.room_name(room);
    if (!name) {
        notice_error("the name" + of_room +
                     " could not be read, so the devices just added do not " +
                     "learn it: " + name.error().message());
        return;
    }
    // In a room without a name nothing is sent, so the description and the roles are not stated
    // either.
    if (!*name)
        return;
    message::Room named;
    named.name = std::move(**name);
    auto stated =
        store_.role_head_statement(room, [this](std::string_view r) { return store_.members(r); });
    // There are three outcomes: an error gives a notice and goes on, no statement leaves the roles
    // unset, and a statement is a pair of the head and what is said about it.
    if (!stated)
        notice_error("the roles" + of_room + " could not be read, so the devices just added are " +
                     "not told the chain's head: " + stated.error().message());
    else if (*stated)
        named.roles = head_of((*stated)->first, (*stated)->second);
    auto description = store_.room_description(room);
    if (!description) {
        notice_error("the description" + of_room + " could not be read, so the devices just " +
                     "added do not learn the name: " + description.error().message());
        return;
    }
    named.description = std::move(*description);
    if (auto sent = send_content(room, std::move(named)); !sent)
        notice_error("the name" + of_room +
                     " could not be sent to the devices just added: " + sent.error().message());
}

// Gathers the forwardable records, then those made under a given former key, then a fresh record
// of this person if the first group held none. The work sits in a lambda called on the spot, so
// that each step can simply return its error and the end turns it into one notice.
void Client::send_profiles_after_add(std::string_view room,
                                     const std::optional<FormerKey> &former) {
    auto sent = [&]() -> Result<void> {
        auto rows = store_.forwardable_profile_records(room);
        if (!rows)
            return std::unexpected(Error::store(rows.error()));
        auto me = store_.identity();
        if (!me)
            return std::unexpected(Error::store(me.error()));
        std::optional<std::string> person;
        if (*me)
            person = std::string(rooms::person_of((*me)->first));
        std::vector<message::ProfileRecord> records;
        bool own_row = false;
        for (auto &row : *rows) {
            // Remembers whether the forwardable rows already hold a record of this person. Without
            // a stored identity the person is unset and this stays false.
            own_row = own_row || (person && row.person == *person);
            records.push_back({std::move(row.record), std::move(row.sig)});
        }
        if (former) {
            auto all = store_.profile_records(room);
            if (!all)
                return std::unexpected(Error::store(all.error()));
            // From the room's whole set of records this picks the former person's, and just those
            // whose signature still verifies under the former key; a signature that is not valid
            // hex is passed over. They do not set own_row, so an old record does not stand in for
            // a freshly signed one.
            for (auto &row : *all) {
                auto sig = profile::hex_decode(row.sig);
                if (row.person == former->person && sig &&
                    profile::verify(former->key, row.record, *sig))
                    records.push_back({std::move(row.record), std::move(row.sig)});
            }
        }
        if (!own_row) {
            auto name = name_for_room(room);
            if (!name)
                return std::unexpected(name.error());
            if (*name) {
                auto record = store_.make_own_profile_record(room, **name);
                if (!record)
                    return std::unexpected(Error::store(record.error()));
                records.push_back(std::move(*record));
            }
        }
        // 950 records go out as messages of 400, 400 and 150, and with no records the loop does
        // not run, so no empty message is sent. The first part that fails ends the rest, while
        // parts before it have already gone through send_content.
        for (std::size_t at = 0; at < records.size(); at += records_per_message) {
            const auto end = std::min(records.size(), at + records_per_message);
            message::Profile part;
            part.records.assign(records.begin() + static_cast<std::ptrdiff_t>(at),
                                records.begin() + static_cast<std::ptrdiff_t>(end));
            if (auto r = send_content(room, std::move(part)); !r)
                return r;
        }
        return {};
    }();
    if (!sent)
        notice_error("the display names of room " + std::string(room) +
                     " could not be sent to the devices just added: " + sent.error().message());
}

// Looks through every room for the newest name this person signed with the former key and sets it
// again. Without a former key there is nothing to search for, and a name that is already set takes
// precedence over the older one.
void Client::take_former_display_name() {
    auto taken = [&]() -> Result<void> {
        auto former = profile::former_key_in(store_.conn());
        if (!former)
            return std::unexpected(Error::store(former.error()));
        if (!*former)
            return {};
        auto own = store_.own_display_name();
        if (!own)
            return std::unexpected(Error::store(own.error()));
        if (*own)
            return {};
        auto me = person();
        if (!me)
            return std::unexpected(me.error());
        auto rooms = store_.rooms();
        if (!rooms)
            return std::unexpected(Error::store(rooms.error()));
        // The newest of this person's records that the former key signed.
        std::optional<store::ProfileRow> newest;
        for (const auto &room : *rooms) {
            auto rows = store_.profile_records(room);
            if (!rows)
                return std::unexpected(Error::store(rows.error()));
            for (auto &row : *rows) {
                auto sig = profile::hex_decode(row.sig);
                // The tests run from cheap to costly: another person's row or an undecodable
                // signature is dropped before a signature is verified.
                if (row.person != *me || !sig || !profile::verify(**former, row.record, *sig))
                    continue;
                // Strictly greater, so among equal times the first one found stays: with 10, 30
                // and 30 the first row at 30 wins.
                if (!newest || row.at > newest->at)
                    newest = std::move(row);
            }
        }
        // Goes through set_display_name, so the old name is checked, stored and sent to the rooms
        // just like a newly chosen one, and its error ends up in the notice below.
        if (newest)
            return set_display_name(newest->name);
        return {};
    }();
    if (!taken)
        notice_error("your display name from before starting over could not be taken back: " +
                     taken.error().message());
}

} // namespace net
