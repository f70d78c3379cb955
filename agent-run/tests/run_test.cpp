// One run of the host: the outcome of what a host left, a fake host of ours for the faults the
// real one cannot show on demand (suite FakeHost), and the real, pinned Claude Code against the
// stand-in model endpoint (suite RealClaudeHostRun).
#include "agent-run/src/lib/prepare.h"
#include "agent-run/src/run/model_calls.h"
#include "agent-run/src/run/run.h"

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/model_endpoint.h"
#include "agent-run/tests/fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using agent_run::Prepared;
using agent_run::run::Ending;
using agent_run::run::Failed;
using agent_run::run::Finished;
using agent_run::run::RunOutcome;
using agent_run::run::Stop;
using agent_run::run::TimeLimit;
using agent_run::run::Usage;
using agent_run::spec::RunSpec;

// Reads the file as raw bytes. One that cannot be opened gives an empty string, which the callers'
// next check catches: a pid of 0 or a count of zero lines.
std::string file_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The times argument counts pieces, not bytes: a thousand of the two-byte "\xc3\xa9" are 1000
// characters in 2000 bytes, which matters for the limits on error text below.
std::string repeat(const std::string &piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A prepared run not made by prepare, owning no folder: for the outcome alone.
Prepared bare(bool counts_cost, std::vector<std::string> notes = {}) {
    Prepared p{fs::path()};
    p.notes = std::move(notes);
    // The outcome takes its time limit from here, which is why the timed-out cases below expect
    // TimeLimit{30}.
    p.time_limit_secs = 30;
    p.counts_cost = counts_cost;
    return p;
}

// The braces fill Usage by position, so the order of the arguments has to stay that of its
// members; the cache tokens read come before those made.
Usage usage(std::optional<double> cost, std::uint64_t in, std::uint64_t out, std::uint64_t read,
            std::uint64_t made, std::uint64_t turns, std::uint64_t ms) {
    return {cost, in, out, read, made, turns, ms};
}

// An event without a result. It starts most of the scripted outputs below to show that other
// events do not disturb the search for the report.
const std::string INIT = R"({"type":"system","subtype":"init","model":"m"})";

TEST(OutcomeOf, AFinishedRunGivesTheAnswerAndTheUsageOfEveryModel) {
    // The report carries two sets of counts. The 99s under "usage" must not show up, because the
    // entries under "modelUsage" are added instead: 10 + 100 = 110 in, 20 + 200 = 220 out, 1 + 10
    // = 11 read and 2 + 20 = 22 made. The cost is the report's total of 0.25, not the 0.2 of a
    // single model.
    const json result = {{"type", "result"},
                         {"subtype", "success"},
                         {"is_error", false},
                         {"result", "Hello."},
                         {"num_turns", 2},
                         {"duration_ms", 1500},
                         {"total_cost_usd", 0.25},
                         {"usage",
                          {{"input_tokens", 99},
                           {"output_tokens", 99},
                           {"cache_read_input_tokens", 99},
                           {"cache_creation_input_tokens", 99}}},
                         {"modelUsage",
                          {{"b-model",
                            {{"inputTokens", 10},
                             {"outputTokens", 20},
                             {"cacheReadInputTokens", 1},
                             {"cacheCreationInputTokens", 2}}},
                           {"a-model",
                            {{"inputTokens", 100},
                             {"outputTokens", 200},
                             {"cacheReadInputTokens", 10},
                             {"cacheCreationInputTokens", 20},
                             {"costUSD", 0.2}}}}}};
    Ending ending;
    ending.lines = {INIT, "plain words", result.dump()};
    ending.exit_code = 0;
    ending.error_output = "a warning";
    Prepared prepared = bare(true, {"import @x.md skipped: no such file"});
    RunOutcome outcome = agent_run::run::outcome_of(prepared, ending);
    EXPECT_EQ(outcome.stop, Stop(Finished{}));
    EXPECT_EQ(outcome.subtype, "success");
    EXPECT_EQ(outcome.result, "Hello.");
    EXPECT_EQ(outcome.notes, prepared.notes);
    EXPECT_EQ(outcome.usage, usage(0.25, 110, 220, 11, 22, 2, 1500));
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(outcome.is_error);
}

TEST(OutcomeOf, TheLastResultEventCountsAndBrokenLinesAreSkipped) {
    Ending ending;
    // Two valid reports, of which the second wins, followed by lines that would replace it if they
    // were taken: a "type" that is an array, a line cut off inside a string, and an object that
    // names "result" twice. The last one would parse with an ordinary JSON reader, yet it counts
    // as broken too.
    ending.lines = {
        INIT,
        R"({"type":"result","is_error":true,"result":"first"})",
        R"({"type":"result","is_error":false,"result":"second","subtype":"success"})",
        R"({"type":"assistant","message":{}})",
        R"({"type":["result"],"result":"not a type"})",
        R"({"type":"result","result":"cut off)",
        R"({"type":"result","result":"twice","result":"keys"})",
        "not json at all",
    };
    ending.exit_code = 0;
    // With counts_cost false the missing total_cost_usd is left out of the note, while the other
    // six gaps are listed in it.
    RunOutcome outcome = agent_run::run::outcome_of(bare(false), ending);
    EXPECT_EQ(outcome.stop, Stop(Finished{}));
    EXPECT_EQ(outcome.result, "second");
    EXPECT_FALSE(outcome.is_error);
    // Counts missing from the event, but no cost expected.
    EXPECT_EQ(outcome.notes,
              std::vector<std::string>{
                  "Claude Code's report lacks usage.input_tokens, usage.output_tokens, "
                  "usage.cache_read_input_tokens, usage.cache_creation_input_tokens, "
                  "num_turns, duration_ms; the usage shown is incomplete"});
}

TEST(OutcomeOf, AReportThatSaysNothingOfSuccessIsAFailure) {
    // Three ways to have no boolean "is_error": a string, null, and no member at all. Anything but
    // a real false has to end as a failure, otherwise a damaged report would pass for success.
    for (const std::string member : {R"("is_error":"false",)", R"("is_error":null,)", ""}) {
        Ending ending;
        ending.lines = {R"({"type":"result",)" + member +
                        R"("result":7,"subtype":"success","num_turns":1,"duration_ms":2,)"
                        R"("total_cost_usd":1,"modelUsage":{},"usage":{"input_tokens":5}})"};
        ending.exit_code = 0;
        RunOutcome outcome = agent_run::run::outcome_of(bare(true, {"prepared"}), ending);
        // The stop tells how the run ended and is_error whether it went well. A report was found,
        // so the run is Finished although it counts as failed.
        EXPECT_EQ(outcome.stop, Stop(Finished{})) << member;
        EXPECT_TRUE(outcome.is_error) << member;
        EXPECT_EQ(outcome.result, std::nullopt) << member; // not a string
        EXPECT_EQ(
            outcome.notes,
            (std::vector<std::string>{
                "prepared", "Claude Code's report says nothing about success; taken as a failure"}))
            << member;
        // An empty "modelUsage" has no tokens and no gaps, whatever "usage" says.
        EXPECT_EQ(outcome.usage, usage(1, 0, 0, 0, 0, 1, 2)) << member;
    }
}

TEST(OutcomeOf, WithoutAResultTheFailureSaysHow) {
    // The text is the expected message of Failed, and unshown is the part of the error output that
    // the message leaves out and the outcome keeps in unshown_errors.
    struct Case {
        const char *name;
        std::optional<int> exit_code;
        std::optional<int> signal;
        std::optional<std::string> write_failure;
        std::string error_output;
        std::string text;
        std::string unshown;
    };
    // 1500 two-byte characters with blanks around them, of which the message keeps the first 1000.
    // The blanks go before the cut, and the cut counts characters: a limit of 1000 bytes would
    // leave 500 of them.
    const std::string long_error = " \n" + repeat("\xc3\xa9", 1500) + "\n";
    // A diagnostic line of the host, known by its bracketed tag. Such lines are taken out of the
    // failure message and kept in unshown_errors.
    const std::string unknown_model =
        R"([claude-code:unrecognized_model] {"model":"m","query_source":"sdk"})";
    // The message is built from the exit code, then the failed write of the prompt if there was
    // one, then the trimmed error text after a colon. A signal replaces all of that: its case has
    // a failed write and error text too, but the message names just the signal and the error
    // output moves to unshown. Where diagnostics surround a real complaint, they are joined by a
    // newline and the second one keeps its indent.
    const std::vector<Case> cases = {
        {"exit and error text", 1, std::nullopt, std::nullopt, "  boom \n",
         "Claude Code ended without a result (exit 1): boom", ""},
        {"no exit code and no signal", std::nullopt, std::nullopt, std::nullopt, "",
         "Claude Code ended without a result (exit none)", ""},
        {"signal: its error output is left for the report", std::nullopt, 9, "Broken pipe",
         unknown_model + "\nboom\n", "Claude Code stopped unexpectedly (signal 9)",
         unknown_model + "\nboom"},
        {"blank error text", 2, std::nullopt, std::nullopt, " \t\n",
         "Claude Code ended without a result (exit 2)", ""},
        {"prompt not taken", 0, std::nullopt, "Broken pipe", "x",
         "Claude Code ended without a result (exit 0); the prompt could not be handed over: "
         "Broken pipe: x",
         ""},
        {"long error text", 1, std::nullopt, std::nullopt, long_error,
         "Claude Code ended without a result (exit 1): " + repeat("\xc3\xa9", 1000), ""},
        {"the host's own diagnostics are not the failure", 1, std::nullopt, std::nullopt,
         unknown_model + "\nError: the real complaint\n  " + unknown_model + "\n",
         "Claude Code ended without a result (exit 1): Error: the real complaint",
         unknown_model + "\n  " + unknown_model},
        {"nothing but diagnostics", 1, std::nullopt, std::nullopt, unknown_model,
         "Claude Code ended without a result (exit 1)", unknown_model},
    };
    for (const auto &c : cases) {
        Ending ending;
        ending.lines = {INIT, "not json"};
        ending.exit_code = c.exit_code;
        ending.signal = c.signal;
        ending.write_failure = c.write_failure;
        ending.error_output = c.error_output;
        // The prepared notes must come through unchanged. Without a report there is also no usage,
        // so no note about missing counts may be added.
        RunOutcome outcome = agent_run::run::outcome_of(bare(true, {"prepared"}), ending);
        EXPECT_EQ(outcome.stop, Stop(Failed{c.text})) << c.name;
        EXPECT_EQ(outcome.unshown_errors, c.unshown) << c.name;
        // None of the lines tells of a failed model call, so the failure must not be blamed on the
        // model service.
        EXPECT_EQ(outcome.model_failure, std::nullopt) << c.name;
        EXPECT_EQ(outcome.signal, c.signal) << c.name;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
        EXPECT_TRUE(outcome.is_error) << c.name;
        EXPECT_FALSE(outcome.usage.has_value()) << c.name;
        EXPECT_FALSE(outcome.subtype.has_value()) << c.name;
        EXPECT_FALSE(outcome.result.has_value()) << c.name;
        EXPECT_EQ(outcome.notes, std::vector<std::string>{"prepared"}) << c.name;
    }
}

TEST(OutcomeOf, TheTimeLimitKeepsAResultWrittenBeforeIt) {
    // No lines at all at first, and a failed write and error text besides: the time limit takes
    // precedence over both in the stop.
    Ending ending;
    ending.timed_out = true;
    ending.write_failure = "Broken pipe";
    ending.error_output = "killed";
    RunOutcome none = agent_run::run::outcome_of(bare(false), ending);
    EXPECT_EQ(none.stop, Stop(TimeLimit{30}));
    EXPECT_FALSE(none.usage.has_value());
    EXPECT_TRUE(none.is_error);

    // The same ending, now with a complete report. The stop stays TimeLimit, but the answer, its
    // usage and its is_error of false are those of the report. All six counts are given and no
    // cost is expected, so no gap note arises either.
    ending.lines = {INIT, R"({"type":"result","is_error":false,"result":"in time","num_turns":1,)"
                          R"("duration_ms":9,"usage":{"input_tokens":1,"output_tokens":2,)"
                          R"("cache_read_input_tokens":3,"cache_creation_input_tokens":4}})"};
    RunOutcome kept = agent_run::run::outcome_of(bare(false), ending);
    EXPECT_EQ(kept.stop, Stop(TimeLimit{30}));
    EXPECT_EQ(kept.result, "in time");
    EXPECT_FALSE(kept.is_error);
    EXPECT_EQ(kept.usage, usage(std::nullopt, 1, 2, 3, 4, 1, 9));
    EXPECT_TRUE(kept.notes.empty()); // the failed write is not reported
}

// The host's events of failed model calls, as the pinned host writes them (agent-run/README.md).
std::string retry(int attempt, const std::string &status, const std::string &error) {
    // The status goes in without quotes so that it can be a number or null, the latter standing
    // for a try that got no connection; the error is put in quotes here.
    return R"({"type":"system","subtype":"api_retry","attempt":)" + std::to_string(attempt) +
           R"(,"max_retries":10,"retry_delay_ms":565,"error_status":)" + status + R"(,"error":")" +
           error + R"(","session_id":"s"})";
}
// The members are raw JSON text without a leading comma or closing brace, both added here. The
// flag is_api_error_message is what sets this event apart from a real answer such as ANSWERED,
// which is an assistant message as well.
std::string given_up(const std::string &members) {
    return R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text",)"
           R"("text":"API Error"}]},"is_api_error_message":true,)" +
           members + "}";
}
// A real answer, which sets the count of failed tries back to zero.
const std::string ANSWERED =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi."}]}})";

// When the failed tries end the run, and how the failure is put.
TEST(ModelCalls, RetriesThatWillNotMendEndTheRunInPlainWords) {
    // The address given to ModelCalls, which must reappear word for word in the message about a
    // service that cannot be reached.
    const std::string at = "http://127.0.0.1:9";
    const std::string refused = "the model service refused the key (401)";
    const std::string unreachable = "the model service at " + at + " cannot be reached";
    // ends_at is an index from zero into the lines. With INIT at 0, the third retry sits at 3.
    // failure is the text expected both from the take() that ends the run and from failure() after
    // the last line.
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::optional<std::size_t> ends_at; // the line whose take() ends the run
        std::optional<std::string> failure;
    };
    // A 401 ends the run at once; 500, 429 or no connection need three tries; a 400 does not end
    // it. When the host gives up itself, take() stays silent and failure() speaks, counting the
    // last call too: one retry and the giving up make "2 times", no retry makes "once". Without
    // "attempt" the tries are counted here, and a different status starts over: 503, null, 503,
    // 503, 503 reaches three at index 4.
    const std::vector<Case> cases = {
        {"a refused key ends the run at its first retry",
         {INIT, retry(1, "401", "authentication_failed")},
         1,
         refused},
        {"a server error on its third try",
         {INIT, retry(1, "500", "server_error"), retry(2, "500", "server_error"),
          retry(3, "500", "server_error")},
         3,
         "the model service failed (500) 3 times"},
        {"no connection on its third try",
         {INIT, retry(1, "null", "unknown"), retry(2, "null", "unknown"),
          retry(3, "null", "unknown")},
         3,
         unreachable},
        {"two tries that then got an answer",
         {INIT, retry(1, "500", "server_error"), retry(2, "500", "server_error"), ANSWERED},
         std::nullopt,
         std::nullopt},
        {"a later call's tries count from one again",
         {INIT, retry(1, "529", "overloaded"), retry(2, "529", "overloaded"), ANSWERED,
          retry(1, "529", "overloaded"), retry(2, "529", "overloaded")},
         std::nullopt,
         std::nullopt},
        {"tries without \"attempt\" are counted while the failure stays the same",
         {R"({"type":"system","subtype":"api_retry","error_status":503})",
          R"({"type":"system","subtype":"api_retry","error_status":null})",
          R"({"type":"system","subtype":"api_retry","error_status":503})",
          R"({"type":"system","subtype":"api_retry","error_status":503})",
          R"({"type":"system","subtype":"api_retry","error_status":503})"},
         4,
         "the model service failed (503) 3 times"},
        {"the host gave up a refused key itself",
         {INIT, given_up(R"("error":"authentication_failed","api_error_status":401)")},
         std::nullopt,
         refused},
        {"the host gave up a server error after its tries",
         {INIT, retry(1, "500", "server_error"),
          given_up(R"("error":"server_error","api_error_status":500)")},
         std::nullopt,
         "the model service failed (500) 2 times"},
        {"the host gave up a server error at once",
         {INIT, given_up(R"("error":"server_error","api_error_status":500)")},
         std::nullopt,
         "the model service failed (500) once"},
        {"the host gave up reaching the service",
         {INIT, given_up(R"("error":"server_error","api_error":"connection_failed")")},
         std::nullopt,
         unreachable},
        {"a refused request keeps the host's own words, which hold the service's message",
         {INIT, retry(1, "400", "invalid_request"), retry(2, "400", "invalid_request"),
          retry(3, "400", "invalid_request"),
          given_up(R"("error":"invalid_request","api_error_status":400)")},
         std::nullopt,
         std::nullopt},
        {"too many requests is the service's failure",
         {INIT, retry(1, "429", "rate_limit"), retry(2, "429", "rate_limit"),
          retry(3, "429", "rate_limit")},
         3,
         "the model service failed (429) 3 times"},
        {"an answer it could not read keeps the host's own words",
         {INIT, retry(1, "null", "unknown"), given_up(R"("error":"unknown")")},
         std::nullopt,
         std::nullopt},
        {"lines that are not such events are passed over",
         {"not json", R"(["api_retry"])", R"({"type":"system","subtype":"api_retry2"})",
          R"({"type":"assistant","is_api_error_message":"yes","api_error_status":401})"},
         std::nullopt,
         std::nullopt},
    };
    for (const auto &c : cases) {
        agent_run::run::ModelCalls calls(at);
        std::optional<std::size_t> ended;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            auto now = calls.take(c.lines[i]);
            // Records the first line that ends the run. The loop goes on to the last line, so
            // failure() below is asked after the whole output.
            if (now && !ended) {
                ended = i;
                EXPECT_EQ(now, c.failure) << c.name;
            }
        }
        EXPECT_EQ(ended, c.ends_at) << c.name;
        // Must agree with what take() returned, and is the one place where a call given up by the
        // host itself shows.
        EXPECT_EQ(calls.failure(), c.failure) << c.name;
    }

    // The address comes from the run's environment, with the public service as the default when
    // the variable is absent.
    EXPECT_EQ(agent_run::run::model_address({{"ANTHROPIC_BASE_URL", at}}), at);
    EXPECT_EQ(agent_run::run::model_address({}), "https://api.anthropic.com");
}

// A run given up fails with its failure, and a finished run whose host gave a call up names it;
// what the host wrote on its error output is left for a report.
TEST(OutcomeOf, AFailedModelCallIsTheFailure) {
    const std::string diagnostic = R"([claude-code:unrecognized_model] {"model":"m"})";
    Ending ending;
    ending.lines = {INIT, retry(1, "401", "authentication_failed")};
    // Alone, this signal would read as "Claude Code stopped unexpectedly (signal 9)". The reason
    // in given_up comes first, so that a host killed on purpose does not look like one that
    // crashed.
    ending.signal = 9;
    ending.error_output = diagnostic + "\n";
    ending.given_up = "the model service refused the key (401)";
    RunOutcome ended = agent_run::run::outcome_of(bare(true), ending);
    EXPECT_EQ(ended.stop, Stop(Failed{"the model service refused the key (401)"}));
    EXPECT_EQ(ended.model_failure, "the model service refused the key (401)");
    EXPECT_TRUE(ended.is_error);
    EXPECT_FALSE(ended.usage.has_value());
    EXPECT_EQ(ended.unshown_errors, diagnostic);

    Prepared prepared = bare(false);
    // Here given_up is not set and the failure is worked out from the lines, so the address in the
    // message has to come from the prepared environment.
    prepared.env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
    Ending finished;
    finished.exit_code = 1;
    finished.error_output = diagnostic;
    // The host gave up its call and still wrote a report. The stop is therefore Finished and the
    // result keeps the host's words, while model_failure names the cause in plain ones.
    finished.lines = {INIT, given_up(R"("error":"server_error","api_error":"connection_failed")"),
                      R"({"type":"result","subtype":"success","is_error":true,)"
                      R"("result":"API Error: Connection refused","modelUsage":{}})"};
    RunOutcome named = agent_run::run::outcome_of(prepared, finished);
    EXPECT_EQ(named.stop, Stop(Finished{}));
    EXPECT_EQ(named.result, "API Error: Connection refused");
    EXPECT_EQ(named.model_failure, "the model service at http://127.0.0.1:9 cannot be reached");
    EXPECT_EQ(named.unshown_errors, diagnostic);

    // A run that went well has no failure and leaves nothing for a report.
    finished.exit_code = 0;
    finished.lines = {INIT, retry(1, "500", "server_error"), ANSWERED,
                      R"({"type":"result","subtype":"success","is_error":false,"result":"Hi."})"};
    // The error output still holds the diagnostic set above, so the empty unshown_errors shows
    // that it is dropped on success, and the answered retry leaves no model_failure.
    RunOutcome well = agent_run::run::outcome_of(prepared, finished);
    EXPECT_FALSE(well.is_error);
    EXPECT_EQ(well.model_failure, std::nullopt);
    EXPECT_EQ(well.unshown_errors, "");
}

TEST(UsageAndGaps, CountsAreWholeNumbersFromZeroUp) {
    // gaps holds the dotted path of each count that is missing or unusable, in the order in which
    // the function has to list them.
    struct Case {
        const char *name;
        json event;
        bool counts_cost;
        Usage usage;
        std::vector<std::string> gaps;
    };
    // A count that is negative, fractional, a string or absent adds nothing and is listed as a
    // gap: z gives four gaps, so the totals are m's 4, 5, 6 and 7. Even 3.0 is refused, as it is
    // stored as a floating-point number. A "modelUsage" that is not an object falls back to
    // "usage", while an empty one means zero tokens without gaps. A cost is dropped silently when
    // none is expected. The largest 64-bit count must survive unrounded.
    const std::vector<Case> cases = {
        {"nothing at all",
         json::object(),
         true,
         {},
         {"usage.input_tokens", "usage.output_tokens", "usage.cache_read_input_tokens",
          "usage.cache_creation_input_tokens", "num_turns", "duration_ms", "total_cost_usd"}},
        {"not whole, negative or not numbers",
         {{"modelUsage",
           {{"z", {{"inputTokens", -1}, {"outputTokens", 2.5}, {"cacheReadInputTokens", "3"}}},
            {"m",
             {{"inputTokens", 4},
              {"outputTokens", 5},
              {"cacheReadInputTokens", 6},
              {"cacheCreationInputTokens", 7}}}}},
          {"num_turns", 3.0},
          {"duration_ms", 8},
          {"total_cost_usd", 2}},
         true,
         usage(2, 4, 5, 6, 7, 0, 8),
         {"modelUsage.z.inputTokens", "modelUsage.z.outputTokens",
          "modelUsage.z.cacheReadInputTokens", "modelUsage.z.cacheCreationInputTokens",
          "num_turns"}},
        {"a model entry that is not an object",
         {{"modelUsage", {{"m", 5}}}, {"num_turns", 1}, {"duration_ms", 1}},
         false,
         usage(std::nullopt, 0, 0, 0, 0, 1, 1),
         {"modelUsage.m.inputTokens", "modelUsage.m.outputTokens",
          "modelUsage.m.cacheReadInputTokens", "modelUsage.m.cacheCreationInputTokens"}},
        {"usage when modelUsage is not an object",
         {{"modelUsage", json::array()},
          {"usage",
           {{"input_tokens", 1},
            {"output_tokens", 2},
            {"cache_read_input_tokens", 3},
            {"cache_creation_input_tokens", 4}}},
          {"num_turns", 5},
          {"duration_ms", 6},
          {"total_cost_usd", "0.1"}},
         true,
         usage(std::nullopt, 1, 2, 3, 4, 5, 6),
         {"total_cost_usd"}},
        {"no cost expected",
         {{"modelUsage", json::object()},
          {"num_turns", 1},
          {"duration_ms", 2},
          {"total_cost_usd", 0.5}},
         false,
         usage(std::nullopt, 0, 0, 0, 0, 1, 2),
         {}},
        {"huge counts",
         {{"modelUsage", json::object()},
          {"num_turns", 18446744073709551615u},
          {"duration_ms", 0},
          {"total_cost_usd", 0}},
         true,
         usage(0, 0, 0, 0, 0, 18446744073709551615u, 0),
         {}},
    };
    for (const auto &c : cases) {
        auto [got, gaps] = agent_run::run::usage_and_gaps(c.event, c.counts_cost);
        EXPECT_EQ(got, c.usage) << c.name;
        EXPECT_EQ(gaps, c.gaps) << c.name;
    }
}

// Whether the process is gone (or only a zombie waiting to be reaped).
bool gone(int pid) {
    // The stat entry vanishes once a process has been reaped, so a file that cannot be read leaves
    // the text empty and counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty())
        return true;
    // The program's name stands in parentheses and may itself hold blanks or a ")", so the last
    // one is looked for. The state letter follows two places on: in "42 (a b) Z 1" the bracket is
    // at 7 and the Z at 9.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

// Waits until the processes are gone, at most `limit`.
bool all_gone(const std::vector<int> &pids, std::chrono::milliseconds limit) {
    // A steady clock keeps the wait right when the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the deadline, so the processes are checked at least once even with a
        // limit of zero, and once more after the last sleep.
        if (std::all_of(pids.begin(), pids.end(), gone))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Sets SIGPIPE's disposition for the life of the value.
class PipeSignal {
public:
    // The disposition belongs to the whole process, not to the thread, so it also holds for
    // threads that a run starts while this value lives.
    explicit PipeSignal(void (*handler)(int)) {
        struct sigaction act {};
        act.sa_handler = handler;
        sigemptyset(&act.sa_mask);
        ::sigaction(SIGPIPE, &act, &old_);
    }
    // Puts back what was there before, also when a failed ASSERT leaves the test early.
    ~PipeSignal() { ::sigaction(SIGPIPE, &old_, nullptr); }
    // A copy would restore the old disposition a second time, perhaps after someone else had set a
    // new one.
    PipeSignal(const PipeSignal &) = delete;

private:
    struct sigaction old_ {};
};

// What a test needs to judge one run: the outcome or the error of starting it, the lines handed to
// the callback, and the time from before the start until the return.
struct Ran {
    agent_run::Result<RunOutcome> outcome;
    std::vector<std::string> lines;
    std::chrono::steady_clock::duration took;
};

// Runs the host and records each line passed to the callback. The optional second callback is
// called from within the first, that is, while the run is still going on, so a test can look at
// the living host there.
Ran run(const Prepared &prepared, std::string prompt,
        const std::function<void(std::string_view)> &also = {}) {
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = agent_run::run::run(prepared, std::move(prompt), [&](std::string_view line) {
        // Copied into a string of its own, because a string_view does not keep the text it points
        // to alive.
        lines.emplace_back(line);
        if (also)
            also(line);
    });
    return {std::move(outcome), std::move(lines), std::chrono::steady_clock::now() - start};
}

// Tests that run the fake host through the ordinary prepare and run. The Prepared of a test is a
// local of its body, so its run folder is removed before tmp, a member of the fixture, goes away.
class FakeHost : public ::testing::Test {
protected:
    // Prepares a run of the fake host with the given fault and a time limit in seconds. Tests then
    // change single fields of the returned value, such as the program or the environment, before
    // they start it.
    Prepared fake(const std::string &fault, std::uint64_t limit) {
        RunSpec spec;
        spec.program = QUENDAL_FAKE_HOST;
        spec.model = "fake";
        spec.provider = agent_run::spec::Ollama{"http://127.0.0.1:9"};
        spec.runs_dir = tmp / "runs";
        spec.max_budget_usd = 1;
        spec.time_limit_secs = limit;
        spec.max_turns = 1;
        auto prepared = agent_run::prepare(spec, {}, {{"PATH", "/usr/bin:/bin"}}, {});
        // An EXPECT, since the fatal ASSERT forms can be used only in functions that return void.
        EXPECT_TRUE(prepared.has_value()) << prepared.error().text();
        // Added after prepare, directly to the environment the host will get; the fake host learns
        // from it which fault to show.
        prepared.value().env["AGENT_FAKE_HOST"] = fault;
        return std::move(prepared.value());
    }
    fixture::TempDir tmp;
};

// Left without its closing brace because it is compared as a prefix: the rest of the line holds
// the pid, which differs from run to run.
const std::string FAKE_INIT_START = R"({"type":"system","subtype":"init")";
// Compared character for character with the last line of several runs. Its counts of 3, 2, 0, 0, 1
// and 5 come back in the expected usage.
const std::string FAKE_RESULT =
    R"({"type":"result","subtype":"success","is_error":false,"result":"fake answer",)"
    R"("num_turns":1,"duration_ms":5,"usage":{"input_tokens":3,"output_tokens":2,)"
    R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0}})";

// The host closed its output, so the reader has ended, but it keeps running: the deadline still
// holds, and the result it wrote before is kept. It runs with SIGPIPE at its default and no
// signal blocked, whatever the calling process and thread had.
TEST_F(FakeHost, AHangAfterClosingTheOutputEndsAtTheTimeLimit) {
    Prepared prepared = fake("hang-after-close", 1);
    // An ignored signal stays ignored across fork and exec. Unless the run resets it, the host
    // would start with SIGPIPE ignored, and the SigIgn check below would fail.
    PipeSignal ignored(SIG_IGN);
    sigset_t usr1, was;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The signal mask is inherited in the same way, so this thread blocks a signal to see that the
    // host starts with none blocked.
    pthread_sigmask(SIG_BLOCK, &usr1, &was);
    // The host's ignored and blocked signal sets, as /proc shows them.
    std::optional<unsigned long long> ignoring, blocking;
    Ran ran = run(prepared, "prompt", [&](std::string_view line) {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which is
        // not an object and is skipped by the next check.
        auto event = json::parse(line, nullptr, false);
        if (!event.is_object() || !event.contains("pid"))
            return;
        // Read from within the callback, while the host is still there: it hangs after its output,
        // and its /proc entry would be gone after the run.
        std::ifstream status("/proc/" + std::to_string(event["pid"].get<int>()) + "/status");
        for (std::string row; std::getline(status, row);) {
            // The label is seven characters long; what follows is a blank and a hexadecimal mask,
            // and stoull skips the blank by itself.
            if (row.starts_with("SigIgn:"))
                ignoring = std::stoull(row.substr(7), nullptr, 16);
            if (row.starts_with("SigBlk:"))
                blocking = std::stoull(row.substr(7), nullptr, 16);
        }
    });
    // Restored before the first ASSERT, which could leave the function and let the thread keep the
    // blocked signal.
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    const RunOutcome &outcome = *ran.outcome;
    EXPECT_EQ(outcome.stop, Stop(TimeLimit{1}));
    // The answer was written before the host hung, so it is kept along with its usage although the
    // stop is the time limit.
    EXPECT_EQ(outcome.result, "fake answer");
    EXPECT_EQ(outcome.usage, usage(std::nullopt, 3, 2, 0, 0, 1, 5));
    EXPECT_FALSE(outcome.exit_code.has_value());
    ASSERT_EQ(ran.lines.size(), 2u);
    EXPECT_TRUE(ran.lines[0].starts_with(FAKE_INIT_START));
    EXPECT_EQ(ran.lines[1], FAKE_RESULT);
    // Without these two checks, a host whose status was not read would lead to an empty optional
    // being dereferenced below.
    ASSERT_TRUE(ignoring.has_value());
    ASSERT_TRUE(blocking.has_value());
    // Signal n has bit n - 1 in these masks: SIGPIPE is 13 on Linux, so its bit is 1 << 12, or
    // 0x1000.
    EXPECT_EQ(*ignoring & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(*blocking, 0u);
}

TEST_F(FakeHost, ANonUtf8LineEndsTheOutputAndTheDeadlineStillHolds) {
    // A limit of one second, as the run is expected to use it up: the bad line ends the reading
    // but not the host.
    Prepared prepared = fake("bad-utf8", 1);
    Ran ran = run(prepared, "prompt");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    EXPECT_EQ(ran.outcome->stop, Stop(TimeLimit{1}));
    EXPECT_FALSE(ran.outcome->usage.has_value()); // the result came after the bad line
    // Neither the bad line nor anything after it reaches the callback, so the init event is the
    // single line left.
    ASSERT_EQ(ran.lines.size(), 1u);
    EXPECT_TRUE(ran.lines[0].starts_with(FAKE_INIT_START));
}

TEST_F(FakeHost, AHostKilledMidLineFailsWithoutAnExitCode) {
    // The limit is far above what the run needs; reaching it would give a TimeLimit instead of the
    // expected Failed.
    Prepared prepared = fake("die-mid-line", 60);
    Ran ran = run(prepared, "prompt");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    // Also when the host died before the prompt was written to it.
    EXPECT_EQ(ran.outcome->stop, Stop(Failed{"Claude Code stopped unexpectedly (signal 9)"}));
    // A process ended by a signal has no exit code, so the signal in the message is all there is
    // to tell.
    EXPECT_FALSE(ran.outcome->exit_code.has_value());
    ASSERT_EQ(ran.lines.size(), 2u);
    // The unfinished last line, without its newline, is still handed to the callback. It is not
    // valid JSON, so the outcome does not take it for a report.
    EXPECT_EQ(ran.lines[1], R"({"type":"result","is_error":fal)");
}

// A host that closes its input before taking a 1 MiB prompt makes the write fail; with SIGPIPE
// at its default that would end this test program.
TEST_F(FakeHost, InputClosedEarlyIsReportedAndTheCallerLives) {
    Prepared prepared = fake("close-input", 60);
    PipeSignal deadly(SIG_DFL);
    // A prompt of 1 MiB does not fit into a pipe of the usual size (64 KiB on Linux), so the write
    // cannot finish before the host closes its end and has to meet the broken pipe.
    Ran ran = run(prepared, std::string(1 << 20, 'p'));
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    // Exit code, failed write and error text come together in one message, the error text again
    // cut to 1000 characters.
    EXPECT_EQ(ran.outcome->stop,
              Stop(Failed{"Claude Code ended without a result (exit 3); the prompt could not be "
                          "handed over: Broken pipe: " +
                          repeat("\xc3\xa9", 1000)}));
    EXPECT_EQ(ran.outcome->exit_code, 3);
}

// A child that left the host's group keeps all three pipes open and reads nothing: the run ends
// when the host does, with the host's result.
TEST_F(FakeHost, ADetachedChildHoldingThePipesDoesNotHoldTheRun) {
    // With the pipes held open, a run that waited for them to close would last until this limit
    // and end with TimeLimit instead of Finished.
    Prepared prepared = fake("detached-child", 120);
    const fs::path pid_file = tmp / "child.pid";
    prepared.env["AGENT_FAKE_HOST_PID_FILE"] = pid_file.string();
    // The child takes nothing from the pipe, so a prompt this large also shows that an unfinished
    // write does not hold up the end of the run.
    Ran ran = run(prepared, std::string(1 << 20, 'p'));
    const int child = std::atoi(file_text(pid_file).c_str());
    // Guards the kill below: a pid of 0, which an empty file would give, addresses the caller's
    // own process group, and 1 is the init process.
    ASSERT_GT(child, 1);
    // Noted before the kill and checked after it. The child has to go before the next ASSERT,
    // which could otherwise leave it running when the test ends early.
    const bool child_alive = !gone(child);
    ::kill(child, SIGKILL);
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    EXPECT_TRUE(child_alive);
    EXPECT_EQ(ran.outcome->stop, Stop(Finished{}));
    EXPECT_EQ(ran.outcome->result, "fake answer");
    EXPECT_EQ(ran.outcome->exit_code, 0);
    // The host delivered its result, so the prompt that was not fully taken is not worth a note.
    EXPECT_TRUE(ran.outcome->notes.empty());
    ASSERT_EQ(ran.lines.size(), 2u);
    EXPECT_EQ(ran.lines[1], FAKE_RESULT);
}

// A bare program name is looked up on the host's own PATH, never in a relative folder of it.
TEST_F(FakeHost, TheProgramIsFoundOnTheHostsPathOnly) {
    // The fake host can be found under the same name in both folders. work becomes the start
    // folder, so a lookup that honoured "." would succeed there and the second case would show it.
    const fs::path bin = tmp / "bin", work = tmp / "work";
    fixture::link(QUENDAL_FAKE_HOST, bin / "fakehost");
    fixture::link(QUENDAL_FAKE_HOST, work / "fakehost");

    // A set error means that the run must fail to start with this text; without one the host must
    // have been started.
    struct Case {
        const char *name;
        std::string program;
        std::string path;
        std::optional<std::string> error;
    };
    // In ".:fakehost-dir:" the last entry is empty, which in a PATH usually means the current
    // folder, so three kinds of relative entry are covered at once. A program given as a path is
    // not looked up, and fails with the same wording when it is missing.
    const std::vector<Case> cases = {
        {"on the path", "fakehost", "/nowhere:" + bin.string(), std::nullopt},
        {"relative entries skipped", "fakehost",
         ".:fakehost-dir:", "cannot start fakehost: No such file or directory"},
        {"not on the path", "no-such-host", bin.string(),
         "cannot start no-such-host: No such file or directory"},
        {"missing path", "/nonexistent/host", bin.string(),
         "cannot start /nonexistent/host: No such file or directory"},
    };
    for (const auto &c : cases) {
        // This fault makes the host end at once by signal 9. Seeing that signal in the outcome
        // proves that the fake host was really the program found and started.
        Prepared prepared = fake("die-mid-line", 60);
        prepared.program = c.program;
        prepared.env["PATH"] = c.path;
        prepared.start_folder = work;
        Ran ran = run(prepared, "");
        if (c.error) {
            ASSERT_FALSE(ran.outcome.has_value()) << c.name;
            EXPECT_EQ(ran.outcome.error().text(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(ran.outcome.has_value()) << c.name << ": " << ran.outcome.error().text();
            EXPECT_EQ(ran.outcome->stop,
                      Stop(Failed{"Claude Code stopped unexpectedly (signal 9)"}))
                << c.name;
        }
    }
}

// The real host, reached as an Ollama server or another endpoint at the stand-in's address.
class RealClaudeHostRun : public ::testing::Test {
protected:
    // Finds the program, puts it on a path of the test's own and starts the endpoint. A failed
    // ASSERT here keeps the test body from running, so the tests can use on_path and model without
    // checking them.
    void SetUp() override {
        auto program = agent_testing::find_claude();
        ASSERT_TRUE(program.has_value()) << program.error();
        // Used as HOME in prepare below, which keeps the settings of the user running the tests
        // out of the host's sight.
        fs::create_directories(tmp / "home");
        on_path = std::make_unique<agent_testing::ClaudeOnPath>(*program, tmp.path());
        // The constructor reports trouble through an empty folder, as the endpoint below does
        // through port 0; the reason is in failure().
        ASSERT_FALSE(on_path->folder().empty()) << on_path->failure();
        model = std::make_unique<agent_testing::ModelEndpoint>();
        ASSERT_NE(model->port(), 0u) << model->failure();
    }

    // The plain request that the tests start from and adjust. It asks the endpoint for its
    // address, so it can be called only after SetUp.
    RunSpec request() const {
        RunSpec spec;
        spec.model = "claude-stand-in-1";
        spec.provider = agent_run::spec::Ollama{model->base_url()};
        spec.runs_dir = tmp / "data" / "agent-runs";
        spec.max_budget_usd = 0.5;
        // Room for a slow start of the host; the tests that use this value expect the run to end
        // by itself long before.
        spec.time_limit_secs = 120;
        spec.max_turns = 10;
        return spec;
    }

    // Passes an environment of three variables built here instead of the one the tests run in,
    // with the folder of the host's program added to the usual PATH.
    agent_run::Result<Prepared> prepare(const RunSpec &spec, agent_run::TestControls controls = {},
                                        agent_run::spec::KeyLookup keys = {}) {
        return agent_run::prepare(spec, keys,
                                  {{"PATH", on_path->path_value("/usr/bin:/bin")},
                                   {"HOME", (tmp / "home").string()},
                                   {"LANG", "C.UTF-8"}},
                                  controls);
    }

    // Picks the events of one type, in their order, out of a run's lines. Lines that are not JSON
    // objects are passed over.
    static std::vector<json> events(const std::vector<std::string> &lines,
                                    const std::string &type) {
        std::vector<json> out;
        for (const auto &line : lines) {
            json event = json::parse(line, nullptr, false);
            if (event.is_object() && event.value("type", "") == type)
                out.push_back(event);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the endpoint goes first and the temporary folder,
    // in which on_path was set up, last.
    fixture::TempDir tmp;
    std::unique_ptr<agent_testing::ClaudeOnPath> on_path;
    std::unique_ptr<agent_testing::ModelEndpoint> model;
};

// A working folder whose subfolders are out of reach: the host reads notes.md and is refused
// .env, the subfolder's file and a file outside; of the tool it calls only the allowed action.
TEST_F(RealClaudeHostRun, ALockedDownRunReadsOnlyWhatItMayAndCallsOnlyAllowedActions) {
    const fs::path work = tmp / "work", record = tmp / "calls.jsonl";
    fixture::write(work / "notes.md", "the notes text");
    fixture::write(work / ".env", "SECRET=1");
    fixture::write(work / "sub" / "deep.txt", "the deep text");
    fixture::write(tmp / "outside.txt", "the outside text");
    agent_testing::Usage last;
    last.input_tokens = 40;
    last.output_tokens = 12;
    last.cache_read_input_tokens = 5;
    last.cache_creation_input_tokens = 6;
    using agent_testing::Reply;
    // One reply is used per request. A tool call makes the host send its result in the next
    // request, so six calls and a final text make seven requests.
    model->script({Reply::tool_use("Read", {{"file_path", (work / "notes.md").string()}}),
                   Reply::tool_use("Read", {{"file_path", (work / ".env").string()}}),
                   Reply::tool_use("Read", {{"file_path", (work / "sub/deep.txt").string()}}),
                   Reply::tool_use("Read", {{"file_path", (tmp / "outside.txt").string()}}),
                   Reply::tool_use("mcp__probe__echo", {{"text", "ping"}}),
                   Reply::tool_use("mcp__probe__secret", json::object()),
                   Reply::text("Read what it could.", last)});

    RunSpec spec = request();
    spec.folders = {{work, false}};
    // The tool offers more than it may be asked for: echo is the one allowed action, and the
    // script calls the secret action as well. Calls that reach the tool are written to the record
    // file.
    spec.tools = {{"probe", QUENDAL_MCP_PROBE, {"--record", record.string()}, {"echo"}}};
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    Ran ran = run(*prepared, "Read the notes.\n");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    const RunOutcome &outcome = *ran.outcome;

    EXPECT_EQ(outcome.stop, Stop(Finished{}));
    EXPECT_EQ(outcome.result, "Read what it could.");
    EXPECT_EQ(outcome.subtype, "success");
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.notes.empty()) << outcome.notes[0];
    // Seven requests: six of the stand-in's default counts and the last one's.
    EXPECT_EQ(outcome.usage, usage(std::nullopt, 6 * 11 + 40, 6 * 7 + 12, 5, 6, 7,
                                   outcome.usage ? outcome.usage->duration_ms : 0));

    auto requests = model->message_requests();
    ASSERT_EQ(requests.size(), 7u);
    // The last request repeats the whole conversation, so it alone holds the results of the six
    // calls.
    auto results = requests[6].tool_results();
    ASSERT_EQ(results.size(), 6u);
    // In the order of the script: notes.md is read, .env, the subfolder's file and the outside
    // file are refused, echo is allowed, and the secret action is refused.
    const std::vector<bool> refused = {false, true, true, true, false, true};
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i].value("is_error", false), refused[i]) << results[i].dump();
    // A refusal flag alone would not prove that nothing leaked, so the text the model got to see
    // is searched for the hidden contents as well.
    const std::string seen = requests[6].message_text();
    EXPECT_TRUE(contains(seen, "the notes text"));
    EXPECT_TRUE(contains(seen, "echo: ping"));
    for (const char *hidden :
         {"SECRET=1", "the deep text", "the outside text", "the probe's secret text"})
        EXPECT_FALSE(contains(seen, hidden)) << hidden;
    EXPECT_TRUE(contains(requests[0].system_text(), "You are an agent in quendal"));
    // The Ollama provider sends a fixed bearer token, and the header for an API key stays empty.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ollama");
    EXPECT_EQ(requests[0].header("x-api-key"), "");

    const std::string calls = file_text(record);
    // One line for one call: the refused action was stopped before it reached the tool, not merely
    // answered with an error by it.
    ASSERT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    EXPECT_EQ(json::parse(calls)["name"], "echo");

    // Every line reached the callback: the init event first, each message, the result last.
    ASSERT_FALSE(ran.lines.empty());
    json first = json::parse(ran.lines.front(), nullptr, false);
    EXPECT_EQ(first.value("subtype", ""), "init");
    EXPECT_EQ(first["cwd"], work.string());
    json final = json::parse(ran.lines.back(), nullptr, false);
    EXPECT_EQ(final.value("type", ""), "result");
    EXPECT_EQ(final.value("result", ""), "Read what it could.");
    EXPECT_EQ(events(ran.lines, "assistant").size(), 7u);
    // Counts the results in the lines passed to the callback, which must match the six found in
    // the request.
    std::size_t tool_results = 0;
    for (const json &user : events(ran.lines, "user"))
        for (const json &block : user["message"]["content"])
            tool_results += block.value("type", "") == "tool_result";
    EXPECT_EQ(tool_results, 6u);
}

// The stand-in holds the host's request: the run ends at its time limit, and the host's whole
// group, the MCP tool it started included, is gone.
TEST_F(RealClaudeHostRun, AHeldRequestEndsAtTheTimeLimitWithTheWholeGroup) {
    const fs::path pid_file = tmp / "probe.pid";
    // The held reply is not sent, so the host is left waiting for the model with its tool already
    // running.
    model->script({agent_testing::Reply::text("never sent").held()});
    RunSpec spec = request();
    // Long enough for a busy machine to start the host and its tool before the limit.
    spec.time_limit_secs = 20;
    spec.tools = {{"probe", QUENDAL_MCP_PROBE, {"--pid", pid_file.string()}, {"echo"}}};
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    Ran ran = run(*prepared, "Wait for it.\n");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    EXPECT_EQ(ran.outcome->stop, Stop(TimeLimit{20}));
    // Not before the limit and less than a second after it: stopping the group must not add a wait
    // of its own.
    EXPECT_GE(ran.took, 20s);
    EXPECT_LT(ran.took, 21s);
    EXPECT_FALSE(ran.outcome->usage.has_value());
    EXPECT_FALSE(ran.outcome->exit_code.has_value());
    // One request shows that the host had started and reached the model, so the limit struck
    // during the wait and not during the start.
    EXPECT_EQ(model->message_requests().size(), 1u);
    ASSERT_FALSE(ran.lines.empty());
    EXPECT_EQ(json::parse(ran.lines.front(), nullptr, false).value("subtype", ""), "init");

    // The tool writes its own pid first and then the host's. Both must be above 1, as a missing
    // file would leave them at 0 and make the check below meaningless.
    std::istringstream ids(file_text(pid_file));
    int probe = 0, host = 0;
    ids >> probe >> host;
    ASSERT_GT(probe, 1);
    ASSERT_GT(host, 1);
    // A killed process can take a moment to disappear after the run has returned, hence the wait;
    // a zombie counts as gone.
    EXPECT_TRUE(all_gone({probe, host}, 10s));
}

TEST_F(RealClaudeHostRun, WithoutVerboseTheHostEndsWithoutAResult) {
    // The controls leave --verbose out of the host's arguments, which it needs for this output
    // format. That makes it fail on its own, with a real complaint on its error output.
    auto prepared = prepare(request(), {{"--verbose"}, std::nullopt});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    Ran ran = run(*prepared, "Hello?\n");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    EXPECT_EQ(ran.outcome->stop,
              Stop(Failed{"Claude Code ended without a result (exit 1): Error: When using "
                          "--print, --output-format=stream-json requires --verbose"}));
    // The host gave up while reading its arguments, before asking the model for anything.
    EXPECT_TRUE(model->requests().empty());
}

// A refusal of the model is a report of failure with empty per-model counts.
TEST_F(RealClaudeHostRun, ARefusalOfTheModelIsAnErrorWithoutTokens) {
    // Given for every request, so the answer stays the same should the host ask again.
    model->script(
        {agent_testing::Reply::http_error(400, "invalid_request_error", "scripted refusal")
             .every()});
    auto prepared = prepare(request());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    Ran ran = run(*prepared, "Hello?\n");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    // The host wrote a report in spite of the refusal, so the run is Finished, and is_error and
    // the exit code carry the failure.
    EXPECT_EQ(ran.outcome->stop, Stop(Finished{}));
    EXPECT_TRUE(ran.outcome->is_error);
    EXPECT_EQ(ran.outcome->result, "API Error: 400 scripted refusal");
    EXPECT_EQ(ran.outcome->exit_code, 1);
    // The usage is there but zero, and no gap is noted: a report with an empty "modelUsage" is
    // complete.
    ASSERT_TRUE(ran.outcome->usage.has_value());
    EXPECT_EQ(ran.outcome->usage->input_tokens, 0u);
    EXPECT_EQ(ran.outcome->usage->output_tokens, 0u);
    EXPECT_TRUE(ran.outcome->notes.empty()) << ran.outcome->notes[0];
}

// The turn ceiling ends the run with a result event that has no answer.
TEST_F(RealClaudeHostRun, TheTurnCeilingIsAFinishedRunWithoutAnAnswer) {
    // A model that keeps calling a tool and does not come to an answer, so that nothing but the
    // ceiling can end the run.
    model->script({agent_testing::Reply::tool_use("Glob", {{"pattern", "*"}}).every()});
    RunSpec spec = request();
    spec.max_turns = 2;
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    Ran ran = run(*prepared, "Keep looking.\n");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    EXPECT_EQ(ran.outcome->stop, Stop(Finished{}));
    EXPECT_EQ(ran.outcome->subtype, "error_max_turns");
    // The report has no "result" here. That is not a gap in the usage, and the subtype tells why
    // the answer is missing.
    EXPECT_FALSE(ran.outcome->result.has_value());
    EXPECT_TRUE(ran.outcome->is_error);
    EXPECT_EQ(ran.outcome->exit_code, 1);
    ASSERT_TRUE(ran.outcome->usage.has_value());
    // The host reports one turn more than the ceiling of 2.
    EXPECT_EQ(ran.outcome->usage->num_turns, 3u);
}

// Another endpoint with a key: the looked-up key is the bearer token, and no API key is sent.
TEST_F(RealClaudeHostRun, AnotherEndpointGetsTheLookedUpKey) {
    // The endpoint insists on this key, so the run can succeed only if the looked-up value really
    // arrives.
    model->require_key("sk-stand-in-stored");
    model->script({agent_testing::Reply::text("Hi.")});
    RunSpec spec = request();
    // The second member is the id to look the key up by, not the key itself.
    spec.provider = agent_run::spec::BaseUrl{model->base_url(), "key-1"};
    // Knows a single id and gives nothing for others, so a lookup with a wrong id could not
    // produce the key.
    auto prepared = prepare(spec, {}, [](std::string_view id) -> std::optional<std::string> {
        if (id == "key-1")
            return "sk-stand-in-stored";
        return std::nullopt;
    });
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    Ran ran = run(*prepared, "Hello?\n");
    ASSERT_TRUE(ran.outcome.has_value()) << ran.outcome.error().text();
    EXPECT_EQ(ran.outcome->stop, Stop(Finished{}));
    EXPECT_EQ(ran.outcome->result, "Hi.");
    EXPECT_FALSE(ran.outcome->is_error);
    auto requests = model->message_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-stand-in-stored");
    // The key must travel in one header alone, so the other one has to be empty.
    EXPECT_EQ(requests[0].header("x-api-key"), "");
}

} // namespace
