// The restore's stage on the relay: this device published and connected, then taken back into
// every room it still belongs to by asking each room's devices to add it again.
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/sync/rejoins.h"

namespace net {

Result<void> restore_after_login(Client &client, const login::Session &session) {
    if (auto r = client.publish_device(session); !r)
        return std::unexpected(r.error());
    if (auto r = client.connect(); !r)
        return std::unexpected(r.error());
    store::Store &store = client.store();
    auto rooms = store.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    // One key package for each room's re-add, and some to spare.
    if (auto r = client.publish_key_packages(rooms->size() + 5); !r)
        return std::unexpected(r.error());
    for (const std::string &room : *rooms) {
        auto deleted = store.room_deleted(room);
        if (!deleted)
            return std::unexpected(Error::store(deleted.error()));
        auto left = store.room_left(room);
        if (!left)
            return std::unexpected(Error::store(left.error()));
        if (*deleted || *left)
            continue;
        auto reply = client.request("rejoin", json::Sorted{{"room", room}});
        if (!reply)
            return std::unexpected(reply.error());
        if (reply->err &&
            reply->err->find("this room was deleted by its owner") != std::string::npos) {
            if (auto r = client.note_room_gone(room, *reply->err); !r)
                return std::unexpected(r.error());
            continue;
        }
        auto answered = rejoin_answer(room, reply->err);
        if (!answered)
            return std::unexpected(answered.error());
        if (*answered)
            client.queue_error_notice("rejoin for " + room + " was refused: " + **answered);
    }
    return {};
}

} // namespace net
