// Repairing a room that a device can no longer follow past a key change: the secret saved
// before every key change is applied, the repaired group bound to it by an external
// pre-shared key, finishing the repair on the repairing device, joining it on the others, and
// the room's repair history. The Store methods are declared in store.h ("room repair"); the
// `_in` functions run inside the caller's transaction.
#pragma once

#include "core/rooms/storage.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rooms {

// The repaired group a repair entry describes.
struct RepairGroup {
    std::vector<std::uint8_t> group_id;
    std::vector<std::uint8_t> confirmation_tag; // TLS encoding of the ConfirmationTag
    std::vector<std::string> members;           // identities, leaf order
    std::uint64_t epoch = 0;
    std::string signer; // the identity of the member who signed the GroupInfo
    bool operator==(const RepairGroup &) const = default;
};

// This device's started, unfinished repair of a room.
struct PendingRepair {
    std::vector<std::uint8_t> group_id;
    std::uint64_t at = 0; // the place of the key change it replaces
    std::optional<std::vector<std::uint8_t>> welcome;
    std::vector<std::string> added; // newcomers, key-package order
    bool operator==(const PendingRepair &) const = default;
};

// The id of the repair pre-shared key of the key change at `place`: "quendal
// repair:{room}:{place}".
std::vector<std::uint8_t> repair_psk_id(std::string_view room, std::uint64_t place);

// Keeps the repair secret of the room's current epoch for the key change at `place`, with the
// members (leaf order) and the key change's sender; only the three highest places stay. Gives the
// 32-byte secret. The loading failures; Db "repair secret: {}", "the room's members could not be
// written: {}", or the database's text.
store::Result<crypto::Secret> save_repair_secret_in(Provider &provider, db::Connection &conn,
                                                    std::string_view room, std::uint64_t place,
                                                    std::string_view sender);

// True when this device could not follow the key change at `at`: it saved the repair secret of
// that place, and its group is still active and at the epoch the secret was taken from. Only
// such a device takes part in a repair of `at`. The loading failures; Db "repair secret: {}".
store::Result<bool> stuck_before_in(Provider &provider, db::Connection &conn, std::string_view room,
                                    std::uint64_t at);

// The checks a repair of the key change at `at` allows by itself: the sender the server names
// is a person's device and signed the repaired group (`signer`), whose `members` were all in the
// room just before that key change, as this device saved it. Refused "an agent key does not
// change who is in a room", "the repair of {} is signed by a key that is not a person's device:
// {}", "the repair of {} is signed by {}, not by {}, whom the server names as its sender", "the
// repaired room has members who were not in room {} just before the key change at place {}:
// {}"; Db "no repair secret for {} at place {}: ...", "the saved members of room {} at place {}
// are damaged: {}".
store::Result<void> check_repair_in(db::Connection &conn, std::string_view room, std::uint64_t at,
                                    std::string_view sender, std::string_view signer,
                                    std::span<const std::string> members);

// Reads a repair entry: a GroupInfo with its member tree, checked as an outside joiner would
// (signature, tree). Db "the repair's GroupInfo: {}", "the repair entry is not a GroupInfo", "the
// repair's GroupInfo carries no member tree", "the repair's confirmation tag: {}".
store::Result<RepairGroup> repair_group_info(std::span<const std::uint8_t> bytes);

// The room's started repair, or none. Db "the repair's newcomers in {} are damaged: {}".
store::Result<std::optional<PendingRepair>> pending_repair_in(db::Connection &conn,
                                                              std::string_view room);

// Switches the room to its started repair, which the server placed at `seq`: the places passed
// over become unreadable, the old group goes, reading goes on at seq + 1, the repair is noted
// and its Welcome kept for its newcomers, the room's trust row goes. Refused "an agent key does
// not change who is in a room" for an agent identity; Db "no repair of {} is started", "the
// started repair of {} is at place {}, not {}", the loading failures, "drop the old state of the
// room: {}", "the repair of {} has a Welcome but no newcomer recorded; it cannot be kept for
// delivery".
store::Result<void> finish_repair_in(Provider &provider, db::Connection &conn,
                                     std::string_view room, std::uint64_t seq, std::uint64_t at,
                                     std::string_view identity);

// Records a repair in the room's history (replacing one at the same place). Db "the repair's
// left-out list could not be written: {}", the clock's failure, or the database's text.
store::Result<void> note_repair_in(db::Connection &conn, std::string_view room, std::uint64_t seq,
                                   std::uint64_t at, std::span<const std::string> left_out,
                                   std::string_view identity);

} // namespace rooms

namespace store {

// One repair in a room's history.
struct Repair {
    std::uint64_t seq = 0; // the repair entry's place
    std::uint64_t at = 0;  // the place of the key change it replaced
    std::vector<std::string> left_out;
    std::string by_identity;
    std::int64_t at_ms = 0;
    bool operator==(const Repair &) const = default;
};

// What a device saved of a room just before the key change at a place.
struct RepairContext {
    std::vector<std::string> members; // leaf order
    std::optional<std::string> sender;
    bool operator==(const RepairContext &) const = default;
};

// A started repair: the repaired group's id, its GroupInfo for the server and its Welcome for
// the newcomers, both as MLS message bytes.
struct RepairStart {
    std::vector<std::uint8_t> group_id;
    std::vector<std::uint8_t> group_info;
    std::vector<std::uint8_t> welcome;
};

// The repair a room waits for: the repair entry's place and the place it replaces.
struct RepairWait {
    std::uint64_t seq = 0;
    std::uint64_t at = 0;
    bool operator==(const RepairWait &) const = default;
};

} // namespace store
