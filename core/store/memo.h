// What a Store remembers of its own reads while the database stays unchanged: the own identity,
// calls that found nothing to change, and room members by their group's tree. It lives and dies
// with the Store object, so a store opened anew never sees another's memory.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/wallclock.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using Bytes = std::vector<std::uint8_t>;

// The calls that can be skipped when their inputs and the database are as at a call that
// changed nothing.
enum class QuietCall : std::uint8_t { role_chain, seed_holders, missing_holders, compare_holders };

// Plain reads of one room's state that the sync reads again and again: whether the room is
// deleted or left or must be rejoined, its read position, and whether a repair, outgoing entries
// or (under the room "") Welcomes wait.
enum class RoomFact : std::uint8_t {
    deleted,
    left,
    must_rejoin,
    next_seq,
    repair_waits,
    outbox_waits,
    welcomes_wait,
};
inline constexpr std::size_t room_fact_count = 7;

class StoreMemo {
public:
    // Forgets what was kept under an older change mark. False (and nothing kept may be used)
    // while a transaction or savepoint of the caller's is open.
    Result<bool> current(db::Connection &conn);
    const std::optional<db::ChangeMark> &mark() const { return mark_; }

    std::optional<std::optional<std::pair<std::string, Bytes>>> identity;

    // Whether the call with these inputs changed nothing at the current mark, at a time no
    // later than `now`. Only after current() gave true.
    bool quiet(QuietCall call, std::string_view room, const Bytes &inputs, std::int64_t now) const;
    void note_quiet(QuietCall call, std::string_view room, Bytes inputs, std::int64_t at);

    // A room's fact as read at the current mark, if it was. Only after current() gave true.
    std::optional<std::int64_t> fact(RoomFact what, std::string_view room) const;
    void keep_fact(RoomFact what, std::string_view room, std::int64_t value);

    // Members of a room read from the tree stored under `token` in the group `group`.
    const std::vector<std::string> *members(std::string_view room, const Bytes &group,
                                            const Bytes &token) const;
    void keep_members(std::string_view room, Bytes group, Bytes token,
                      std::vector<std::string> list);

private:
    struct Quiet {
        Bytes inputs; // a hash of them
        std::int64_t at = 0;
    };
    struct Members {
        Bytes group, token;
        std::vector<std::string> list;
    };
    std::optional<db::ChangeMark> mark_;
    std::map<std::pair<QuietCall, std::string>, Quiet> quiet_;
    std::map<std::string, Members, std::less<>> members_;
    std::map<std::string, std::array<std::optional<std::int64_t>, room_fact_count>, std::less<>>
        facts_;
};

// The fact that `read()` gives (a store Result of a bool or a whole number), taken from the memo
// while the database is as when it was last read; outside a caller's transaction the answer is
// kept.
template <class F>
auto remembered(db::Connection &conn, StoreMemo &memo, RoomFact what, std::string_view room,
                F &&read) -> decltype(read()) {
    using T = typename decltype(read())::value_type;
    auto fresh = memo.current(conn);
    if (!fresh)
        return std::unexpected(fresh.error());
    if (*fresh)
        if (auto kept = memo.fact(what, room))
            return static_cast<T>(*kept);
    auto value = read();
    if (value && *fresh)
        memo.keep_fact(what, room, static_cast<std::int64_t>(*value));
    return value;
}

// The same for a read of waiting work (a list, or an optional), where only "none waits" is
// kept: an empty value comes from the memo while the database is unchanged.
template <class F>
auto remembered_none(db::Connection &conn, StoreMemo &memo, RoomFact what, std::string_view room,
                     F &&read) -> decltype(read()) {
    using T = typename decltype(read())::value_type;
    auto none = [](const T &v) {
        if constexpr (requires { v.empty(); })
            return v.empty();
        else
            return !v.has_value();
    };
    auto fresh = memo.current(conn);
    if (!fresh)
        return std::unexpected(fresh.error());
    if (*fresh && memo.fact(what, room) == 0)
        return T{};
    auto value = read();
    if (value && *fresh && none(*value))
        memo.keep_fact(what, room, 0);
    return value;
}

// A hash of the texts, each taken with its length, for StoreMemo::quiet.
Bytes inputs_hash(const std::vector<std::string_view> &texts);

// Runs `body` unless a call with the same inputs changed nothing since the database last
// changed; a run that changes nothing is remembered. Clock-dependent checks only pass more
// records as time goes on, so a quiet call stays quiet at a later time.
template <class F>
Result<void> unless_quiet(db::Connection &conn, StoreMemo &memo, QuietCall call,
                          std::string_view room, Bytes inputs, F &&body) {
    auto fresh = memo.current(conn);
    if (!fresh)
        return std::unexpected(fresh.error());
    if (*fresh) {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        if (memo.quiet(call, room, inputs, *now))
            return {};
    }
    const auto before = memo.mark();
    if (auto r = body(); !r || !*fresh)
        return r;
    // Still the same mark: the call wrote nothing, and nobody else did.
    auto still = memo.current(conn);
    if (!still)
        return std::unexpected(still.error());
    auto after = wallclock::now_ms();
    if (!after)
        return std::unexpected(after.error());
    if (*still && memo.mark() == before)
        memo.note_quiet(call, room, std::move(inputs), *after);
    return {};
}

} // namespace store
