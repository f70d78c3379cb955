// Push notices: the relay's pushes as the client queues them, and the reader of one push frame.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace net {

enum class AskKind { History, File };

// What an ask is about: a range of a room's log (history) or a list of file refs (file).
struct Ask {
    AskKind kind = AskKind::History;
    std::uint64_t from = 0, to = 0; // history only
    std::vector<std::string> refs;  // file only
    bool operator==(const Ask &) const = default;
};

struct PairEvent {
    struct Joined {
        bool operator==(const Joined &) const = default;
    };
    struct Bytes {
        std::vector<std::uint8_t> bytes;
        bool operator==(const Bytes &) const = default;
    };
    struct Ended {
        std::string reason;
        bool operator==(const Ended &) const = default;
    };
    std::variant<Joined, Bytes, Ended> event;
    bool operator==(const PairEvent &) const = default;
};

struct Notice {
    struct New {
        std::string room;
        std::uint64_t up_to = 0;
        bool operator==(const New &) const = default;
    };
    struct Removals {
        std::string room;
        bool operator==(const Removals &) const = default;
    };
    struct Welcome {
        std::uint64_t welcome = 0;
        std::string room;
        std::uint64_t seq = 0;
        std::string from;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Welcome &) const = default;
    };
    struct Rejoin {
        std::string room, identity;
        bool operator==(const Rejoin &) const = default;
    };
    struct Deleted {
        std::string room;
        bool operator==(const Deleted &) const = default;
    };
    struct Settings {
        std::uint64_t version = 0;
        bool operator==(const Settings &) const = default;
    };
    // Someone who shares a room with this device reset their account key.
    struct KeyReset {
        std::string person;
        bool operator==(const KeyReset &) const = default;
    };
    struct Draft {
        std::string draft;
        std::uint64_t version = 0;
        bool operator==(const Draft &) const = default;
    };
    struct DraftGone {
        std::string draft;
        std::uint64_t version = 0;
        std::optional<std::string> posted; // a message id
        bool discarded = false;
        bool operator==(const DraftGone &) const = default;
    };
    struct Work {
        bool operator==(const Work &) const = default;
    };
    struct Asked {
        Ask ask;
        std::string id, by, room;
        bool operator==(const Asked &) const = default;
    };
    struct Answered {
        Ask ask;
        std::vector<std::pair<std::string, std::string>> files; // (ref, blob)
        std::optional<std::string> blob;
        std::optional<std::vector<std::uint8_t>> key;
        std::string id, room;
        bool operator==(const Answered &) const = default;
    };
    struct Pair {
        std::string pairing, attempt;
        PairEvent event;
        bool operator==(const Pair &) const = default;
    };
    // A finished sentence for the user: why the connection ended, why a push was unreadable...
    struct Error {
        std::string message;
        bool operator==(const Error &) const = default;
    };

    std::variant<New, Removals, Welcome, Rejoin, Deleted, Settings, Draft, DraftGone, Work, Asked,
                 Answered, Pair, Error, KeyReset>
        v;

    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T *get() const { return std::get_if<T>(&v); }
    bool operator==(const Notice &) const = default;
};

// Reads one pushed frame by its "t" (see the notice kinds above); an "error" push becomes an
// error notice holding its "err" text. Fails with the reason only (the caller wraps it), e.g.
// "a notice of an unknown kind \"re\"" or "an answer has no whole number upTo".
std::expected<Notice, std::string> notice(const ::json::Sorted &frame);

} // namespace net
