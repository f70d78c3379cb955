// What an agent reacts to in a room and how it answers, the warnings shown for those settings,
// and the pure decision that turns a new room message into an automatic answer request.
#pragma once

#include "core/records/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace react {

// What the agent reacts to: only explicit asks, its owner's mentions, anyone's mentions, or
// every new message.
class Reacts {
public:
    enum Value { Click, Mine, Anyone, Every };
    constexpr Reacts(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    // Exactly "click", "mine", "anyone" or "every"; otherwise the error sentence.
    static std::expected<Reacts, std::string> parse(std::string_view text);
    std::string_view text() const;

private:
    Value v_;
};

// How the agent answers: drafts for the owner's review, or posts of its own.
class Answers {
public:
    enum Value { Review, Own };
    constexpr Answers(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    // Exactly "review" or "own"; otherwise the error sentence.
    static std::expected<Answers, std::string> parse(std::string_view text);
    std::string_view text() const;

private:
    Value v_;
};

// Both are written as their text; readers take only such a string and name the allowed words.
::json::Ordered to_json(Reacts r);
::json::Ordered to_json(Answers a);
std::expected<Reacts, std::string> reacts_from_json(const ::json::Ordered &v);
std::expected<Answers, std::string> answers_from_json(const ::json::Ordered &v);

struct WarningSign {
    std::string text;
    std::string kind; // "private", "own", "anyone", "every" or "tools"
    bool operator==(const WarningSign &) const = default;
};

// The warnings for an agent's settings in a room, in the order private, own, anyone/every, tools.
std::vector<WarningSign> warning_signs(const std::optional<std::string> &warning, Answers answers,
                                       Reacts reacts, bool tool_does_more_than_read);

// True for get, read, list, find, show, view, query, fetch and search (trimmed, ASCII case
// ignored).
bool action_is_reading(std::string_view action);
// True when at least one action is not a reading one.
bool actions_more_than_reading(const std::vector<std::string> &actions);

// "auto-" and the first 48 hex digits of SHA-256("quendal auto start\n" agent "\n" room "\n"
// message): the same on every device.
std::string auto_request_id(std::string_view agent, std::string_view room,
                            std::string_view message);

// A new room message as the automatic start sees it.
struct NewMessage {
    std::optional<std::string> agent; // the author's agent id when an agent wrote it
    std::string id;
    std::string person;
    std::int64_t at = 0;
    bool by_person = false;
    bool mentions_agent = false;
};

struct Start {
    std::string request;
    std::string start; // "mention" or "every"
    std::string mode;  // "review" or "own"
    bool operator==(const Start &) const = default;
};
struct Suspicious {
    std::string message;
    bool operator==(const Suspicious &) const = default;
};
using AutoStart = std::variant<Start, Suspicious>;

// Whether the message starts the agent: nothing, a Start to send, or Suspicious when it would
// start the agent but is suspicious (this wins over the too-many flag).
std::optional<AutoStart> automatic_start(std::string_view agent, std::string_view room,
                                         std::string_view owner, Answers answers, Reacts reacts,
                                         const NewMessage &message, std::int64_t now,
                                         bool too_many_in_a_row, bool suspicious);

// "{asker} asks {agent} to reply".
std::string mention_notification(std::string_view asker, std::string_view agent_name);

} // namespace react
