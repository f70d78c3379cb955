// The plan of one agent run for a claimed answer request: from the account's own store, the
// agent's record and this computer's setup of it, the provider with its key, the orders for the
// room, the never-mention list, the marked room messages and the prompt; or the one sentence
// that says why this computer will not run the request. Nothing is written anywhere.
#pragma once

#include "app/common/agent_setup.h"
#include "app/common/provider_keys.h"
#include "core/checks/leak.h"
#include "core/marking/marking.h"
#include "core/store/drafts.h"
#include "core/store/store.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace answering {

struct WorkPlan {
    std::string request;
    std::string agent;
    std::string name; // the record's name; "this agent" without a record or for a deleted one
    std::string room;
    std::string mode; // as the request carries it
    agents::AgentSetup setup;
    agents::ProviderInfo provider;
    std::vector<std::string> orders; // the record's orders for the room; none without a record
    std::string prompt;
    std::optional<std::string> reply_to; // the last id the request lists
    std::optional<std::string> key;      // the provider's key; none when none is stored
    checks::NeverMention never_mention;
    bool suspicious = false; // a marked message has a suspicion finding
    // Which message made it suspicious, for the held draft's why: the first one with a finding,
    // selected or given as context, by its author and its first words. Empty when none.
    std::string suspicious_message;
};

// "a selected message from {author} looks suspicious: “{first words}”", or "a message given as
// context, from {author}, looks suspicious: …": hidden characters shown, white space collapsed,
// the words cut at 40 characters.
std::string suspicious_message_text(const marking::RoomMessage &message);

// The plan for the request, or the refusal: the reading operations' own texts, "this device has
// no identity yet", "this device's identity could not be read: {}", "the members of this room
// could not be read: {}", refusal's texts, "no provider is chosen for {} on this computer",
// "the provider {} was set up with is gone from this computer", "no model is chosen for {} on
// this computer" and never_mention's texts. The provider's key is read from `keys`; the other
// form reads the operating system's key store. The prompt's marking takes `random`.
std::expected<WorkPlan, std::string>
plan_for(store::Store &store, std::string_view request_id, std::string_view agent_id,
         const drafts::AnswerRequest &request, agents::ProviderKeys &keys,
         const marking::RandomSource &random = marking::system_random());
std::expected<WorkPlan, std::string> plan_for(store::Store &store, std::string_view request_id,
                                              std::string_view agent_id,
                                              const drafts::AnswerRequest &request);

// This device's person id: "this device's identity could not be read: {}" or "this device has no
// identity yet".
std::expected<std::string, std::string> own_person(store::Store &store);

// The synced setting "neverMention" compiled, an empty list when it is not set; "the
// never-mention setting could not be read: {}", "the never-mention setting must be a list of
// words" for anything but a list of texts, or the list builder's text.
std::expected<checks::NeverMention, std::string> never_mention(store::Store &store);

// Whether the room's group holds an identity of this person's agent of that id; "the members of
// this room could not be read: {}".
std::expected<bool, std::string> agent_is_in_room(store::Store &store, std::string_view room,
                                                  std::string_view agent_id,
                                                  std::string_view person);

// Whether the suspicion check finds anything in the author label, the text and the attachments'
// names and texts, joined by line feeds.
bool message_is_suspicious(const marking::RoomMessage &message);

// The first reason not to run, in this order: "test {} again on this computer" when the setup's
// Test pass is missing or not the setup's hash, "{} is no longer in this room", "the selected
// messages are not on this computer"; none otherwise. {} is the agent's name.
std::optional<std::string> refusal(std::string_view name, const agents::AgentSetup &setup,
                                   bool in_room, bool messages_found);

} // namespace answering
