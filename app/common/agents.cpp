#include "app/common/agents.h"

#include "core/records/agent.h"

#include <algorithm>

namespace agents {

namespace {

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

std::expected<AgentRoom, std::string> read_room(const json::Sorted &value) {
    AgentRoom room;
    const json::Sorted *label = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("label"); it != value.end())
            label = &*it;
    } else if (value.is_array()) {
        if (value.size() > 5)
            return std::unexpected("a room holds at most five values");
        if (!value.empty())
            label = &value[0];
    } else {
        return std::unexpected("a room is not an object");
    }
    if (label && !label->is_null()) {
        if (!label->is_string())
            return std::unexpected("a room's label is not text");
        room.label = label->get<std::string>();
    }
    return room;
}

} // namespace

std::expected<AgentRecord, std::string> AgentRecord::from_value(std::string_view id,
                                                                const json::Sorted &value) {
    const std::string agent(id);
    if (!value.is_object())
        return std::unexpected("the setting for agent " + agent + " is not an object");
    AgentRecord record;
    record.id = agent;
    if (auto it = value.find("deleted"); it != value.end() && it->is_boolean() && it->get<bool>()) {
        record.deleted = true;
        return record;
    }
    auto name = value.find("name");
    if (name == value.end() || !name->is_string())
        return std::unexpected("the setting for agent " + agent + " has no name");
    record.name = name->get<std::string>();
    if (auto rooms = value.find("rooms"); rooms != value.end()) {
        if (!rooms->is_object())
            return std::unexpected("the rooms of agent " + agent + " are not an object");
        for (const auto &[room, entry] : rooms->items()) {
            auto read = read_room(entry);
            if (!read)
                return std::unexpected("the rooms of agent " + agent +
                                       " are damaged: " + read.error());
            record.rooms.emplace(room, std::move(*read));
        }
    }
    return record;
}

std::expected<std::optional<AgentRecord>, std::string> agent_from_store(store::Store &store,
                                                                        std::string_view id) {
    auto value = store.setting("agent." + std::string(id));
    if (!value)
        return std::unexpected("the agent record could not be read: " + value.error().message());
    if (!*value)
        return std::optional<AgentRecord>{};
    auto record = AgentRecord::from_value(id, **value);
    if (!record)
        return std::unexpected(record.error());
    return std::optional<AgentRecord>{std::move(*record)};
}

std::string own_agent_label(const AgentRecord &record, std::string_view room) {
    auto it = record.rooms.find(std::string(room));
    if (it != record.rooms.end() && it->second.label && !it->second.label->empty())
        return record.name + " · " + *it->second.label;
    return record.name;
}

std::expected<std::string, std::string>
person_display_name(store::Store &store, std::string_view room, std::string_view person) {
    auto shown = store.display_name(room, person);
    if (!shown)
        return std::unexpected("the display name of a person could not be read: " +
                               shown.error().message());
    if (*shown)
        return **shown;
    auto nickname = store.person_nickname(person);
    if (!nickname)
        return std::unexpected("the nickname of a person could not be read: " +
                               nickname.error().message());
    return nickname->value_or("unknown person");
}

std::expected<std::optional<std::string>, std::string>
agent_mention_name(store::Store &store, std::string_view room,
                   const std::optional<std::string> &own_person, const message::Mention &mention) {
    if (!mention.agent)
        return std::optional<std::string>{};
    if (own_person && *own_person == mention.person) {
        auto record = agent_from_store(store, *mention.agent);
        if (!record)
            return std::unexpected(record.error());
        if (!*record || (*record)->deleted)
            return std::optional<std::string>{"my agent"};
        return std::optional<std::string>{own_agent_label(**record, room)};
    }
    auto name = person_display_name(store, room, mention.person);
    if (!name)
        return std::unexpected(name.error());
    return std::optional<std::string>{"Bot " + *name};
}

std::string provider_with_model(std::string_view provider,
                                const std::optional<std::string> &model) {
    std::string word = provider == "anthropic"      ? "Anthropic"
                       : provider == "ollama-cloud" ? "Ollama cloud"
                       : provider == "ollama-local" ? "Ollama on the owner's computer"
                       : provider == "other"        ? "other"
                                                    : "another provider";
    if (model && !blank(*model))
        word += " · " + *model;
    return word;
}

std::string stated_provider_words(const std::vector<Stated> &stated) {
    if (stated.empty())
        return "provider not stated yet";
    std::vector<std::string> words;
    bool outside = false;
    for (const auto &[provider, model, is_outside] : stated) {
        words.push_back(provider_with_model(provider, model));
        outside = outside || is_outside;
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::string joined;
    for (const auto &w : words)
        joined += (joined.empty() ? "" : ", ") + w;
    if (outside)
        return joined.empty() ? "outside agent" : joined + " · outside agent";
    return joined;
}

} // namespace agents
