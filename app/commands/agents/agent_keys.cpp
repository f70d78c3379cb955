/*
 * Keeps one key store per agent on this computer, in the profile's agents folder, in step with the
 * account's records. Creating a key opens or reuses the agent's store, has the account's client
 * vouch for and publish the key, signs the agent in and joins it to rooms, and only then enters
 * the client in state::Inner. Reconciling goes the other way: it looks for clients and store files
 * whose agent is no longer live and clears both. agents_syncing marks a client that is lent out
 * with its store still open, so its files are left alone. No lock is taken here; the caller has to
 * hold the account's.
 */
#include "app/commands/agents/agent_keys.h"

#include "app/common/agents.h"
#include "app/common/commands.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/rooms/group.h"

#include <algorithm>
#include <system_error>

namespace commands {

namespace fs = std::filesystem;

namespace {

// The one-time key packages a new agent key starts with.
constexpr std::uint64_t agent_key_packages = 5;

} // namespace

// reconcile_agents reads the id back from the stem of this name, so the folder and the .db ending
// have to change in both places together.
fs::path agent_store_path(const fs::path &profile, std::string_view id) {
    return profile / "agents" / (std::string(id) + ".db");
}

std::expected<void, std::string> remove_agent_file(const fs::path &path) {
    std::error_code ec;
    fs::remove(path, ec);
    // A file that is already gone counts as removed, so a removal can be repeated.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(path.filename().string() + " could not be removed: " + ec.message());
    return {};
}

std::expected<void, std::string> remove_agent_files(const fs::path &profile, std::string_view id) {
    const std::string path = agent_store_path(profile, id).string();
    // SQLite keeps -wal and -shm files beside a database in write-ahead mode, and often neither is
    // there. The first file that cannot be removed ends the loop with its error.
    for (const char *suffix : {"", "-wal", "-shm"})
        if (auto removed = remove_agent_file(path + suffix); !removed)
            return removed;
    return {};
}

// Clears the agent from memory only; the store files are the caller's to remove.
void forget_agent(state::Inner &inner, std::string_view id) {
    const std::string key(id);
    inner.agent_clients.erase(key);
    inner.agents_signed_in.erase(key);
    inner.agent_retry.erase(key);
    inner.agent_failures.erase(key);
    // erase returns 1 only when the client was lent out. The id then moves to agents_forgotten,
    // which is how the returning client is known to belong to a removed agent.
    if (inner.agents_syncing.erase(key) > 0)
        inner.agents_forgotten.insert(key);
    inner.agents_owing_statement.erase(key);
}

// A lent-out client counts as present, so an agent in the middle of a sync is not taken for one
// without a client.
bool has_agent_client(const state::Inner &inner, std::string_view id) {
    const std::string key(id);
    return inner.agent_clients.contains(key) || inner.agents_syncing.contains(key);
}

// Sends the whole list of agents rather than a change to it, lent-out ones included, so a sync
// under way does not make its agent vanish from the list. An empty list is sent too.
std::expected<void, std::string> tell_relay_agents(state::Inner &inner) {
    std::vector<std::string> ids;
    for (const auto &[id, client] : inner.agent_clients)
        ids.push_back(id);
    ids.insert(ids.end(), inner.agents_syncing.begin(), inner.agents_syncing.end());
    // unique drops only neighbouring duplicates, hence the sort: clients b, c and syncing a, b
    // give b, c, a, b, then a, b, b, c, and a, b, c is sent.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto client = client_mut(inner);
    if (!client)
        return std::unexpected(client.error());
    json::Sorted body = json::Sorted::object();
    body["agents"] = ids;
    auto reply = (*client)->request("setAgents", std::move(body));
    if (!reply)
        return std::unexpected(reply.error().message());
    // A request that got through can still carry a refusal in its reply, so both are checked.
    if (auto ok = reply->ok(); !ok)
        return std::unexpected(ok.error().message());
    return {};
}

// Each step returns its own error, and the agent's entries in inner are written only at the end. A
// call that fails after the store was made leaves the file behind, and the next call picks it up
// with its identity.
std::expected<void, std::string> create_agent_key(state::Inner &inner, state::AppState &app,
                                                  std::string_view id, state::KeyStore &keys) {
    const std::string server = inner.server;
    auto half = inner.device_half();
    if (!half)
        return std::unexpected(half.error());
    std::string person;
    {
        auto account = client_ref(inner);
        if (!account)
            return std::unexpected(account.error());
        auto own = own_person((*account)->store());
        if (!own)
            return std::unexpected(own.error());
        person = std::move(*own);
    }
    auto key = state::load_store_key_with(keys, false);
    if (!key)
        return std::unexpected(key.error());
    std::error_code ec;
    fs::create_directories(app.profile / "agents", ec);
    if (ec)
        return std::unexpected("the agents folder could not be made: " + ec.message());
    const fs::path path = agent_store_path(app.profile, id);
    // Read before the open, because afterwards the file may exist either way.
    const bool existing = fs::exists(path, ec);
    auto opened = store::Store::open(path, *key, existing);
    if (!opened)
        return std::unexpected("this agent's key store could not be opened: " +
                               opened.error().message());
    auto identity = agent::agent_identity(person, id, *half);
    if (!identity)
        return std::unexpected(identity.error());
    auto stored = opened->identity();
    if (!stored)
        return std::unexpected("this agent's identity could not be read: " +
                               stored.error().message());
    std::vector<std::uint8_t> public_key;
    // A new store gets its identity here, and one that already holds this identity keeps its key.
    // A store made for another identity is refused and left as it is.
    if (!*stored) {
        auto made = opened->create_identity(*identity);
        if (!made)
            return std::unexpected("this agent's identity could not be made: " +
                                   made.error().message());
        public_key = std::move(*made);
    } else if ((*stored)->first == *identity) {
        public_key = (*stored)->second;
    } else {
        return std::unexpected("this computer's key for the agent is " + (*stored)->first +
                               ", not " + *identity);
    }

    auto account = client_mut(inner);
    if (!account)
        return std::unexpected(account.error());
    net::Client &own = **account;
    auto vouch = own.store().vouch_agent(*identity, public_key);
    if (!vouch)
        return std::unexpected("this agent's key could not be vouched for: " +
                               vouch.error().message());
    if (auto published = own.publish_agent_device(*identity, public_key, *vouch); !published)
        return std::unexpected("this agent's key could not be published: " +
                               published.error().message());
    // The store moves into the agent's client here, so opened must not be used below.
    auto made = net::Client::make(std::move(*opened), server, net::own_store_services());
    if (!made)
        return std::unexpected("this agent's connection could not be made: " +
                               made.error().message());
    net::Client agent = std::move(*made);
    state::set_checks(agent);
    if (auto connected = agent.connect(); !connected)
        return std::unexpected("this agent's key could not sign in: " +
                               connected.error().message());
    if (auto packages = agent.publish_key_packages(agent_key_packages); !packages)
        return std::unexpected("this agent's key packages could not be published: " +
                               packages.error().message());

    auto rooms = own.store().rooms();
    if (!rooms)
        return std::unexpected("the rooms could not be read: " + rooms.error().message());
    std::vector<std::string> to_join;
    for (const auto &room : *rooms) {
        auto present = own.store().agents(room);
        if (!present)
            return std::unexpected("the agents of a room could not be read: " +
                                   present.error().message());
        // Picks rooms where this person's agent is present under an identity other than this one.
        // With this identity A, an entry holding B or A and B selects the room; one holding only
        // A, or none, does not.
        for (const auto &entry : *present)
            if (entry.person == person && entry.agent_id == id &&
                std::any_of(entry.identities.begin(), entry.identities.end(),
                            [&](const std::string &other) { return other != *identity; }))
                to_join.push_back(room);
    }
    for (const auto &room : to_join) {
        auto again = client_mut(inner);
        if (!again)
            return std::unexpected(again.error());
        if (auto added = (*again)->add(room, {*identity}); !added)
            return std::unexpected("this computer's key for the agent could not join " + room +
                                   ": " + added.error().message());
    }
    // A failed first sync does not fail the call: the key is published and the rooms are joined by
    // now, so the client is kept and the error is noted in agent_failures. The sync has to come
    // before agent is moved into the map.
    auto synced = agent.sync_all();

    const std::string key_id(id);
    inner.agents_owing_statement.insert(key_id);
    inner.agent_clients.insert_or_assign(key_id, std::move(agent));
    inner.agents_signed_in.insert(key_id);
    if (!synced)
        inner.agent_failures[key_id] =
            "this agent's first sync failed: " + synced.error().message();
    else
        inner.agent_failures.erase(key_id);
    return {};
}

// Candidates c, a, c, b with b live give a, c: sorted, and each id once.
std::vector<std::string> stale_agent_ids(std::vector<std::string> candidates,
                                         const std::set<std::string> &live) {
    std::erase_if(candidates, [&](const std::string &id) { return live.contains(id); });
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Candidates come from both memory and disk, since a store file can be there without a client.
// Without a signed-in account client there are no records to compare with, so nothing is removed
// and the call succeeds.
std::expected<void, std::string> reconcile_agents(state::Inner &inner, const fs::path &profile) {
    std::vector<std::string> candidates;
    for (const auto &[id, client] : inner.agent_clients)
        candidates.push_back(id);
    std::error_code ec;
    fs::directory_iterator it(profile / "agents", ec);
    // A folder that cannot be opened, such as one not made yet, just adds no candidates.
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            const fs::path &path = it->path();
            // This also passes over the side files, whose extension is .db-wal or .db-shm.
            if (path.extension() != ".db")
                continue;
            const std::string stem = path.stem().string();
            if (agent::is_agent_id(stem))
                candidates.push_back(stem);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty() || !inner.client)
        return {};
    store::Store &account = inner.client->store();
    std::set<std::string> live;
    for (const auto &id : candidates) {
        // All records are read before the first removal, so a failed read removes nothing. A
        // missing record and one marked deleted both leave the agent out of live.
        auto record = agents::agent_from_store(account, id);
        if (!record)
            return std::unexpected(record.error());
        if (*record && !(*record)->deleted)
            live.insert(id);
    }
    for (const auto &id : stale_agent_ids(candidates, live)) {
        // A lent-out client still has its store open; its return removes the files.
        const bool out = inner.agents_syncing.contains(id) || inner.agents_forgotten.contains(id);
        // Dropping an idle client here, before its files are removed, lets go of the store it
        // owns.
        forget_agent(inner, id);
        // The setting goes before the files: if this fails, the .db file is still there and makes
        // the agent a candidate again on the next call.
        if (auto removed = account.remove_local_setting("agent_setup." + id); !removed)
            return std::unexpected("a removed agent's setup could not be removed: " +
                                   removed.error().message());
        if (!out)
            if (auto files = remove_agent_files(profile, id); !files)
                return files;
    }
    return {};
}

} // namespace commands
