/*
 * Picks the new messages worth a desktop notification and words them. notifications_for filters
 * with taken, groups what is left by room, sorts the groups and asks title and body for the text;
 * body in turn uses plain_summary and cut. Those two and collapse step through UTF-8 with decode,
 * which moves on by at least one byte even over malformed input, so their loops end. Only
 * mention_names reads the store, and its map is keyed by the same positions that plain_summary
 * looks up; the rest depends on the arguments alone.
 */
#include "app/common/notify.h"

#include "app/common/agents.h"
#include "app/common/commands.h"
#include "core/records/hidden.h"
#include "core/records/message.h"

#include <algorithm>
#include <limits>

namespace notify {
namespace {

// The code point at `at` and its length in bytes; a byte that does not start a well-formed
// sequence is one character of its own (U+FFFD).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    // The caller keeps `at` below s.size(); it is not checked here.
    auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80)
        return {b, 1};
    std::size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // A stray continuation byte, 0xC0 and 0xC1 have length 0. Like a sequence cut off by the end
    // of the text, they use up a single byte, and decoding resumes at the next.
    if (n == 0 || at + n > s.size())
        return {0xFFFD, 1};
    // The mask keeps the lead byte's payload bits, and each further byte adds six. E2 82 AC starts
    // as 0x02, becomes 0x82, then 0x20AC, the euro sign.
    char32_t cp = b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[at + i]);
        // Giving length 1 rather than n means that an ordinary character after a broken sequence
        // is decoded for itself and not swallowed.
        if ((c & 0xC0) != 0x80)
            return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

// These are the code points with Unicode's White_Space property; zero-width characters such as
// U+200B are not among them.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string shown(std::string_view text) {
    // Revealing comes first, so collapse works on the text as it will be seen.
    return collapse(hidden::reveal(text));
}

// "mention:N" with N a decimal number without a leading zero that fits 64 bits.
std::optional<std::uint64_t> mention_number(std::string_view target) {
    constexpr std::string_view prefix = "mention:";
    if (!target.starts_with(prefix))
        return std::nullopt;
    std::string_view digits = target.substr(prefix.size());
    // "mention:0" passes, while "mention:" and "mention:01" do not, so each number has one
    // spelling.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap to another valid position.
        // After 1844674407370955161 a last digit 5 still fits, and 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool taken(const NewMessage &m, const std::map<std::string, Level> &levels,
           const std::optional<std::string> &room_in_view, bool focused) {
    if (m.own)
        return false;
    auto it = levels.find(m.room);
    // A room without an entry counts as level all.
    Level level = it == levels.end() ? Level(Level::all) : it->second;
    bool in_view = focused && room_in_view && *room_in_view == m.room;
    switch (level) {
    case Level::all:
        return !in_view;
    case Level::mentions:
        return m.mentions_me && !in_view;
    case Level::none:
        return false;
    }
    return false;
}

} // namespace

std::vector<Notification> notifications_for(const std::vector<NewMessage> &messages,
                                            const std::map<std::string, Level> &levels,
                                            const std::optional<std::string> &room_in_view,
                                            bool focused) {
    struct Group {
        std::string room;
        std::size_t count = 0;
        // Points into `messages`, which stays unchanged for the whole call.
        const NewMessage *newest = nullptr; // the last of those with the newest time
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> index;
    for (const auto &m : messages) {
        if (!taken(m, levels, room_in_view, focused))
            continue;
        // groups.size() is the place a new group is about to take; for a room already known,
        // emplace changes nothing and gives the place stored earlier.
        auto [it, fresh] = index.emplace(m.room, groups.size());
        if (fresh)
            groups.push_back({m.room, 0, nullptr});
        Group &g = groups[it->second];
        ++g.count;
        // With equal times the later arrival wins, while a message that arrives late with an older
        // time only raises the count.
        if (!g.newest || m.time >= g.newest->time)
            g.newest = &m;
    }
    // Every group got its first message in the step that created it, so newest is never null here.
    // Sorting makes the places in `index` stale; it must not be used after this.
    std::sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
        if (a.newest->time != b.newest->time)
            return a.newest->time > b.newest->time;
        return a.room < b.room;
    });
    std::vector<Notification> out;
    for (const auto &g : groups) {
        // At most five come out: five rooms show all five, six show four and "and 2 more chats".
        if (groups.size() > 5 && out.size() == 4) {
            out.push_back({"quendal", "and " + std::to_string(groups.size() - 4) + " more chats"});
            break;
        }
        out.push_back({title(*g.newest),
                       g.count == 1 ? body(*g.newest) : std::to_string(g.count) + " new messages"});
    }
    return out;
}

std::string title(const NewMessage &m) {
    if (m.private_chat)
        return shown(m.sender);
    return shown(m.sender) + " in " + shown(m.room_name);
}

std::string body(const NewMessage &m) {
    // The order matters: the key and suspicion texts return before anything from the message's own
    // text is used.
    if (m.unaccepted_key)
        return shown("A message from " + m.sender + "'s new key, not accepted yet");
    if (m.suspicious)
        return shown("a suspicious message in " + m.room_name);
    std::string summary = plain_summary(m.text, m.mention_names);
    if (!summary.empty())
        return cut(summary, 120);
    // One plain file among photos is enough for "sent a file".
    if (std::find(m.files.begin(), m.files.end(), FileKind::file) != m.files.end())
        return "sent a file";
    if (!m.files.empty())
        return "sent a photo";
    return "sent a message";
}

std::string plain_summary(std::string_view text,
                          const std::map<std::size_t, std::string> &mention_names) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    char32_t before = 0;
    bool first = true;
    // Copies the text character by character, swapping mention links on the way: with position 0
    // named "Ann", "hi [Bob](mention:0)!" becomes "hi @Ann!". The label is dropped, so the name
    // shown is the one from the map and not what the sender typed.
    while (i < text.size()) {
        auto [cp, len] = decode(text, i);
        // After "!" the bracket opens a markdown image and after a backslash it is escaped, so
        // neither starts a mention.
        if (cp == '[' && i + 1 < text.size() && (first || (before != '!' && before != '\\'))) {
            std::size_t close = text.find(']', i + 1);
            // A label holding another "[" is refused, which leaves the match to the inner bracket:
            // "[a [Bob](mention:0)" gives "[a @Ann".
            if (close != std::string_view::npos &&
                text.substr(i + 1, close - i - 1).find('[') == std::string_view::npos &&
                close + 1 < text.size() && text[close + 1] == '(') {
                std::size_t end = text.find(')', close + 2);
                if (end != std::string_view::npos) {
                    auto n = mention_number(text.substr(close + 2, end - close - 2));
                    auto name = n && *n <= std::numeric_limits<std::size_t>::max()
                                    ? mention_names.find(static_cast<std::size_t>(*n))
                                    : mention_names.end();
                    if (name != mention_names.end()) {
                        out += '@';
                        out += name->second;
                        // Stands for the link just consumed, so a second link directly after it is
                        // recognised too.
                        before = ')';
                        first = false;
                        i = end + 1;
                        continue;
                    }
                }
            }
        }
        out.append(text.substr(i, len));
        before = cp;
        first = false;
        i += len;
    }
    // Done after the swap, so inserted names are revealed and collapsed as well.
    return collapse(hidden::reveal(out));
}

std::string cut(std::string_view text, std::size_t limit) {
    std::size_t count = 0, keep_end = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        // Remembers where the last character that may stay ends, leaving room for the ellipsis.
        // With limit 3, "abc" runs out before count reaches 3 and is returned whole, while "abcd"
        // becomes "ab…".
        if (limit > 0 && count == limit - 1)
            keep_end = i;
        if (count == limit)
            return std::string(text.substr(0, keep_end)) + "\u2026";
        i += decode(text, i).second;
    }
    return std::string(text);
}

std::string collapse(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode(text, i);
        if (white_space(cp)) {
            // White space is only noted here and written before the next visible character, so
            // leading and trailing runs vanish: " a \t b " gives "a b".
            pending = !out.empty();
        } else {
            if (pending)
                out += ' ';
            pending = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

Notification draft_notification(std::string_view agent, std::string_view room) {
    return {"quendal", shown(std::string(agent) + "'s draft is ready in " + std::string(room))};
}

bool should_notify_mention(Level level, std::string_view room,
                           const std::optional<std::string> &room_in_view, bool focused) {
    if (level == Level::none)
        return false;
    // The same in-view rule as in taken, but levels all and mentions count alike, as the caller
    // already knows this is a mention.
    return !(focused && room_in_view && *room_in_view == room);
}

std::map<std::size_t, std::string> mention_names(store::Store &store, std::string_view room,
                                                 const std::optional<std::string> &own_person,
                                                 const std::vector<message::Mention> &mentions) {
    std::map<std::size_t, std::string> names;
    for (std::size_t n = 0; n < mentions.size(); ++n) {
        // There are three outcomes: a failed look-up, a name, or success with no name, which means
        // falling back to the person's label. A failure costs only this entry, so every position
        // ends up with a name.
        auto agent = agents::agent_mention_name(store, room, own_person, mentions[n]);
        if (!agent) {
            names[n] = "unknown person";
            continue;
        }
        if (*agent) {
            names[n] = **agent;
            continue;
        }
        auto label = commands::person_label(store, room, mentions[n].person);
        names[n] = label ? label->name : std::string("unknown person");
    }
    return names;
}

} // namespace notify
