/*
 * Turns one pushed JSON frame into a typed Notice, or into a plain sentence saying why it cannot
 * be read. notice() chooses by the frame's "t" and either builds the result on the spot or hands
 * the frame to a reader of its own for the kinds with optional or alternative parts. Asks have one
 * shared reader, used both when an ask arrives and when it is answered. No state is kept between
 * frames, and the first bad field ends the read, so a caller never receives a half-filled notice.
 */
#include "core/net/notice.h"

#include "core/net/fields.h"
#include "core/records/message.h"
#include "core/records/quoted.h"

namespace net {

namespace {
using Read = std::expected<Notice, std::string>;

// The reader's own reason, without the protocol error's prefix.
std::string reason(const Error &e) {
    return e.text();
}

// Declares `var` in the surrounding scope and returns from the enclosing function when the read
// failed; on success the value is `*var`. It expands to several statements, so it cannot be the
// unbraced body of an `if`, and it needs a function whose error type is std::string.
#define TRY_FIELD(var, expr)                                                                       \
    auto var = (expr);                                                                             \
    if (!var)                                                                                      \
    return std::unexpected(reason(var.error()))

// Only the fields of the named kind are read, and the others keep their defaults:
// {"kind":"history","from":3,"to":9} gives from 3, to 9 and empty refs.
std::expected<Ask, std::string> read_ask(const json::Sorted &f) {
    const auto &kind = field(f, "kind");
    if (!kind.is_string())
        return std::unexpected("an ask notice has no kind");
    const auto &k = kind.get_ref<const std::string &>();
    Ask ask;
    if (k == "history") {
        ask.kind = AskKind::History;
        TRY_FIELD(from, field_u64(f, "from"));
        TRY_FIELD(to, field_u64(f, "to"));
        ask.from = *from;
        ask.to = *to;
    } else if (k == "file") {
        ask.kind = AskKind::File;
        const auto &refs = field(f, "refs");
        if (!refs.is_array())
            return std::unexpected("an ask notice has no refs");
        // An empty array passes and gives an ask with no refs, but one entry that is not text
        // fails the whole ask.
        for (const auto &r : refs) {
            if (!r.is_string())
                return std::unexpected("an ask notice has a refs entry that is not text");
            ask.refs.push_back(r.get<std::string>());
        }
    } else {
        // An unknown kind has to stop here: Ask starts out as History, so falling through would
        // return a history ask from 0 to 0.
        return std::unexpected("an ask notice names the unknown kind " + quoted::quote(k));
    }
    return ask;
}

Read read_draft_gone(const json::Sorted &f) {
    Notice::DraftGone n;
    const auto &posted = field(f, "posted");
    // Text must pass the message id check, null leaves `posted` empty, and any other type fails
    // the notice.
    if (posted.is_string()) {
        const auto &id = posted.get_ref<const std::string &>();
        if (auto checked = message::check_id("the posted post", id); !checked)
            return std::unexpected("a draftGone notice names a post that is not a message id: " +
                                   checked.error().message());
        n.posted = id;
    } else if (!posted.is_null()) {
        return std::unexpected("a draftGone notice's posted is not text");
    }
    // The key is tested first because operator[] on a const JSON object must not be given a
    // missing key. Absent means false, while an explicit null is refused as not boolean.
    if (f.contains("discarded")) {
        const auto &d = f["discarded"];
        if (!d.is_boolean())
            return std::unexpected("a notice's discarded is not true or false");
        n.discarded = d.get<bool>();
    }
    // A draft has at most one of the two fates. Neither is accepted: a frame with just a draft and
    // a version gives an empty `posted` and `discarded` false.
    if (n.posted && n.discarded)
        return std::unexpected("a draftGone notice is both posted and discarded");
    TRY_FIELD(draft, field_str(f, "draft"));
    TRY_FIELD(version, field_u64(f, "version"));
    n.draft = std::string(*draft);
    n.version = *version;
    return Notice{n};
}

// Files, blob and key are each optional and are not checked against the kind of ask being
// answered.
Read read_answered(const json::Sorted &f) {
    auto ask = read_ask(f);
    if (!ask)
        return std::unexpected(ask.error());
    Notice::Answered n;
    n.ask = std::move(*ask);
    const auto &files = field(f, "files");
    // Anything but an array leaves `files` empty. Inside an array the rule is strict: an entry
    // without a readable ref or blob fails the notice. Order and duplicates are kept.
    if (files.is_array()) {
        for (const auto &entry : files) {
            TRY_FIELD(ref, field_str(entry, "ref"));
            TRY_FIELD(blob, field_str(entry, "blob"));
            n.files.emplace_back(std::string(*ref), std::string(*blob));
        }
    }
    if (const auto &blob = field(f, "blob"); blob.is_string())
        n.blob = blob.get<std::string>();
    // A key that is not text counts as absent, but text that does not decode is an error, so a
    // damaged key is not mistaken for no key.
    if (const auto &key = field(f, "key"); key.is_string()) {
        auto bytes = b64_decode(key.get_ref<const std::string &>());
        if (!bytes)
            return std::unexpected("the answered ask's key is not base64");
        n.key = std::move(*bytes);
    }
    TRY_FIELD(id, field_str(f, "id"));
    TRY_FIELD(room, field_str(f, "room"));
    n.id = std::string(*id);
    n.room = std::string(*room);
    return Notice{std::move(n)};
}

Read read_pair(const json::Sorted &f) {
    TRY_FIELD(pairing, field_str(f, "pairing"));
    TRY_FIELD(attempt, field_str(f, "attempt"));
    // The event starts as Joined, the variant's first alternative, so each branch below must set
    // it or return an error.
    Notice::Pair n{std::string(*pairing), std::string(*attempt), {}};
    // The first match wins, in the order joined, bytes, ended. Only a true `joined` counts; with
    // "joined": false the reader goes on to look at `bytes`.
    if (const auto &joined = field(f, "joined"); joined.is_boolean() && joined.get<bool>()) {
        n.event.event = PairEvent::Joined{};
    } else if (const auto &bytes = field(f, "bytes"); bytes.is_string()) {
        auto decoded = b64_decode(bytes.get_ref<const std::string &>());
        if (!decoded)
            return std::unexpected("the pair notice's bytes are not base64");
        n.event.event = PairEvent::Bytes{std::move(*decoded)};
    } else if (const auto &ended = field(f, "ended"); ended.is_string()) {
        n.event.event = PairEvent::Ended{ended.get<std::string>()};
    } else {
        return std::unexpected("a pair notice has no joined, bytes or ended");
    }
    return Notice{std::move(n)};
}
} // namespace

std::expected<Notice, std::string> notice(const json::Sorted &f) {
    const auto &t = field(f, "t");
    // A "t" that is not text becomes the empty string, which matches no branch and ends at the
    // unknown-kind error.
    const std::string kind = t.is_string() ? t.get<std::string>() : std::string();
    if (kind == "new") {
        TRY_FIELD(room, field_str(f, "room"));
        TRY_FIELD(up_to, field_u64(f, "upTo"));
        return Notice{Notice::New{std::string(*room), *up_to}};
    }
    if (kind == "removals" || kind == "deleted") {
        TRY_FIELD(room, field_str(f, "room"));
        if (kind == "removals")
            return Notice{Notice::Removals{std::string(*room)}};
        return Notice{Notice::Deleted{std::string(*room)}};
    }
    if (kind == "welcome") {
        TRY_FIELD(welcome, field_u64(f, "welcome"));
        TRY_FIELD(room, field_str(f, "room"));
        TRY_FIELD(seq, field_u64(f, "seq"));
        TRY_FIELD(from, field_str(f, "from"));
        TRY_FIELD(bytes, frame_bytes(f, "bytes"));
        // Values are matched to members by position. Two are numbers and two are strings, so
        // swapping a pair would still compile.
        return Notice{Notice::Welcome{*welcome, std::string(*room), *seq, std::string(*from),
                                      std::move(*bytes)}};
    }
    if (kind == "rejoin") {
        TRY_FIELD(room, field_str(f, "room"));
        TRY_FIELD(identity, field_str(f, "identity"));
        return Notice{Notice::Rejoin{std::string(*room), std::string(*identity)}};
    }
    if (kind == "settings") {
        TRY_FIELD(version, field_u64(f, "version"));
        return Notice{Notice::Settings{*version}};
    }
    if (kind == "keyReset") {
        TRY_FIELD(person, field_str(f, "person"));
        return Notice{Notice::KeyReset{std::string(*person)}};
    }
    if (kind == "draft") {
        TRY_FIELD(draft, field_str(f, "draft"));
        TRY_FIELD(version, field_u64(f, "version"));
        return Notice{Notice::Draft{std::string(*draft), *version}};
    }
    if (kind == "draftGone")
        return read_draft_gone(f);
    if (kind == "work")
        return Notice{Notice::Work{}};
    // The ask's own fields sit in the same frame object as id, by and room, so the whole frame
    // goes to read_ask.
    if (kind == "asked") {
        auto ask = read_ask(f);
        if (!ask)
            return std::unexpected(ask.error());
        TRY_FIELD(id, field_str(f, "id"));
        TRY_FIELD(by, field_str(f, "by"));
        TRY_FIELD(room, field_str(f, "room"));
        return Notice{
            Notice::Asked{std::move(*ask), std::string(*id), std::string(*by), std::string(*room)}};
    }
    if (kind == "answered")
        return read_answered(f);
    if (kind == "pair")
        return read_pair(f);
    // This is a successful read: the relay's text comes back as a Notice, whereas std::unexpected
    // means the frame itself was unreadable.
    if (kind == "error") {
        TRY_FIELD(err, field_str(f, "err"));
        return Notice{Notice::Error{std::string(*err)}};
    }
    return std::unexpected("a notice of an unknown kind " + quoted::quote(kind));
}

#undef TRY_FIELD

} // namespace net
