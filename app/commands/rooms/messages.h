// A room's history for the room view: the command `messages` with its entries (messages and
// the system lines mixed in by time) and the command `forget_failed_post`.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/file_views.h"
#include "app/state/state.h"
#include "core/store/windows.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

struct PersonLabel;

// One mention of a message: its place in the mention list, the name shown, the nickname and
// whether it names this person (for an agent, its owner).
struct MessageMention {
    std::uint64_t index = 0;
    std::string name;
    std::optional<std::string> nickname;
    bool me = false;
    bool operator==(const MessageMention &) const = default;
};

// What an entry of the list is.
enum class EntryKind : std::uint8_t { message, repair, unreadable, name, resume, waiting };
// Its word in the entry's JSON: "message", "repair", "unreadable", "name", "resume", "waiting".
std::string_view kind_word(EntryKind kind);

// One entry of the list. The fields are ordered so that the entry stays small: a big room's list
// holds one for each of its messages.
struct ChatMessage {
    std::string id;
    std::string author;
    std::optional<std::string> author_nickname;
    std::string text;
    std::int64_t at = 0;
    std::vector<MessageFile> files;
    std::vector<MessageMention> mentions;
    std::optional<std::string> provider_words;
    std::optional<std::string> failed_reason;
    EntryKind kind = EntryKind::message;
    store::Delivery delivery = store::Delivery::Sent;
    // For an agent's message, how it was reviewed ("agentWord": "reviewed", "edited" or
    // "automatic").
    std::optional<store::Review> agent_review;
    bool mine = false;
    bool hidden_new_key = false;
    bool hidden_suspicious = false;
    bool operator==(const ChatMessage &) const = default;
};

// The entry as its JSON object: keys in the fixed order, "authorNickname", "providerWords",
// "agentWord" and "failedReason" only when set.
nlohmann::ordered_json to_json(const ChatMessage &entry);
nlohmann::ordered_json to_json(const MessageMention &mention);

// The author's label: for one of this person's agents "my agent" (no or a deleted record) or
// its name with the room's label; for another person's agent "Bot {}"; else the person's label
// with its nickname. Fails with the failed read's text.
std::expected<PersonLabel, std::string> author_label(store::Store &store, std::string_view room,
                                                     const std::optional<std::string> &own,
                                                     std::string_view author);
std::expected<MessageMention, std::string> mention_label(store::Store &store, std::string_view room,
                                                         const std::optional<std::string> &own,
                                                         std::uint64_t index,
                                                         const message::Mention &mention);

// "{label}'s {device}" with the person's label from `labels` ("unknown person" when missing);
// an identity without "/" unchanged.
std::string named_device(std::string_view identity,
                         const std::map<std::string, std::string> &labels);
// "Room repaired", "Room repaired; {} was left out" or "Room repaired; {} were left out".
std::string repair_note_text(const std::vector<std::string> &left_out,
                             const std::map<std::string, std::string> &labels);
// "A name change from {label} could not be checked: {reason}".
std::string profile_note_text(std::string_view label, std::string_view reason);
// The "unreadable" entry of the log entry at `place`, its reason made readable.
ChatMessage unreadable_note(store::Store &store, std::uint64_t place, std::string_view reason,
                            std::int64_t at);
// The "name" entry number n.
ChatMessage name_note(std::uint64_t n, std::string text, std::int64_t at);

// The body of `messages`: every entry of the room, ordered by time and then id as bytes. The
// caller holds the account lock or reads the account's read side. A kept mark whose copy is gone
// is cleared at once, or, with `vanished` given, its file's reference is added there and left to
// clear_vanished_after_read (a read side's store cannot write).
std::expected<std::vector<ChatMessage>, std::string>
messages(state::Inner &inner, std::string_view room, std::vector<std::string> *vanished = nullptr);

// The most entries one window of `messages` may ask for.
inline constexpr std::uint32_t most_in_window = 500;

// A window of the room's entries: the window's messages (not deleted) and the notes whose
// times fall among them, in the order of `messages`, and whether the room has messages before
// and after the window. A note before the window's first message belongs to the window only when
// no message is older; one after its last only when no message is newer.
struct MessageWindowList {
    std::vector<ChatMessage> entries;
    bool older = false;
    bool newer = false;
};

// The body of `messages` with window arguments, as `messages` reads.
std::expected<MessageWindowList, std::string>
messages_window(state::Inner &inner, std::string_view room, const store::MessageWindow &window,
                std::vector<std::string> *vanished = nullptr);

// After a listing: clears the kept marks of the room's files it found vanished (and still gone)
// on the account's own store, when the account's lock is free and no backup or long task holds
// it; else a later listing finds them again. Fails with the clearing's text.
std::expected<void, std::string>
clear_vanished_after_read(state::Account &account, std::string_view room,
                          const std::vector<std::string> &vanished);

// The window the arguments "count", "before", "from" and "around" ask for; none without a
// count (the whole history). Fails with the text for the page when they do not fit together.
std::expected<std::optional<store::MessageWindow>, std::string>
window_of(std::optional<std::uint32_t> count, const std::optional<std::string> &before,
          const std::optional<std::string> &from, const std::optional<std::string> &around);

void bind_messages(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app);

} // namespace commands
