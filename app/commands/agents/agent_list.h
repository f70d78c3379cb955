// The agent list: which agents this person has, which computers run each of them and whether
// this computer can run it now. Only reads; emits nothing.
#pragma once

#include "app/common/agents.h"
#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// One row of the agent list.
struct AgentView {
    std::string id;
    std::string name;
    bool is_private = false; // this computer's setup lets others reach private things
    std::vector<std::string> computers;
    bool runnable = false;
    std::uint32_t per_minute = 1;
    std::optional<std::string> reason; // why its client failed here, scrubbed
    bool outside = false;
    std::optional<std::string> provider_words; // outside agents only
    std::optional<std::string> model;          // outside agents only

    // {"id","name","private","computers","runnable","perMinute","reason","outside",
    // "providerWords","model"} in that order; absent optional keys are left out.
    nlohmann::ordered_json to_json() const;
};

// For each agent of `person` present in some room of the store, the device parts of its
// identities there. Reads every room's members once; "the rooms could not be read: {}" or "the
// members of a room could not be read: {}" (the rooms after it are not read).
using AgentDevices = std::map<std::string, std::set<std::string>, std::less<>>;
std::expected<AgentDevices, std::string> agent_devices_in_rooms(store::Store &store,
                                                                std::string_view person);

// The shown names of the computers running agent `id`: this device's half when something is at
// the agent's store path here, and the devices of its identities in the rooms (`in_rooms`, as
// agent_devices_in_rooms gives them); sorted by half, then shown.
std::vector<std::string> computers_from(const AgentDevices &in_rooms, std::string_view id,
                                        std::string_view half,
                                        const std::filesystem::path &profile);

// The shown names of the computers that run the agent: agent_devices_in_rooms, then
// computers_from; that function's errors.
std::expected<std::vector<std::string>, std::string>
agent_computers(store::Store &store, std::string_view person, std::string_view id,
                std::string_view half, const std::filesystem::path &profile);

// An outside agent's row, from its record alone.
AgentView outside_agent_view(const agents::AgentRecord &record);

// The rows of the person's agents that are not deleted, in the records' order (name, then id,
// as bytes). `marks` gives the clients, lent-out clients and failures of this computer's
// agents. The rooms' members are read once, and only when an agent is not an outside one. The
// first failure: the records' read, a setup's read, or the rooms' and members' reads.
std::expected<std::vector<AgentView>, std::string>
agent_views(store::Store &store, std::string_view person, std::string_view half,
            const std::filesystem::path &profile, const state::Inner &marks);

// The `agents` command: waits for the account lock and holds it until the answer is ready; the
// refusals of client_ref, the device half's and own person's errors, or agent_views' errors.
dispatcher::Result agent_list(state::AppState &app);

// Binds `agents`.
void bind_agent_list(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app);

} // namespace commands
