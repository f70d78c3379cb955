/*
 * Gathers what one agent run needs from the store and the key source, or returns the first
 * sentence that stops it. The longer plan_for does the reading first: record, setup, own person,
 * room membership and marked messages feed refusal, and only then are provider, model, key and
 * never-mention list looked at. The plan is filled after the last of these checks, so a caller
 * never receives a half-built one. The smaller functions keep no state and can be called on their
 * own.
 */
#include "app/common/work_plan.h"

#include "app/common/agent_prompt.h"
#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/common/notify.h"
#include "core/checks/incoming.h"
#include "core/records/agent.h"
#include "core/records/hidden.h"

#include <algorithm>
#include <utility>

namespace answering {
namespace {

// Text of white space alone gives an empty string, which is how a blank model name is caught
// later. For "  a b " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
// remain: "a b".
std::string trimmed(std::string_view text) {
    const char *space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

} // namespace

std::expected<std::string, std::string> own_person(store::Store &store) {
    return commands::own_person(store);
}

std::expected<checks::NeverMention, std::string> never_mention(store::Store &store) {
    auto stored = store.setting("neverMention");
    if (!stored)
        return std::unexpected("the never-mention setting could not be read: " +
                               stored.error().message());
    std::vector<std::string> words;
    // Two layers are opened here: the outer one says whether the read worked, the inner one
    // whether the setting exists. An unset setting leaves the word list empty.
    if (*stored) {
        const json::Sorted &value = **stored;
        // An empty array passes, since all_of holds for no elements. One entry that is not a
        // string refuses the whole setting, so a run cannot go ahead with part of the list.
        const bool words_only =
            value.is_array() && std::all_of(value.begin(), value.end(),
                                            [](const json::Sorted &w) { return w.is_string(); });
        if (!words_only)
            return std::unexpected(
                std::string("the never-mention setting must be a list of words"));
        for (const auto &w : value)
            words.push_back(w.get<std::string>());
    }
    return checks::NeverMention::create(words);
}

std::expected<bool, std::string> agent_is_in_room(store::Store &store, std::string_view room,
                                                  std::string_view agent_id,
                                                  std::string_view person) {
    auto members = store.members(room);
    if (!members)
        return std::unexpected("the members of this room could not be read: " +
                               members.error().message());
    for (const auto &member : *members) {
        auto parsed = agent::parse_identity(member);
        // A member that does not parse as an identity is passed over, so one odd entry does not
        // fail the whole lookup.
        if (!parsed)
            continue;
        const auto *a = std::get_if<agent::AgentIdentity>(&*parsed);
        // Both parts must match: an agent with the same id that belongs to another person does not
        // count.
        if (a && a->person == person && a->agent_id == agent_id)
            return true;
    }
    return false;
}

std::string suspicious_message_text(const marking::RoomMessage &message) {
    constexpr std::size_t words_most = 40;
    // Hidden characters are revealed before white space is collapsed and the words are cut, so the
    // limit applies to the text as it will be shown.
    const std::string author = notify::collapse(hidden::reveal(message.author));
    const std::string words =
        notify::cut(notify::collapse(hidden::reveal(message.text)), words_most);
    std::string out = message.selected ? "a selected message from " + author
                                       : "a message given as context, from " + author + ",";
    out += " looks suspicious";
    // The finding may come from the author label or an attachment, so the text can be empty; the
    // sentence then ends without a quotation.
    if (!words.empty())
        out += ": \u201c" + words + "\u201d";
    return out;
}

bool message_is_suspicious(const marking::RoomMessage &message) {
    // The parts the marking checks, so that the two read one kept answer.
    std::vector<std::string> parts{message.author, message.text};
    for (const auto &a : message.attachments) {
        parts.push_back(a.name);
        parts.push_back(a.text);
    }
    return !checks::incoming_kinds(parts).empty();
}

std::optional<std::string> refusal(std::string_view name, const agents::AgentSetup &setup,
                                   bool in_room, bool messages_found) {
    // The pass is stored as the hash of the setup that was tested. A setup whose hash has changed
    // since then no longer matches, and the agent must be tested again.
    if (!setup.test_passed || *setup.test_passed != agents::setup_hash(setup))
        return "test " + std::string(name) + " again on this computer";
    if (!in_room)
        return std::string(name) + " is no longer in this room";
    if (!messages_found)
        return std::string("the selected messages are not on this computer");
    return std::nullopt;
}

std::expected<WorkPlan, std::string> plan_for(store::Store &store, std::string_view request_id,
                                              std::string_view agent_id,
                                              const drafts::AnswerRequest &request,
                                              agents::ProviderKeys &keys,
                                              const marking::RandomSource &random) {
    auto record = agents::agent_from_store(store, agent_id);
    if (!record)
        return std::unexpected(record.error());
    // A missing or deleted record does not stop the plan by itself: it only swaps the name for
    // "this agent" and leaves the orders empty.
    const bool usable = *record && !(*record)->deleted;
    const std::string name = usable ? (*record)->name : std::string("this agent");

    auto setup = agents::setup_from_store(store, agent_id);
    if (!setup)
        return std::unexpected(setup.error());
    auto person = own_person(store);
    if (!person)
        return std::unexpected(person.error());
    auto in_room = agent_is_in_room(store, request.room, agent_id, *person);
    if (!in_room)
        return std::unexpected(in_room.error());
    auto marked = marked_input(store, request.room, request.messages, *person);
    // Only the presence of the marked messages is passed on, so a failure there gets refusal's
    // fixed sentence, and only if the test and the room are in order. Getting past this line also
    // guarantees that marked holds a value, which the later dereferences rely on.
    if (auto refused = refusal(name, *setup, *in_room, marked.has_value()))
        return std::unexpected(std::move(*refused));

    auto providers = agents::providers_from_store(store);
    if (!providers)
        return std::unexpected(providers.error());
    // Points into the providers list, so that list must stay alive and unchanged until the entry
    // is copied into the plan.
    const agents::ProviderInfo *provider = nullptr;
    for (const auto &p : *providers)
        if (p.id == setup->provider) {
            provider = &p;
            break;
        }
    if (!provider) {
        // An empty id means that nothing was ever chosen; any other id that found no entry names a
        // provider that is no longer listed.
        if (setup->provider.empty())
            return std::unexpected("no provider is chosen for " + name + " on this computer");
        return std::unexpected("the provider " + name +
                               " was set up with is gone from this computer");
    }
    if (trimmed(setup->model).empty())
        return std::unexpected("no model is chosen for " + name + " on this computer");
    auto key = keys.get(provider->id);
    if (!key)
        return std::unexpected(key.error());
    auto never = never_mention(store);
    if (!never)
        return std::unexpected(never.error());

    // No refusal is returned from here on, so everything that can turn the request down has to
    // come before this point.
    WorkPlan plan;
    plan.request = std::string(request_id);
    plan.agent = std::string(agent_id);
    plan.name = name;
    plan.room = request.room;
    plan.mode = request.mode;
    // The search stops at the first message with a finding, and that same message supplies the
    // sentence, so the flag and the text always agree.
    const auto first_suspicious =
        std::find_if(marked->begin(), marked->end(),
                     [](const marking::RoomMessage &m) { return message_is_suspicious(m); });
    plan.suspicious = first_suspicious != marked->end();
    if (plan.suspicious)
        plan.suspicious_message = suspicious_message_text(*first_suspicious);
    plan.prompt = marking::for_agent(prompt_opener, *marked, random);
    if (usable)
        plan.orders = (*record)->orders_for(request.room);
    // Calling back() on an empty list is undefined, so a request without messages leaves reply_to
    // unset.
    if (!request.messages.empty())
        plan.reply_to = request.messages.back();
    plan.provider = *provider;
    // Moved only now because the provider and model checks above still read the setup.
    plan.setup = std::move(*setup);
    plan.key = std::move(*key);
    plan.never_mention = std::move(*never);
    return plan;
}

std::expected<WorkPlan, std::string> plan_for(store::Store &store, std::string_view request_id,
                                              std::string_view agent_id,
                                              const drafts::AnswerRequest &request) {
    agents::OsProviderKeys keys;
    // Passing keys selects the longer overload; without it this function would call itself. The
    // plan owns its key string, so the local key source may end with this call.
    return plan_for(store, request_id, agent_id, request, keys);
}

} // namespace answering
