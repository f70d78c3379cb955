/*
 * Reads and writes agent records kept as settings named "agent." plus an id, and builds the names
 * and provider words shown for agents. A stored value passes through AgentRecord::from_value,
 * which checks types and ranges and stops at the first problem with a text that names the agent;
 * to_value writes the form that from_value reads back. agent_from_store and agents_from_store
 * fetch the settings and leave the parsing to it. The label functions combine records with names
 * read from the store, and nothing is cached between calls.
 */
#include "app/common/agents.h"

#include "app/outside/outside.h"
#include "core/records/agent.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"

#include <algorithm>
#include <limits>

namespace agents {

namespace {

// Empty text counts as blank, since all_of holds for an empty range. Only the six ASCII
// white-space characters are tested.
bool ascii_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// The room's orders: a list of texts, kept as stored.
std::expected<std::vector<std::string>, std::string> read_room_orders(const json::Sorted &value) {
    // Unlike the agent's own orders in from_value, these are neither trimmed nor refused when
    // empty, so they are written back exactly as they were read.
    if (!value.is_array())
        return std::unexpected("the orders are not a list");
    std::vector<std::string> orders;
    for (const auto &order : value) {
        if (!order.is_string())
            return std::unexpected("every order must be text");
        orders.push_back(order.get<std::string>());
    }
    return orders;
}

// One room's settings, from an object or from the list label, orders, reacts, answers, files;
// absent values take their defaults.
std::expected<AgentRoom, std::string> read_room_values(const json::Sorted &value) {
    // Both stored shapes are first mapped to these five pointers, so the checks below are written
    // once. A null pointer means absent and leaves the default of AgentRoom. The order of the
    // names is the order of the list form and must not change.
    const json::Sorted *fields[5] = {};
    static constexpr const char *names[5] = {"label", "orders", "reacts", "answers", "files"};
    if (value.is_object()) {
        for (int i = 0; i < 5; ++i)
            if (auto it = value.find(names[i]); it != value.end())
                fields[i] = &*it;
    } else if (value.is_array()) {
        // Guards the array of five pointers against a write past its end. Shorter lists are fine:
        // ["Ops", ["Be brief"]] sets label and orders and leaves the other three at their
        // defaults.
        if (value.size() > 5)
            return std::unexpected("more than five values");
        for (std::size_t i = 0; i < value.size(); ++i)
            fields[i] = &value[i];
    } else {
        return std::unexpected("neither an object nor a list");
    }
    AgentRoom room;
    // The label alone may be null. A null in one of the other four places is a value of the wrong
    // type and makes the room unreadable.
    if (const auto *label = fields[0]; label && !label->is_null()) {
        if (!label->is_string())
            return std::unexpected("the label is not text");
        room.label = label->get<std::string>();
    }
    if (fields[1]) {
        auto orders = read_room_orders(*fields[1]);
        if (!orders)
            return std::unexpected(orders.error());
        room.orders = std::move(*orders);
    }
    if (const auto *reacts = fields[2]) {
        if (!reacts->is_string())
            return std::unexpected("what the agent reacts to is not text");
        auto parsed = react::Reacts::parse(reacts->get<std::string>());
        if (!parsed)
            return std::unexpected(parsed.error());
        room.reacts = *parsed;
    }
    if (const auto *answers = fields[3]) {
        if (!answers->is_string())
            return std::unexpected("the answers are not text");
        auto parsed = react::Answers::parse(answers->get<std::string>());
        if (!parsed)
            return std::unexpected(parsed.error());
        room.answers = *parsed;
    }
    if (const auto *files = fields[4]) {
        if (!files->is_boolean())
            return std::unexpected("the files flag is not true or false");
        room.files = files->get<bool>();
    }
    return room;
}

std::optional<std::int64_t> whole_i64(const json::Sorted &value) {
    // The unsigned case must come first, because is_number_integer also holds for unsigned numbers
    // and would let a value above the signed maximum be converted. Numbers with a fraction part
    // match neither case and give none.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// An optional text key: absent or null gives none; "{label} is not text" for another type.
std::expected<std::optional<std::string>, std::string>
optional_text(const json::Sorted &value, const char *key, const std::string &label) {
    // Calls find by key, so the value must already be known to be an object; from_value checks
    // that at its start.
    auto it = value.find(key);
    if (it == value.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(label + " is not text");
    return std::optional<std::string>{it->get<std::string>()};
}

// Writes the object form even when the room was read from a list. Label and orders are left out
// when unset or empty, and reading such a room gives the same defaults back.
json::Sorted room_value(const AgentRoom &room) {
    json::Sorted out = json::Sorted::object();
    if (room.label)
        out["label"] = *room.label;
    if (!room.orders.empty())
        out["orders"] = room.orders;
    out["reacts"] = std::string(room.reacts.text());
    out["answers"] = std::string(room.answers.text());
    out["files"] = room.files;
    return out;
}

} // namespace

std::expected<AgentRecord, std::string> AgentRecord::from_value(std::string_view id,
                                                                const json::Sorted &value) {
    const std::string agent(id);
    if (!value.is_object())
        return std::unexpected("the setting for agent " + agent + " is not an object");
    AgentRecord record;
    record.id = agent;
    // A deleted agent is recognised before anything else is checked, so its record needs no name
    // and whatever else it holds cannot make it unreadable. Only a true boolean counts; any other
    // value of "deleted" is ignored and the record is read as a live one.
    if (auto it = value.find("deleted"); it != value.end() && it->is_boolean() && it->get<bool>()) {
        record.deleted = true;
        return record;
    }
    auto name = value.find("name");
    if (name == value.end() || !name->is_string())
        return std::unexpected("the setting for agent " + agent + " has no name");
    record.name = name->get<std::string>();

    // The creation time is the one field read leniently: a value that is not a whole number in
    // range becomes 0 instead of failing the record.
    if (auto created = value.find("created"); created != value.end())
        record.created = whole_i64(*created).value_or(0);

    if (auto rooms = value.find("rooms"); rooms != value.end()) {
        if (!rooms->is_object())
            return std::unexpected("the rooms of agent " + agent + " are not an object");
        for (const auto &[room, entry] : rooms->items()) {
            auto read = read_room_values(entry);
            // One damaged room fails the whole record. The room's name is quoted in the message so
            // that it can be told apart from the text around it.
            if (!read)
                return std::unexpected("the rooms of agent " + agent + " are damaged: room " +
                                       quoted::quote(room) + ": " + read.error());
            record.rooms.emplace(room, std::move(*read));
        }
    }

    if (auto orders = value.find("orders"); orders != value.end() && !orders->is_null()) {
        const std::string label = "the orders of agent " + agent;
        if (!orders->is_array())
            return std::unexpected(label + " are not a list");
        for (const auto &order : *orders) {
            if (!order.is_string())
                return std::unexpected(label + ": every order must be text");
            const auto &text = order.get_ref<const std::string &>();
            // The trimmed view points into the text inside value, which outlives the loop;
            // emplace_back then copies it into the record.
            const auto trimmed = utf8::trim(text);
            if (trimmed.empty())
                return std::unexpected(label + ": an order cannot be empty");
            record.orders.emplace_back(trimmed);
        }
    }

    if (auto limit = value.find("perMinute"); limit != value.end() && !limit->is_null()) {
        const auto n = whole_i64(*limit);
        // The range is checked before the cast to 32 bits. Otherwise 4294967297 would wrap round
        // to 1 and pass check_per_minute as a valid limit.
        if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected("the posting limit of agent " + agent +
                                   " is not a whole number");
        // The limit from a stored record obeys the same 1 to 600 as any other caller of
        // check_per_minute. An absent or null limit skips this and keeps the record's default.
        auto checked = check_per_minute(static_cast<std::uint32_t>(*n));
        if (!checked)
            return std::unexpected(checked.error());
        record.per_minute = *checked;
    }

    if (auto flag = value.find("outside"); flag != value.end() && !flag->is_null()) {
        if (!flag->is_boolean())
            return std::unexpected("the outside flag of agent " + agent + " is not true or false");
        record.outside = flag->get<bool>();
    }

    auto provider = optional_text(value, "provider", "the provider of agent " + agent);
    if (!provider)
        return std::unexpected(provider.error());
    record.provider = std::move(*provider);
    auto model = optional_text(value, "model", "the model of agent " + agent);
    if (!model)
        return std::unexpected(model.error());
    record.model = std::move(*model);

    // Runs after both the flag and the provider have been read, since the rule joins them: an
    // outside agent must name a provider that outside::check_provider accepts. For other agents
    // the provider is optional and its text is not checked here.
    if (record.outside) {
        if (!record.provider)
            return std::unexpected("the outside agent " + agent + " names no provider");
        if (auto ok = outside::check_provider(*record.provider); !ok)
            return std::unexpected("the outside agent " + agent +
                                   " has a bad provider: " + ok.error());
    }
    return record;
}

json::Sorted AgentRecord::to_value() const {
    json::Sorted out = json::Sorted::object();
    // Only the flag is written for a deleted agent, so saving such a record drops its name, rooms,
    // orders and everything else. from_value needs no more than this to read it.
    if (deleted) {
        out["deleted"] = true;
        return out;
    }
    out["name"] = name;
    out["created"] = created;
    json::Sorted room_values = json::Sorted::object();
    for (const auto &[room, settings] : rooms)
        room_values[room] = room_value(settings);
    out["rooms"] = std::move(room_values);
    out["perMinute"] = per_minute;
    // The keys from here on are written only when they carry something, and from_value takes their
    // absence as the default. Name, created, rooms and perMinute are written for each live agent,
    // even when there are no rooms.
    if (!orders.empty())
        out["orders"] = orders;
    if (outside)
        out["outside"] = true;
    if (provider)
        out["provider"] = *provider;
    if (model)
        out["model"] = *model;
    return out;
}

std::vector<std::string> AgentRecord::orders_for(std::string_view room) const {
    // The agent's general orders come first and the room's follow, each in stored order.
    // Duplicates are kept, and a room without settings gives the general orders alone.
    std::vector<std::string> out = orders;
    if (auto it = rooms.find(std::string(room)); it != rooms.end())
        out.insert(out.end(), it->second.orders.begin(), it->second.orders.end());
    return out;
}

// Returns the trimmed name, which is the one to save. Length and control characters are judged
// after trimming, so spaces around a name of 40 characters do not make it too long. from_value
// does not call this, so a stored name is accepted as it is.
std::expected<std::string, std::string> check_agent_name(std::string_view name) {
    const auto trimmed = utf8::trim(name);
    if (trimmed.empty())
        return std::unexpected("an agent needs a name");
    if (utf8::count(trimmed) > 40)
        return std::unexpected("an agent's name is at most 40 characters");
    if (utf8::has_control(trimmed))
        return std::unexpected("an agent's name cannot hold control characters");
    return std::string(trimmed);
}

std::expected<std::uint32_t, std::string> check_per_minute(std::uint32_t per_minute) {
    if (per_minute < 1 || per_minute > 600)
        return std::unexpected("a posting limit is a whole number from 1 to 600");
    return per_minute;
}

std::expected<std::optional<AgentRecord>, std::string> agent_from_store(store::Store &store,
                                                                        std::string_view id) {
    auto value = store.setting("agent." + std::string(id));
    if (!value)
        return std::unexpected("the agent record could not be read: " + value.error().message());
    // Three outcomes must be kept apart: an error for a failed read or damaged record, none for an
    // absent setting, and a record. A record may still be marked deleted, which the caller has to
    // check, as agent_mention_name does.
    if (!*value)
        return std::optional<AgentRecord>{};
    auto record = AgentRecord::from_value(id, **value);
    if (!record)
        return std::unexpected(record.error());
    return std::optional<AgentRecord>{std::move(*record)};
}

std::expected<std::vector<AgentRecord>, std::string> agents_from_store(store::Store &store) {
    constexpr std::string_view prefix = "agent.";
    auto settings = store.settings_with_prefix(prefix);
    if (!settings)
        return std::unexpected("the agent records could not be read: " +
                               settings.error().message());
    std::vector<AgentRecord> records;
    for (const auto &[name, value] : *settings) {
        // The store matches the prefix without regard to case; the name must match exactly.
        if (!name.starts_with(prefix))
            continue;
        const std::string_view id = std::string_view(name).substr(prefix.size());
        // Settings that share the prefix but do not end in an agent id are passed over without an
        // error.
        if (!agent::is_agent_id(id))
            continue;
        auto record = AgentRecord::from_value(id, value);
        // One damaged record fails the whole list, so a caller never gets a list that silently
        // lacks an agent. Deleted agents are returned too, with their flag set.
        if (!record)
            return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    // The id settles the order between agents of the same name, so the list does not depend on the
    // order in which the store returned the settings.
    std::stable_sort(records.begin(), records.end(), [](const auto &a, const auto &b) {
        return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    });
    return records;
}

WarningView WarningView::from_sign(const react::WarningSign &sign) {
    return WarningView{sign.kind, sign.text};
}

json::Ordered WarningView::to_value() const {
    json::Ordered out = json::Ordered::object();
    out["code"] = code;
    out["reason"] = reason;
    return out;
}

// An empty label is treated like none, which avoids a name ending in a bare separator. An agent
// "Helper" labelled "Ops" in the room gives "Helper · Ops"; in other rooms it is just "Helper".
std::string own_agent_label(const AgentRecord &record, std::string_view room) {
    auto it = record.rooms.find(std::string(room));
    if (it != record.rooms.end() && it->second.label && !it->second.label->empty())
        return record.name + " · " + *it->second.label;
    return record.name;
}

std::string person_display_name(store::Store &store, std::string_view room,
                                std::string_view person) {
    // A failed read counts as no name.
    if (auto shown = store.display_name(room, person); shown && *shown && !(*shown)->empty())
        return **shown;
    // The nickname is asked for only when the room gave no usable name, so the name shown in the
    // room wins. A failed read here also ends in the fixed text, so the caller always gets
    // something to show.
    if (auto nickname = store.person_nickname(person);
        nickname && *nickname && !(*nickname)->empty())
        return **nickname;
    return "unknown person";
}

std::expected<std::optional<std::string>, std::string>
agent_mention_name(store::Store &store, std::string_view room,
                   const std::optional<std::string> &own_person, const message::Mention &mention) {
    // None means that the mention is of a person and not of an agent, so the caller has to name it
    // in another way.
    if (!mention.agent)
        return std::optional<std::string>{};
    // The record is looked up only for the user's own agents. When own_person is not set, each
    // agent mention takes the path below and is named after its person.
    if (own_person && *own_person == mention.person) {
        auto record = agent_from_store(store, *mention.agent);
        if (!record)
            return std::unexpected(record.error());
        // A mention can outlast its agent. A missing and a deleted record both give the neutral
        // text, and only a failed or damaged read is an error.
        if (!*record || (*record)->deleted)
            return std::optional<std::string>{"my agent"};
        return std::optional<std::string>{own_agent_label(**record, room)};
    }
    return std::optional<std::string>{"Bot " + person_display_name(store, room, mention.person)};
}

std::string provider_with_model(std::string_view provider,
                                const std::optional<std::string> &model) {
    std::string word(outside::provider_words(provider));
    // A blank model adds nothing, so no separator is left hanging. Otherwise the model is trimmed
    // for display, while the stated value itself stays untouched.
    if (model && !ascii_blank(*model))
        word += " · " + std::string(utf8::trim(*model));
    return word;
}

std::string stated_provider_words(const std::vector<store::StatedProvider> &stated) {
    if (stated.empty())
        return "provider not stated yet";
    std::vector<std::string> words;
    bool outside = false;
    for (const auto &one : stated) {
        words.push_back(provider_with_model(one.provider, one.model));
        // The flag is gathered over all statements, apart from the words, so one outside statement
        // marks the whole text even when its words repeat another's.
        outside = outside || one.outside;
    }
    // unique removes only neighbours that are equal, so the sort must come first. It also makes
    // the text independent of the order of the statements: B, A, B gives "A, B".
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::string joined;
    for (const auto &w : words)
        joined += (joined.empty() ? "" : ", ") + w;
    return outside ? joined + " · outside agent" : joined;
}

} // namespace agents
