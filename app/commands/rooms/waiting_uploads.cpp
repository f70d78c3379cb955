/*
 * Takes the rooms one after another, and for each begins, runs and ends uploads until none is left
 * to begin, then syncs the room. Whatever the transfer needs is taken from the client before the
 * lock is given up, and the account is checked again once it is held. Failed posts from both the
 * uploads and the syncs gather in one report.
 */
#include "app/commands/rooms/waiting_uploads.h"

#include "app/common/commands.h"
#include "core/net/net.h"
#include "core/rooms/upload_waits.h"
#include "core/sync/waiting_upload.h"

namespace commands {

net::Result<net::SyncReport> send_waiting_uploads(state::Account &account, state::AccountLock &lock,
                                                  const std::optional<std::string> &room) {
    state::Inner &inner = account.inner;
    const auto gone = [] {
        return std::unexpected(net::Error::message_error("the local store is not open"));
    };
    if (!inner.client)
        return gone();
    std::vector<std::string> rooms;
    if (room) {
        rooms.push_back(*room);
    } else {
        auto listed = store::rooms_with_upload_waits(inner.client->store());
        if (!listed)
            return std::unexpected(net::Error::store(listed.error()));
        rooms = std::move(*listed);
    }
    net::SyncReport report;
    for (const auto &r : rooms) {
        // A room with two uploads waiting takes three rounds, and the third begin gives none and
        // ends the loop.
        for (;;) {
            if (!inner.client)
                return gone();
            auto upload = inner.client->begin_waiting_upload(r, report);
            if (!upload)
                return std::unexpected(upload.error());
            if (!*upload)
                break;
            // The serial identifies the store, and the transfers object lets the upload run
            // without touching inner.client, which others may replace while the lock is free.
            const std::uint64_t serial = inner.client->store().serial();
            const net::Transfers transfers = inner.client->transfers();
            lock.unlock();
            net::Client::run_waiting_upload(**upload, transfers);
            // The lock is taken back before any return, so the caller holds it on the failure
            // paths too.
            lock = lock_after_transfers(account);
            if (!inner.client || inner.client->store().serial() != serial)
                return std::unexpected(
                    net::Error::message_error("the account changed while a file was uploading"));
            if (auto ended = inner.client->end_waiting_upload(**upload); !ended)
                return std::unexpected(ended.error());
        }
        auto synced = inner.client->sync_room(r);
        if (!synced)
            return std::unexpected(synced.error());
        report.failed_posts.insert(report.failed_posts.end(), synced->failed_posts.begin(),
                                   synced->failed_posts.end());
        report.failed_post_reasons.insert(report.failed_post_reasons.end(),
                                          synced->failed_post_reasons.begin(),
                                          synced->failed_post_reasons.end());
    }
    return report;
}

} // namespace commands
