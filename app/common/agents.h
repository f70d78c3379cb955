// Agents as the room commands see them: the account's agent record (the fields the message list
// and mentions read), how an agent is named in a room, and the words for its stated providers.
#pragma once

#include "core/records/message.h"
#include "core/store/store.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace agents {

// One agent's settings for a room; only the label is read here.
struct AgentRoom {
    std::optional<std::string> label;
};

// An agent as the account keeps it in the synced setting "agent.{id}": its name, whether it was
// deleted (a deleted record keeps only its id) and its rooms.
struct AgentRecord {
    std::string id;
    std::string name;
    std::map<std::string, AgentRoom> rooms;
    bool deleted = false;

    // Reads the setting's value: "the setting for agent {} is not an object", "... has no name",
    // "the rooms of agent {} are not an object", "the rooms of agent {} are damaged: {}". A value
    // whose "deleted" is true is the deleted record whatever else it holds.
    static std::expected<AgentRecord, std::string> from_value(std::string_view id,
                                                              const json::Sorted &value);
};

// The record of the setting "agent.{id}", none when there is no such setting; "the agent record
// could not be read: {}" or the record's own reading error.
std::expected<std::optional<AgentRecord>, std::string> agent_from_store(store::Store &store,
                                                                        std::string_view id);

// The name, or "{name} · {label}" when the record's settings for the room carry a label.
std::string own_agent_label(const AgentRecord &record, std::string_view room);

// The person's display name for the room, else the pinned nickname, else "unknown person".
std::expected<std::string, std::string>
person_display_name(store::Store &store, std::string_view room, std::string_view person);

// None for a person mention. For one of this person's agents: "my agent" when its record is
// absent or deleted, else own_agent_label; for another person's agent "Bot {}" with that
// person's display name in the room.
std::expected<std::optional<std::string>, std::string>
agent_mention_name(store::Store &store, std::string_view room,
                   const std::optional<std::string> &own_person, const message::Mention &mention);

// "Anthropic", "Ollama cloud", "Ollama on the owner's computer", "other" or "another provider",
// with " · {model}" for a model that is not blank.
std::string provider_with_model(std::string_view provider, const std::optional<std::string> &model);

// One stated provider: (provider, model, outside flag).
using Stated = std::tuple<std::string, std::optional<std::string>, bool>;
// The sorted distinct provider words joined by ", ", with " · outside agent" (or "outside agent"
// alone) when any entry is an outside agent; "provider not stated yet" for none.
std::string stated_provider_words(const std::vector<Stated> &stated);

} // namespace agents
