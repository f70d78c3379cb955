// This computer's pieces of an agent: its key and store in the profile's "agents" folder, its
// relay client in the account state and its place in the relay's list of the agents this
// computer runs; made when an agent is first set up here, removed when its record goes. Every
// call expects the account lock held and takes no lock itself.
#pragma once

#include "app/state/key_store.h"
#include "app/state/state.h"

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// {profile}/agents/{id}.db.
std::filesystem::path agent_store_path(const std::filesystem::path &profile, std::string_view id);

// Removes the file; a file that is not there is no failure. Else "{} could not be removed: {}"
// with the file's name.
std::expected<void, std::string> remove_agent_file(const std::filesystem::path &path);

// Removes the agent's store with its "-wal" and "-shm" files, in that order; the first failure.
std::expected<void, std::string> remove_agent_files(const std::filesystem::path &profile,
                                                    std::string_view id);

// Drops the agent's client and its entries in the account state. A client lent out at the
// moment is marked forgotten: its return drops it and then removes its files.
void forget_agent(state::Inner &inner, std::string_view id);

// Whether the agent has a client here, in the account state or lent out.
bool has_agent_client(const state::Inner &inner, std::string_view id);

// "setAgents" with the agents whose clients the state holds or has lent out, sorted and each
// once (an empty list too). The refusals of client_mut, or the relay error's text.
std::expected<void, std::string> tell_relay_agents(state::Inner &inner);

// Makes or checks this computer's key for the agent in its store, vouches for it with the account
// key and publishes it, makes and signs in the agent's client, publishes five key packages, adds
// the key to each room where the agent is present under other keys only, runs the agent's first
// sync and keeps the client. The store key comes from `keys`. A failed first sync is kept as the
// agent's failure ("this agent's first sync failed: {}") and is no failure of the call; every
// other step's failure is given at once, and what earlier steps made stays.
std::expected<void, std::string> create_agent_key(state::Inner &inner, state::AppState &app,
                                                  std::string_view id, state::KeyStore &keys);

// The candidates that are not live, sorted and each once.
std::vector<std::string> stale_agent_ids(std::vector<std::string> candidates,
                                         const std::set<std::string> &live);

// Removes this computer's pieces of the agents (with a client here or a store file in the
// "agents" folder) whose record is gone or marked deleted: client, setup and store files. Does
// nothing while the account's store is not open. Stops at the first failure: a record that
// cannot be read (nothing removed), "a removed agent's setup could not be removed: {}", or a file
// that could not be removed. A lent-out client's files go when it comes back.
std::expected<void, std::string> reconcile_agents(state::Inner &inner,
                                                  const std::filesystem::path &profile);

} // namespace commands
