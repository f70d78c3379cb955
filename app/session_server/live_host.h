// The session tools' host over the running program: the account's store, its agents and rooms,
// and the relay client that files a session's drafts. One per call; every operation waits for
// the account lock only until the call's deadline ("busy; try again in a moment" after it).
#pragma once

#include "app/session_server/session_host.h"
#include "app/state/state.h"

#include <chrono>
#include <memory>

namespace session_server {

class LiveHost final : public SessionHost {
public:
    // `deadline`: when the session tool stops waiting for the call's answer.
    LiveHost(std::shared_ptr<state::Account> account,
             std::chrono::steady_clock::time_point deadline);

    // Ordered by name, then id.
    HostResult<std::vector<SessionAgent>> my_agents() override;
    // Rooms not left or deleted holding an identity of the agent on any device; by name, then id.
    HostResult<std::vector<SessionRoom>> agent_rooms(std::string_view agent) override;
    HostResult<std::vector<std::string>> member_names(std::string_view room) override;
    // Deleted messages and ones that need a newer program left out.
    HostResult<std::vector<SessionMessage>> messages(std::string_view room) override;
    // Through the index of the room's order.
    HostResult<std::vector<SessionMessage>> messages_after(std::string_view room,
                                                           const std::optional<ReadMarker> &after,
                                                           std::size_t limit) override;
    HostResult<std::optional<SessionMessage>>
    answer_after(std::string_view room, std::string_view post,
                 const std::optional<message::Mention> &asked, std::string_view agent) override;
    // People by display name and by pinned nickname, the user's agents by name and room label,
    // other people's agents as "Bot {}" with the owner's display name.
    HostResult<message::Mention> member_named(std::string_view room, std::string_view room_name,
                                              std::string_view name) override;
    // Both in the local setting "session_markers": folder → room → {"at", "id"}.
    HostResult<std::optional<ReadMarker>> kept_marker(const std::filesystem::path &folder,
                                                      std::string_view room) override;
    HostResult<bool> keep_marker(const std::filesystem::path &folder, std::string_view room,
                                 const ReadMarker &marker) override;
    HostResult<std::vector<drafts::DraftFile>> attachments(std::string_view room,
                                                           std::string_view message) override;
    HostResult<checks::NeverMention> never_mention() override;
    // Hands the draft to the relay under the account lock, the answer awaited until the
    // deadline; a saved draft goes into the drafts map with the refresh mark set, and "changed"
    // is emitted. An unanswered one sets the refresh mark, so that a copy the relay kept is
    // listed. "the draft could not be saved: {}" with the relay client's error otherwise.
    HostResult<Filed> put_draft(const drafts::Draft &draft) override;
    HostResult<DraftOutcome> draft_outcome(std::string_view id) override;
    // Works without an open store too.
    HostResult<std::string> device() override;

private:
    // The account lock, held when the deadline allows it.
    state::AccountLock lock();
    // The account's relay client, or why there is none now: "quendal is not ready yet" without
    // an open store, the lending refusals while a backup or a long task has it.
    HostResult<net::Client *> client();
    template <class Step>
    auto with_store(Step step) -> decltype(step(std::declval<store::Store &>()));

    std::shared_ptr<state::Account> account_;
    std::chrono::steady_clock::time_point deadline_;
};

} // namespace session_server
