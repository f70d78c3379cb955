// The hourly key-reset check (net::Client::check_key_resets): which of the people in this
// store's rooms reset their account key since the last check, each one looked up in the
// directory and recorded as a waiting key change when the key differs from the pinned one.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"

#include <algorithm>
#include <limits>

namespace net {

namespace {

// A keyResets request names at most this many people, so 2500 people go out as three requests of
// 1000, 1000 and 500.
constexpr std::size_t chunk_size = 1000;
// Counted on the steady clock from the later of the last success and the last failure, so a failed
// check also waits this long before it is due again.
constexpr auto check_interval = std::chrono::seconds(3600);

// The other people of every room, deleted and left ones included, sorted by bytes.
Result<std::vector<std::string>> people_to_ask(store::Store &st, std::string_view own) {
    auto rooms = st.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    // The set drops repeats, since one person can have several devices in a room and share several
    // rooms, and it also yields the sorted order.
    std::set<std::string> people;
    for (const auto &room : *rooms) {
        auto members = st.members(room);
        if (!members)
            return std::unexpected(Error::store(members.error()));
        for (const auto &identity : *members) {
            auto person = person_of(identity);
            // One unreadable identity fails the whole list, so the check ends before a request
            // goes out rather than running with someone silently left out.
            if (!person)
                return std::unexpected(person.error());
            if (*person != own)
                people.emplace(*person);
        }
    }
    return std::vector<std::string>(people.begin(), people.end());
}

// Looks the reset person up and records a key change when the directory's key is not the
// pinned one; true when it recorded one.
Result<bool> record_if_changed(Client &c, const std::string &person) {
    auto reply = c.request("personDevices", person_frame(person));
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->err)
        return std::unexpected(
            Error::refused("the directory does not hold " + person + ": " + *reply->err));
    auto answer = person_devices_keys(reply->ok_value);
    if (!answer)
        return std::unexpected(
            Error::protocol("the directory answer for " + person + " is missing its account key"));
    // Must come before the key in the answer is used: otherwise another person's key could be
    // recorded as this person's change.
    if (!answer_belongs_to(person, answer->person, answer->nickname))
        return std::unexpected(
            Error::protocol("the server answered a different person than asked for"));
    store::Store &st = c.store();
    auto pinned = st.person_account_key(person);
    if (!pinned)
        return std::unexpected(Error::store(pinned.error()));
    // With no pinned key there is nothing to compare against, and an equal key means nothing
    // changed; both end without a write.
    if (!*pinned || **pinned == answer->account_key)
        return false;
    auto nickname = st.person_nickname(person);
    if (!nickname)
        return std::unexpected(Error::store(nickname.error()));
    // A nickname that does not fit the stored one ends in a refusal before anything is recorded.
    if (auto fits = nickname_to_trust(*nickname, answer->nickname); !fits)
        return std::unexpected(Error::refused(fits.error()));
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (auto r = st.record_key_change(person, **pinned, answer->account_key, *now); !r)
        return std::unexpected(Error::store(r.error()));
    return true;
}

} // namespace

Result<KeyResets> key_resets_answer(const json::Sorted &answer) {
    const auto &people = field(answer, "people");
    if (!people.is_array())
        return std::unexpected(Error::protocol("a keyResets answer has no people list"));
    KeyResets out;
    for (const auto &p : people) {
        if (!p.is_string())
            return std::unexpected(
                Error::protocol("a keyResets answer names something that is not an account id"));
        out.people.push_back(p.get<std::string>());
    }
    const auto &at = field(answer, "at");
    // The unsigned case must be tested first, because is_number_integer is also true for unsigned
    // values. A value above the int64 maximum would turn negative in the cast, so it is refused
    // instead.
    if (at.is_number_unsigned()) {
        if (at.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(Error::protocol("a keyResets answer has no time"));
        out.at = static_cast<std::int64_t>(at.get<std::uint64_t>());
    } else if (at.is_number_integer()) {
        // Values held as signed integers reach this branch; 0 and up pass, so out.at cannot be
        // negative whichever branch set it.
        if (at.get<std::int64_t>() < 0)
            return std::unexpected(Error::protocol("a keyResets answer has a negative time"));
        out.at = at.get<std::int64_t>();
    } else {
        return std::unexpected(Error::protocol("a keyResets answer has no time"));
    }
    return out;
}

std::optional<std::int64_t> smallest_key_reset_at(const std::vector<std::int64_t> &times) {
    if (times.empty())
        return std::nullopt;
    // On an empty vector min_element returns the end, which must not be dereferenced, hence the
    // check above. Times 300, 120 and 500 give 120.
    return *std::ranges::min_element(times);
}

// The settle wait's test clock is not read here: tests use it as a hook on that wait.
Client::Instant Client::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

// Due at once when neither a success nor a failure is noted; otherwise the interval runs from the
// later of the two.
bool Client::key_reset_check_due(std::optional<Instant> now) const {
    if (!key_reset_ok_ && !key_reset_failed_)
        return true;
    // With a success at second 100 and a failure at second 2000, the next check is due from second
    // 5600, not 3700. If just one of them is set, the value_or chain picks that one.
    const Instant last = key_reset_ok_ && key_reset_failed_
                             ? std::max(*key_reset_ok_, *key_reset_failed_)
                             : key_reset_ok_.value_or(key_reset_failed_.value_or(Instant{}));
    return now.value_or(monotonic_now()) - last >= check_interval;
}

// Removes the waiting KeyReset notices and, if there was at least one, forgets both check times,
// which makes key_reset_check_due answer true at once. Several notices have the same effect as
// one, and other kinds stay in the list.
void Client::take_key_reset_notices() {
    drain_incoming();
    if (std::erase_if(notices_, [](const Notice &n) { return n.is<Notice::KeyReset>(); }) == 0)
        return;
    key_reset_ok_.reset();
    key_reset_failed_.reset();
}

// Writes one of the two times and leaves the other as it was; key_reset_check_due then compares
// them.
void Client::note_key_reset_check(bool ok, std::optional<Instant> at) {
    (ok ? key_reset_ok_ : key_reset_failed_) = at.value_or(monotonic_now());
}

// Asks about everyone in chunks, follows up each person named, and returns those for whom a change
// was recorded. The new check time is stored after the last chunk, so an error on the way leaves
// the old time in place and the next check covers the same span again. Success is noted here; an
// error return notes nothing.
Result<std::vector<std::string>> Client::check_key_resets() {
    auto own = person();
    if (!own)
        return std::unexpected(own.error());
    auto people = people_to_ask(store_, *own);
    if (!people)
        return std::unexpected(people.error());
    std::vector<std::string> recorded;
    if (people->empty()) {
        // With nobody to ask about, the check counts as done without a request, and the stored
        // time stays as it is.
        note_key_reset_check(true);
        return recorded;
    }
    auto since = store_.key_reset_check();
    if (!since)
        return std::unexpected(Error::store(since.error()));
    std::vector<std::int64_t> times;
    for (std::size_t start = 0; start < people->size(); start += chunk_size) {
        const auto end = std::min(people->size(), start + chunk_size);
        json::Sorted body = json::Sorted::object();
        body["people"] = std::vector<std::string>(people->begin() + static_cast<long>(start),
                                                  people->begin() + static_cast<long>(end));
        // Each chunk uses the same starting time, read once before the loop, so the chunks
        // together act as one question.
        body["since"] = *since;
        auto reply = request("keyResets", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        if (reply->err)
            return std::unexpected(
                Error::refused("the relay refused the key reset check: " + *reply->err));
        auto answer = key_resets_answer(reply->ok_value);
        if (!answer)
            return std::unexpected(answer.error());
        times.push_back(answer->at);
        for (const auto &person : answer->people) {
            auto changed = record_if_changed(*this, person);
            if (!changed)
                return std::unexpected(changed.error());
            if (*changed)
                recorded.push_back(person);
        }
    }
    // The chunks are answered at different moments, so the earliest is the one to store. If two
    // chunks answer at 5000 and 5040 and someone from the first resets at 5020, storing 5040 would
    // skip that reset next time, while 5000 still covers it.
    if (auto r = store_.set_key_reset_check(smallest_key_reset_at(times).value_or(*since)); !r)
        return std::unexpected(Error::store(r.error()));
    note_key_reset_check(true);
    return recorded;
}

} // namespace net
