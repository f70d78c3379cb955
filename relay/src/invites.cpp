/*
 * Answers people's invitation requests against a monthly allowance, from a map held in memory. A
 * request enters at `handle`, which settles whose record it concerns, creates that record if it is
 * new, and then branches on the op. New invitations go through `make`, which asks `left` what
 * remains of the allowance; `left` counts the stored invitations by creation time, so there is no
 * counter to keep in step or to set back when a month begins. The test requests change the same
 * records that the ordinary ones read.
 */
#include "relay/src/invites.h"
#include "relay/src/reply.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <algorithm>
#include <chrono>

namespace relay {

namespace {

// The first millisecond of the UTC month that `now` lies in, and of the month after it.
std::pair<std::int64_t, std::int64_t> month_of(std::int64_t now) {
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(now)));
    const year_month_day ymd(day);
    const year_month first = ymd.year() / ymd.month();
    const auto ms = [](year_month ym) {
        return duration_cast<milliseconds>(sys_days(ym / 1).time_since_epoch()).count();
    };
    // Adding a month to a `year_month` carries into the next year after December. For a `now` in
    // January 1970 the pair is {0, 2678400000}, 31 days of milliseconds.
    return {ms(first), ms(first + months(1))};
}

std::optional<std::string> invite_text(const json::Sorted &frame, const char *key) {
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

json::Sorted time_or_null(const std::optional<std::int64_t> &t) {
    return t ? json::Sorted(*t) : json::Sorted(nullptr);
}

// A test's time: a whole number or null; none for anything else.
std::optional<std::optional<std::int64_t>> test_time(const json::Sorted &value) {
    if (value.is_null())
        return std::optional<std::int64_t>();
    // An unsigned value above INT64_MAX would turn negative in the signed read, so
    // 9223372036854775808 counts as no time.
    if (value.is_number_integer() &&
        (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX))
        return std::optional<std::int64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

} // namespace

// Invitations taken back or used count as well, since the creation time alone decides. The month
// is half open: one made at the first millisecond of the next month belongs to that month.
std::uint32_t Invites::left(const Person &person, std::int64_t now) {
    const auto [start, next] = month_of(now);
    std::uint32_t made = 0;
    for (const Invite &i : person.made)
        made += i.created >= start && i.created < next;
    // Guards the unsigned subtraction: a test may lower `per_month` below what was made, and 2 - 3
    // would wrap to 4294967295.
    return made >= person.per_month ? 0 : person.per_month - made;
}

// The pointer leads into `person.made`, so it holds until the next invitation is added to that
// vector, which may move its elements.
std::expected<Invites::Invite *, std::string> Invites::make(Person &person, std::int64_t now) {
    if (left(person, now) == 0)
        return std::unexpected("no invitations are left this month");
    Invite i;
    i.id = encoding::hex(crypto::random_bytes(16));
    i.code = encoding::hex(crypto::random_bytes(16));
    i.created = now;
    i.expires = now + lifetime_ms;
    person.made.push_back(std::move(i));
    return &person.made.back();
}

std::optional<RoomAnswer> Invites::handle(std::string_view identity, std::string_view op,
                                          const json::Sorted &frame, bool test_ops,
                                          std::string_view origin, std::int64_t now) {
    static constexpr std::string_view ops[] = {"invites", "invite", "inviteMail", "takeBackInvite"};
    const bool test_op = test_ops && (op == "testInviteAllowance" || op == "testInviteTimes");
    if (std::ranges::find(ops, op) == std::end(ops) && !test_op)
        return std::nullopt;
    RoomAnswer answer;
    auto reply = [&](json::Sorted r) {
        answer.reply = std::move(r);
        return answer;
    };
    // The test switches may name another person than the sender's.
    std::string who(identity.substr(0, identity.find('/')));
    if (test_op)
        if (auto named = invite_text(frame, "person"))
            who = *named;
    // Inserts a record with the default allowance for a person not seen before, so even a mere
    // listing leaves an entry.
    Person &person = people_[who];
    // The search stays within `person.made`, so the id of someone else's invitation is answered
    // like an unknown one.
    auto find = [&](const std::optional<std::string> &id) -> Invite * {
        for (Invite &i : person.made)
            if (id && i.id == *id)
                return &i;
        return nullptr;
    };

    if (op == "invites") {
        const std::uint32_t left_now = left(person, now);
        json::Sorted v = json::Sorted::object();
        v["left"] = left_now;
        v["perMonth"] = person.per_month;
        // `nextAt` is null while some are left. Otherwise a time set by a test goes first, which
        // may itself be a JSON null, and then the start of the next month.
        v["nextAt"] = left_now > 0     ? json::Sorted(nullptr)
                      : person.next_at ? *person.next_at
                                       : json::Sorted(month_of(now).second);
        json::Sorted rows = json::Sorted::array();
        for (auto it = person.made.rbegin(); it != person.made.rend(); ++it) {
            json::Sorted row = json::Sorted::object();
            row["id"] = it->id;
            row["created"] = it->created;
            row["expires"] = time_or_null(it->expires);
            row["usedAt"] = time_or_null(it->used_at);
            row["takenBack"] = it->taken_back;
            rows.push_back(std::move(row));
        }
        v["invites"] = std::move(rows);
        return reply(ok(std::move(v)));
    }
    if (op == "invite" || op == "inviteMail") {
        std::optional<std::string> email;
        if (op == "inviteMail") {
            email = invite_text(frame, "email");
            if (!email || email->find('@') == std::string::npos)
                return reply(refusal("inviteMail needs an email address"));
        }
        auto made = make(person, now);
        if (!made)
            return reply(refusal(made.error()));
        json::Sorted v = json::Sorted::object();
        v["id"] = (*made)->id;
        v["expires"] = time_or_null((*made)->expires);
        // An invitation with an address keeps the address in its record, and its code stays out of
        // the answer; otherwise the asker gets code and link.
        if (email) {
            (*made)->email = std::move(email);
        } else {
            v["code"] = (*made)->code;
            v["link"] = std::string(origin) + "/join/" + (*made)->code;
        }
        return reply(ok(std::move(v)));
    }
    if (op == "takeBackInvite") {
        Invite *i = find(invite_text(frame, "invite"));
        if (!i)
            return reply(refusal("no such invitation"));
        if (i->used_at)
            return reply(refusal("the invitation was used already"));
        // Taking back twice is answered ok both times. The allowance does not grow again by it.
        i->taken_back = true;
        return reply(ok());
    }
    if (op == "testInviteAllowance") {
        auto per_month = frame.find("perMonth");
        if (per_month != frame.end()) {
            if (!per_month->is_number_unsigned() || per_month->get<std::uint64_t>() > UINT32_MAX)
                return reply(refusal("testInviteAllowance needs a whole perMonth"));
        }
        // Works on a copy: `perMonth` is checked above and `nextAt` below before the record
        // changes, so a refused request leaves both as they were.
        std::optional<json::Sorted> next_at = person.next_at;
        if (auto next = frame.find("nextAt"); next != frame.end()) {
            if (!test_time(*next))
                return reply(refusal("testInviteAllowance needs a whole number or null nextAt"));
            next_at = *next;
        }
        if (per_month != frame.end())
            person.per_month = per_month->get<std::uint32_t>();
        person.next_at = std::move(next_at);
        return reply(ok());
    }
    // testInviteTimes: every value is checked before any is set.
    Invite *i = find(invite_text(frame, "invite"));
    if (!i)
        return reply(refusal("no such invitation"));
    std::optional<std::int64_t> created = i->created, expires = i->expires, used_at = i->used_at;
    for (auto [key, slot] : {std::pair{"created", &created}, std::pair{"expires", &expires},
                             std::pair{"usedAt", &used_at}})
        if (auto it = frame.find(key); it != frame.end()) {
            // `created` alone may not be null, as its field in `Invite` has no empty state.
            auto t = test_time(*it);
            if (!t || (!*t && slot == &created))
                return reply(refusal(std::string("testInviteTimes needs a whole number") +
                                     (slot == &created ? "" : " or null") + " for " + key));
            *slot = *t;
        }
    i->created = *created;
    i->expires = expires;
    i->used_at = used_at;
    return reply(ok());
}

} // namespace relay
