// Accepting a person's new account key (net::Client::accept_key_change): the key is pinned and
// the person is taken back into every shared room with one key change per room that removes
// the devices the directory no longer lists and adds those vouched by the new key. Also the
// pass's retries of unfinished take-backs and the room names owed to devices taken back.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/records/vouch.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/outbox.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_check.h"

#include <algorithm>

namespace net {

namespace {

bool contains(const std::vector<std::string> &list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

// The person part of an identity; empty for one without a '/'.
std::string_view person_before_slash(std::string_view identity) {
    auto slash = identity.find('/');
    return slash == std::string_view::npos ? std::string_view() : identity.substr(0, slash);
}

// Whether a received key change removed some device of a person and added one of the same
// person: it took that person's devices back into the room.
bool took_devices_back(const rooms::Incoming::KeyChange &change) {
    return std::ranges::any_of(change.added, [&](const std::string &added) {
        auto person = person_before_slash(added);
        return !person.empty() && std::ranges::any_of(change.removed, [&](const std::string &r) {
            return person_before_slash(r) == person;
        });
    });
}

// A device from the directory's answer whose vouch checked out with the accepted key. The
// signature key is kept beside the identity because the key package the server hands out later is
// checked against both.
struct NewDevice {
    std::string identity;
    Bytes signature_key;
};

} // namespace

// Runs over what one sync applied to a room and puts the room into rooms_owing_names_ when a
// received key change took devices back. Nothing is sent here: send_owed_names empties that set
// later. Other kinds of applied entries are passed over.
void Client::note_names_owed(std::string_view room,
                             const std::vector<room_sync::Applied> &applied) {
    for (const auto &a : applied) {
        const auto *received = std::get_if<room_sync::Applied::Received>(&a);
        if (!received)
            continue;
        const auto *change = std::get_if<rooms::Incoming::KeyChange>(&received->incoming);
        if (!change)
            continue;
        if (took_devices_back(*change))
            rooms_owing_names_.emplace(room);
        return;
    }
}

// Goes in stages: pin the key, ask the directory for the person's devices, sort them, then change
// the shared rooms one at a time. An early error return skips finish, so the take-back is not
// marked done, and rooms already changed keep their change. retry_unfinished_take_backs calls this
// again with the same key, so each stage has to bear being repeated.
Result<AcceptReport> Client::accept_key_change(std::string_view person,
                                               std::span<const std::uint8_t> new_key) {
    const std::string who(person);
    const Bytes key(new_key.begin(), new_key.end());
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // The key the person's names were signed with until now: the devices taken back hear them.
    auto former = from_store_result(store_.person_account_key(who));
    if (!former)
        return std::unexpected(former.error());
    // Has to come after the former key is read, because the pin replaces it. On a repeated run the
    // key read as the former one can therefore already equal the new key, which the comparison
    // before send_profiles_after_add allows for.
    if (auto r = from_store_result(store_.accept_key_change_pin(who, key, *now)); !r)
        return std::unexpected(r.error());
    AcceptReport report;
    report.person = who;
    // Cleared when a room has to wait, refuses the change or is changed with notes left over. One
    // such room keeps the take-back unfinished as a whole, while the other rooms are still worked
    // through.
    bool clean = true;

    auto reply = request("personDevices", person_frame(who));
    if (!reply)
        return std::unexpected(reply.error());
    // Two kinds of failure are kept apart: a request that failed is passed on with its own error,
    // while a reply carrying err is the directory's own refusal and is reported with the person's
    // name.
    if (reply->err)
        return std::unexpected(
            Error::refused("the directory does not hold " + who + ": " + *reply->err));
    auto answer = person_devices_keys(reply->ok_value);
    if (!answer)
        return std::unexpected(
            Error::protocol("the directory answer for " + who + " is missing its devices"));
    // Checked before the key or the devices in the answer are used, so that an answer about
    // somebody else cannot decide who is added to or removed from a room.
    if (!answer_belongs_to(who, answer->person, answer->nickname))
        return std::unexpected(
            Error::protocol("the server answered a different person than asked for"));
    auto pinned_nickname = from_store_result(store_.person_nickname(who));
    if (!pinned_nickname)
        return std::unexpected(pinned_nickname.error());
    // Only the outcome of the check counts here. The answered nickname is not stored by this
    // method; a nickname that does not fit ends the call before any room is touched.
    if (auto fits = nickname_to_trust(*pinned_nickname, answer->nickname); !fits)
        return std::unexpected(Error::refused(fits.error()));

    auto finish = [&]() -> Result<void> {
        return from_store_result(store_.finish_key_change_take_back(who, key, *now));
    };
    // The directory has moved on from the accepted key, so devices could not be checked against
    // it. The take-back is closed rather than left for retries, no room is changed, and the call
    // still succeeds: the caller learns of this from report.problems.
    if (answer->account_key != key) {
        report.problems.emplace_back(who, "the directory now reports yet another account key");
        if (auto r = finish(); !r)
            return std::unexpected(r.error());
        return report;
    }

    // The two collections answer different questions. answered holds the person's listed devices,
    // vouched or not, and decides who is removed; fresh holds those whose vouch checks out and
    // decides who is added. With p/old and p/pc in a room, answered = {p/pc, p/new} and fresh =
    // {p/new}, p/old is removed, p/new is added and p/pc stays.
    std::set<std::string> answered;
    std::vector<NewDevice> fresh;
    for (const auto &d : answer->devices) {
        // Skipped before it reaches answered, so a foreign device influences neither removals nor
        // additions. An identity without a '/' has an empty person part and is turned away here as
        // well, as long as who is not empty.
        if (person_before_slash(d.identity) != who) {
            report.problems.emplace_back(d.identity,
                                         "the directory answered a device of another person");
            continue;
        }
        answered.insert(d.identity);
        if (!vouch::verify_for(d.identity, key, d.signature_key, d.vouch)) {
            report.problems.emplace_back(d.identity,
                                         "the vouch does not check out with the accepted key");
            continue;
        }
        vouched_keys_[d.identity] = d.signature_key;
        fresh.push_back({d.identity, d.signature_key});
    }

    auto rooms = from_store_result(store_.rooms());
    if (!rooms)
        return std::unexpected(rooms.error());
    // Rooms that are deleted, left or without a device of this person get no entry in the report
    // and do not hold up finishing. A store error in one room ends the whole call, unlike a
    // refusal by the room, which is only noted.
    for (const auto &room : *rooms) {
        auto deleted = from_store_result(store_.room_deleted(room));
        if (!deleted)
            return std::unexpected(deleted.error());
        if (*deleted)
            continue;
        auto left = from_store_result(store_.room_left(room));
        if (!left)
            return std::unexpected(left.error());
        if (*left)
            continue;
        RoomKeyChange entry;
        entry.room = room;
        auto rejoin = from_store_result(store_.must_rejoin(room));
        if (!rejoin)
            return std::unexpected(rejoin.error());
        auto repair = from_store_result(store_.waiting_repair(room));
        if (!repair)
            return std::unexpected(repair.error());
        // No change is queued while the room waits for a rejoin or a repair. Clearing clean leaves
        // the take-back open, so a later pass comes back to this room.
        if (*rejoin || repair->has_value()) {
            entry.notes.push_back("the room must be joined again before its members can change");
            report.rooms.push_back(std::move(entry));
            clean = false;
            continue;
        }
        auto members = from_store_result(store_.members(room));
        if (!members)
            return std::unexpected(members.error());
        std::vector<std::string> kept;
        for (const auto &m : *members)
            if (person_before_slash(m) == who)
                kept.push_back(m);
        if (kept.empty())
            continue;
        std::vector<std::string> remove;
        for (const auto &m : kept)
            if (!answered.contains(m))
                remove.push_back(m);
        // Holds pointers into fresh, which must not grow or move from here on. It is complete
        // before the loop over the rooms starts, so the pointers stay valid.
        std::vector<const NewDevice *> add;
        for (const auto &d : fresh)
            if (!contains(kept, d.identity))
                add.push_back(&d);
        // This makes repeated runs cheap: a room that already matches is reported and left before
        // a key package is taken from the server.
        if (remove.empty() && add.empty()) {
            entry.notes.push_back("already up to date");
            report.rooms.push_back(std::move(entry));
            continue;
        }
        auto outbox = from_store_result(store_.outbox(room));
        if (!outbox)
            return std::unexpected(outbox.error());
        // A second change is not queued behind one still waiting in the outbox. The room is put
        // off and clean is cleared, so a retry works out the difference afresh from the members of
        // that time.
        if (std::ranges::any_of(*outbox, [](const room_sync::Outgoing &o) { return o.change; })) {
            entry.notes.push_back("a key change is already waiting for this room");
            report.rooms.push_back(std::move(entry));
            clean = false;
            continue;
        }

        // packages and added grow together, so added names exactly the devices whose package goes
        // into the change. A refused, unreadable or unfitting package costs only its own device
        // and leaves a note; a request that fails altogether ends the call.
        std::vector<Bytes> packages;
        std::vector<std::string> added;
        for (const auto *d : add) {
            json::Sorted body = json::Sorted::object();
            body["identity"] = d->identity;
            auto taken = request("takeKeyPackage", std::move(body));
            if (!taken)
                return std::unexpected(taken.error());
            if (taken->err) {
                entry.notes.push_back(d->identity + ": " + *taken->err);
                continue;
            }
            auto bytes = frame_bytes(taken->ok_value, "bytes");
            if (!bytes) {
                entry.notes.push_back(d->identity + ": " + bytes.error().text());
                continue;
            }
            // Ties the package from the server to the device: it is checked against the identity
            // and the signature key that the vouch covered, not against anything the same reply
            // says.
            if (auto checked = room_check::check_key_package(*bytes, d->identity, d->signature_key);
                !checked) {
                entry.notes.push_back(d->identity + ": " + checked.error());
                continue;
            }
            packages.push_back(std::move(*bytes));
            added.push_back(d->identity);
        }
        // With nothing to add, a removal alone may still go out, but not one that would take the
        // person's last devices from the room. Of two kept devices with one to remove, the change
        // is sent; with both to remove, they stay and the room is tried again. With nothing to
        // remove either, there is no change to send.
        if (packages.empty()) {
            if (!remove.empty() && remove.size() == kept.size())
                entry.notes.push_back(
                    "none of the new devices could be added yet; the old ones stay until one can");
            if (remove.empty() || remove.size() == kept.size()) {
                report.rooms.push_back(std::move(entry));
                clean = false;
                continue;
            }
        }

        // The id under which the change is queued. It is how the result of the sync below is
        // matched to this change and not to other things posted for the room.
        const std::string local = message::new_id();
        if (auto r = from_store_result(store_.send_change(room, local, packages, remove, *now)); !r)
            return std::unexpected(r.error());
        // Posts the queued change at once. Its fate is then read from the sync result by id:
        // refused, dropped in favour of another device's change, or, when it is in neither list,
        // taken as gone through.
        auto synced = sync_room(room);
        if (!synced)
            return std::unexpected(synced.error());
        auto refused = std::ranges::find_if(synced->failed_post_reasons,
                                            [&](const auto &pair) { return pair.first == local; });
        if (refused != synced->failed_post_reasons.end()) {
            entry.notes.push_back("the room refused the key change: " + refused->second);
            clean = false;
        } else if (contains(synced->dropped_changes, local)) {
            entry.notes.push_back("another device's key change was first; caught up and skipped");
        } else {
            // A change that only removed devices has no newcomers, so no room name or profiles are
            // sent for it.
            if (!added.empty()) {
                send_room_name_after_add(room);
                // The former key goes along only if there was one and it differs from the new key.
                // On a first contact or a repeated run the plain form is used.
                if (*former && **former != key)
                    send_profiles_after_add(room, FormerKey{who, **former});
                else
                    send_profiles_after_add(room);
            }
            // Notes here come from devices whose key package could not be used. The change went
            // through for the rest, and the take-back stays open so that the missing ones are
            // tried again.
            if (!entry.notes.empty())
                clean = false;
            entry.added = std::move(added);
            entry.removed = std::move(remove);
        }
        report.rooms.push_back(std::move(entry));
    }

    if (clean)
        if (auto r = finish(); !r)
            return std::unexpected(r.error());
    return report;
}

// Goes through the unfinished take-backs one by one; an error for one person is recorded and the
// next is still tried. Only errors reach the sync report: the room notes of the repeated run are
// dropped. A failure to read the list has no person to name, hence the empty one.
void Client::retry_unfinished_take_backs(SyncReport &report) {
    auto unfinished = store_.unfinished_take_backs();
    if (!unfinished) {
        report.take_back_problems.emplace_back("", "the unfinished take-backs could not be read: " +
                                                       unfinished.error().message());
        return;
    }
    for (const auto &change : *unfinished)
        if (auto r = accept_key_change(change.person, change.new_key); !r)
            report.take_back_problems.emplace_back(change.person, r.error().message());
}

void Client::send_owed_names() {
    if (rooms_owing_names_.empty())
        return;
    // The set is emptied before anything can fail, so a room is tried once. Rooms skipped or
    // unreadable below are not put back; a later key change has to mark them again.
    std::set<std::string> owing;
    owing.swap(rooms_owing_names_);
    // For an agent's client this returns after the swap, so the owed rooms are forgotten without a
    // message. A failed read falls through to the notice further down.
    auto agent = own_is_agent();
    if (agent && *agent)
        return;
    auto unreadable = [this](const Error &e) {
        notice_error("this device's person could not be read, so the names owed to devices "
                     "taken back are not sent: " +
                     e.message());
    };
    if (!agent)
        return unreadable(agent.error());
    auto me = identity();
    if (!me)
        return unreadable(me.error());
    auto mine = person_of(*me);
    if (!mine)
        return unreadable(mine.error());
    const std::string own(*mine);
    for (const auto &room : owing) {
        auto deleted = store_.room_deleted(room);
        // room_left is read only once room_deleted has answered no. Otherwise left gets a plain
        // false, so the test below can look at both results and report the deleted error first.
        auto left = deleted && !*deleted ? store_.room_left(room) : store::Result<bool>(false);
        if (!deleted || !left) {
            notice_error("room " + room +
                         " could not be read, so its name is not sent to the devices taken back: " +
                         (!deleted ? deleted.error() : left.error()).message());
            continue;
        }
        if (*deleted || *left)
            continue;
        auto roles =
            store_.effective_roles(room, [this](std::string_view r) { return store_.members(r); });
        if (!roles) {
            notice_error("the roles of room " + room +
                         " could not be read, so its name is not sent to the devices taken back: " +
                         roles.error().message());
            continue;
        }
        // Without known roles it cannot be told whether this person may name the room, so nothing
        // is sent.
        if (!*roles)
            continue;
        // Roles are held by persons, not devices, which is why the person part of this device's
        // identity is compared. Devices of members who are neither owner nor admin keep quiet.
        if (((*roles)->owner && *(*roles)->owner == own) || contains((*roles)->admins, own))
            send_room_name_after_add(room);
    }
}

} // namespace net
