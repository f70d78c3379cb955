/*
 * Lists the drafts waiting for review and carries out the two ways a draft leaves that list,
 * discarding and sending. The waiting drafts live in the account's drafts_for_review map, keyed by
 * draft id, and each command holds the account lock while it uses the map. A send is first checked
 * against the local store, then connects if it must, and is checked again after connecting. A
 * draft leaves the map only once its discard or send has succeeded.
 */
#include "app/commands/agents/draft_commands.h"

#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/common/draft_sending.h"
#include "app/common/work_plan.h"
#include "core/checks/leak.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <algorithm>

namespace commands {

namespace {

// The last step of a change. The lock is let go before the event goes out, so a listener that asks
// for the drafts at once does not find the account held by this command. Nothing in the account
// may be touched after this call.
dispatcher::Result draft_commands_changed(state::AccountLock &lock, nlohmann::ordered_json answer) {
    lock.unlock();
    desktop::emit("changed", "null");
    return answer;
}

// The agent's record name, or "your agent" without a record or for a deleted one.
std::expected<std::string, std::string> draft_agent_name(store::Store &store,
                                                         std::string_view agent) {
    auto record = agents::agent_from_store(store, agent);
    if (!record)
        return std::unexpected(record.error());
    if (*record && !(*record)->deleted)
        return (*record)->name;
    return std::string("your agent");
}

// An absent text becomes an explicit null and not a left-out key, so rows have the same keys
// whatever the draft holds.
nlohmann::ordered_json draft_optional_text(const std::optional<std::string> &text) {
    if (text)
        return *text;
    return nullptr;
}

// Whether the draft's agent is still in its room.
std::expected<bool, std::string> draft_agent_in_room(store::Store &store,
                                                     const drafts::Draft &draft) {
    auto person = answering::own_person(store);
    if (!person)
        return std::unexpected(person.error());
    return answering::agent_is_in_room(store, draft.room, draft.agent, *person);
}

// A draft under review, checked for sending: still here, its agent still in the room, and the
// findings to confirm: an edited text's own, else those the draft was filed with.
struct DraftToSend {
    drafts::Draft draft;
    std::vector<std::string> warnings;
};

// Only reads, so send_draft can run it twice, before and after a sign-in. The warnings it returns
// are those the user must confirm, and an empty list means that there is nothing to confirm.
std::expected<DraftToSend, std::string> draft_to_send(state::Inner &inner, const std::string &id,
                                                      const std::string &text, bool edited) {
    auto found = inner.drafts_for_review.find(id);
    if (found == inner.drafts_for_review.end())
        return std::unexpected(std::string("this draft is no longer here"));
    // A copy, because the map entry can go away while send_draft lets the account go to sign in.
    DraftToSend out{found->second, {}};
    const drafts::Draft &draft = out.draft;
    auto reader = client_ref(inner);
    if (!reader)
        return std::unexpected(reader.error());
    store::Store &store = (*reader)->store();
    // Read before the room check because that refusal names the agent; an unreadable record
    // therefore stops the send too.
    auto name = draft_agent_name(store, draft.agent);
    if (!name)
        return std::unexpected(name.error());
    auto in_room = draft_agent_in_room(store, draft);
    if (!in_room)
        return std::unexpected(in_room.error());
    if (!*in_room)
        return std::unexpected(*name + " is no longer in this room");
    // Unchanged words keep the findings they were filed with. Edited words are checked afresh
    // below and the filed findings are not carried over, since they may be about words that are
    // gone.
    if (!edited) {
        out.warnings = draft.warnings;
        return out;
    }
    auto never = answering::never_mention(store);
    if (!never)
        return std::unexpected(never.error());
    for (const auto &mark : checks::outgoing(text, *never))
        out.warnings.push_back(mark.kind.explain());
    return out;
}

} // namespace

nlohmann::ordered_json DraftView::to_value() const {
    // An ordered_json object keeps its keys in the order they are added, so the order of these
    // lines is the order in the answer.
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["id"] = id;
    v["agent"] = agent;
    v["agentName"] = agent_name;
    v["room"] = room;
    v["roomName"] = room_name;
    v["text"] = text;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &f : files) {
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["name"] = f.name;
        file["text"] = f.text;
        list.push_back(std::move(file));
    }
    v["files"] = std::move(list);
    // Made before the loop so that a draft without warnings answers an empty list; push_back alone
    // would create the key only at the first warning.
    v["warnings"] = nlohmann::ordered_json::array();
    for (const auto &w : warnings)
        v["warnings"].push_back(w);
    v["replyTo"] = draft_optional_text(reply_to);
    v["model"] = draft_optional_text(model);
    v["computer"] = draft_optional_text(computer);
    v["why"] = why;
    v["at"] = at;
    v["agentInRoom"] = agent_in_room;
    return v;
}

std::expected<DraftView, std::string> draft_view(store::Store &store, const drafts::Draft &draft) {
    auto name = draft_agent_name(store, draft.agent);
    if (!name)
        return std::unexpected(name.error());
    auto room_name = store.room_name(draft.room);
    if (!room_name)
        return std::unexpected("the room's name could not be read: " + room_name.error().message());
    DraftView view;
    view.id = draft.id;
    view.agent = draft.agent;
    view.agent_name = std::move(*name);
    view.room = draft.room;
    // There are two layers here: the outer one failed to read and was refused above, the inner one
    // is empty when the room has no name.
    view.room_name = room_name->value_or("this room");
    view.text = draft.text;
    view.files = draft.files;
    view.warnings = draft.warnings;
    view.reply_to = draft.reply_to;
    view.model = draft.model;
    view.computer = draft.computer;
    view.why = draft.why;
    view.at = draft.at;
    auto in_room = draft_agent_in_room(store, draft);
    if (!in_room)
        return std::unexpected(in_room.error());
    view.agent_in_room = *in_room;
    return view;
}

// Needs a client but does not connect, so the list can be shown offline. One draft whose row
// cannot be built refuses the whole list, so a draft is not silently left out.
dispatcher::Result list_drafts(state::Account &account) {
    auto lock = wait_for_client(account);
    state::Inner &inner = account.inner;
    auto client = client_ref(inner);
    if (!client)
        return refuse(client.error());
    std::vector<DraftView> views;
    for (const auto &[id, draft] : inner.drafts_for_review) {
        auto view = draft_view((*client)->store(), draft);
        if (!view)
            return refuse(view.error());
        views.push_back(std::move(*view));
    }
    // Newest first, with the id deciding between equal times so that the order stays the same from
    // call to call. Drafts a7 and b2 at time 200 and c1 at 100 come out as b2, a7, c1.
    std::sort(views.begin(), views.end(), [](const DraftView &a, const DraftView &b) {
        if (a.at != b.at)
            return a.at > b.at;
        return a.id > b.id;
    });
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto &v : views)
        answer.push_back(v.to_value());
    return answer;
}

// Deletes the draft through the client first, then tidies the local store, and erases the map
// entry last. A failure at any step returns before that erase, so the draft stays in the list.
dispatcher::Result discard_draft(state::Account &account, const std::string &id) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    auto deleted = (*client)->delete_draft(id, std::nullopt);
    if (!deleted)
        return refuse(
            note_if_dead(inner, "the draft could not be discarded: " + deleted.error().message()));
    // Only a delete that answered true is remembered as a discard. After false the local tidying
    // below still runs, so the draft leaves this device's list in both cases.
    if (*deleted) {
        auto reader = client_ref(inner);
        if (!reader)
            return refuse(reader.error());
        auto now = now_ms();
        if (!now)
            return refuse(now.error());
        if (auto r = (*reader)->store().record_draft_discarded(id, true, *now); !r)
            return refuse(
                note_if_dead(inner, "the discard could not be remembered: " + r.error().message()));
    }
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    if (auto r = (*reader)->store().forget_kept_draft(id); !r)
        return refuse(
            note_if_dead(inner, "the discarded draft's kept words could not be dropped: " +
                                    r.error().message()));
    // Erasing an id that is not in the map does nothing, so an unlisted draft can be discarded,
    // whereas send_draft refuses one.
    inner.drafts_for_review.erase(id);
    return draft_commands_changed(lock, nullptr);
}

// The outcome of a send may be something other than "sent", such as a wish for confirmation; that
// is an answer for the page and not a refusal. `confirmed` says that the user has accepted the
// warnings.
dispatcher::Result send_draft(state::Account &account, const std::string &id,
                              const std::string &text, bool edited, bool confirmed) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    auto checked = draft_to_send(inner, id, text, edited);
    if (!checked)
        return refuse(checked.error());
    // Only a send that reaches the relay signs in: a "confirm" or a too long text needs no
    // connection.
    const auto needs_relay = [&](const DraftToSend &d) {
        // The length is measured on the words that would go out: the passed text counts only when
        // it was edited.
        const std::string_view words = edited ? std::string_view(text) : d.draft.text;
        // One warning with `confirmed` false gives false at any length. Once it is confirmed, or
        // without warnings, the length decides, and a text of exactly max_answer_chars still
        // passes.
        return !(!d.warnings.empty() && !confirmed) &&
               utf8::count(words) <= answering::max_answer_chars;
    };
    // When the account is already connected the lock has been held since the first check, so that
    // check still stands and is not repeated.
    if (needs_relay(*checked) && !inner.connected) {
        if (auto connected = connect_if_needed(lock); !connected)
            return refuse(connected.error());
        // The sign-in let the account go: the draft may have been sent or dropped meanwhile.
        checked = draft_to_send(inner, id, text, edited);
        if (!checked)
            return refuse(checked.error());
    }
    const drafts::Draft &draft = checked->draft;
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    answering::LiveDraftSender sender(**client, draft.room, draft.reply_to);
    auto sent =
        answering::send_draft_with(sender, draft, text, edited, confirmed, checked->warnings);
    if (!sent)
        return refuse(note_if_dead(inner, "the answer could not be sent: " + sent.error()));
    // With any other outcome the draft stays in the list and can be sent again, for instance with
    // `confirmed` set. The "changed" event goes out either way.
    if (sent->outcome == "sent")
        inner.drafts_for_review.erase(id);
    return draft_commands_changed(lock, sent->to_value());
}

void bind_draft_commands(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app) {
    using Args = dispatcher::Args;
    // The command names and the argument keys below are what the page calls with, so a rename here
    // must be made there too.
    dispatcher.bind("drafts", with_app(app, [](state::AppState &a, const Args &) {
                        return list_drafts(*a.account);
                    }));
    dispatcher.bind("discard_draft", with_app(app, [](state::AppState &a, const Args &args) {
                        return discard_draft(*a.account, args.text("id"));
                    }));
    dispatcher.bind("send_draft", with_app(app, [](state::AppState &a, const Args &args) {
                        return send_draft(*a.account, args.text("id"), args.text("text"),
                                          args.flag("edited"), args.flag("confirmed"));
                    }));
}

} // namespace commands
