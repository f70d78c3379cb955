/*
 * Converts an agent's two settings, what it reacts to and how its answers go out, between words
 * and values, and decides from them whether a new message starts the agent. Settings are read
 * through the parse methods, also when they come from JSON, and the resulting values drive both
 * the warning signs and the start decision. A start carries a request id derived from the agent,
 * room and message. No state is kept between calls: the time, the run limit and the suspicion
 * verdict come in as arguments.
 */
#include "core/records/react.h"

#include "core/records/quoted.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <algorithm>
#include <array>
#include <limits>

namespace react {

namespace {

// The position of a word is its numeric Value: parse casts the index and text() indexes with it.
// Reordering or inserting a word here needs the same change in the enum.
constexpr std::array<std::string_view, 4> reacts_words = {"click", "mine", "anyone", "every"};
constexpr std::array<std::string_view, 2> answers_words = {"review", "own"};

std::string unknown_variant(const json::Ordered &v, std::string_view expected) {
    return "unknown variant " + (v.is_string() ? quoted::quote(v.get<std::string>()) : v.dump()) +
           ", expected one of " + std::string(expected);
}

// Clamps instead of overflowing. Overflow with a negative b means the true result is too large, so
// 0 minus the smallest int64 gives the largest one.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::expected<Reacts, std::string> Reacts::parse(std::string_view text) {
    for (std::size_t i = 0; i < reacts_words.size(); ++i)
        if (text == reacts_words[i])
            return Reacts(static_cast<Value>(i));
    return std::unexpected("what the agent reacts to must be click, mine, anyone or every, not " +
                           quoted::quote(text));
}

std::string_view Reacts::text() const {
    return reacts_words[v_];
}

std::expected<Answers, std::string> Answers::parse(std::string_view text) {
    for (std::size_t i = 0; i < answers_words.size(); ++i)
        if (text == answers_words[i])
            return Answers(static_cast<Value>(i));
    return std::unexpected("the answers must be review or own, not " + quoted::quote(text));
}

std::string_view Answers::text() const {
    return answers_words[v_];
}

json::Ordered to_json(Reacts r) {
    return std::string(r.text());
}
json::Ordered to_json(Answers a) {
    return std::string(a.text());
}

// A failed parse drops its own error text, so wrong words and non-strings share one form: the
// number 5 gives "unknown variant 5, expected one of click, mine, anyone, every".
std::expected<Reacts, std::string> reacts_from_json(const json::Ordered &v) {
    if (v.is_string())
        if (auto r = Reacts::parse(v.get<std::string>()))
            return *r;
    return std::unexpected(unknown_variant(v, "click, mine, anyone, every"));
}

std::expected<Answers, std::string> answers_from_json(const json::Ordered &v) {
    if (v.is_string())
        if (auto a = Answers::parse(v.get<std::string>()))
            return *a;
    return std::unexpected(unknown_variant(v, "review, own"));
}

std::vector<WarningSign> warning_signs(const std::optional<std::string> &warning, Answers answers,
                                       Reacts reacts, bool tool_does_more_than_read) {
    std::vector<WarningSign> out;
    if (warning)
        out.push_back({*warning, "private"});
    if (answers == Answers::Own)
        out.push_back({"this agent posts on its own, without your review", "own"});
    if (reacts == Reacts::Anyone)
        out.push_back({"this agent answers when anyone mentions it", "anyone"});
    else if (reacts == Reacts::Every)
        out.push_back({"this agent answers every new message", "every"});
    if (tool_does_more_than_read)
        out.push_back({"a tool this agent may use can do more than read", "tools"});
    return out;
}

// The whole trimmed word must match, ignoring ASCII case: "List" counts as reading, "list_files"
// does not. An unknown action therefore counts as doing more than reading.
bool action_is_reading(std::string_view action) {
    std::string word(utf8::trim(action));
    for (char &c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 9> reading = {
        "get", "read", "list", "find", "show", "view", "query", "fetch", "search"};
    return std::find(reading.begin(), reading.end(), word) != reading.end();
}

bool actions_more_than_reading(const std::vector<std::string> &actions) {
    return std::any_of(actions.begin(), actions.end(),
                       [](const std::string &a) { return !action_is_reading(a); });
}

// The same three inputs give the same id, so a message handled twice yields one request id. The
// line feeds keep the parts apart: "ab" with "c" hashes differently from "a" with "bc". The result
// is "auto-" and 48 of the 64 hex digits.
std::string auto_request_id(std::string_view agent, std::string_view room,
                            std::string_view message) {
    std::string text = "quendal auto start\n";
    text.append(agent).append("\n").append(room).append("\n").append(message);
    return "auto-" + encoding::hex(crypto::sha256(crypto::view(text))).substr(0, 48);
}

std::optional<AutoStart> automatic_start(std::string_view agent, std::string_view room,
                                         std::string_view owner, Answers answers, Reacts reacts,
                                         const NewMessage &m, std::int64_t now,
                                         bool too_many_in_a_row, bool suspicious) {
    if (reacts == Reacts::Click)
        return std::nullopt;
    // Keeps the agent from answering itself. The owner must match too, so an equal agent id under
    // another person is not skipped.
    if (m.agent && *m.agent == agent && m.person == owner)
        return std::nullopt;
    // A difference of exactly 3600000 still starts, 3600001 does not; a message stamped later than
    // now gives a negative difference and passes.
    if (saturating_sub(now, m.at) > 3600000)
        return std::nullopt;
    std::string start;
    switch (reacts) {
    case Reacts::Mine:
        if (!m.mentions_agent || !m.by_person || m.person != owner)
            return std::nullopt;
        start = "mention";
        break;
    case Reacts::Anyone:
        if (!m.mentions_agent)
            return std::nullopt;
        start = "mention";
        break;
    // Only Every reaches this branch, as Click has returned above; it needs no mention.
    default:
        start = "every";
        break;
    }
    // Comes after the reaction rules, so a message that would not start the agent is not reported,
    // and before the run limit, so a suspicious one is reported even when that limit is reached.
    if (suspicious)
        return Suspicious{m.id};
    if (too_many_in_a_row)
        return std::nullopt;
    return Start{auto_request_id(agent, room, m.id), start,
                 answers == Answers::Own ? "own" : "review"};
}

std::string mention_notification(std::string_view asker, std::string_view agent_name) {
    return std::string(asker) + " asks " + std::string(agent_name) + " to reply";
}

} // namespace react
