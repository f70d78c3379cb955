// Stating in a room which model provider an agent identity runs on, and letting the room's
// paused agents go on.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"

namespace net {

// Both calls hand the store one envelope with a fresh id and the current time, then run sync_room,
// which sends the room's outbox and reads its log. An error can therefore come before or after the
// store took the envelope. state_provider tells the two apart through `queued`; resume has no such
// flag.
Result<void> Client::state_provider(std::string_view room, std::string_view identity,
                                    std::string_view provider,
                                    const std::optional<std::string> &model, bool outside,
                                    bool *queued) {
    // Cleared first, so a failing clock or store leaves it false. Null is allowed.
    if (queued)
        *queued = false;
    message::Provider content;
    content.agent = std::string(identity);
    content.provider = std::string(provider);
    content.model = model;
    content.outside = outside;
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (auto sent = store_.send_envelope(room, message::Envelope{message::new_id(), content}, *now,
                                         incoming_check_);
        !sent)
        return std::unexpected(Error::store(sent.error()));
    // Set before the sync: an error with this true means the envelope is already stored, and
    // calling again would add a second one under a new id.
    if (queued)
        *queued = true;
    if (auto synced = sync_room(room); !synced)
        return std::unexpected(synced.error());
    return {};
}

Result<void> Client::resume(std::string_view room) {
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (auto sent = store_.send_envelope(
            room, message::Envelope{message::new_id(), message::Resume{}}, *now, incoming_check_);
        !sent)
        return std::unexpected(Error::store(sent.error()));
    if (auto synced = sync_room(room); !synced)
        return std::unexpected(synced.error());
    return {};
}

} // namespace net
