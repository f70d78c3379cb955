/*
 * Carries out the session tools: listing agents and rooms, filing drafts, waiting for an answer
 * and reading new messages, with the account reached through SessionHost. run_tool checks the
 * arguments and picks the tool; a tool that names an agent resolves it with choose_agent, and then
 * its room, if it needs one, with choose_room. Posting and asking send nothing themselves: both
 * end in tools_file, which files a draft and returns its id, and tool_wait later takes such an id
 * to follow the draft to its answer. Sessions links the calls, holding the drafts remembered for a
 * folder and the read markers of its rooms. Failures travel as text in the error side of
 * std::expected.
 */
#include "app/session_server/tools.h"

#include "agent-run/src/paths/paths.h"
#include "app/commands/agents/agent_test.h"
#include "app/common/runtime.h"
#include "core/records/message.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace session_server {

namespace fs = std::filesystem;

namespace {

// A draft carries at most this many warnings.
constexpr std::size_t tools_warnings_max = 32;
// A check hands out at most this many messages.
constexpr std::size_t tools_check_max = 50;
// The host's refusal when the account lock was not free before the call's deadline, or a long
// task has the relay client.
const std::string tools_busy = "busy; try again in a moment";

// Whether `inner` is `outer` or lies below it, compared component by component.
bool tools_path_within(const fs::path &inner, const fs::path &outer) {
    // Walks both paths in step, with outer deciding the length. For outer /a/b, the paths /a/b and
    // /a/b/c match, while /a/bc fails because the component bc differs from b, which a plain
    // string prefix test would miss.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // A trailing separator gives an empty last component.
        if (o->empty() && std::next(o) == outer.end())
            return true;
        // The end test has to come first, since *i may not be read once inner has run out. It also
        // rejects an inner that is shorter than outer, such as /a against /a/b.
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// A recorded pass is not enough: it is compared with the present setup too. The first operand also
// guards the dereference of test_passed in the second.
bool tools_pass_holds(const SessionAgent &agent) {
    return agent.setup.test_passed &&
           commands::test_pass_still_holds(agent.setup, *agent.setup.test_passed);
}

// Wall clock time in milliseconds since the epoch, used to stamp drafts. A clock set before 1970
// gives 0 and not a negative number.
std::int64_t tools_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string tools_quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// The chosen agent of the "agent" argument.
std::expected<SessionAgent, std::string> tools_agent(SessionHost &host, const fs::path &folder,
                                                     std::string_view name) {
    // The list is asked of the host on each call, and choose_agent returns a copy of the match, so
    // the result outlives this local list.
    auto agents = host.my_agents();
    if (!agents)
        return std::unexpected(agents.error());
    return choose_agent(*agents, folder, name);
}

// Rooms are looked up by the agent's id; its name serves just for the wording of choose_room's
// errors.
std::expected<SessionRoom, std::string> tools_room(SessionHost &host, const SessionAgent &agent,
                                                   std::string_view name) {
    auto rooms = host.agent_rooms(agent.id);
    if (!rooms)
        return std::unexpected(rooms.error());
    return choose_room(*rooms, name, agent.name);
}

// Checks the text, files it as the agent's draft for the room and remembers it for the folder.
std::expected<std::string, std::string>
tools_file(SessionHost &host, Sessions &sessions, const fs::path &folder, const SessionAgent &agent,
           const SessionRoom &room, std::string text,
           const std::optional<message::Mention> &asked = std::nullopt) {
    // Without the never-mention list the text can't be checked, so a failure here ends the call
    // before a draft exists.
    auto never = host.never_mention();
    if (!never)
        return std::unexpected(never.error());
    // Warnings don't stop the draft; they travel with it. They must be computed before the next
    // statement, which moves the text away.
    auto warnings = outgoing_warnings(text, *never);
    auto draft = make_draft(host, std::move(warnings), agent, room, std::move(text));
    if (!draft)
        return std::unexpected(draft.error());
    // The mention has to be in the draft before put_draft is called, as the host is handed the
    // draft just once.
    if (asked)
        draft->mentions = {*asked};
    auto filed = host.put_draft(*draft);
    if (!filed)
        return std::unexpected(filed.error());
    // Remembered after put_draft succeeded, and also when the host's answer was Filed::unanswered,
    // because that draft may exist as well. The room, agent and asked member stored here are what
    // tool_wait needs to look for an answer.
    remember_draft(sessions, folder, draft->id, Made{room.id, agent.id, asked});
    // Reported as a result and not as an error, so the caller isn't led to post the same text
    // twice. Both results end with the draft id on a line of its own.
    if (*filed == Filed::unanswered)
        return "quendal did not hear back in time; the draft for " + room.name +
               " may still show in quendal's drafts, so do not post it again\n" + draft->id;
    return "a draft for " + room.name + " is waiting in quendal; send it there\n" + draft->id;
}

// Lists the agents that cover the folder and whose test pass still holds. Having none is an
// ordinary result with a hint, not an error. Two agents with the same name both appear, though
// choose_agent would refuse that name.
std::expected<std::string, std::string> tools_agents(SessionHost &host, const fs::path &folder) {
    auto agents = host.my_agents();
    if (!agents)
        return std::unexpected(agents.error());
    std::vector<std::string> names;
    for (const auto &agent : session_agents(*agents, folder))
        names.push_back(agent.name);
    if (names.empty())
        return "none of your agents covers this folder; set one up in quendal and press Test";
    // Sorts by byte value, so upper case letters come before lower case ones.
    std::stable_sort(names.begin(), names.end());
    std::string out;
    for (const auto &name : names)
        out += (out.empty() ? "" : "\n") + name;
    return out;
}

// Gives one line per room, in the host's order, with the name first and then whether other people
// are in it. The agent must pass choose_agent, so one whose test no longer holds gets an error and
// no list.
std::expected<std::string, std::string> tools_rooms(SessionHost &host, const fs::path &folder,
                                                    const std::string &agent_name) {
    auto agent = tools_agent(host, folder, agent_name);
    if (!agent)
        return std::unexpected(agent.error());
    auto rooms = host.agent_rooms(agent->id);
    if (!rooms)
        return std::unexpected(rooms.error());
    if (rooms->empty())
        return agent->name + " is not in any room yet";
    std::string out;
    for (const auto &room : *rooms)
        out += (out.empty() ? "" : "\n") + room.name + " \u2014 " +
               (room.others ? "with other people" : "just you and your agents");
    return out;
}

// Resolves the agent before the room, since rooms are looked up under the agent's id. No member is
// passed to tools_file, so the draft carries no mention.
std::expected<std::string, std::string> tools_post(SessionHost &host, Sessions &sessions,
                                                   const fs::path &folder,
                                                   const std::string &agent_name,
                                                   const std::string &room_name, std::string text) {
    auto agent = tools_agent(host, folder, agent_name);
    if (!agent)
        return std::unexpected(agent.error());
    auto room = tools_room(host, *agent, room_name);
    if (!room)
        return std::unexpected(room.error());
    return tools_file(host, sessions, folder, *agent, *room, std::move(text));
}

// Files a question as a draft whose text opens with a mention of the member asked. With to "Ann"
// and text "ready?" the draft reads "[@Ann](mention:0): ready?", where 0 matches the single entry
// tools_file puts in the draft's mentions. The label passes through mention_label so that brackets
// in a name can't break the link form.
std::expected<std::string, std::string> tools_ask(SessionHost &host, Sessions &sessions,
                                                  const fs::path &folder,
                                                  const std::string &agent_name,
                                                  const nlohmann::json &args) {
    auto agent = tools_agent(host, folder, agent_name);
    if (!agent)
        return std::unexpected(agent.error());
    auto to = text_arg(args, "to");
    if (!to)
        return std::unexpected(to.error());
    auto text = text_arg(args, "text");
    if (!text)
        return std::unexpected(text.error());
    // Tested before the room is read, so a request with new set to true gets this reply even when
    // it names no room, and nothing is filed. A value that is not a boolean counts as not set.
    if (args.is_object()) {
        auto fresh = args.find("new");
        if (fresh != args.end() && fresh->is_boolean() && fresh->get<bool>())
            return "asking in a new room needs quendal to invite " + *to + "; that comes later";
    }
    auto room_name = text_arg(args, "room");
    if (!room_name)
        return std::unexpected(room_name.error());
    auto room = tools_room(host, *agent, *room_name);
    if (!room)
        return std::unexpected(room.error());
    // The name is resolved among the members of this room, so a failed lookup stops the question
    // before a draft is made.
    auto asked = host.member_named(room->id, room->name, *to);
    if (!asked)
        return std::unexpected(asked.error());
    // The question mentions the member asked, under the name it was given.
    return tools_file(host, sessions, folder, *agent, *room,
                      "[@" + mention_label(*to) + "](mention:0): " + *text, *asked);
}

} // namespace

// Replaces the ASCII brackets, parentheses and backslash with their full-width forms, so "Ann
// (ops)" keeps its look but can't close the label or target of a "[@name](mention:0)" link early.
// Going byte by byte is fine for UTF-8, whose multi-byte characters contain no ASCII bytes.
std::string mention_label(std::string_view name) {
    std::string out;
    for (const char c : name)
        switch (c) {
        case '[':
            out += "\uff3b";
            break;
        case ']':
            out += "\uff3d";
            break;
        case '(':
            out += "\uff08";
            break;
        case ')':
            out += "\uff09";
            break;
        case '\\':
            out += "\uff3c";
            break;
        default:
            out += c;
        }
    return out;
}

// The limit for waiting must stay above the 60 seconds that tool_wait may use; 68 leaves 8 seconds
// for the last poll and for handing back the answer.
std::chrono::milliseconds call_limit(std::string_view tool) {
    return tool == "quendal_wait" ? std::chrono::seconds(68) : std::chrono::seconds(13);
}

// Absent arguments, a missing key, a value that is not a string and an empty string all give the
// same "is required" error. Text made of spaces alone is accepted.
std::expected<std::string, std::string> text_arg(const nlohmann::json &args, std::string_view key) {
    if (args.is_object()) {
        auto found = args.find(std::string(key));
        if (found != args.end() && found->is_string() &&
            !found->get_ref<const std::string &>().empty())
            return found->get<std::string>();
    }
    return std::unexpected(std::string(key) + " is required");
}

// Entries are resolved to canonical paths but folder is compared as given, so callers need to pass
// it in canonical form for symbolic links or dots not to spoil the match.
bool setup_covers(const std::vector<agents::FolderSpec> &folders, const fs::path &folder) {
    for (const auto &entry : folders) {
        auto resolved = agent_run::paths::canonical(entry.path);
        // An entry that can't be resolved is skipped, so one bad folder doesn't keep the other
        // entries from matching.
        if (!resolved)
            continue;
        // Without subfolders the two paths must be the same, tested as each lying within the
        // other, which ignores a trailing separator that == on paths would not. An entry /a/b then
        // covers /a/b but not /a/b/c.
        if (entry.subfolders
                ? tools_path_within(folder, *resolved)
                : tools_path_within(folder, *resolved) && tools_path_within(*resolved, folder))
            return true;
    }
    return false;
}

// Keeps the input order and copies the agents that both cover the folder and have a pass that
// still holds.
std::vector<SessionAgent> session_agents(const std::vector<SessionAgent> &agents,
                                         const fs::path &folder) {
    std::vector<SessionAgent> out;
    for (const auto &agent : agents)
        if (setup_covers(agent.setup.folders, folder) && tools_pass_holds(agent))
            out.push_back(agent);
    return out;
}

// Finds the one agent of this exact name that covers the folder. Agents without a valid pass are
// counted too: a sole match can then be told to test again, and two agents called bot stay
// ambiguous even if just one of them has passed.
std::expected<SessionAgent, std::string> choose_agent(const std::vector<SessionAgent> &agents,
                                                      const fs::path &folder,
                                                      std::string_view name) {
    // Pointers into the caller's vector, which must not change while they are in use; the match is
    // copied on return.
    std::vector<const SessionAgent *> named;
    for (const auto &agent : agents)
        if (setup_covers(agent.setup.folders, folder) && agent.name == name)
            named.push_back(&agent);
    if (named.empty())
        return std::unexpected(std::string(name) + " does not cover this folder");
    if (named.size() == 1) {
        if (!tools_pass_holds(*named.front()))
            return std::unexpected("test " + std::string(name) + " again in quendal first");
        return *named.front();
    }
    std::string list;
    for (const auto *agent : named)
        list += (list.empty() ? "" : ", ") + tools_quoted(agent->name);
    return std::unexpected("several of your agents are called " + list + "; rename one in quendal");
}

// The name must match exactly, case included, and belong to a single room. With two rooms of the
// same name it refuses rather than guess, as a draft could otherwise land in the wrong one.
std::expected<SessionRoom, std::string> choose_room(const std::vector<SessionRoom> &rooms,
                                                    std::string_view room, std::string_view agent) {
    std::vector<const SessionRoom *> named;
    for (const auto &r : rooms)
        if (r.name == room)
            named.push_back(&r);
    if (named.empty())
        return std::unexpected(std::string(agent) + " is not in a room called " +
                               tools_quoted(room));
    if (named.size() > 1)
        return std::unexpected(std::string(agent) + " is in more than one room called " +
                               tools_quoted(room) + "; ask me which one in quendal");
    return *named.front();
}

// Turns each finding into its explanation, in the order found. An empty result means the check
// raised nothing.
std::vector<std::string> outgoing_warnings(std::string_view text,
                                           const checks::NeverMention &never) {
    std::vector<std::string> out;
    for (const auto &finding : checks::outgoing(text, never))
        out.push_back(finding.kind.explain());
    return out;
}

// Builds the draft in memory and files nothing; tools_file adds the mention and hands it to the
// host. It fails if the host can't name its device, since the draft records the computer it came
// from.
std::expected<drafts::Draft, std::string> make_draft(SessionHost &host,
                                                     std::vector<std::string> warnings,
                                                     const SessionAgent &agent,
                                                     const SessionRoom &room, std::string text) {
    drafts::Draft draft;
    draft.id = message::new_id();
    auto device = host.device();
    if (!device)
        return std::unexpected(device.error());
    draft.room = room.id;
    draft.agent = agent.id;
    draft.computer = *device;
    draft.text = std::move(text);
    // The draft rules allow 32 warnings; the first ones are enough for the review.
    if (warnings.size() > tools_warnings_max)
        warnings.resize(tools_warnings_max);
    draft.warnings = std::move(warnings);
    draft.why = "review";
    draft.at = tools_now_ms();
    return draft;
}

// The static lives until the program ends, so the reference stays valid. A steady clock keeps a
// wait's length unaffected by changes to the system time.
const WaitClock &real_wait_clock() {
    static const WaitClock clock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds pause) { runtime::sleep_for(pause); }};
    return clock;
}

// Copies the attachments already present in the message and fetches none, so callers load them
// first, as tool_wait and tool_check do.
marking::RoomMessage room_message(const SessionMessage &message) {
    marking::RoomMessage out;
    out.author = message.author;
    out.text = message.text;
    for (const auto &file : message.attachments)
        out.attachments.push_back({file.name, file.text});
    out.selected = false;
    return out;
}

// Orders messages by time, then by id to separate those of the same millisecond. With the marker
// at 100, a message at 101 is after it, one at 100 is after it if its id is greater, and the
// marked message itself is not.
bool after_marker(const SessionMessage &m, const ReadMarker &marker) {
    return m.at > marker.at || (m.at == marker.at && m.id > marker.id);
}

// Polls the host until the draft is discarded, is gone or has an answer, or until time runs out.
// Running out of time is a normal result, so the caller may wait again with the same id.
std::expected<std::string, std::string> tool_wait(SessionHost &host, Sessions &sessions,
                                                  const fs::path &folder,
                                                  const std::string &question, std::int64_t seconds,
                                                  const WaitClock &clock) {
    const auto made = made_here(sessions, folder, question);
    if (!made)
        return std::unexpected(question + " is not a question this session asked");
    // Clamped here as well as in run_tool: a request for 0 seconds becomes 1. The deadline is
    // fixed once, so time spent inside host calls counts against it.
    const auto deadline =
        clock.now() + std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, 60));
    // A poll that could not have the account before the call's deadline ends the wait, so that
    // the answer still reaches the session tool in time.
    const std::string none = "no answer yet";
    for (;;) {
        auto outcome = host.draft_outcome(question);
        // The busy refusal is recognised by its text, so the host must return exactly the wording
        // of tools_busy; with other wording a brief lock would end the wait as an error.
        if (!outcome && outcome.error() == tools_busy)
            return none;
        if (!outcome)
            return std::unexpected(outcome.error());
        if (outcome->kind == DraftOutcome::Kind::discarded)
            return std::string("the draft was discarded");
        if (outcome->kind == DraftOutcome::Kind::gone)
            return std::string(
                "the draft went, but the device that deleted it did not say what became of it");
        // A posted draft without an answer yet falls through to the deadline test and is polled
        // again.
        if (outcome->kind == DraftOutcome::Kind::posted) {
            // The earliest message after the post that answers it: a reply, a message of the
            // member asked, or a mention of the agent.
            auto answer = host.answer_after(made->room, outcome->post, made->asked, made->agent);
            if (!answer && answer.error() == tools_busy)
                return none;
            if (!answer)
                return std::unexpected(answer.error());
            if (*answer) {
                // The answer is already found here, so a failure to read its files, a busy refusal
                // included, is returned as an error and not as "no answer yet".
                auto files = host.attachments(made->room, (*answer)->id);
                if (!files)
                    return std::unexpected(files.error());
                (*answer)->attachments = std::move(*files);
                return marking::for_agent(answer_lead, {room_message(**answer)});
            }
        }
        // The program's exit ends the wait as its time would.
        if (clock.now() >= deadline || runtime::stop_requested())
            return none;
        // The deadline is tested after the poll, so even the shortest wait looks at least once. If
        // polls took no time, a 1 second wait would poll at 0, 250, 500, 750 and 1000 ms and then
        // stop.
        clock.sleep(std::chrono::milliseconds(250));
    }
}

// Hands out the messages after the folder's marker for the room and moves the marker last. A
// failure before that leaves the session's marker as it was, so a later check can start from the
// same place.
std::expected<std::string, std::string> tool_check(SessionHost &host, Sessions &sessions,
                                                   const fs::path &folder, std::string_view agent,
                                                   std::string_view room_name) {
    auto chosen = tools_agent(host, folder, agent);
    if (!chosen)
        return std::unexpected(chosen.error());
    auto room = tools_room(host, *chosen, room_name);
    if (!room)
        return std::unexpected(room.error());
    // The marker of this run of the program, else the one kept in the account.
    auto marker = read_marker(sessions, folder, room->id);
    if (!marker) {
        auto kept = host.kept_marker(folder, room->id);
        if (!kept)
            return std::unexpected(kept.error());
        // May still be empty when no marker was kept; messages_after then gets no starting point.
        marker = std::move(*kept);
    }
    // Only what came after the marker; a first check starts at the newest messages.
    auto shown = host.messages_after(room->id, marker, tools_check_max);
    if (!shown)
        return std::unexpected(shown.error());
    // Returns with the marker unchanged, and makes the back() call further down valid.
    if (shown->empty())
        return "no new messages in " + room->name;
    // Files are read only for what is handed out.
    std::vector<marking::RoomMessage> handed;
    for (auto &m : *shown) {
        auto files = host.attachments(room->id, m.id);
        if (!files)
            return std::unexpected(files.error());
        m.attachments = std::move(*files);
        handed.push_back(room_message(m));
    }
    // Relies on the host returning messages from oldest to newest. If the last one were not the
    // newest, later checks would repeat messages.
    const ReadMarker last{shown->back().at, shown->back().id};
    // The account's marker is written before the session's. If keeping it fails, the messages are
    // not handed out and the session's marker must not move past them.
    if (auto kept = host.keep_marker(folder, room->id, last); !kept)
        return std::unexpected(kept.error());
    set_marker(sessions, folder, room->id, last.at, last.id);
    return marking::for_agent(room_lead, handed);
}

// Maps the tool name to its function. Required arguments are read in a fixed order and the first
// bad one is reported, before the host is asked for anything.
std::expected<std::string, std::string> run_tool(SessionHost &host, Sessions &sessions,
                                                 const fs::path &folder, std::string_view tool,
                                                 const nlohmann::json &args,
                                                 const WaitClock &clock) {
    if (tool == "quendal_agents")
        return tools_agents(host, folder);
    if (tool == "quendal_rooms") {
        auto agent = text_arg(args, "agent");
        if (!agent)
            return std::unexpected(agent.error());
        return tools_rooms(host, folder, *agent);
    }
    if (tool == "quendal_post") {
        auto agent = text_arg(args, "agent");
        if (!agent)
            return std::unexpected(agent.error());
        auto room = text_arg(args, "room");
        if (!room)
            return std::unexpected(room.error());
        auto text = text_arg(args, "text");
        if (!text)
            return std::unexpected(text.error());
        return tools_post(host, sessions, folder, *agent, *room, std::move(*text));
    }
    if (tool == "quendal_ask") {
        auto agent = text_arg(args, "agent");
        if (!agent)
            return std::unexpected(agent.error());
        // The raw arguments are passed on because tools_ask reads to, text, new and room itself.
        return tools_ask(host, sessions, folder, *agent, args);
    }
    if (tool == "quendal_wait") {
        auto question = text_arg(args, "question");
        if (!question)
            return std::unexpected(question.error());
        // A whole number of 0 or more, else the longest wait.
        std::int64_t seconds = 60;
        // So 90 becomes 60 and 0 stays 0 for tool_wait to raise to 1, while -5, 2.5 and the string
        // "10" leave the default of 60.
        if (args.is_object())
            if (auto s = args.find("seconds"); s != args.end()) {
                // Unsigned values are tested first, as the library counts them as integers too.
                // The limit is applied while the value is still unsigned, so a number above the
                // int64 range becomes 60 and can't turn negative in the cast.
                if (s->is_number_unsigned())
                    seconds = static_cast<std::int64_t>(
                        std::min<std::uint64_t>(s->get<std::uint64_t>(), 60));
                else if (s->is_number_integer() && s->get<std::int64_t>() >= 0)
                    seconds = std::min<std::int64_t>(s->get<std::int64_t>(), 60);
            }
        return tool_wait(host, sessions, folder, *question, seconds, clock);
    }
    if (tool == "quendal_check") {
        auto agent = text_arg(args, "agent");
        if (!agent)
            return std::unexpected(agent.error());
        auto room = text_arg(args, "room");
        if (!room)
            return std::unexpected(room.error());
        return tool_check(host, sessions, folder, *agent, *room);
    }
    return std::unexpected("unknown tool " + std::string(tool));
}

} // namespace session_server
