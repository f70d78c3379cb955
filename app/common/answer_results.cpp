/*
 * Judges the output of a finished agent run, delivers the result and words the request's progress
 * for the asker. plan_finish turns the verdict of outcome into an action; file_draft files a draft
 * at the relay, and answer_now hands over the request's answer. Both borrow the account's relay
 * client, return it through answer_give_back and touch account.inner only under account.mutex. For
 * the front end, request_view builds the basic view, whose words with_draft_outcome or
 * with_draft_hold may then replace.
 */
#include "app/common/answer_results.h"

#include "app/common/client_lending.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "app/state/device.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <mutex>

namespace answering {

namespace {

// A draft carries at most this many warnings.
constexpr std::size_t answer_warnings_max = 32;

// The text after a run: the trimmed answer, empty when the run failed.
std::string answer_text_of(const RunResult &run) {
    return run ? std::string(utf8::trim(*run)) : std::string();
}

// After a relay step on a lent client: gives it back and clears the connected mark when it died.
void answer_give_back(state::Account &account, net::Client client) {
    // Read before the move: put_client takes the client over, so it cannot be asked afterwards.
    const bool dead = client.is_dead();
    put_client(account, std::move(client));
    if (dead) {
        std::lock_guard lock(account.mutex);
        account.inner.connected = false;
    }
}

} // namespace

// The order of the tests matters: failure, blank answer and "NO_REPLY" are settled before mode,
// findings and suspicion count at all. A single finding or the suspicion flag turns a post in mode
// "own" into a draft, and any other mode ends in a draft even with neither.
Outcome outcome(const RunResult &run, std::string_view mode,
                const std::vector<checks::LeakMark> &findings, bool suspicious) {
    if (!run)
        return {Outcome::Failed{run.error()}};
    const std::string_view answer = utf8::trim(*run);
    if (answer.empty())
        return {Outcome::Failed{"the run answered nothing"}};
    // The whole trimmed text has to match: " NO_REPLY\n" counts, while "NO_REPLY." goes on as an
    // ordinary answer.
    if (answer == "NO_REPLY")
        return {Outcome::NoReply{}};
    if (mode == "own" && findings.empty() && !suspicious)
        return {Outcome::Post{}};
    Outcome::Draft draft;
    for (const auto &finding : findings) {
        // With 40 findings the loop stops after 32 warnings; the why below still names the first
        // finding.
        if (draft.warnings.size() == answer_warnings_max)
            break;
        draft.warnings.push_back(finding.kind.explain());
    }
    // Findings outrank suspicion, so a draft with both says only "held: ...". with_draft_hold
    // looks for this exact prefix, so the two must change together.
    if (!findings.empty())
        draft.why = "held: " + findings.front().kind.explain();
    else if (suspicious)
        draft.why = "suspicious";
    else
        draft.why = "review";
    return {std::move(draft)};
}

// The verdict carries no answer text, so the text is taken from the run separately, with the same
// trim that outcome judged. A post gets an empty why and no warnings.
Action plan_finish(const DraftSpec &spec, const RunResult &run, std::string_view mode,
                   const std::vector<checks::LeakMark> &findings, bool suspicious) {
    std::string answer = answer_text_of(run);
    Outcome verdict = outcome(run, mode, findings, suspicious);
    if (std::holds_alternative<Outcome::NoReply>(verdict.value))
        return {Action::NoReply{}};
    if (auto *failed = std::get_if<Outcome::Failed>(&verdict.value))
        return {Action::Failed{std::move(failed->text)}};
    if (std::holds_alternative<Outcome::Post>(verdict.value))
        return {Action::Post{draft_for(spec, std::move(answer), "", {})}};
    auto &draft = std::get<Outcome::Draft>(verdict.value);
    return {Action::Draft{
        draft_for(spec, std::move(answer), std::move(draft.why), std::move(draft.warnings))}};
}

drafts::Draft draft_for(const DraftSpec &spec, std::string text, std::string why,
                        std::vector<std::string> warnings) {
    drafts::Draft d;
    d.id = spec.id;
    d.agent = spec.agent;
    d.room = spec.room;
    d.text = std::move(text);
    d.why = std::move(why);
    d.warnings = std::move(warnings);
    d.reply_to = spec.reply_to;
    d.model = spec.model;
    d.computer = spec.computer;
    d.at = spec.at;
    return d;
}

drafts::RequestAnswer file_draft(state::AppState &app, const drafts::Draft &draft) {
    state::Account &account = *app.account;
    // A finished answer is not dropped because the client is busy for a moment: wait for it.
    auto client = take_client_when_free(account);
    if (!client)
        return drafts::AnswerFailed{"the connection is not ready"};
    auto filed = client->put_draft(draft);
    // Given back before the result is examined, so a failed filing returns the loan too.
    answer_give_back(account, std::move(*client));
    if (!filed)
        return drafts::AnswerFailed{"the draft could not be saved: " + filed.error().message()};
    {
        // Reached only once the relay has accepted the draft, so the local copy never stands for
        // an unfiled one. A draft with the same id replaces the earlier copy, and the block ends
        // the lock before the event goes out.
        std::lock_guard lock(account.mutex);
        account.inner.drafts_for_review.insert_or_assign(draft.id, draft);
        account.inner.drafts_due = true;
    }
    desktop::emit("changed", "null");
    return drafts::AnswerDraft{draft.id};
}

void answer_now(state::AppState &app, std::string_view request,
                const drafts::RequestAnswer &answer) {
    state::Account &account = *app.account;
    const std::string id(request);
    // A run's reason can be longer than an answer may carry: the asker gets its start.
    drafts::RequestAnswer given = answer;
    // Shortened before the client is borrowed, so the answer sent and the one kept for later are
    // the same text. The caller's answer stays as it was.
    if (auto *failed = std::get_if<drafts::AnswerFailed>(&given))
        failed->failed = std::string(utf8::first(failed->failed, drafts::kFailedMost));
    auto client = take_client(account);
    if (!client) {
        std::lock_guard lock(account.mutex);
        // One answer is kept per request id, the latest replacing an earlier one. This path
        // reports no error, unlike a failed send.
        account.inner.undelivered_answers.insert_or_assign(id, given);
        account.inner.claim_id.reset();
        return;
    }
    auto sent = client->answer_request(id, given);
    // Needed further down to decide whether to keep the answer, when the client has already been
    // moved away.
    const bool dead = client->is_dead();
    answer_give_back(account, std::move(*client));

    std::optional<std::string> problem;
    {
        std::lock_guard lock(account.mutex);
        state::Inner &inner = account.inner;
        if (sent) {
            // Also removes a copy kept by an earlier attempt, so a delivered answer does not stay
            // in the list.
            inner.undelivered_answers.erase(id);
        } else {
            std::string text = "an agent answer could not be delivered: " + sent.error().message();
            // The client may be absent at this moment, since other work borrows it too; without
            // its store the message is shown as built.
            if (inner.client)
                text = commands::readable(inner.client->store(), text);
            problem = std::move(text);
            // The problem is reported in both cases, but only a dead connection keeps the answer;
            // after a refusal on a live one, an older kept copy goes as well.
            if (dead)
                inner.undelivered_answers.insert_or_assign(id, given);
            else
                inner.undelivered_answers.erase(id);
        }
        inner.claim_id.reset();
    }
    // Emitted after the block above has released the mutex.
    if (problem)
        ui_error::emit_error(*problem);
}

// An unset optional leaves its key out altogether rather than writing null.
json::Ordered RequestView::to_value() const {
    json::Ordered v = json::Ordered::object();
    v["state"] = state;
    v["words"] = words;
    v["request"] = request;
    if (draft)
        v["draft"] = *draft;
    if (posted)
        v["posted"] = *posted;
    if (failed)
        v["failed"] = *failed;
    if (computer)
        v["computer"] = *computer;
    return v;
}

// The last std::get relies on AnswerGiven being the only status left, and likewise AnswerFailed
// among the answers. A new kind without its own test above would throw std::bad_variant_access.
// The state "failed" covers both a failed run and an answer that reports a failure.
std::pair<std::string, std::string> request_words(std::string_view agent,
                                                  const net::AnswerStatus &status) {
    const std::string name(agent);
    if (std::holds_alternative<net::AnswerPending>(status))
        return {"waiting", "asking " + name + "\u2026"};
    if (std::holds_alternative<net::AnswerExpired>(status))
        return {"expired", "none of your computers took it"};
    if (auto *claimed = std::get_if<net::AnswerClaimed>(&status))
        return {"taken", name + " is answering on " + device::shown_name(claimed->computer)};
    if (auto *failed = std::get_if<net::AnswerRunFailed>(&status))
        return {"failed", name + "'s run on " + device::shown_name(failed->computer) +
                              " failed; nobody will take it again"};
    const auto &given = std::get<net::AnswerGiven>(status);
    if (std::holds_alternative<drafts::AnswerDraft>(given.answer))
        return {"answered", name + "'s draft is ready"};
    if (std::holds_alternative<drafts::AnswerPosted>(given.answer))
        return {"answered", name + " posted it"};
    if (std::holds_alternative<drafts::AnswerNoReply>(given.answer))
        return {"answered", name + " had nothing to add"};
    return {"failed",
            name + " could not answer: " + std::get<drafts::AnswerFailed>(given.answer).failed};
}

// A pending or expired request leaves every optional field empty. A given answer sets the computer
// and at most one of draft, posted and failed; for no reply, the computer alone.
RequestView request_view(std::string_view request, std::string_view agent,
                         const net::AnswerStatus &status) {
    RequestView view;
    std::tie(view.state, view.words) = request_words(agent, status);
    view.request = std::string(request);
    if (auto *claimed = std::get_if<net::AnswerClaimed>(&status)) {
        view.computer = device::shown_name(claimed->computer);
    } else if (auto *failed = std::get_if<net::AnswerRunFailed>(&status)) {
        view.computer = device::shown_name(failed->computer);
    } else if (auto *given = std::get_if<net::AnswerGiven>(&status)) {
        view.computer = device::shown_name(given->computer);
        if (auto *d = std::get_if<drafts::AnswerDraft>(&given->answer))
            view.draft = d->draft;
        else if (auto *p = std::get_if<drafts::AnswerPosted>(&given->answer))
            view.posted = p->posted;
        else if (auto *f = std::get_if<drafts::AnswerFailed>(&given->answer))
            view.failed = ui_error::scrub(f->failed);
    }
    return view;
}

// Any link other than DraftPosted is worded as discarded. Only the words change: the state stays
// "answered" and the draft id stays in the view.
RequestView with_draft_outcome(RequestView view, std::string_view agent,
                               const std::optional<store::DraftLink> &link) {
    if (!link || !view.draft)
        return view;
    const bool sent = std::holds_alternative<store::DraftPosted>(*link);
    view.words = std::string(agent) + (sent ? "'s draft was sent" : "'s draft was discarded");
    return view;
}

// For agent "Ada" and why "held: a key", the words become "Ada's draft is held: a key";
// "suspicious" and "review" change nothing. It overwrites the words, so applying it after
// with_draft_outcome would hide the draft's fate.
RequestView with_draft_hold(RequestView view, std::string_view agent, std::string_view why) {
    if (view.draft && why.starts_with("held: "))
        view.words = std::string(agent) + "'s draft is " + std::string(why);
    return view;
}

} // namespace answering
