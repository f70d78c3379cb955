// Agents as the account keeps them: the agent records of the synced settings, their checks and
// readers, how an agent is named in a room, and the words for its stated providers.
#pragma once

#include "core/records/json.h"
#include "core/records/message.h"
#include "core/records/react.h"
#include "core/store/store.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// One agent's settings for a room.
struct AgentRoom {
    std::optional<std::string> label; // shown after the agent's name in that room
    std::vector<std::string> orders;  // for that room only, after the general orders
    react::Reacts reacts = react::Reacts::Mine;
    react::Answers answers = react::Answers::Review;
    bool files = true; // the agent may attach files there
    bool operator==(const AgentRoom &) const = default;
};

// An agent as the whole account knows it: the synced setting "agent.{id}". A deleted record
// keeps only its id and stays so that every device learns of the deletion.
struct AgentRecord {
    std::string id; // from the setting's name, never stored inside the value
    std::string name;
    std::vector<std::string> orders; // trimmed, none empty
    std::optional<std::string> model;
    std::optional<std::string> provider; // a provider word; required for an outside agent
    std::int64_t created = 0;            // ms since 1970; 0 when unknown
    std::map<std::string, AgentRoom> rooms;
    std::uint32_t per_minute = 1; // posts a minute, 1 to 600
    bool deleted = false;
    bool outside = false; // runs elsewhere, through a connector; never run on this computer
    bool operator==(const AgentRecord &) const = default;

    // Reads the setting's value tolerantly (unknown keys ignored, missing ones defaulted). A value
    // whose "deleted" is true is the deleted record whatever else it holds. Fails with the first
    // broken rule: "the setting for agent {} is not an object", "... has no name", "the rooms of
    // agent {} are not an object", "the rooms of agent {} are damaged: {}", the orders', posting
    // limit's, outside flag's, provider's and model's sentences.
    static std::expected<AgentRecord, std::string> from_value(std::string_view id,
                                                              const ::json::Sorted &value);
    // The value to store, keys in byte order: {"deleted":true} for a deleted record; otherwise
    // name, created, rooms and perMinute, with orders, outside, provider and model when set.
    ::json::Sorted to_value() const;
    // The general orders, then the room's own ones.
    std::vector<std::string> orders_for(std::string_view room) const;
};

// The trimmed name, or "an agent needs a name", "an agent's name is at most 40 characters",
// "an agent's name cannot hold control characters".
std::expected<std::string, std::string> check_agent_name(std::string_view name);
// The limit itself for 1 to 600, else "a posting limit is a whole number from 1 to 600".
std::expected<std::uint32_t, std::string> check_per_minute(std::uint32_t per_minute);

// The record of the setting "agent.{id}", none when there is no such setting; "the agent record
// could not be read: {}" or the record's own reading error.
std::expected<std::optional<AgentRecord>, std::string> agent_from_store(store::Store &store,
                                                                        std::string_view id);
// Every record of the account (settings "agent." and a valid agent id; others are skipped),
// deleted ones included, sorted by name and then id; "the agent records could not be read: {}"
// or the first damaged record's error, and then no list.
std::expected<std::vector<AgentRecord>, std::string> agents_from_store(store::Store &store);

// One warning about an agent's settings in a room as the front end receives it.
struct WarningView {
    std::string code;   // the sign's kind word
    std::string reason; // the sign's text
    bool operator==(const WarningView &) const = default;

    static WarningView from_sign(const react::WarningSign &sign);
    // {"code", "reason"} in that order.
    ::json::Ordered to_value() const;
};

// The name, or "{name} · {label}" when the record's settings for the room carry a label.
std::string own_agent_label(const AgentRecord &record, std::string_view room);

// The person's display name for the room, else the pinned nickname, else "unknown person"; an
// empty name or a failed read counts as none, so this never fails.
std::string person_display_name(store::Store &store, std::string_view room,
                                std::string_view person);

// None for a person mention. For one of this person's agents: "my agent" when its record is
// absent or deleted, else own_agent_label; for another person's agent "Bot {}" with that
// person's display name in the room.
std::expected<std::optional<std::string>, std::string>
agent_mention_name(store::Store &store, std::string_view room,
                   const std::optional<std::string> &own_person, const message::Mention &mention);

// "Anthropic", "Ollama cloud", "Ollama on the owner's computer", "other" or "another provider",
// with " · {model}" for a model that is not blank.
std::string provider_with_model(std::string_view provider, const std::optional<std::string> &model);

// The sorted distinct provider_with_model texts of the statements joined by ", ", followed by
// " · outside agent" when any of them is an outside agent's; "provider not stated yet" for none.
std::string stated_provider_words(const std::vector<store::StatedProvider> &stated);

} // namespace agents
