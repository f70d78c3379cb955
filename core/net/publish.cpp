// Putting this device into the relay's directory and keeping its key packages stocked.
#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"

namespace net {

namespace {
// The number of one-time packages a top-up fills the relay to: if it reports 2, 3 more are
// published.
constexpr int stock = 5;
// One day in milliseconds; a last-resort package this old or older is replaced.
constexpr std::int64_t last_resort_life_ms = 86'400'000;
// Holds the time handed to the last publish_last_resort() that succeeded, in milliseconds.
constexpr std::string_view last_resort_setting = "key_packages.last_resort_at";

// The body shared by both ways of publishing a device, with the key and the vouch written in hex.
json::Sorted device_entry(std::string_view identity, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> vouch) {
    json::Sorted e = json::Sorted::object();
    e["identity"] = std::string(identity);
    e["signatureKey"] = hex(key);
    e["vouch"] = hex(vouch);
    return e;
}
} // namespace

// Goes by HTTP with the session's bearer token, so it works before the client is connected. The
// store must already hold an identity and be able to vouch for its key; otherwise nothing is sent.
Result<void> Client::publish_device(const login::Session &session) {
    auto me = store_.identity();
    if (!me)
        return std::unexpected(Error::store(me.error()));
    if (!*me)
        return std::unexpected(
            Error::message_error("this store has no identity yet; make one before connecting"));
    const auto &[identity, key] = **me;
    auto vouch = store_.vouch(key);
    if (!vouch)
        return std::unexpected(Error::store(vouch.error()));
    HttpRequest post;
    post.method = "POST";
    post.url = base_ + "/devices";
    post.body = json::write(device_entry(identity, key, *vouch));
    post.header("content-type", "application/json");
    post.header("authorization", session.bearer());
    login::protocol(post);
    auto response = http_.send(post);
    if (!response)
        return std::unexpected(response.error());
    // Another success status is not enough: 201 Created, for one, comes back as a refusal.
    if (auto ok = expect_ok(std::move(*response)); !ok)
        return std::unexpected(ok.error());
    return {};
}

// Takes the identity, key and vouch from the caller instead of the store, and goes through
// request() rather than by HTTP with a session.
Result<void> Client::publish_device_for(std::string_view identity,
                                        std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> vouch) {
    auto reply = request("publishDevice", device_entry(identity, key, vouch));
    if (!reply)
        return std::unexpected(reply.error());
    // A reply that arrived can still carry the server's refusal, which is a separate failure from
    // the request not getting through.
    if (auto ok = reply->ok(); !ok)
        return std::unexpected(ok.error());
    return {};
}

Result<void> Client::publish_agent_device(std::string_view identity,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> vouch) {
    return publish_device_for(identity, key, vouch);
}

Result<void> Client::publish_one_key_package(std::span<const std::uint8_t> wire) {
    json::Sorted body = json::Sorted::object();
    body["bytes"] = b64(wire);
    auto reply = request("publishKeyPackage", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    if (auto ok = reply->ok(); !ok)
        return std::unexpected(ok.error());
    return {};
}

// Stops at the first failure; the packages sent before it stay published. Zero publishes nothing.
Result<void> Client::publish_one_time_packages(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        auto kp = store_.key_package();
        if (!kp)
            return std::unexpected(Error::store(kp.error()));
        if (auto r = publish_one_key_package(*kp); !r)
            return r;
    }
    return {};
}

// Publishes first, then marks the package as published in the store, and writes the time last. A
// failure on the way leaves the older recorded time standing, so the setting does not claim a
// renewal that was not completed.
Result<void> Client::publish_last_resort(std::int64_t now) {
    auto kp = store_.last_resort_key_package();
    if (!kp)
        return std::unexpected(Error::store(kp.error()));
    if (auto r = publish_one_key_package(*kp); !r)
        return r;
    if (auto r = store_.last_resort_published(*kp, now); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = store_.set_local_setting(last_resort_setting, json::Sorted(now)); !r)
        return std::unexpected(Error::store(r.error()));
    return {};
}

// Publishes `n` one-time packages and then a last-resort one, which goes out even when `n` is 0.
// The clock is read first, so a clock failure publishes nothing.
Result<void> Client::publish_key_packages(std::uint64_t n) {
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (auto r = publish_one_time_packages(n); !r)
        return r;
    return publish_last_resort(*now);
}

// Asks the relay what it holds, fills up the one-time packages, and then decides whether the
// last-resort package needs renewing.
Result<void> Client::top_up_key_packages() {
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    json::Sorted body = json::Sorted::object();
    body["identity"] = *me;
    auto reply = request("keyPackages", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    auto single = field_u64(**ok, "singleUse");
    if (!single)
        return std::unexpected(single.error());
    const auto &last = field(**ok, "lastResort");
    if (!last.is_boolean())
        return std::unexpected(Error::protocol("an answer has no true or false lastResort"));
    // The test also guards the unsigned subtraction: with 7 packages held, 5 - 7 would wrap to a
    // huge count.
    if (*single < stock)
        if (auto r = publish_one_time_packages(stock - *single); !r)
            return r;

    // Read after the one-time packages have gone out, so a damaged setting cannot hold them back.
    auto recorded = store_.local_setting(last_resort_setting);
    if (!recorded)
        return std::unexpected(Error::store(recorded.error()));
    std::optional<std::int64_t> at;
    if (*recorded) {
        const auto &v = **recorded;
        // Whole numbers can be stored as unsigned or signed, so both are taken. An unsigned value
        // above INT64_MAX or a fraction such as 1.5 counts as damage.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
            at = static_cast<std::int64_t>(v.get<std::uint64_t>());
        else if (v.is_number_integer() && !v.is_number_unsigned())
            at = v.get<std::int64_t>();
        else
            return std::unexpected(Error::store(
                store::StoreError::db("the local setting " + std::string(last_resort_setting) +
                                      " is damaged: not a whole number")));
    }
    // Due when the relay has none, when no time is recorded, or when a day has passed: an age of
    // 86,399,999 ms keeps the package, 86,400,000 ms replaces it. A recorded time in the future
    // does not count as old.
    const bool due = !last.get<bool>() || !at || (*now >= *at && *now - *at >= last_resort_life_ms);
    if (due)
        return publish_last_resort(*now);
    return {};
}

// Turns the outcome into a note for the schedule and a line in the report, so a failed top-up does
// not stop the caller. A success clears an earlier problem.
void Client::top_up_key_packages_due(SyncReport &report) {
    auto done = top_up_key_packages();
    note_key_package_top_up(done.has_value());
    if (done)
        report.key_package_problem.reset();
    else
        report.key_package_problem = done.error().message();
}

} // namespace net
