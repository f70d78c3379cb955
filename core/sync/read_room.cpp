// Reading a room's log page by page and applying it (net::Client::read_page, read_room).
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/agent.h"
#include "core/rooms/room_check.h"
#include "core/sync/read_page.h"

#include <algorithm>
#include <set>
#include <variant>

namespace net {

// Brings one room up to date from the relay and tallies the result in a SyncReport. read_room asks
// the store where to go on, read_page fetches from there, and the page's roles and checked
// removals go into the store before its entries are applied. with_vouches runs that apply,
// repeating it while look-ups bring new signature keys, and record_applied turns the outcome into
// counts and a sign to stop. Progress lives in the store, so each round begins by asking it again.
Result<ReadPage> Client::read_page(std::string_view room, std::uint64_t from) {
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["from"] = from;
    auto reply = request("read", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // Tested before ok() so that the relay's own words travel as a Refused error; read_room
    // compares that text to notice a removal.
    if (reply->refused)
        return std::unexpected(Error::refused(*reply->refused));
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    return read_page_from_answer(room, **ok, &readable_records_);
}

// Returns true when reading must stop, at the first entry that calls for a rejoin or waits for a
// repair. What was counted before that entry stays in the report; what follows it is not looked
// at.
bool record_applied(SyncReport &report, const std::vector<room_sync::Applied> &applied) {
    for (const auto &a : applied) {
        if (const auto *received = std::get_if<room_sync::Applied::Received>(&a)) {
            if (std::holds_alternative<rooms::Incoming::Posted>(received->incoming))
                ++report.messages_received;
        } else if (const auto *own = std::get_if<room_sync::Applied::Own>(&a)) {
            if (own->change)
                ++report.own_changes_confirmed;
        } else if (const auto *bad = std::get_if<room_sync::Applied::Unreadable>(&a)) {
            report.unreadable_entries.emplace_back(bad->place, bad->reason);
        } else if (std::holds_alternative<room_sync::Applied::MustRejoin>(a) ||
                   std::holds_alternative<room_sync::Applied::LeftOutOfRepair>(a)) {
            report.must_rejoin = true;
            return true;
        } else if (std::holds_alternative<room_sync::Applied::RepairWaiting>(a)) {
            report.waiting_repair = true;
            return true;
        }
    }
    return false;
}

// The operation may run several times, so it has to bear being repeated after a failure. With
// newcomers A and B and neither key held, round one fails at A, round two knows A and fails at B,
// and round three succeeds.
Result<std::vector<room_sync::Applied>> Client::with_vouches(const VouchedOperation &operation) {
    // This device's own key needs no look-up.
    auto own = store_.identity();
    if (!own)
        return std::unexpected(Error::store(own.error()));
    if (*own)
        vouched_keys_.try_emplace((*own)->first, (*own)->second);
    std::optional<store::StoreError> kept;
    // Each round applies up to the first member no key is known for, so a page adding several
    // newcomers takes a look-up round for each. A round asks only about identities not asked
    // about before, which ends the loop.
    std::set<std::string> asked;
    for (;;) {
        std::vector<room_check::Added> unknown;
        // Both cases answer false, but only an identity without a held key goes into unknown. A
        // held key that differs starts no look-up.
        room_check::VouchCheck check = [&](const room_check::Added &member) {
            auto it = vouched_keys_.find(member.identity);
            if (it == vouched_keys_.end()) {
                unknown.push_back(member);
                return false;
            }
            return it->second == member.signature_key;
        };
        auto result = operation(check);
        if (result)
            return std::move(*result);
        kept = result.error();
        std::erase_if(unknown, [&](const room_check::Added &member) {
            return asked.contains(member.identity);
        });
        // Nothing new to ask about: the failure had another cause, or the look-up already made did
        // not help. The caller gets the error of this last round.
        if (unknown.empty())
            break;
        for (const auto &member : unknown)
            asked.insert(member.identity);
        // look_up_missing_, when set, takes the place of the built-in look-up. Either way,
        // learning nothing ends the loop.
        if (look_up_missing_) {
            auto learned = look_up_missing_(*this, unknown);
            if (!learned)
                return std::unexpected(learned.error());
            if (!*learned)
                break;
        } else {
            auto noted = look_up_missing(unknown);
            if (!noted)
                return std::unexpected(noted.error());
            if (*noted == 0)
                break;
        }
    }
    return std::unexpected(Error::store(std::move(*kept)));
}

// Reads until the relay has no more, or until a needed rejoin, a waiting repair or a gap in the
// log ends it. Those three return success, and the report carries the news.
Result<void> Client::read_room(std::string_view room, SyncReport &report) {
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    auto parsed = agent::parse_identity(*me);
    const bool agent_flag = parsed && std::holds_alternative<agent::AgentIdentity>(*parsed);
    bool removed = false;
    RepairState repairs;
    // The membership work a page asks for; an agent's client only notices its own removal.
    auto upkeep = [&](const ReadPage::Entries &p) -> Result<void> {
        if (agent_flag) {
            if (std::ranges::find(p.removals, *me) == p.removals.end())
                return {};
            auto evidence = removal_evidence(room, *me, p.removal_orders);
            if (!evidence)
                return std::unexpected(evidence.error());
            removed = removed || !*evidence;
            return {};
        }
        // The order counts: rejoins first, then removals, and stranded devices only if this device
        // is still in the room.
        if (auto r = join_rejoins(room, p.rejoins, report); !r)
            return r;
        auto me_removed = carry_removals(room, p.removals, p.removal_orders, report);
        if (!me_removed)
            return std::unexpected(me_removed.error());
        removed = removed || *me_removed;
        if (removed)
            return {};
        return readd_stranded(room, p.stranded, report);
    };
    auto mark_left = [&]() -> Result<void> {
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        return from_store_result(store_.mark_left(room, *now));
    };

    for (;;) {
        auto rejoin = from_store_result(store_.must_rejoin(room));
        if (!rejoin)
            return std::unexpected(rejoin.error());
        if (*rejoin) {
            report.must_rejoin = true;
            return {};
        }
        auto from = from_store_result(store_.next_seq(room));
        if (!from)
            return std::unexpected(from.error());
        auto page = read_page(room, *from);
        if (!page) {
            // This exact refusal means the device is out of the room, so it is stored as a
            // departure and not returned as an error. Other refusals are passed on.
            if (page.error().kind() == Error::Kind::Refused &&
                page.error().text() == "removed from this room")
                return mark_left();
            return std::unexpected(page.error());
        }

        if (auto *away = std::get_if<ReadPage::Away>(&*page)) {
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            // The span points into page, which therefore has to outlive the store call.
            std::optional<std::span<const std::uint8_t>> group;
            if (away->kept_from_group)
                group = std::span<const std::uint8_t>(*away->kept_from_group);
            auto newcomers = from_store_result(store_.away(room, away->missed_from, away->kept_from,
                                                           away->kept_from_epoch, group, *now));
            if (!newcomers)
                return std::unexpected(newcomers.error());
            auto agent = own_is_agent();
            if (!agent)
                return std::unexpected(agent.error());
            if (!*agent)
                report.away_newcomers.insert(report.away_newcomers.end(), newcomers->begin(),
                                             newcomers->end());
            // Asked again now that the store knows of the gap. Its answer replaces the flag in the
            // report, and reading ends in both cases.
            auto again = from_store_result(store_.must_rejoin(room));
            if (!again)
                return std::unexpected(again.error());
            report.must_rejoin = *again;
            return {};
        }

        auto &p = std::get<ReadPage::Entries>(*page);
        // The chain comes whole with every page. A record whose role entry is on this page holds
        // only from that entry on, and so do the records after it: the entries apply them in
        // order, so that what comes before is judged by the roles in force when it was made.
        auto held_back = std::ranges::find_if(p.roles_chain, [&](const auto &record) {
            // With from at 10 and a chain r1, r2, r3, an entry at place 12 carrying r2's text
            // leaves only r1 in force here. Entries before from hold nothing back, and with no
            // match the whole chain is applied.
            return std::ranges::any_of(p.entries, [&](const room_sync::Entry &e) {
                return e.place >= *from && e.role_record && e.role_record->text == record.text;
            });
        });
        const std::span<const role_record::SignedRecord> in_force(p.roles_chain.begin(), held_back);
        if (auto r = from_store_result(store_.apply_role_chain(room, in_force, *from)); !r)
            return r;
        // Only removals with evidence count, after the roles of this page are in force.
        auto sure = checked_removals(room, p.removals, p.removal_orders, report);
        if (!sure)
            return std::unexpected(sure.error());
        // The checked list replaces the relay's, so that the note in the store and the upkeep
        // below act on the same removals.
        p.removals = std::move(*sure);
        if (auto r = from_store_result(store_.note_removals(room, p.removals)); !r)
            return r;
        if (!p.holders) {
            if (auto r = from_store_result(store_.note_missing_holders(room)); !r)
                return r;
        } else {
            // Taken from the whole chain, held-back records included; it stays none for an empty
            // chain.
            std::optional<std::string> last;
            if (!p.roles_chain.empty())
                last = p.roles_chain.back().text;
            if (auto r = from_store_result(store_.seed_role_holders(room, *p.holders, last)); !r)
                return r;
        }
        if (p.agents_ready) {
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = from_store_result(store_.set_agents_ready(room, *p.agents_ready, *now));
                !r)
                return r;
        }

        if (!p.entries.empty()) {
            // Kept outside the lambda because with_vouches may call it more than once, and a
            // repair needs the same entries afterwards.
            std::vector<room_sync::Entry> pending = std::move(p.entries);
            auto applied = with_vouches([&](const room_check::VouchCheck &check) {
                return store_.apply(room, pending, check, incoming_check_);
            });
            // A key change this device cannot follow goes to the repairs, which read on to the
            // room's repair entry or repair the room here.
            if (!applied) {
                const auto *stuck = applied.error().store_error();
                if (!stuck || stuck->kind() != store::StoreError::Kind::Stuck)
                    return std::unexpected(applied.error());
                auto repaired =
                    repair_while_reading(room, stuck->seq(), pending, repairs, agent_flag);
                if (!repaired)
                    return std::unexpected(repaired.error());
                if (!*repaired)
                    continue; // this device repaired the room: read again from the store
                // What the repair applied takes the place of the failed result, so the steps below
                // treat both alike.
                applied = std::move(**repaired);
            }
            note_names_owed(room, *applied);
            // Returns before the upkeep, so a room that needs a rejoin or waits for a repair gets
            // no membership changes from this page.
            if (record_applied(report, *applied))
                return {};
        } else if (!p.more) {
            if (auto r = upkeep(p); !r)
                return r;
            if (removed)
                return mark_left();
            // Compared only after an empty last page, when no entries are left that could still
            // change the roles.
            if (p.holders)
                return from_store_result(store_.compare_role_holders(room, *p.holders));
            return {};
        }

        if (auto r = upkeep(p); !r)
            return r;
        if (!report.must_rejoin && !report.waiting_repair && p.more)
            continue;
        // The test for more comes first: a removal seen on an earlier page waits in removed while
        // the remaining pages are read, and the room is marked left at the end.
        if (removed)
            return mark_left();
        return {};
    }
}

} // namespace net
