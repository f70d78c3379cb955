/*
 * Joins three sources into one row per agent: the account's records and setups, the agent
 * identities found in the rooms, and this computer's own marks and store paths. The command
 * agent_list takes the account lock, fetches the device half, client and person that agent_views
 * needs, and turns the finished rows into JSON. Within agent_views one scan of the rooms serves
 * every row, with computers_from picking out each agent's part. A failed read at any stage ends
 * the whole list, so no partial list is ever answered.
 */
#include "app/commands/agents/agent_list.h"

#include "app/commands/agents/agent_keys.h"
#include "app/common/agent_setup.h"
#include "app/common/agent_words.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "app/outside/outside.h"
#include "app/state/device.h"
#include "core/records/agent.h"

#include <mutex>
#include <system_error>
#include <variant>

namespace commands {

namespace fs = std::filesystem;

// An ordered_json keeps its keys in the order they were inserted, so moving an assignment here
// changes the output.
nlohmann::ordered_json AgentView::to_json() const {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["id"] = id;
    v["name"] = name;
    v["private"] = is_private;
    v["computers"] = computers;
    v["runnable"] = runnable;
    v["perMinute"] = per_minute;
    if (reason)
        v["reason"] = *reason;
    v["outside"] = outside;
    if (provider_words)
        v["providerWords"] = *provider_words;
    if (model)
        v["model"] = *model;
    return v;
}

// The device parts gather in a set, so an agent present in three rooms under the same device still
// counts that device once.
std::expected<AgentDevices, std::string> agent_devices_in_rooms(store::Store &store,
                                                                std::string_view person) {
    auto rooms = store.rooms();
    if (!rooms)
        return std::unexpected("the rooms could not be read: " + rooms.error().message());
    AgentDevices found;
    for (const auto &room : *rooms) {
        auto members = store.members(room);
        if (!members)
            return std::unexpected("the members of a room could not be read: " +
                                   members.error().message());
        for (const auto &identity : *members) {
            auto parsed = agent::parse_identity(identity);
            // A member whose identity does not parse is passed over, so one odd entry does not
            // cost the caller the whole list.
            if (!parsed)
                continue;
            // The parsed identity is a variant, and get_if gives null for the kinds that are not
            // an agent's.
            const auto *of_agent = std::get_if<agent::AgentIdentity>(&*parsed);
            if (of_agent && of_agent->person == person)
                found[of_agent->agent_id].insert(of_agent->device);
        }
    }
    return found;
}

// Both sources go into one set: with something at the store path here, half "a" and room devices
// "a" and "b" give two names, not three.
std::vector<std::string> computers_from(const AgentDevices &in_rooms, std::string_view id,
                                        std::string_view half, const fs::path &profile) {
    std::set<std::string> halves;
    std::error_code ec;
    // Anything at the path counts, even what cannot be opened; a path that cannot be looked at
    // counts as nothing.
    (void)fs::symlink_status(agent_store_path(profile, id), ec);
    // Only the error code matters, not the kind of file. symlink_status looks at a link itself, so
    // a link whose target is gone still counts.
    if (!ec)
        halves.emplace(half);
    if (auto it = in_rooms.find(id); it != in_rooms.end())
        halves.insert(it->second.begin(), it->second.end());
    return device::shown_names(std::vector<std::string>(halves.begin(), halves.end()));
}

// Scans every room on each call. For many agents, scan once and call computers_from for each, as
// agent_views does.
std::expected<std::vector<std::string>, std::string>
agent_computers(store::Store &store, std::string_view person, std::string_view id,
                std::string_view half, const fs::path &profile) {
    auto in_rooms = agent_devices_in_rooms(store, person);
    if (!in_rooms)
        return std::unexpected(in_rooms.error());
    return computers_from(*in_rooms, id, half, profile);
}

// Computers, private and runnable keep their defaults, so an outside agent shows no computers and
// is not runnable here. A record without a provider asks for the words of an empty one.
AgentView outside_agent_view(const agents::AgentRecord &record) {
    AgentView view;
    view.id = record.id;
    view.name = record.name;
    view.per_minute = record.per_minute;
    view.outside = true;
    view.provider_words = std::string(outside::provider_words(record.provider.value_or("")));
    view.model = record.model;
    return view;
}

std::expected<std::vector<AgentView>, std::string>
agent_views(store::Store &store, std::string_view person, std::string_view half,
            const fs::path &profile, const state::Inner &marks) {
    auto records = agents::agents_from_store(store);
    if (!records)
        return std::unexpected(records.error());
    const fs::path home = agents::home_folder();
    std::optional<AgentDevices> in_rooms; // read with the first own agent
    std::vector<AgentView> views;
    for (const auto &record : *records) {
        if (record.deleted)
            continue;
        if (record.outside) {
            views.push_back(outside_agent_view(record));
            continue;
        }
        auto setup = agents::setup_from_store(store, record.id);
        if (!setup)
            return std::unexpected(setup.error());
        AgentView view;
        view.id = record.id;
        view.name = record.name;
        view.per_minute = record.per_minute;
        view.is_private = !agents::private_reasons(*setup, home).empty();
        const auto failure = marks.agent_failures.find(record.id);
        // The text is scrubbed because it leaves for the interface. The iterator is kept, since a
        // recorded failure also decides runnable below.
        if (failure != marks.agent_failures.end())
            view.reason = ui_error::scrub(failure->second);
        if (!in_rooms) {
            auto read = agent_devices_in_rooms(store, person);
            if (!read)
                return std::unexpected(read.error());
            in_rooms = std::move(*read);
        }
        view.computers = computers_from(*in_rooms, record.id, half, profile);
        // A lent-out client counts like a held one, so an agent does not drop to not runnable
        // while it syncs. A recorded failure outweighs both.
        view.runnable =
            failure == marks.agent_failures.end() &&
            (marks.agent_clients.contains(record.id) || marks.agents_syncing.contains(record.id));
        views.push_back(std::move(view));
    }
    return views;
}

dispatcher::Result agent_list(state::AppState &app) {
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    auto half = inner.device_half();
    if (!half)
        return refuse(half.error());
    auto client = client_ref(inner);
    if (!client)
        return refuse(client.error());
    store::Store &store = (*client)->store();
    auto person = own_person(store);
    if (!person)
        return refuse(person.error());
    auto views = agent_views(store, *person, *half, app.profile, inner);
    if (!views)
        return refuse(views.error());
    // The rows own their values and nothing below touches the account, so the JSON is built
    // without keeping other commands waiting.
    lock.unlock();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto &view : *views)
        rows.push_back(view.to_json());
    return rows;
}

void bind_agent_list(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("agents", with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        return agent_list(a);
                    }));
}

} // namespace commands
