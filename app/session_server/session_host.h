// What the session tools see of the account, and the operations through which they reach it.
// Only put_draft changes anything; every other operation only reads.
#pragma once

#include "app/common/agent_setup.h"
#include "app/session_server/sessions.h"
#include "core/checks/leak.h"
#include "core/records/message.h"
#include "core/store/drafts.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session_server {

// One of the user's agents with this computer's setup of it.
struct SessionAgent {
    std::string id;
    std::string name;
    agents::AgentSetup setup;
    bool operator==(const SessionAgent &) const = default;
};

// A room one agent is in.
struct SessionRoom {
    std::string id;
    std::string name;    // the display name, "Unnamed room" without one
    bool others = false; // someone other than the user is a member
    bool operator==(const SessionRoom &) const = default;
};

// One room message.
struct SessionMessage {
    std::string id;
    std::string author; // the author label
    std::string text;
    std::vector<drafts::DraftFile> attachments; // filled by the tools for what they hand out
    std::optional<std::string> reply_to;
    std::int64_t at = 0;   // sent time, ms since 1970
    bool withheld = false; // must never reach a session
    bool operator==(const SessionMessage &) const = default;
};

// What became of a draft.
struct DraftOutcome {
    enum class Kind { posted, discarded, waiting, gone };
    Kind kind = Kind::gone;
    std::string post; // the post's message id when posted
    bool operator==(const DraftOutcome &) const = default;
};

// How a handed-over draft ended: saved at the relay, or sent and not answered before the call's
// deadline, so that the relay may have kept it.
enum class Filed { saved, unanswered };

template <class T> using HostResult = std::expected<T, std::string>;

// The live program as the tools reach it. Every failure is a text the tools hand on unchanged.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    // The user's agents that are not deleted, each with this computer's setup.
    virtual HostResult<std::vector<SessionAgent>> my_agents() = 0;
    // The rooms the agent is a member of, in the order they are shown.
    virtual HostResult<std::vector<SessionRoom>> agent_rooms(std::string_view agent) = 0;
    // Every name under which a member of the room is shown to the user, sorted, each once.
    virtual HostResult<std::vector<std::string>> member_names(std::string_view room) = 0;
    // The room's messages by sent time, then id, without their attachments.
    virtual HostResult<std::vector<SessionMessage>> messages(std::string_view room) = 0;
    // Up to `limit` of the room's messages that may reach a session (none withheld), by sent
    // time, then id, without their attachments: those after `after`, or without it the newest.
    // Costs what it gives, not the room's history.
    virtual HostResult<std::vector<SessionMessage>>
    messages_after(std::string_view room, const std::optional<ReadMarker> &after,
                   std::size_t limit) = 0;
    // The earliest message of the room after the post that may reach a session and answers it:
    // a reply to it, a message of `asked`, or one that mentions `agent` (an agent of the user);
    // none yet. Reads only the messages after the post.
    virtual HostResult<std::optional<SessionMessage>>
    answer_after(std::string_view room, std::string_view post,
                 const std::optional<message::Mention> &asked, std::string_view agent) = 0;
    // The member of the room shown under `name` (a display name, a person's nickname, or an
    // agent's name): "no one called \"{}\" is in {}" (name, `room_name`), or "more than one
    // member of {} is shown as \"{}\"" when the name fits several.
    virtual HostResult<message::Mention>
    member_named(std::string_view room, std::string_view room_name, std::string_view name) = 0;
    // The read marker kept in the account for the folder and room, which outlives the program.
    virtual HostResult<std::optional<ReadMarker>> kept_marker(const std::filesystem::path &folder,
                                                              std::string_view room) = 0;
    // Keeps the read marker for the folder and room in the account.
    virtual HostResult<bool> keep_marker(const std::filesystem::path &folder, std::string_view room,
                                         const ReadMarker &marker) = 0;
    // The attachments of one message of the room, in the order written; none when withheld.
    virtual HostResult<std::vector<drafts::DraftFile>> attachments(std::string_view room,
                                                                   std::string_view message) = 0;
    // The user's never-mention list.
    virtual HostResult<checks::NeverMention> never_mention() = 0;
    // Files the draft for the user's review.
    virtual HostResult<Filed> put_draft(const drafts::Draft &draft) = 0;
    // What became of the draft.
    virtual HostResult<DraftOutcome> draft_outcome(std::string_view id) = 0;
    // This computer's shown name.
    virtual HostResult<std::string> device() = 0;
};

} // namespace session_server
