// Synced settings through the relay: storing one ("putSetting") and fetching what the
// person's other devices stored ("settings"), page by page after the store's cursor.
#include "core/net/fields.h"
#include "core/net/net.h"

namespace net {

// Writes go out sealed: the store seals the value, the relay takes the sealed bytes in base64 and
// answers with a version, and the store notes that version. Reads run the other way: sync_settings
// asks for the entries after the store's position and hands each body with its version back to the
// store. Relay refusals and most store failures end either call with an error, and what was done
// before that point stays done.
Result<void> Client::put_setting(std::string_view name, const json::Sorted &value) {
    auto sealed = store_.seal_setting(name, value);
    if (!sealed)
        return std::unexpected(Error::store(sealed.error()));
    json::Sorted body = json::Sorted::object();
    body["name"] = std::string(name);
    body["body"] = b64(*sealed);
    auto reply = request("putSetting", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    auto version = field_u64(**ok, "version");
    // The relay has already accepted the setting here, so an error from now on does not mean that
    // nothing was stored there.
    if (!version)
        return std::unexpected(Error::protocol("putSetting answered without a version"));
    if (auto r = store_.note_setting_version(*version); !r)
        return std::unexpected(Error::store(r.error()));
    return {};
}

Result<void> Client::sync_settings() {
    if (auto r = require_connected(); !r)
        return r;
    auto after = store_.settings_after();
    if (!after)
        return std::unexpected(Error::store(after.error()));
    std::uint64_t start = *after;
    for (;;) {
        // Starting from the page's own cursor means an empty page leaves this equal to `start`,
        // which the check after the loop relies on.
        std::uint64_t highest = start;
        json::Sorted body = json::Sorted::object();
        body["after"] = start;
        auto reply = request("settings", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        auto ok = reply->ok();
        if (!ok)
            return std::unexpected(ok.error());
        const auto &settings = field(**ok, "settings");
        if (!settings.is_array())
            return std::unexpected(Error::protocol("a settings answer has no settings"));
        const auto &more = field(**ok, "more");
        if (!more.is_boolean())
            return std::unexpected(Error::protocol("a settings answer has no more"));
        for (const auto &entry : settings) {
            auto name = field_str(entry, "name");
            if (!name)
                return std::unexpected(name.error());
            auto bytes = frame_bytes(entry, "body");
            if (!bytes)
                return std::unexpected(bytes.error());
            auto version = field_u64(entry, "version");
            if (!version)
                return std::unexpected(version.error());
            // Raised before the store judges the entry, so a page of refused entries still moves
            // the cursor on.
            highest = std::max(highest, *version);
            auto taken = store_.take_setting(*name, *bytes, *version);
            // A refusal skips just this entry; any other store error ends the fetch.
            if (!taken && taken.error().kind() != store::StoreError::Kind::Refused)
                return std::unexpected(Error::store(taken.error()));
        }
        if (!more.get<bool>())
            return {};
        // With `start` 5 and versions 6 and 9, the next request asks after 9. If nothing above 5
        // came, asking again would repeat the same page without end.
        if (highest <= start)
            return std::unexpected(
                Error::protocol("a settings page said more but did not move on"));
        start = highest;
    }
}

} // namespace net
