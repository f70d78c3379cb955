/*
 * Stores which agents each device says it runs, and works out from that which agents of a room can
 * answer now. A device's frame enters through handle, which replaces that device's whole row;
 * set_limit is reached only from there. ready reads the rows back: it picks the agents among the
 * room's members and looks for a connected device of the same person whose row names them. Rows
 * carry no sign of a connection, so the caller's set decides who is connected. open creates the
 * tables before an instance exists.
 */
#include "relay/src/agent_lists.h"

#include "core/records/agent.h"
#include "relay/src/reply.h"
#include "relay/src/rooms.h"

#include <algorithm>

namespace relay {

namespace {

// The primary keys are what INSERT OR REPLACE relies on: one list per identity, one limit per
// person and agent.
const char *agent_lists_schema = R"sql(
CREATE TABLE IF NOT EXISTS agent_lists (identity TEXT PRIMARY KEY, agents TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_limits (person TEXT NOT NULL, agent TEXT NOT NULL,
  per_minute INTEGER NOT NULL, PRIMARY KEY (person, agent));
)sql";

// More than any one computer runs; keeps a list from growing without bound.
constexpr std::size_t agent_lists_most = 1000;

} // namespace

db::Result<AgentLists> AgentLists::open(std::shared_ptr<db::Connection> conn) {
    if (auto r = conn->exec(agent_lists_schema); !r)
        return std::unexpected(r.error());
    return AgentLists(std::move(conn));
}

std::optional<json::Sorted> AgentLists::handle(std::string_view identity, std::string_view op,
                                               const json::Sorted &frame) {
    if (op == "setAgentLimit")
        return set_limit(identity, frame);
    if (op != "setAgents")
        return std::nullopt;
    if (rooms::is_agent_identity(identity))
        return refusal("an agent key cannot list agents");
    auto list = frame.find("agents");
    if (list == frame.end() || !list->is_array())
        return refusal("setAgents needs a list of agent ids");
    // Counted before duplicates are dropped, so 1001 entries are refused even when they repeat one
    // id.
    if (list->size() > agent_lists_most)
        return refusal("setAgents takes at most " + std::to_string(agent_lists_most) + " agents");
    std::vector<std::string> ids;
    for (const auto &item : *list) {
        if (!item.is_string() || !agent::is_agent_id(item.get<std::string>()))
            return refusal("setAgents needs a list of agent ids");
        ids.push_back(item.get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    // std::unique drops only neighbours, hence the sort first: b, a, b becomes a, b.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    json::Sorted stored = ids;
    // An empty array passes the checks and is stored too, which leaves the device listing no
    // agent.
    if (auto r = conn_->run("INSERT OR REPLACE INTO agent_lists (identity, agents) VALUES (?1, ?2)",
                            std::string(identity), json::write(stored));
        !r)
        return db_refusal(r.error());
    return ok();
}

std::optional<json::Sorted> AgentLists::set_limit(std::string_view identity,
                                                  const json::Sorted &frame) {
    if (rooms::is_agent_identity(identity))
        return refusal("an agent key cannot set a posting limit");
    auto agent_field = frame.find("agent");
    if (agent_field == frame.end() || !agent_field->is_string() ||
        !agent::is_agent_id(agent_field->get<std::string>()))
        return refusal("setAgentLimit needs an agent id");
    auto per_minute = frame.find("perMinute");
    if (per_minute == frame.end() || !per_minute->is_number_unsigned() ||
        per_minute->get<std::uint64_t>() < 1 || per_minute->get<std::uint64_t>() > 600)
        return refusal("setAgentLimit needs a perMinute from 1 to 600");
    // The limit belongs to the part before the first '/': ann/laptop sets it for ann, and another
    // of her devices overwrites it.
    const std::string person(identity.substr(0, identity.find('/')));
    if (auto r = conn_->run("INSERT OR REPLACE INTO agent_limits (person, agent, per_minute) "
                            "VALUES (?1, ?2, ?3)",
                            person, agent_field->get<std::string>(),
                            static_cast<std::int64_t>(per_minute->get<std::uint64_t>()));
        !r)
        return db_refusal(r.error());
    return ok();
}

db::Result<std::optional<std::vector<std::string>>>
AgentLists::ready(std::string_view room, const std::set<std::string, std::less<>> &connected) {
    auto members = room_members(*conn_, room);
    if (!members)
        return std::unexpected(members.error());
    if (!*members)
        return std::optional<std::vector<std::string>>();
    std::vector<agent::AgentIdentity> agents;
    for (const auto &member : **members) {
        auto kind = agent::parse_identity(member);
        if (kind)
            if (const auto *a = std::get_if<agent::AgentIdentity>(&*kind))
                agents.push_back(*a);
    }
    // None means that no member is an agent; an empty list, possible at the end, means there are
    // agents but no connected device lists them.
    if (agents.empty())
        return std::optional<std::vector<std::string>>();
    std::vector<std::string> out;
    for (const auto &a : agents) {
        const std::string key = a.person + "/" + a.agent_id;
        if (std::find(out.begin(), out.end(), key) != out.end())
            continue;
        const std::string prefix = a.person + "/";
        // The set is sorted, so identities sharing the prefix are neighbours and the scan stops at
        // the first other one. The '/' in the prefix keeps anna/phone out of ann's devices.
        for (auto it = connected.lower_bound(prefix);
             it != connected.end() && it->starts_with(prefix); ++it) {
            if (rooms::is_agent_identity(*it))
                continue;
            auto text =
                conn_->query_text("SELECT agents FROM agent_lists WHERE identity = ?1", *it);
            if (!text)
                return std::unexpected(text.error());
            if (!*text)
                continue;
            auto listed = json::parse_sorted(**text);
            // Stored text that does not parse counts as not listing the agent, and the next device
            // is tried.
            if (listed && listed->is_array() &&
                std::any_of(listed->begin(), listed->end(),
                            [&](const json::Sorted &id) { return id == a.agent_id; })) {
                out.push_back(key);
                break;
            }
        }
    }
    std::sort(out.begin(), out.end());
    return std::optional<std::vector<std::string>>(std::move(out));
}

} // namespace relay
