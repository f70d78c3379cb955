/*
 * Sends an agent a request to answer chosen messages and later tells what came of it. The id that
 * request_answer returns links the two: answer_request_status takes it, asks the relay for the
 * state and builds the view afresh on each call, then refines it from this computer's own records
 * when the request led to a draft. Both hold the account lock throughout, but only asking connects
 * when needed.
 */
#include "app/commands/agents/answer_requests.h"

#include "app/common/agents.h"
#include "app/common/answer_results.h"
#include "app/common/commands.h"
#include "core/records/message.h"
#include "core/records/quoted.h"

namespace commands {

namespace {

// The agent's name in the words: its record's, or "your agent" without a live record.
std::expected<std::string, std::string> answer_requests_agent_name(store::Store &store,
                                                                   std::string_view agent) {
    auto record = agents::agent_from_store(store, agent);
    if (!record)
        return std::unexpected(record.error());
    // A missing or deleted agent is no error, so a request can still be followed after its agent
    // is gone. Only a failed read is passed on.
    if (*record && !(*record)->deleted)
        return (*record)->name;
    return std::string("your agent");
}

} // namespace

dispatcher::Result request_answer(state::Account &account, const std::string &room,
                                  const std::string &agent,
                                  const std::vector<std::string> &messages,
                                  const std::string &mode) {
    if (mode != "own" && mode != "review")
        return refuse("unknown reply mode " + quoted::quote(mode));
    if (messages.empty())
        return refuse("choose at least one message to answer");
    if (messages.size() > max_request_messages)
        return refuse("select at most " + std::to_string(max_request_messages) + " messages");

    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());

    drafts::AnswerRequest ask;
    ask.kind = "answer";
    // The one id serves as the request's own field, the argument to the client and the answer to
    // the page, so a later status call finds the same request.
    ask.request = message::new_id();
    ask.agent = agent;
    ask.room = room;
    ask.messages = messages;
    ask.mode = mode;
    ask.start = "click";
    auto from = inner.device_half();
    if (!from)
        return refuse(from.error());
    ask.from = std::move(*from);
    auto now = now_ms();
    if (!now)
        return refuse(now.error());
    ask.at = *now;

    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    if (auto sent = (*client)->request_answer(ask.request, agent, ask); !sent)
        return refuse(
            note_if_dead(inner, "the agent could not be asked: " + sent.error().message()));
    return nlohmann::ordered_json(ask.request);
}

dispatcher::Result answer_request_status(state::Account &account, const std::string &agent,
                                         const std::string &request) {
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    // Copied out of the store before the relay is asked, so a failed read is refused without a
    // request going out.
    auto name = answer_requests_agent_name((*reader)->store(), agent);
    if (!name)
        return refuse(name.error());

    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    auto status = (*client)->request_status(request);
    if (!status)
        return refuse(note_if_dead(inner, "the request's state could not be read: " +
                                              status.error().message()));
    auto view = answering::request_view(request, *name, *status);

    // Without a draft the view from the relay's state is already complete.
    if (view.draft) {
        // Taken again instead of reusing the earlier reader, because the client has been used for
        // a relay call since then.
        reader = client_ref(inner);
        if (!reader)
            return refuse(reader.error());
        auto link = (*reader)->store().draft_link(*view.draft);
        if (!link)
            return refuse("what became of the draft could not be read: " + link.error().message());
        // The stored link comes first, and a draft held for review is looked up only when there is
        // none. With neither, the view keeps the words it got from the relay's state.
        if (*link)
            view = answering::with_draft_outcome(std::move(view), *name, *link);
        else if (auto it = inner.drafts_for_review.find(*view.draft);
                 it != inner.drafts_for_review.end())
            view = answering::with_draft_hold(std::move(view), *name, it->second.why);
    }
    return nlohmann::ordered_json(view.to_value());
}

void bind_answer_requests(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app) {
    using Args = dispatcher::Args;
    dispatcher.bind("request_answer", with_app(app, [](state::AppState &a, const Args &args) {
                        // The mode goes through as the page sent it, since request_answer does the
                        // checking.
                        return request_answer(*a.account, args.text("room"), args.text("agent"),
                                              args.texts("messages"), args.text("mode"));
                    }));
    dispatcher.bind(
        "answer_request_status", with_app(app, [](state::AppState &a, const Args &args) {
            return answer_request_status(*a.account, args.text("agent"), args.text("request"));
        }));
}

} // namespace commands
