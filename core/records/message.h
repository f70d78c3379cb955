// The room message record: the plaintext of every application message of a room, its compact
// versioned JSON form, and the field rules every message is held to before it is written and
// after it is read. Everything here is pure; only new_id reads the random source.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace message {

using Bytes = std::vector<std::uint8_t>;

// The error of writing, reading and checking a message.
class FormatError {
public:
    enum class Kind { Malformed, Invalid };

    Kind kind() const { return kind_; }
    // For Invalid, "{field}: {rule}".
    const std::string &text() const { return text_; }
    // "malformed message: {}" or "invalid message: {}".
    std::string message() const;

    bool operator==(const FormatError &) const = default;

private:
    friend FormatError malformed(std::string text);
    friend FormatError invalid(std::string_view field, std::string_view rule);
    FormatError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

// The bytes are not a record that can be read.
FormatError malformed(std::string text);
// A field breaks a rule; the text is "{field}: {rule}".
FormatError invalid(std::string_view field, std::string_view rule);

template <class T> using Result = std::expected<T, FormatError>;

// One file of a post.
struct FileRef {
    std::string name;
    std::string type; // MIME type
    std::uint64_t size = 0;
    std::string ref;    // the relay's reference of the sealed file
    std::string key;    // 64 lower-case hex digits
    std::string sha256; // of the sealed file, 64 lower-case hex digits
    bool operator==(const FileRef &) const = default;
};

// A mention of a person (agent empty) or of one of that person's agents.
struct Mention {
    std::string person;               // account id
    std::optional<std::string> agent; // agent id
    static Mention of_person(std::string person) { return {std::move(person), std::nullopt}; }
    static Mention of_agent(std::string person, std::string agent_id) {
        return {std::move(person), std::move(agent_id)};
    }
    bool is_agent() const { return agent.has_value(); }
    bool operator==(const Mention &) const = default;
};

// A mention object as read from a record, before it is turned into a Mention.
struct MentionObject {
    std::optional<std::string> person;
    std::optional<std::string> agent; // "{account id}/{agent id}"
};

// How an owner released an agent's answer: as written ("reviewed") or changed ("edited").
enum class ReviewWord { Reviewed, Edited };
std::string_view review_word(ReviewWord w);

// A post written by one of the poster's agents.
struct AgentAnswer {
    std::string agent; // agent id
    bool edited = false;
    bool operator==(const AgentAnswer &) const = default;
};

struct Effective {
    std::optional<std::string> owner;
    std::vector<std::string> admins;
    bool operator==(const Effective &) const = default;
};

// What a message states about the room's role chain.
struct RoleHead {
    std::uint64_t n = 0;
    std::string hash;
    std::optional<Effective> effective;
    std::map<std::string, std::string> keys; // account id -> account-key fingerprint
    bool operator==(const RoleHead &) const = default;
};

// A signed profile record as a profile message carries it.
struct ProfileRecord {
    std::string record;
    std::string sig;
    bool operator==(const ProfileRecord &) const = default;
};

struct Post {
    std::string text;
    std::optional<std::string> reply_to;
    std::vector<FileRef> files;
    std::vector<Mention> mentions;
    std::optional<AgentAnswer> agent;
    // When its author wrote it, in milliseconds since 1970 by the author's device ("written"):
    // a post that waited offline shows that time, not the later one the relay took it at.
    std::optional<std::int64_t> written;
    bool operator==(const Post &) const = default;
};
struct Edit {
    std::string target;
    std::string text;
    std::vector<Mention> mentions;
    bool operator==(const Edit &) const = default;
};
struct Delete {
    std::string target;
    bool operator==(const Delete &) const = default;
};
struct React {
    std::string target;
    std::string emoji;
    bool operator==(const React &) const = default;
};
struct Seen {
    std::string target;
    bool operator==(const Seen &) const = default;
};
struct Typing {
    bool operator==(const Typing &) const = default;
};
struct Room {
    std::string name;
    std::optional<RoleHead> roles;
    std::optional<std::string> description;
    bool operator==(const Room &) const = default;
};
struct Resume {
    bool operator==(const Resume &) const = default;
};
struct Profile {
    std::vector<ProfileRecord> records;
    bool operator==(const Profile &) const = default;
};
struct Provider {
    std::string agent;    // "person/agent.<agent id>.<device>"
    std::string provider; // anthropic, ollama-local, ollama-cloud or other
    std::optional<std::string> model;
    bool outside = false;
    bool operator==(const Provider &) const = default;
};

// The kind of a message with its fields, one alternative per kind.
struct Content : std::variant<message::Post, message::Edit, message::Delete, message::React,
                              message::Seen, message::Typing, message::Room, message::Resume,
                              message::Profile, message::Provider> {
    using variant::variant;
    using Post = message::Post;
    using Edit = message::Edit;
    using Delete = message::Delete;
    using React = message::React;
    using Seen = message::Seen;
    using Typing = message::Typing;
    using Room = message::Room;
    using Resume = message::Resume;
    using Profile = message::Profile;
    using Provider = message::Provider;
};

// The kind word of the content: "post", "edit", ... "provider".
std::string_view kind_word(const Content &content);

// One room message.
struct Envelope {
    std::string id;
    Content content;
    bool operator==(const Envelope &) const = default;
};

// A record this program cannot read: a later version, or a version-1 kind it does not know.
struct NeedsNewer {
    std::string kind; // empty when the record's "kind" is absent or not a string
    std::uint64_t v = 0;
    bool operator==(const NeedsNewer &) const = default;
};

// What the reader gives for a record that is not an error.
struct Decoded : std::variant<message::Envelope, message::NeedsNewer> {
    using variant::variant;
    using Message = message::Envelope;
    using NeedsNewer = message::NeedsNewer;
};

// Checks the envelope and writes its record as compact JSON with the fixed key order. A rule
// that fails is returned as its Invalid error and nothing is written.
Result<Bytes> encode(const Envelope &envelope);
// Reads a record: a checked message, or NeedsNewer for a later version or an unknown kind.
// Bytes that are not a readable record give Malformed; a field that breaks a rule, Invalid.
Result<Decoded> decode(std::string_view bytes);
Result<Decoded> decode(std::span<const std::uint8_t> bytes);
// A new message id: 32 lower-case hex digits from 16 random bytes. Stops the program when the
// random source fails.
std::string new_id();

// ---- field rules; each gives nothing or Invalid "{field}: {rule}" ----

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
Result<void> check_id(std::string_view field, std::string_view value);
// 1 to 256 bytes of ASCII letters, digits, '-' and '_'.
Result<void> check_file_ref(std::string_view field, std::string_view value);
// Exactly 32 lower-case hex digits.
Result<void> check_account_id(std::string_view field, std::string_view value);
// Exactly 64 lower-case hex digits.
Result<void> check_hex(std::string_view field, std::string_view value);
// 1 to 255 characters, no control character, '/' or '\', not "." or "..".
Result<void> check_name(std::string_view field, std::string_view value);
// 1 to 127 characters, no control character.
Result<void> check_mime(std::string_view field, std::string_view value);
// The file-name rule under "name", then the MIME-type rule under "type".
Result<void> check_file(std::string_view name, std::string_view type);
// Field "emoji": 1 to 32 bytes, no whitespace or control character.
Result<void> check_emoji(std::string_view value);
// Field "author": the id rule without '/', else a device or agent identity.
Result<void> check_author(std::string_view value);
// Field "name": 1 to 100 characters, no control character.
Result<void> check_room_name(std::string_view value);
// Field "description": 1 to 500 characters, no control character but the line feed.
Result<void> check_room_description(std::string_view value);
// Field "model": at most 64 characters.
Result<void> check_provider_model(std::string_view value);
// Turns mention objects into mentions, in order; a bad object fails under "mentions[{i}]".
Result<std::vector<Mention>> mentions_from(const std::vector<MentionObject> &objects);
// At most 32 mentions, each well formed, none twice.
Result<void> check_mentions(const std::vector<Mention> &mentions);
// Every rule of the envelope's kind, stopping at the first failure.
Result<void> check(const Envelope &envelope);

} // namespace message
