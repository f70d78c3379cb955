/*
 * Builds the list that a room view shows and answers the commands `messages` and
 * `forget_failed_post`. Both public listings go through entries_of: it turns stored messages into
 * entries, adds files and mentions, appends notes from the store and from the agents' outboxes,
 * and puts the whole in order of time and then id. A window is read first and passed in, so that
 * notes outside its ends can be dropped. Marks of vanished files are collected during the read and
 * cleared after it, because the clearing needs the account's lock and a client it can change.
 */
#include "app/commands/rooms/messages.h"

#include "app/common/agents.h"
#include "app/common/commands.h"
#include "core/records/agent.h"
#include "core/rooms/gaps.h"
#include "core/rooms/outbox.h"
#include "core/rooms/repair.h"
#include "core/rooms/upload_waits.h"
#include "desktop/bridge.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace commands {

namespace {

// A review that is neither Reviewed nor Edited reads "automatic", the same word an agent's message
// gets when no review was stored, since entries_of fills in Automatic for it.
std::string_view review_text(store::Review review) {
    if (review == store::Review::Reviewed)
        return "reviewed";
    if (review == store::Review::Edited)
        return "edited";
    return "automatic";
}

// Makes an entry that no person wrote. The fields not set here keep their defaults, so the entry
// has an empty author, is not `mine`, has no files or mentions and counts as Sent.
ChatMessage system_line(std::string id, EntryKind kind, std::string text, std::int64_t at) {
    ChatMessage m;
    m.id = std::move(id);
    m.kind = kind;
    m.text = std::move(text);
    m.at = at;
    return m;
}

// Labels, mentions and stated providers asked for more than once in one listing are read once.
struct Lookups {
    // The store, the room and `own` are references into the caller's data and must outlive this
    // object. A lookup that fails is not kept; it hands the error to the caller, which ends the
    // listing.
    store::Store &store;
    std::string_view room;
    const std::optional<std::string> &own;
    std::unordered_map<std::string, PersonLabel> authors;
    std::unordered_map<std::string, std::string> people;
    std::unordered_map<std::string, std::string> providers;
    std::map<std::pair<std::string, std::optional<std::string>>, MessageMention> mentioned;

    // The pointer stays good while this object lives: an unordered_map keeps its elements in place
    // when it grows. The Author records in entries_of rely on that.
    std::expected<const PersonLabel *, std::string> author(const std::string &identity) {
        if (auto it = authors.find(identity); it != authors.end())
            return &it->second;
        auto label = author_label(store, room, own, identity);
        if (!label)
            return std::unexpected(label.error());
        return &authors.emplace(identity, std::move(*label)).first->second;
    }
    // Keeps just the name of the label, which is what the notes need; the nickname is dropped
    // here.
    std::expected<std::string, std::string> person(std::string_view id) {
        if (auto it = people.find(std::string(id)); it != people.end())
            return it->second;
        auto label = person_label(store, room, id);
        if (!label)
            return std::unexpected(label.error());
        return people.emplace(std::string(id), label->name).first->second;
    }
    std::expected<MessageMention, std::string> mention(std::uint64_t index,
                                                       const message::Mention &m) {
        // The agent is part of the key, so a mention of a person and one of that person's agent
        // get separate labels. The index is left out, so the same name mentioned at 0 in one
        // message and at 3 in another is read once.
        auto key = std::pair(m.person, m.agent);
        auto it = mentioned.find(key);
        if (it == mentioned.end()) {
            auto label = mention_label(store, room, own, index, m);
            if (!label)
                return std::unexpected(label.error());
            it = mentioned.emplace(std::move(key), std::move(*label)).first;
        }
        // The kept label carries the index of the mention that was met first. The copy gets the
        // index asked for, and the kept one stays as it is.
        MessageMention out = it->second;
        out.index = index;
        return out;
    }
    std::expected<std::string, std::string> provider_words(const std::string &identity) {
        if (auto it = providers.find(identity); it != providers.end())
            return it->second;
        auto stated = store.agent_provider(room, identity);
        if (!stated)
            return std::unexpected("the stated provider of a message's author could not be read: " +
                                   stated.error().message());
        // The wording function takes a list, so the one stated provider, or none, is passed as a
        // list of one or zero items.
        std::vector<store::StatedProvider> list;
        if (*stated)
            list.push_back(**stated);
        return providers.emplace(identity, agents::stated_provider_words(list)).first->second;
    }
};

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it covers a value outside the enumeration.
std::string_view kind_word(EntryKind kind) {
    switch (kind) {
    case EntryKind::message:
        return "message";
    case EntryKind::repair:
        return "repair";
    case EntryKind::unreadable:
        return "unreadable";
    case EntryKind::name:
        return "name";
    case EntryKind::resume:
        return "resume";
    case EntryKind::waiting:
        return "waiting";
    }
    return "message";
}

nlohmann::ordered_json to_json(const MessageMention &mention) {
    nlohmann::ordered_json o;
    o["index"] = mention.index;
    o["name"] = mention.name;
    if (mention.nickname)
        o["nickname"] = *mention.nickname;
    o["me"] = mention.me;
    return o;
}

// ordered_json writes keys in the order they are set, so moving a line here changes the order in
// the output.
nlohmann::ordered_json to_json(const ChatMessage &entry) {
    nlohmann::ordered_json o;
    o["id"] = entry.id;
    o["kind"] = kind_word(entry.kind);
    o["author"] = entry.author;
    if (entry.author_nickname)
        o["authorNickname"] = *entry.author_nickname;
    o["text"] = entry.text;
    o["at"] = entry.at;
    o["mine"] = entry.mine;
    o["hiddenNewKey"] = entry.hidden_new_key;
    o["hiddenSuspicious"] = entry.hidden_suspicious;
    // Made an array before the loop, so an entry without files gives [] and not null. The mentions
    // below are handled the same way.
    o["files"] = nlohmann::ordered_json::array();
    for (const auto &f : entry.files)
        o["files"].push_back(to_json(f));
    o["mentions"] = nlohmann::ordered_json::array();
    for (const auto &m : entry.mentions)
        o["mentions"].push_back(to_json(m));
    // From here on an unset optional leaves its key out altogether instead of writing null, so a
    // reader has to test for the key.
    if (entry.provider_words)
        o["providerWords"] = *entry.provider_words;
    if (entry.agent_review)
        o["agentWord"] = review_text(*entry.agent_review);
    o["delivery"] = entry.delivery.text();
    if (entry.failed_reason)
        o["failedReason"] = *entry.failed_reason;
    return o;
}

std::expected<PersonLabel, std::string> author_label(store::Store &store, std::string_view room,
                                                     const std::optional<std::string> &own,
                                                     std::string_view author) {
    // An author that does not parse, or parses as something other than an agent, falls through to
    // the person's label at the end.
    auto parsed = agent::parse_identity(author);
    if (parsed && std::holds_alternative<agent::AgentIdentity>(*parsed)) {
        const auto &a = std::get<agent::AgentIdentity>(*parsed);
        // Without a known own person this test fails, and an agent is labelled through its owner
        // like anybody else's.
        if (own && *own == a.person) {
            auto record = agents::agent_from_store(store, a.agent_id);
            if (!record)
                return std::unexpected(record.error());
            if (!*record || (*record)->deleted)
                return PersonLabel{"my agent", std::nullopt};
            return PersonLabel{agents::own_agent_label(**record, room), std::nullopt};
        }
        // The owner's name goes into the label, but the nickname is not passed on: an owner shown
        // as "P" gives "Bot P" with no nickname.
        auto owner = person_label(store, room, a.person);
        if (!owner)
            return std::unexpected(owner.error());
        return PersonLabel{"Bot " + owner->name, std::nullopt};
    }
    return person_label(store, room, person_of(author));
}

std::expected<MessageMention, std::string> mention_label(store::Store &store, std::string_view room,
                                                         const std::optional<std::string> &own,
                                                         std::uint64_t index,
                                                         const message::Mention &mention) {
    MessageMention out;
    out.index = index;
    // Set before the agent is looked at, so a mention of this person's agent counts as a mention
    // of this person too.
    out.me = own && *own == mention.person;
    auto agent_name = agents::agent_mention_name(store, room, own, mention);
    if (!agent_name)
        return std::unexpected(agent_name.error());
    // An empty result means the mention has no agent name to show, and the person's own label is
    // used. An agent's name comes without a nickname.
    if (*agent_name) {
        out.name = std::move(**agent_name);
        return out;
    }
    auto label = person_label(store, room, mention.person);
    if (!label)
        return std::unexpected(label.error());
    out.name = std::move(label->name);
    out.nickname = std::move(label->nickname);
    return out;
}

// Splits at the first slash: "p1/laptop" with p1 labelled "P" gives "P's laptop", and "p1/a/b"
// gives "P's a/b". A person missing from `labels` is not an error.
std::string named_device(std::string_view identity,
                         const std::map<std::string, std::string> &labels) {
    const auto slash = identity.find('/');
    if (slash == std::string_view::npos)
        return std::string(identity);
    auto it = labels.find(std::string(identity.substr(0, slash)));
    const std::string label = it == labels.end() ? "unknown person" : it->second;
    return label + "'s " + std::string(identity.substr(slash + 1));
}

// The verb follows the number of identities, not of people: two devices of one person give "Room
// repaired; P's laptop, P's phone were left out".
std::string repair_note_text(const std::vector<std::string> &left_out,
                             const std::map<std::string, std::string> &labels) {
    if (left_out.empty())
        return "Room repaired";
    std::string joined;
    for (const auto &identity : left_out)
        joined += (joined.empty() ? "" : ", ") + named_device(identity, labels);
    return "Room repaired; " + joined + (left_out.size() == 1 ? " was left out" : " were left out");
}

std::string profile_note_text(std::string_view label, std::string_view reason) {
    return "A name change from " + std::string(label) +
           " could not be checked: " + std::string(reason);
}

// The id is built from the place in the log, so the note at place 7 is "unreadable-7" in a full
// listing and in a window alike.
ChatMessage unreadable_note(store::Store &store, std::uint64_t place, std::string_view reason,
                            std::int64_t at) {
    return system_line("unreadable-" + std::to_string(place), EntryKind::unreadable,
                       readable(store, "A message here could not be read: " + std::string(reason)),
                       at);
}

ChatMessage name_note(std::uint64_t n, std::string text, std::int64_t at) {
    return system_line("name-" + std::to_string(n), EntryKind::name, std::move(text), at);
}

namespace {

// The one order used for sorting, merging and window ends, so these must keep sharing it. Ids
// settle equal times as text, not as numbers: at the same time "name-10" comes before "name-2".
// Sorting and merging need it to stay strict, returning false for two equal entries.
const auto earlier = [](const ChatMessage &a, const ChatMessage &b) {
    if (a.at != b.at)
        return a.at < b.at;
    return a.id < b.id; // std::string compares as unsigned bytes
};

// The entries of the room: all its messages, or those of `window` with the notes that fall
// among them (see MessageWindowList).
std::expected<std::vector<ChatMessage>, std::string>
entries_of(state::Inner &inner, std::string_view room_id, store::WindowParts *window,
           const store::MessageWindow *place, std::vector<std::string> *vanished) {
    auto client = client_ref(inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &store = (*client)->store();
    // An owned string, because the store calls and Lookups below refer to it throughout the
    // listing.
    const std::string room(room_id);
    // The listing's reads share one read transaction: one view of the room, opened once.
    auto reads = store.conn().batch_reads();

    auto own = own_person_or_none(store);
    if (!own)
        return std::unexpected(own.error());
    auto unaccepted_rows = store.unaccepted_devices();
    if (!unaccepted_rows)
        return std::unexpected("the unaccepted devices of " + room +
                               " could not be read: " + unaccepted_rows.error().message());
    // Holds device identities, not people: one person can have accepted and unaccepted devices,
    // and the messages of each are treated by their own device.
    std::set<std::string, std::less<>> unaccepted;
    for (const auto &[identity, person] : *unaccepted_rows)
        unaccepted.insert(identity);

    // The stored messages become whole entries as they are read, their texts moved in, in one
    // pass over the room: an author's facts are read at the author's first message and kept.
    // Only the files and mentions of the messages that have them are filled in after the walk.
    Lookups look{store, room, *own, {}, {}, {}, {}};
    struct Author {
        const PersonLabel *label = nullptr;
        bool hidden_new_key = false;
        bool mine = false;
        bool agent = false;
        std::optional<std::string> provider_words;
    };
    std::vector<Author> authors;
    std::unordered_map<std::string, std::uint32_t> author_index;
    std::optional<std::string> failed; // the first failed read of an author's facts
    // Returns the facts of an author, reading them at the first request, or null after putting the
    // error in `failed`. The pointer leads into a vector that grows with each new author, so it
    // may be used just until the next call.
    const auto author_of = [&](const std::string &identity) -> const Author * {
        if (auto it = author_index.find(identity); it != author_index.end())
            return &authors[it->second];
        Author a;
        auto label = look.author(identity);
        if (!label) {
            failed = label.error();
            return nullptr;
        }
        a.label = *label;
        a.hidden_new_key = unaccepted.contains(identity);
        // With no own person known, nothing is marked as mine.
        a.mine = *own && **own == person_of(identity);
        a.agent = rooms::is_agent_identity(identity);
        // For a device not yet accepted the stated provider is neither read nor shown, so a
        // failure to read it cannot end the listing in that case.
        if (!a.hidden_new_key && a.agent) {
            auto words = look.provider_words(identity);
            if (!words) {
                failed = words.error();
                return nullptr;
            }
            a.provider_words = std::move(*words);
        }
        // The index is taken before the push, when the size equals the position the new author
        // will get.
        author_index.emplace(identity, static_cast<std::uint32_t>(authors.size()));
        authors.push_back(std::move(a));
        return &authors.back();
    };
    std::vector<ChatMessage> out;
    // Refers to its entry by position, because a pointer into `out` would break when the vector
    // grows.
    struct Parts {
        std::size_t entry;
        std::vector<message::FileRef> files;
        std::vector<std::pair<std::int64_t, message::Mention>> mentions;
    };
    std::vector<Parts> with_parts;
    // Files of own posts that wait to go up, shown with their posts.
    auto waiting = store::waiting_files(store, room);
    if (!waiting)
        return std::unexpected("the messages could not be read: " + waiting.error().message());
    // Whether the messages came in the list's order, checked as each arrives.
    bool in_order = true;
    const auto expect = [&](std::size_t count) { out.reserve(count); };
    // Takes over one stored message. It has no way to stop the walk, so after a failed author read
    // it does nothing for the remaining messages, and the error is returned once the walk ends.
    // Deleted messages are dropped before their author is looked up.
    const auto each = [&](store::MessageParts &&p) {
        store::Message &m = p.message;
        if (m.deleted || failed)
            return;
        const Author *a = author_of(m.author);
        if (!a)
            return;
        ChatMessage &e = out.emplace_back();
        e.id = std::move(m.id);
        e.author = a->label->name;
        e.author_nickname = a->label->nickname;
        e.text = std::move(m.text);
        e.at = m.sent_at;
        // Compares the new entry with the one before it, so its id and time must be set by now.
        // One message out of place is enough to choose the full sort at the end.
        if (in_order && out.size() > 1 && earlier(e, out[out.size() - 2]))
            in_order = false;
        e.mine = a->mine;
        e.hidden_new_key = a->hidden_new_key;
        // A new key takes precedence: when the author's device is not accepted, the entry reports
        // that alone, and the two flags are never both set.
        e.hidden_suspicious = m.hidden_suspicious && !a->hidden_new_key;
        e.provider_words = a->provider_words;
        // Set for agents alone, so a person's message has no "agentWord" in its JSON.
        if (a->agent)
            e.agent_review = m.review.value_or(store::Review::Automatic);
        e.delivery = m.delivery;
        if (m.delivery == store::Delivery::Failed)
            e.failed_reason = std::move(m.failed_reason);
        // Looks up by e.id, since m.id has been moved from. Files stored with the message win; the
        // waiting ones fill in when it has none.
        if (m.delivery == store::Delivery::Waiting && p.files.empty())
            if (auto it = waiting->find(e.id); it != waiting->end())
                p.files = it->second;
        // The entry's position is its index in `out`, which holds messages alone at this stage.
        if (!p.files.empty() || !p.mentions.empty())
            with_parts.push_back({out.size() - 1, std::move(p.files), std::move(p.mentions)});
    };
    if (window) {
        expect(window->messages.size());
        for (auto &p : window->messages)
            each(std::move(p));
    } else if (auto walked = store.each_message_with_parts(room, expect, each); !walked) {
        return std::unexpected("the messages could not be read: " + walked.error().message());
    }
    // Both ways of reading end here, and a failure leaves a shortened list in `out`, so this check
    // must come before anything uses it.
    if (failed)
        return std::unexpected(*failed);

    for (auto &[entry, files, mentions] : with_parts) {
        ChatMessage &e = out[entry];
        // The files and mentions of a message from an unaccepted device are not looked up, so both
        // arrays stay empty.
        if (e.hidden_new_key)
            continue;
        if (!files.empty()) {
            auto shown = message_files_in(store, room, files, vanished);
            if (!shown)
                return std::unexpected(shown.error());
            e.files = std::move(*shown);
        }
        for (const auto &[index, mention] : mentions) {
            auto shown_mention = look.mention(static_cast<std::uint64_t>(index), mention);
            if (!shown_mention)
                return std::unexpected(shown_mention.error());
            e.mentions.push_back(std::move(*shown_mention));
        }
    }
    // Marks where messages end and notes begin. It must be taken before the first note is pushed,
    // as the window ends and the final merge depend on it.
    const std::size_t listed = out.size();
    // An end of a window with more messages behind it is its end message, but a window before a
    // message reaches up to that message and one from a message down to it. Notes at or beyond an
    // end are left out (at the place of a window from a message, they are in).
    std::optional<ChatMessage> lower, upper;
    bool upper_open = false; // a note at the upper end is left out
    if (window) {
        std::optional<ChatMessage> at_place;
        // Carries just the id and time, which is all that `earlier` compares. Without a known time
        // for the place, the ends fall back to the first and last listed messages.
        if (place && window->place_at) {
            at_place.emplace();
            at_place->id = place->message_id;
            at_place->at = *window->place_at;
        }
        using Kind = store::MessageWindow::Kind;
        if (window->older) {
            if (at_place && place->kind == Kind::From)
                lower = at_place;
            else if (listed > 0)
                lower = out.front();
        }
        if (window->newer) {
            if (at_place && place->kind == Kind::Before) {
                upper = at_place;
                // For a window before a message at 300 whose last message is at 200, a note at 250
                // is kept. A note that sorts equal to or after the message at 300 is left out.
                upper_open = true;
            } else if (listed > 0) {
                upper = out.back();
            }
        }
    }
    // Both ends are checked by time and id, so a note with the same time as an end message is in
    // or out by its id. Without a window neither end is set and everything passes.
    const auto within = [&](const ChatMessage &note) {
        if (lower && earlier(note, *lower))
            return false;
        if (upper && (upper_open ? !earlier(note, *upper) : earlier(*upper, note)))
            return false;
        return true;
    };

    const auto push = [&](ChatMessage note) {
        if (within(note))
            out.push_back(std::move(note));
    };

    auto repairs = store.repairs(room);
    if (!repairs)
        return std::unexpected("the repair notes of " + room +
                               " could not be read: " + repairs.error().message());
    // Labels are gathered per repair, and a person with several devices left out is looked up
    // once. They are keyed by person_of, while named_device searches by the text before the first
    // slash; the two have to agree or the note says "unknown person".
    for (const auto &r : *repairs) {
        std::map<std::string, std::string> labels;
        for (const auto &identity : r.left_out) {
            const std::string person(person_of(identity));
            if (labels.contains(person))
                continue;
            auto label = look.person(person);
            if (!label)
                return std::unexpected(label.error());
            labels.emplace(person, std::move(*label));
        }
        push(system_line("repair-" + std::to_string(r.seq), EntryKind::repair,
                         repair_note_text(r.left_out, labels), r.at_ms));
    }

    auto unreadable = store.unreadable_notes(room);
    if (!unreadable)
        return std::unexpected("the unreadable notes of " + room +
                               " could not be read: " + unreadable.error().message());
    for (const auto &n : *unreadable)
        push(unreadable_note(store, n.place, n.reason, n.at));

    auto profiles = store.profile_notes(room);
    if (!profiles)
        return std::unexpected("the display-name notes of " + room +
                               " could not be read: " + profiles.error().message());
    // The number is the note's position in the stored list and counts notes that the window drops,
    // so a note has the same id in a window as in the full list.
    for (std::size_t n = 0; n < profiles->size(); ++n) {
        const auto &note = (*profiles)[n];
        auto label = look.person(note.person);
        if (!label)
            return std::unexpected(label.error());
        push(name_note(n, readable(store, profile_note_text(*label, note.reason)), note.at));
    }

    auto resumes = store.resumes(room);
    if (!resumes)
        return std::unexpected("the resume notes of " + room +
                               " could not be read: " + resumes.error().message());
    for (const auto &mark : *resumes) {
        // What came during the pause is not answered: the agents start again with what comes next.
        std::string text = "someone let the agents go on; they will answer the next message";
        // A mark without an author keeps the wording with "someone".
        if (mark.author) {
            auto label = look.person(person_of(*mark.author));
            if (!label)
                return std::unexpected(label.error());
            text = *label + " let the agents go on; they will answer the next message";
        }
        push(system_line("resume-" + mark.id, EntryKind::resume, std::move(text), mark.at));
    }

    // Each agent client has its own store with its own outbox, while the agent's record comes from
    // the account's store. Agents without a record, or with a deleted one, add nothing.
    for (auto &[agent_id, agent_client] : inner.agent_clients) {
        auto record = agents::agent_from_store(store, agent_id);
        if (!record)
            return std::unexpected(record.error());
        if (!*record || (*record)->deleted)
            continue;
        auto outbox = agent_client.store().outbox(room);
        // An outbox that cannot be read is passed over and the listing goes on, unlike the reads
        // above, whose failure ends it.
        if (!outbox)
            continue;
        for (const auto &entry : *outbox) {
            if (!entry.waiting_until)
                continue;
            // The entry is placed at the time it waits until, so it can sort after newer messages,
            // and a window with newer messages behind it drops it when that time lies past its
            // upper end. The text is empty; the agent's name is the content.
            ChatMessage w = system_line("waiting-" + entry.local_id, EntryKind::waiting, "",
                                        *entry.waiting_until);
            w.author = (*record)->name;
            push(std::move(w));
        }
    }

    // The messages come in this order already, so only the notes after them are sorted, then
    // merged in with a message first where both compare equal: one stable sort of the whole list.
    const auto notes = out.begin() + static_cast<std::ptrdiff_t>(listed);
    // The merge needs both halves sorted, which holds for the messages only under this flag.
    // Otherwise the full sort runs; being stable, it too keeps a message ahead of a note that
    // compares equal.
    if (in_order) {
        std::stable_sort(notes, out.end(), earlier);
        std::inplace_merge(out.begin(), notes, out.end(), earlier);
    } else {
        std::stable_sort(out.begin(), out.end(), earlier);
    }
    return out;
}

} // namespace

std::expected<void, std::string>
clear_vanished_after_read(state::Account &account, std::string_view room,
                          const std::vector<std::string> &vanished) {
    if (vanished.empty())
        return {};
    // Does not wait: a busy account counts as success, and so does a missing client below. Nothing
    // is lost, as the marks remain for a later listing to find.
    state::AccountLock lock(account.mutex, std::try_to_lock);
    if (!lock)
        return {};
    auto client = client_mut(account.inner);
    if (!client)
        return {};
    auto cleared = clear_vanished((*client)->store(), room, vanished);
    if (!cleared)
        return std::unexpected(note_if_dead(account.inner, cleared.error()));
    return {};
}

std::expected<std::vector<ChatMessage>, std::string>
messages(state::Inner &inner, std::string_view room, std::vector<std::string> *vanished) {
    return entries_of(inner, room, nullptr, nullptr, vanished);
}

std::expected<MessageWindowList, std::string> messages_window(state::Inner &inner,
                                                              std::string_view room,
                                                              const store::MessageWindow &window,
                                                              std::vector<std::string> *vanished) {
    auto client = client_ref(inner);
    if (!client)
        return std::unexpected(client.error());
    auto parts = store::message_window((*client)->store(), room, window);
    if (!parts)
        return std::unexpected("the messages could not be read: " + parts.error().message());
    MessageWindowList out;
    out.older = parts->older;
    out.newer = parts->newer;
    // Moves the messages out of `parts`, so their contents must not be used after this call. The
    // window is passed along for its kind and message id, which decide the ends for notes.
    auto entries = entries_of(inner, room, &*parts, &window, vanished);
    if (!entries)
        return std::unexpected(entries.error());
    out.entries = std::move(*entries);
    return out;
}

std::expected<std::optional<store::MessageWindow>, std::string>
window_of(std::optional<std::uint32_t> count, const std::optional<std::string> &before,
          const std::optional<std::string> &from, const std::optional<std::string> &around) {
    // Counts the places given, so that a place without a count and more than one place can both be
    // refused. A count of 50 with `before` is accepted; 0 and 501 are not.
    const int places = int(before.has_value()) + int(from.has_value()) + int(around.has_value());
    if (!count) {
        if (places > 0)
            return std::unexpected(std::string("a window of messages needs a count"));
        return std::nullopt;
    }
    if (*count == 0 || *count > most_in_window)
        return std::unexpected("a window holds from 1 to " + std::to_string(most_in_window) +
                               " messages, not " + std::to_string(*count));
    if (places > 1)
        return std::unexpected(
            std::string("a window of messages is before, from or around one message, not more"));
    // With a count and no place, the window keeps its default kind and gets just the count. At
    // most one place is set by now, so the order of the branches does not matter.
    store::MessageWindow w;
    w.count = *count;
    if (before)
        w = {store::MessageWindow::Kind::Before, *before, *count};
    else if (from)
        w = {store::MessageWindow::Kind::From, *from, *count};
    else if (around)
        w = {store::MessageWindow::Kind::Around, *around, *count};
    return w;
}

void bind_messages(dispatcher::Dispatcher &dispatcher,
                   const std::shared_ptr<state::AppState> &app) {
    // The handlers hold a weak pointer, so binding them does not keep the app alive. Each call
    // takes a shared one for its own duration, or fails when the app is gone.
    std::weak_ptr<state::AppState> weak = app;
    dispatcher.bind("messages", [weak](const dispatcher::Args &args) -> dispatcher::Result {
        auto app = weak.lock();
        if (!app)
            return std::unexpected(ui_error::UiError("the app is shutting down"));
        auto window = window_of(args.u32_or_null("count"), args.text_or_null("before"),
                                args.text_or_null("from"), args.text_or_null("around"));
        if (!window)
            return std::unexpected(ui_error::UiError(window.error()));
        const std::string room = args.text("room");
        std::vector<std::string> vanished;
        // Must run after read_account has returned, because it tries for the account's lock
        // itself. An error from it fails the whole command, even though the entries were read.
        const auto clear = [&]() -> std::expected<void, ui_error::UiError> {
            if (auto cleared = clear_vanished_after_read(*app->account, room, vanished); !cleared)
                return std::unexpected(ui_error::UiError(cleared.error()));
            return {};
        };
        // The reply's shape depends on the arguments: with a window it is an object with
        // "entries", "older" and "newer", without one it is the bare array of entries.
        if (*window) {
            auto part = read_account(*app->account, [&](state::Inner &inner) {
                return messages_window(inner, room, **window, &vanished);
            });
            if (!part)
                return std::unexpected(ui_error::UiError(part.error()));
            if (auto cleared = clear(); !cleared)
                return std::unexpected(cleared.error());
            nlohmann::ordered_json out;
            out["entries"] = nlohmann::ordered_json::array();
            for (const auto &e : part->entries)
                out["entries"].push_back(to_json(e));
            out["older"] = part->older;
            out["newer"] = part->newer;
            return out;
        }
        auto list = read_account(
            *app->account, [&](state::Inner &inner) { return messages(inner, room, &vanished); });
        if (!list)
            return std::unexpected(ui_error::UiError(list.error()));
        if (auto cleared = clear(); !cleared)
            return std::unexpected(cleared.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto &e : *list)
            out.push_back(to_json(e));
        return out;
    });
    dispatcher.bind(
        "forget_failed_post", [weak](const dispatcher::Args &args) -> dispatcher::Result {
            auto app = weak.lock();
            if (!app)
                return std::unexpected(ui_error::UiError("the app is shutting down"));
            // Held over the change and over note_if_dead, which both work on the account's inner
            // state.
            auto lock = commands::lock_account(*app->account);
            auto &inner = app->account->inner;
            auto client = client_mut(inner);
            if (!client)
                return std::unexpected(ui_error::UiError(client.error()));
            auto forgot = (*client)->store().forget_failed_post(args.text("room"), args.text("id"));
            if (!forgot) {
                auto text = note_if_dead(inner, forgot.error().message());
                return std::unexpected(ui_error::UiError(text));
            }
            // Released before the event goes out, so that a listener reading the account again
            // does not have to wait for this lock. After a failure no event is sent.
            lock.unlock();
            desktop::emit("changed", "null");
            return nlohmann::ordered_json(nullptr);
        });
}

} // namespace commands
