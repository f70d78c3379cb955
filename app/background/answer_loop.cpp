/*
 * Carries requests for agents from claim to answer. pump admits one caller at a time; pump_once
 * turns relay notices into the work_due and drafts_due marks, refreshes drafts and enters
 * run_work_loop, which claims a request, plans it, runs the agent, settles the outcome through
 * run_action and answers, round after round. The account mutex is held for short stretches only:
 * claims, posts and deliveries use a client moved out of the account state, which has to be given
 * back on each path before anyone else can use it.
 */
#include "app/background/answer_loop.h"

#include "app/background/draft_refresh.h"
#include "app/commands/agents/agent_keys.h"
#include "app/common/agent_setup.h"
#include "app/common/client_lending.h"
#include "app/common/commands.h"
#include "app/common/locked_down_run.h"
#include "app/common/ui_error.h"
#include "app/common/work_plan.h"
#include "app/state/device.h"
#include "core/checks/leak.h"
#include "core/net/fields.h"
#include "core/records/agent.h"
#include "core/records/utf8.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace answering {

namespace {

constexpr std::size_t held_reason_most = 1000;

// An unreadable clock counts as 0, so the run is still recorded and the draft still stamped.
std::int64_t loop_now_ms() {
    auto now = net::now_ms();
    return now ? *now : 0;
}

// After relay work on the lent account client: gives it back, clears the connected mark when it
// died.
void loop_give_back(state::Account &account, net::Client client) {
    // Asked before the move, since the client must not be used once it has been handed over.
    const bool dead = client.is_dead();
    put_client(account, std::move(client));
    if (dead) {
        std::lock_guard lock(account.mutex);
        account.inner.connected = false;
    }
}

// The text made readable with the account's store while it holds a client (lock held).
std::string loop_readable(state::Inner &inner, std::string text) {
    if (inner.client)
        return commands::readable(inner.client->store(), text);
    return text;
}

// Takes the agent's client out of the map for a post: at once when it is there; while the
// agents' sync has it lent, as soon as it comes back, up to the wait. Lent out on success.
std::optional<net::Client> loop_take_agent_client(state::Account &account, const std::string &agent,
                                                  const LoopTiming &timing) {
    // Measured on the steady clock, so setting the system time neither shortens nor stretches the
    // wait.
    const auto until = std::chrono::steady_clock::now() + timing.lent_wait;
    for (bool told = false;; told = true) {
        {
            std::lock_guard lock(account.mutex);
            state::Inner &inner = account.inner;
            if (auto it = inner.agent_clients.find(agent); it != inner.agent_clients.end()) {
                std::optional<net::Client> lent(std::move(it->second));
                inner.agent_clients.erase(it);
                // Marks the client as lent in the same locked stretch that removes it. Without the
                // mark, another taker would find neither client nor loan and conclude that it is
                // not coming back.
                inner.agents_syncing.insert(agent);
                return lent;
            }
            if (!inner.agents_syncing.contains(agent))
                return std::nullopt; // not lent: it is not coming back
        }
        if (!told && timing.waiting)
            timing.waiting();
        // Tested after the look into the map, so even a wait of zero gets one try. The pause below
        // runs without the lock, which the borrower needs to return the client.
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(timing.lent_poll);
    }
}

// The draft of a post that could not go, filed for review with the reason it was held.
drafts::RequestAnswer loop_file_held(state::AppState &state, drafts::Draft draft,
                                     std::string_view reason) {
    draft.why = held_why(reason);
    return file_draft(state, draft);
}

// Whether the agent's own store still holds the room: neither left nor deleted there. A failed
// read counts as still held; the post then says what went wrong.
bool loop_agent_store_in_room(net::Client &client, std::string_view room) {
    auto deleted = client.store().room_deleted(room);
    auto left = client.store().room_left(room);
    return !(deleted && *deleted) && !(left && *left);
}

// Whether the account's store still has the agent in the room; a failed read counts as yes.
bool loop_account_has_agent(state::Account &account, std::string_view agent,
                            std::string_view room) {
    std::lock_guard lock(account.mutex);
    state::Inner &inner = account.inner;
    if (!inner.client)
        return true;
    auto me = own_person(inner.client->store());
    if (!me)
        return true;
    auto in = agent_is_in_room(inner.client->store(), room, agent, *me);
    return !in || *in;
}

// The run on this worker (the pool grows while it blocks): the answer or the failure text.
RunResult loop_run(const WorkPlan &plan, const std::filesystem::path &runs) {
    // An exception leaving here would skip end_agent_run and the answer in run_work_loop, so it
    // becomes a failure text like any other.
    try {
        auto ran = commands::run_agent_locked_down(plan.setup, runs, plan.provider, plan.key,
                                                   plan.orders, plan.prompt);
        if (!ran)
            return std::unexpected(ran.error());
        // Looked at before the answer: a run that reports both an error and an answer counts as
        // failed.
        if (ran->error)
            return std::unexpected(*ran->error);
        if (ran->answer)
            return *ran->answer;
        return std::unexpected(std::string("the run answered nothing"));
    } catch (const std::exception &e) {
        return std::unexpected(std::string("the run could not be started: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("the run could not be started: it stopped abnormally"));
    }
}

} // namespace

// Only the reason is cut to the limit; the "held: " prefix comes on top of it.
std::string held_why(std::string_view reason) {
    return "held: " + std::string(utf8::first(reason, held_reason_most));
}

void pump(host::Host &app, const std::shared_ptr<state::AppState> &state,
          const LoopTiming &timing) {
    state::Account &account = *state->account;
    {
        std::lock_guard lock(account.mutex);
        // A second caller leaves at once instead of waiting for the first to finish.
        if (account.inner.pump_running)
            return;
        account.inner.pump_running = true;
    }
    // Clears the mark on each way out, exceptions included. A mark left standing would turn away
    // all later calls.
    struct Done {
        state::Account &account;
        ~Done() {
            std::lock_guard lock(account.mutex);
            account.inner.pump_running = false;
        }
    } done{account};
    pump_once(app, *state, timing);
}

void pump_once(host::Host &app, state::AppState &state, const LoopTiming &timing) {
    state::Account &account = *state.account;
    {
        std::lock_guard lock(account.mutex);
        state::Inner &inner = account.inner;
        if (!inner.client)
            return;
        for (const auto &n : inner.client->take_app_notices()) {
            if (n.is<net::Notice::Work>())
                inner.work_due = true;
            else if (n.is<net::Notice::Draft>() || n.is<net::Notice::DraftGone>())
                inner.drafts_due = true;
        }
        // Until the drafts have been read once, a refresh is due without any notice.
        if (!inner.drafts_read)
            inner.drafts_due = true;
    }
    bool refresh = false;
    {
        std::lock_guard lock(account.mutex);
        refresh = account.inner.drafts_due;
    }
    if (refresh)
        refresh_drafts(app, state);
    bool work = false;
    {
        std::lock_guard lock(account.mutex);
        // Read from the account state rather than from this call's notices, so work left by a loop
        // that returned early is taken up again.
        work = account.inner.work_due;
    }
    if (work)
        run_work_loop(state, timing);
}

void flush_pending_answers(state::AppState &state) {
    state::Account &account = *state.account;
    std::vector<std::pair<std::string, drafts::RequestAnswer>> kept;
    {
        std::lock_guard lock(account.mutex);
        if (!account.inner.connected)
            return;
        // Copied, because the answers are sent without the lock and the map may change meanwhile.
        kept.assign(account.inner.undelivered_answers.begin(),
                    account.inner.undelivered_answers.end());
    }
    if (kept.empty())
        return;
    auto client = take_client(account);
    if (!client)
        return;
    std::optional<std::string> problem;
    for (const auto &[request, answer] : kept) {
        auto sent = client->answer_request(request, answer);
        if (!sent) {
            problem = "an agent answer could not be delivered: " + sent.error().message();
            // Only a dead client keeps an answer for later. One that fails while the client lives
            // is erased below like a delivered one. With three kept and the client dying on the
            // second, the first is gone and the last two stay.
            if (client->is_dead())
                break; // this one and the rest stay
        }
        std::lock_guard lock(account.mutex);
        account.inner.undelivered_answers.erase(request);
    }
    loop_give_back(account, std::move(*client));
    if (!problem)
        return;
    std::string text;
    {
        std::lock_guard lock(account.mutex);
        // Done after the client is back, because the text is made readable with that client's
        // store.
        text = loop_readable(account.inner, std::move(*problem));
    }
    ui_error::emit_error(text);
}

std::uint64_t claim_time_limit(store::Store &store, const std::vector<std::string> &agents) {
    std::optional<std::uint64_t> largest;
    for (const auto &id : agents)
        if (auto setup = agents::setup_from_store(store, id))
            largest = std::max(largest.value_or(0), setup->limits.secs);
    // The largest limit among the agents whose setup can be read, held between 300 and 3600
    // seconds: 120 and 900 give 900, 60 alone gives 300, 7200 gives 3600, and no readable setup
    // gives 300.
    return std::clamp<std::uint64_t>(largest.value_or(300), 300, 3600);
}

void run_work_loop(state::AppState &state, const LoopTiming &timing) {
    state::Account &account = *state.account;
    for (;;) {
        flush_pending_answers(state);

        std::string claim_id;
        std::uint64_t limit = 300;
        {
            std::lock_guard lock(account.mutex);
            state::Inner &inner = account.inner;
            // An id kept from an earlier round is used again, so a claim whose outcome was lost is
            // repeated rather than doubled by a new one.
            claim_id = inner.claim_id ? *inner.claim_id : "claim-" + agent::new_agent_id();
            if (inner.agent_clients.empty() && inner.agents_syncing.empty()) {
                inner.claim_id.reset();
                return;
            }
            if (!inner.client)
                return;
            std::vector<std::string> ids;
            for (const auto &[id, client] : inner.agent_clients)
                ids.push_back(id);
            // Lent-out agents count too, since the claimed request may be for one of them. Sorting
            // first is what lets unique drop an id found in both places.
            ids.insert(ids.end(), inner.agents_syncing.begin(), inner.agents_syncing.end());
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            limit = claim_time_limit(inner.client->store(), ids);
            if (!inner.connected)
                return;
        }
        auto client = take_client(account);
        if (!client)
            return;
        {
            std::lock_guard lock(account.mutex);
            // Stored before the relay is asked, so the id survives if the call fails.
            account.inner.claim_id = claim_id;
        }
        auto claimed = client->claim_next_within(claim_id, limit);
        loop_give_back(account, std::move(*client));
        // work_due and the claim id both stay set here, and the next pump tries again with them.
        if (!claimed) {
            std::string text;
            {
                std::lock_guard lock(account.mutex);
                text =
                    loop_readable(account.inner, "the relay could not be asked for agent work: " +
                                                     claimed.error().message());
            }
            ui_error::emit_error(text);
            return;
        }
        // Nothing left to claim: this is where the loop clears work_due. The other returns leave
        // it as it was.
        if (!*claimed) {
            std::lock_guard lock(account.mutex);
            account.inner.claim_id.reset();
            account.inner.work_due = false;
            return;
        }
        const net::ClaimedRequest &work = **claimed;

        std::expected<WorkPlan, std::string> plan;
        {
            std::lock_guard lock(account.mutex);
            if (!account.inner.client)
                return;
            plan = plan_for(account.inner.client->store(), work.request, work.agent, work.body);
        }
        if (!plan) {
            answer_now(state, work.request, drafts::AnswerFailed{plan.error()});
            continue;
        }

        if (!begin_agent_run(account, work.agent))
            return; // a Test runs it: claimed again under the same claim id later

        // The request is noted as run before the agent starts. If the program stops midway and the
        // request is claimed again, it is answered "already run" instead of being run twice. Each
        // test in the chain is reached only when those before it passed, and any failure means no
        // run.
        std::optional<std::string> record_failure;
        {
            std::lock_guard lock(account.mutex);
            state::Inner &inner = account.inner;
            if (!inner.client) {
                record_failure = "the connection is not ready";
            } else if (auto ran = inner.client->store().request_already_run(work.request); !ran) {
                record_failure = "the request record could not be read: " + ran.error().message();
            } else if (*ran) {
                record_failure = "already run";
            } else if (auto noted =
                           inner.client->store().remember_request_run(work.request, loop_now_ms());
                       !noted) {
                record_failure = "the request could not be recorded: " + noted.error().message();
            }
        }
        if (record_failure) {
            // begin_agent_run succeeded above, so the agent must be released on this path as well,
            // or it would stay marked as running.
            end_agent_run(account, work.agent);
            answer_now(state, work.request, drafts::AnswerFailed{*record_failure});
            continue;
        }

        const RunResult ran = loop_run(*plan, state.profile / "agent-runs");
        std::vector<checks::LeakMark> findings;
        // Only an answer is checked for things it must not mention; a failure leaves the findings
        // empty.
        if (ran)
            findings = checks::outgoing(*ran, plan->never_mention);

        DraftSpec spec;
        spec.id = agent::new_agent_id();
        spec.agent = plan->agent;
        spec.room = plan->room;
        spec.reply_to = plan->reply_to;
        spec.model = plan->setup.model;
        std::optional<std::string> name_problem;
        {
            std::lock_guard lock(account.mutex);
            auto half = account.inner.device_half();
            if (half)
                spec.computer = device::shown_name(*half);
            else
                name_problem =
                    "this computer's name could not be read for the draft: " + half.error();
        }
        // A missing computer name is reported but does not stop the work; the draft goes on
        // without it.
        if (name_problem)
            ui_error::emit_error(*name_problem);
        spec.at = loop_now_ms();

        Action action = plan_finish(spec, ran, plan->mode, findings, plan->suspicious);
        // A draft held for suspicion says which message it was.
        if (auto *held = std::get_if<Action::Draft>(&action.value);
            held && held->draft.why == "suspicious" && !plan->suspicious_message.empty())
            held->draft.why = held_why(plan->suspicious_message);
        const drafts::RequestAnswer answer =
            run_action(state, action, plan->agent, plan->name, plan->room, plan->reply_to, timing);
        end_agent_run(account, work.agent);
        answer_now(state, work.request, answer);
        // More requests may wait behind this one, so the mark is set again in case the next round
        // returns before its claim.
        std::lock_guard lock(account.mutex);
        account.inner.work_due = true;
    }
}

drafts::RequestAnswer run_action(state::AppState &state, const Action &action,
                                 std::string_view agent, std::string_view agent_name,
                                 std::string_view room, const std::optional<std::string> &reply_to,
                                 const LoopTiming &timing) {
    if (std::holds_alternative<Action::NoReply>(action.value))
        return drafts::AnswerNoReply{};
    if (auto *failed = std::get_if<Action::Failed>(&action.value))
        return drafts::AnswerFailed{failed->text};
    if (auto *draft = std::get_if<Action::Draft>(&action.value))
        return file_draft(state, draft->draft);
    // Post is the one kind left after the tests above. This is a reference into the action, which
    // must outlive the call.
    const drafts::Draft &post = std::get<Action::Post>(action.value).draft;
    state::Account &account = *state.account;
    const std::string id(agent);
    // A post whose agent client is away for a moment waits for it; one that cannot go is kept as
    // a draft for the owner rather than lost.
    const std::string gone = std::string(agent_name) + " is no longer in this room";
    if (!loop_account_has_agent(account, agent, room))
        return loop_file_held(state, post, gone);
    auto client = loop_take_agent_client(account, id, timing);
    if (!client)
        return loop_file_held(state, post,
                              std::string(agent_name) + " is not ready on this computer");
    // The agent may have been taken out while it ran: its post then never reaches the room,
    // although it may have been queued, and the answer waits for the owner instead.
    std::optional<net::Result<std::string>> posted;
    bool taken_out = !loop_agent_store_in_room(*client, room);
    if (!taken_out) {
        posted = client->post_automatic(room, post.text, reply_to);
        std::optional<std::string> delivery;
        // Only an accepted post has an id whose delivery can be looked up; after a failure the
        // value stays empty.
        if (*posted)
            if (auto d = client->store().delivery(**posted); d && *d)
                delivery = **d;
        // A post marked "sent" counts as posted even if the agent has left since. One still queued
        // when the agent's store no longer holds the room counts as taken out, and its text is
        // held for the owner.
        taken_out = delivery != "sent" && !loop_agent_store_in_room(*client, room);
    }
    const bool dead = client->is_dead();
    put_agent_client(state, id, std::move(*client));
    if (dead) {
        std::lock_guard lock(account.mutex);
        account.inner.connected = false;
    }
    // Has to come before the result is read: when the agent was already out, nothing was posted
    // and the outer optional is empty.
    if (taken_out)
        return loop_file_held(state, post, gone);
    if (*posted)
        return drafts::AnswerPosted{**posted};
    // A refusal by the store keeps the text as a held draft carrying the refusal's words. Other
    // errors answer the request as failed.
    const store::StoreError *refusal = posted->error().store_error();
    if (refusal && refusal->kind() == store::StoreError::Kind::Refused)
        return loop_file_held(state, post, refusal->text());
    return drafts::AnswerFailed{"the post could not be sent: " + posted->error().message()};
}

void put_agent_client(state::AppState &state, const std::string &agent, net::Client client) {
    state::Account &account = *state.account;
    std::optional<std::string> problem;
    {
        std::lock_guard lock(account.mutex);
        state::Inner &inner = account.inner;
        inner.agents_syncing.erase(agent);
        // erase returns 0 when the agent was not forgotten, and its client simply goes back.
        // Otherwise the mark is used up here and the client is closed instead of returned.
        if (inner.agents_forgotten.erase(agent) == 0) {
            inner.agent_clients.insert_or_assign(agent, std::move(client));
            return;
        }
        { net::Client closed = std::move(client); }
        // Runs after the block above has destroyed the client, so the files are not removed from
        // under it.
        if (auto removed = commands::remove_agent_files(state.profile, agent); !removed)
            problem = loop_readable(inner, removed.error());
    }
    if (problem)
        ui_error::emit_error(*problem);
}

} // namespace answering
