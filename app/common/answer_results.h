// What a finished agent run becomes: the output judged, the draft to post or to file for the
// owner's review, the draft filed at the relay, the request's answer handed to the asker (or
// kept until it can go), and the words the asker sees for a request's state.
#pragma once

#include "app/state/state.h"
#include "core/checks/leak.h"
#include "core/net/agent_requests.h"
#include "core/records/json.h"
#include "core/store/drafts.h"
#include "core/store/local.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace answering {

// What the work loop fixes for a draft before the answer is known.
struct DraftSpec {
    std::string id; // 12 lower-case hexadecimal digits
    std::string agent;
    std::string room;
    std::optional<std::string> reply_to;
    std::optional<std::string> model;
    std::optional<std::string> computer; // this computer's device name as people see it
    std::int64_t at = 0;                 // ms since 1970
};

// The run's output: the host's answer text, or the run's error text.
using RunResult = std::expected<std::string, std::string>;

// The verdict on a run's output.
struct Outcome {
    struct NoReply {
        bool operator==(const NoReply &) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed &) const = default;
    };
    struct Post {
        bool operator==(const Post &) const = default;
    };
    struct Draft {
        std::string why;
        std::vector<std::string> warnings;
        bool operator==(const Draft &) const = default;
    };
    std::variant<NoReply, Failed, Post, Draft> value;
    bool operator==(const Outcome &) const = default;
};

// What the work loop does next: nothing, report the failure, post the draft at once, or file
// it for review.
struct Action {
    struct NoReply {
        bool operator==(const NoReply &) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed &) const = default;
    };
    struct Post {
        drafts::Draft draft;
        bool operator==(const Post &) const = default;
    };
    struct Draft {
        drafts::Draft draft;
        bool operator==(const Draft &) const = default;
    };
    std::variant<NoReply, Failed, Post, Draft> value;
    bool operator==(const Action &) const = default;
};

// The verdict: a failed run's own text; "the run answered nothing" for an answer that is blank;
// no reply for exactly "NO_REPLY" (white space around it aside); a post in mode "own" with no
// finding and no suspicion; otherwise a draft for review with one warning per finding (the
// draft's first 32) and why "held: {first finding}", "suspicious" or "review".
Outcome outcome(const RunResult &run, std::string_view mode,
                const std::vector<checks::LeakMark> &findings, bool suspicious);

// The verdict turned into an action, its draft holding the trimmed answer.
Action plan_finish(const DraftSpec &spec, const RunResult &run, std::string_view mode,
                   const std::vector<checks::LeakMark> &findings, bool suspicious);

// The draft for the request that `spec` describes, with this text, why and warnings, and no
// files.
drafts::Draft draft_for(const DraftSpec &spec, std::string text, std::string why,
                        std::vector<std::string> warnings);

// Borrows the account's relay client, waiting (50 ms at a time) while a backup or other work
// holds it, and files the draft at the relay; then keeps a copy among the drafts for review,
// sets the drafts' refresh mark and emits "changed". Answers the draft's id, or the failure:
// "the connection is not ready" when the account has no client, "the draft could not be saved:
// {}" when filing failed. A client that died on the way clears the connected mark.
drafts::RequestAnswer file_draft(state::AppState &app, const drafts::Draft &draft);

// Hands the request's answer to the asker over the account's relay client. When the client
// cannot be borrowed, or the connection died on the way, the answer is kept among the
// undelivered answers; a refusal on a live connection is shown as an error event and dropped.
// The claim id is cleared in every case.
void answer_now(state::AppState &app, std::string_view request,
                const drafts::RequestAnswer &answer);

// The front end's view of one answer request.
struct RequestView {
    std::string state; // "waiting", "expired", "taken", "failed" or "answered"
    std::string words;
    std::string request;
    std::optional<std::string> draft;
    std::optional<std::string> posted;
    std::optional<std::string> failed; // scrubbed
    std::optional<std::string> computer;
    bool operator==(const RequestView &) const = default;

    // {"state", "words", "request", "draft"?, "posted"?, "failed"?, "computer"?}.
    ::json::Ordered to_value() const;
};

// The state word and the sentence for the status, with the agent's name.
std::pair<std::string, std::string> request_words(std::string_view agent,
                                                  const net::AnswerStatus &status);
// The view of the request in that status.
RequestView request_view(std::string_view request, std::string_view agent,
                         const net::AnswerStatus &status);
// The view with its words saying the draft was sent or discarded, when the draft's fate is known
// and the view has a draft; otherwise unchanged.
RequestView with_draft_outcome(RequestView view, std::string_view agent,
                               const std::optional<store::DraftLink> &link);
// The view of a draft still waiting for review with its words saying why it was held ("{}'s
// draft is held: {}"), when its why is a hold; otherwise unchanged.
RequestView with_draft_hold(RequestView view, std::string_view agent, std::string_view why);

} // namespace answering
