/*
 * Turns the JSON answer to a room read into a typed ReadPage, or into an error saying what is
 * wrong with it. read_page_from_answer is the entry point: an answer with "away" becomes the short
 * Away form, and otherwise the entries and the lists beside them are read into one page. A
 * malformed entry fails the whole page, while an unreadable removal order is skipped. Role records
 * are parsed to prove them readable and passed on as text and signature; signatures are not
 * verified here. ReadableRecords is the state that can outlive one call, remembering texts that
 * have already parsed.
 */
#include "core/sync/read_page.h"

#include "core/net/fields.h"
#include "core/records/agent.h"

#include <limits>

namespace net {

namespace {

// Builds just the Error. It shares its name with the standard wrapper, so call sites need both:
// std::unexpected(unexpected(...)).
Error unexpected(std::string text) {
    return Error::protocol(std::move(text));
}

// A field that is null counts as absent, so "bytes": null beside a role record is accepted.
bool present(const json::Sorted &v) {
    return !v.is_null();
}

// An unsigned decimal text within 64 bits; else none.
std::optional<std::uint64_t> decimal_text(const json::Sorted &v) {
    if (!v.is_string())
        return std::nullopt;
    return decimal_u64(v.get_ref<const std::string &>());
}

// A side list of identity texts: absent or null is empty.
Result<std::vector<std::string>> identity_list(const json::Sorted &answer, std::string_view key) {
    const auto &v = field(answer, key);
    std::vector<std::string> out;
    if (v.is_null())
        return out;
    if (!v.is_array())
        return std::unexpected(
            unexpected("a read answer's " + std::string(key) + " is not a list"));
    for (const auto &item : v) {
        if (!item.is_string())
            return std::unexpected(unexpected("a read answer's " + std::string(key) +
                                              " holds something that is not an identity"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Both places are required and fail the form when they cannot be read. The epoch and the group are
// optional: an unreadable value is treated as not given.
Result<ReadPage::Away> away_form(const json::Sorted &away) {
    ReadPage::Away a;
    auto missed = field_u64(away, "missedFrom");
    if (!missed)
        return std::unexpected(missed.error());
    auto kept = field_u64(away, "keptFrom");
    if (!kept)
        return std::unexpected(kept.error());
    a.missed_from = *missed;
    a.kept_from = *kept;
    a.kept_from_epoch = decimal_text(field(away, "keptFromEpoch"));
    // Taken over if it is a string of valid hex that decodes to at least one byte; otherwise
    // kept_from_group is left untouched.
    if (const auto &g = field(away, "keptFromGroup"); g.is_string())
        if (auto bytes = hex_decode(g.get_ref<const std::string &>()); bytes && !bytes->empty())
            a.kept_from_group = std::move(*bytes);
    return a;
}

// An explicit null owner means the room has none, while a missing "owner" is an error, hence the
// contains test. An owner of null with an empty admins list gives a result with no owner and no
// admins.
Result<role_record::Effective> holders_from(const json::Sorted &h) {
    role_record::Effective out;
    const auto &owner = field(h, "owner");
    if (!h.is_object() || !h.contains("owner") || !(owner.is_null() || owner.is_string()))
        return std::unexpected(unexpected("a read answer's holders has no owner (an id or null)"));
    if (owner.is_string())
        out.owner = owner.get<std::string>();
    const auto &admins = field(h, "admins");
    if (!admins.is_array())
        return std::unexpected(unexpected("a read answer's holders has no admins list"));
    for (const auto &a : admins) {
        if (!a.is_string())
            return std::unexpected(
                unexpected("a read answer's holders names an admin that is not an id"));
        out.admins.push_back(a.get<std::string>());
    }
    return out;
}

} // namespace

// Checks that both parts are strings and nothing more; parsing the record is up to the callers
// below.
Result<role_record::SignedRecord> signed_record_from_value(const json::Sorted &value) {
    const auto &record = field(value, "record");
    if (!record.is_string())
        return std::unexpected(unexpected("a signed role record has no record"));
    const auto &sig = field(value, "sig");
    if (!sig.is_string())
        return std::unexpected(unexpected("a signed role record has no signature"));
    return role_record::SignedRecord{record.get<std::string>(), sig.get<std::string>()};
}

// Reads one of two shapes. Both carry a place, a time and a sender; a role entry then has a record
// and must have neither bytes nor a change mark, and any other entry must have bytes.
Result<room_sync::Entry> entry_from_value(std::string_view room, const json::Sorted &value) {
    room_sync::Entry e;
    auto seq = field_u64(value, "seq");
    if (!seq)
        return std::unexpected(seq.error());
    e.place = *seq;
    const auto &at = field(value, "at");
    // An unsigned time must fit int64, as the cast would turn 2^63 negative. The second branch
    // excludes unsigned values because is_number_integer is true for them too, and an oversized
    // time would slip through there. A negative signed time is accepted.
    if (at.is_number_unsigned() &&
        at.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        e.time = static_cast<std::int64_t>(at.get<std::uint64_t>());
    else if (at.is_number_integer() && !at.is_number_unsigned())
        e.time = at.get<std::int64_t>();
    else
        return std::unexpected(unexpected("an entry has no time"));
    auto from = field_str(value, "from");
    if (!from)
        return std::unexpected(from.error());
    e.sender = std::string(*from);
    // A sender whose identity cannot be parsed does not fail the entry; sender_is_agent then keeps
    // its default.
    if (auto kind = agent::parse_identity(e.sender))
        e.sender_is_agent = std::holds_alternative<agent::AgentIdentity>(*kind);

    if (const auto &record = field(value, "record"); present(record)) {
        if (present(field(value, "bytes")))
            return std::unexpected(unexpected("a role entry also carries bytes"));
        auto signed_record = signed_record_from_value(record);
        if (!signed_record)
            return std::unexpected(signed_record.error());
        // The parsed form is thrown away, as this just proves the record readable. The entry keeps
        // the text as received, which is what the signature belongs to.
        if (auto parsed = role_record::Record::parse(signed_record->text); !parsed)
            return std::unexpected(
                unexpected("room " + std::string(room) +
                           " sent a role entry whose record cannot be read: " + parsed.error()));
        if (present(field(value, "change")))
            return std::unexpected(unexpected("a role entry also carries a room-change mark"));
        e.role_record = std::move(*signed_record);
        // Returns before the fields below are looked at, so a "repair" on a role entry has no
        // effect.
        return e;
    }

    auto bytes = frame_bytes(value, "bytes");
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->empty())
        return std::unexpected(unexpected("an entry has no bytes"));
    e.bytes = std::move(*bytes);
    // The place is required once "repair" is present. Its absence gives this message instead of
    // the one from field_u64.
    if (const auto &repair = field(value, "repair"); present(repair)) {
        auto at_place = field_u64(repair, "at");
        if (!at_place)
            return std::unexpected(unexpected("a repair entry has no place"));
        e.repair_from = *at_place;
    }
    // Any mark other than the string "room" fails the entry instead of being ignored, so a new
    // kind of mark has to be added here first.
    if (const auto &change = field(value, "change"); present(change)) {
        if (!change.is_string() || change.get_ref<const std::string &>() != "room")
            return std::unexpected(unexpected("an entry's change mark is not \"room\""));
        e.room_change = true;
    }
    return e;
}

// At the limit the whole set is emptied before the new text goes in, which bounds the memory
// without tracking age. Forgetting a text costs one more parse and does not change a result.
void ReadableRecords::add(const std::string &text) {
    if (texts_.size() >= limit)
        texts_.clear();
    texts_.insert(text);
}

Result<ReadPage> read_page_from_answer(std::string_view room, const json::Sorted &answer,
                                       ReadableRecords *known) {
    // The presence of the key decides, whatever its value, and entries sent beside it are not
    // read.
    if (answer.is_object() && answer.contains("away")) {
        auto away = away_form(answer["away"]);
        if (!away)
            return std::unexpected(away.error());
        return ReadPage(std::move(*away));
    }
    ReadPage::Entries page;
    const auto &entries = field(answer, "entries");
    if (!entries.is_array())
        return std::unexpected(unexpected("a read answer has no entries"));
    page.entries.reserve(entries.size());
    for (const auto &v : entries) {
        auto e = entry_from_value(room, v);
        if (!e)
            return std::unexpected(e.error());
        page.entries.push_back(std::move(*e));
    }
    auto rejoins = identity_list(answer, "rejoins");
    if (!rejoins)
        return std::unexpected(rejoins.error());
    page.rejoins = std::move(*rejoins);

    if (const auto &chain = field(answer, "rolesChain"); !chain.is_null()) {
        if (!chain.is_array())
            return std::unexpected(unexpected("a read answer's rolesChain is not a list"));
        for (const auto &v : chain) {
            auto signed_record = signed_record_from_value(v);
            if (!signed_record)
                return std::unexpected(signed_record.error());
            // Texts are added after they parsed, so finding one here means it is readable and the
            // parse can be skipped. The signature is not part of the key: a known text with
            // another signature is still passed on with the signature it came with. Without a set,
            // each record is parsed.
            if (!known || !known->contains(signed_record->text)) {
                if (auto parsed = role_record::Record::parse(signed_record->text); !parsed)
                    return std::unexpected(
                        unexpected("room " + std::string(room) +
                                   " sent a role record that cannot be read: " + parsed.error()));
                if (known)
                    known->add(signed_record->text);
            }
            page.roles_chain.push_back(std::move(*signed_record));
        }
    }
    auto removals = identity_list(answer, "removals");
    if (!removals)
        return std::unexpected(removals.error());
    page.removals = std::move(*removals);
    // Unlike the lists around it this one is lenient: a value that is not a list is ignored, and
    // an order with a missing part or a signature that is not hex is skipped. Three orders with
    // one bad signature leave two, so a removal may have no order beside it.
    if (const auto &orders = field(answer, "removalOrders"); orders.is_array()) {
        for (const auto &o : orders) {
            if (!o.is_object())
                continue;
            const auto &who = field(o, "identity");
            const auto &text = field(o, "text");
            const auto &sig = field(o, "sig");
            if (!who.is_string() || !text.is_string() || !sig.is_string())
                continue;
            auto bytes = hex_decode(sig.get_ref<const std::string &>());
            if (!bytes)
                continue;
            page.removal_orders.emplace_back(
                who.get<std::string>(),
                removal_order::Signed{text.get<std::string>(), std::move(*bytes)});
        }
    }
    auto stranded = identity_list(answer, "stranded");
    if (!stranded)
        return std::unexpected(stranded.error());
    page.stranded = std::move(*stranded);

    // The keys gather in a local list first, so agents_ready is assigned once the whole list has
    // been read. An absent or null field leaves it as it was.
    if (const auto &ready = field(answer, "agentsReady"); !ready.is_null()) {
        if (!ready.is_array())
            return std::unexpected(unexpected("a read answer's agentsReady is not a list"));
        std::vector<std::string> keys;
        for (const auto &k : ready) {
            if (!k.is_string())
                return std::unexpected(unexpected(
                    "a read answer's agentsReady holds something that is not an agent key"));
            keys.push_back(k.get<std::string>());
        }
        page.agents_ready = std::move(keys);
    }
    // Optional as a whole, but once present it must be complete, or the page fails.
    if (const auto &h = field(answer, "holders"); !h.is_null()) {
        auto holders = holders_from(h);
        if (!holders)
            return std::unexpected(holders.error());
        page.holders = std::move(*holders);
    }
    // Required and strictly a boolean: a missing value is an error, not a false, because a page
    // wrongly taken for the last one would end the reading early.
    const auto &more = field(answer, "more");
    if (!more.is_boolean())
        return std::unexpected(unexpected("a read answer has no more"));
    page.more = more.get<bool>();
    return ReadPage(std::move(page));
}

} // namespace net
