/*
 * Answers the requests of one signed-in connection. request() checks the frame, lets the test
 * switches hold, silence or drop it, and then offers it to the handlers in turn until one answers;
 * a handler returns none for an op that is not its own. Their answers leave through reply(), where
 * a delay or a drop takes effect, and pushes to other connections follow the answer. The switches,
 * the held requests and the live connections sit in the shared Server, so a test request on one
 * connection changes what happens on others.
 */
#include "relay/src/signed_in.h"

#include "core/records/quoted.h"

#include <algorithm>
#include <set>

namespace relay {

namespace {

// The close reason of a removed device's connections (close code 4401).
constexpr std::string_view device_removed_text = "this device was removed from its account";

// `t` and `id` are set last, so they win over fields of the same name from a handler.
std::string reply_text(std::uint64_t id, json::Sorted fields) {
    fields["t"] = "re";
    fields["id"] = id;
    return json::write(fields);
}

} // namespace

// By now the request has been dealt with, so a drop here loses only the answer: the client cannot
// tell whether the request was carried out. A delay is cleared as it is used and so applies to one
// answer.
void SignedIn::reply(std::uint64_t id, json::Sorted fields) {
    if (drop_reply_)
        return drop();
    if (late_reply_ms_ > 0) {
        const auto ms = late_reply_ms_;
        late_reply_ms_ = 0;
        return send_text_after(reply_text(id, std::move(fields)), ms);
    }
    send_text(reply_text(id, std::move(fields)));
}

void SignedIn::refuse(std::uint64_t id, std::string err) {
    json::Sorted f = json::Sorted::object();
    f["err"] = std::move(err);
    reply(id, std::move(f));
}

// Returns true when the op was dealt with here, refusals included; false sends the request on
// through request(), where a store may know it, as SettingsStore knows "testSettings".
bool SignedIn::test_op(const std::string &op, std::uint64_t id, const json::Sorted &frame) {
    json::Sorted ok = json::Sorted::object();
    ok["ok"] = true;
    if (op == "testPush") {
        auto it = frame.find("frames");
        if (it == frame.end() || !it->is_array()) {
            refuse(id, "testPush needs a list of frames");
            return true;
        }
        // A string goes out as it stands, which lets a test send text that is not JSON; other
        // values are written as JSON. The frames precede the reply.
        for (const auto &f : *it)
            send_text(f.is_string() ? f.get<std::string>() : json::write(f));
        reply(id, ok);
    } else if (op == "testDelay") {
        auto it = frame.find("ms");
        auto ms = it != frame.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
        reply_after(id, ms);
    } else if (op == "testDrop") {
        auto it = frame.find("op");
        if (it == frame.end() || !it->is_string()) {
            refuse(id, "testDrop needs an op");
            return true;
        }
        const std::string dropped = it->get<std::string>();
        auto one_in = frame.find("oneIn");
        // Without oneIn the drop is for the next request of that op only, and `handled` says
        // whether it is carried out first. With it, drops go on by chance until oneIn 0 removes
        // them.
        if (one_in == frame.end()) {
            server_->drops.insert_or_assign(dropped, frame.value("handled", false));
        } else if (!one_in->is_number_unsigned() || one_in->get<std::uint64_t>() == 1) {
            refuse(id, "testDrop's oneIn is 0 (none) or a whole number above 1");
            return true;
        } else if (one_in->get<std::uint64_t>() == 0) {
            server_->random_drops.erase(dropped);
        } else {
            server_->random_drops.insert_or_assign(
                dropped, Server::RandomDrop{one_in->get<std::uint64_t>(),
                                            std::mt19937_64(frame.value("seed", 1u))});
        }
        reply(id, ok);
    } else if (op == "testHold") {
        auto held = frame.find("op");
        auto who = frame.find("identity");
        if (held == frame.end() || !held->is_string() ||
            (who != frame.end() && !who->is_string())) {
            refuse(id, "testHold needs an op and, optionally, an identity");
            return true;
        }
        server_->holds.insert_or_assign(
            held->get<std::string>(),
            Server::Hold{who == frame.end() ? std::string() : who->get<std::string>(),
                         frame.value("drop", false)});
        reply(id, ok);
    } else if (op == "testRelease") {
        auto released = frame.find("op");
        if (released == frame.end() || !released->is_string()) {
            refuse(id, "testRelease needs an op");
            return true;
        }
        const std::string name = released->get<std::string>();
        // The hold goes first, so that the requests sent again below are not caught by it.
        server_->holds.erase(name);
        // Moved out of `held` before they run, as request() can append to that list.
        std::vector<Server::Held> due;
        std::erase_if(server_->held, [&](Server::Held &h) {
            if (h.op != name)
                return false;
            due.push_back(std::move(h));
            return true;
        });
        json::Sorted count = json::Sorted::object();
        count["released"] = due.size();
        json::Sorted answer = json::Sorted::object();
        answer["ok"] = std::move(count);
        reply(id, std::move(answer));
        for (auto &h : due)
            if (auto conn = h.conn.lock())
                conn->request(h.frame);
    } else if (op == "testHeld") {
        auto asked = frame.find("op");
        if (asked == frame.end() || !asked->is_string()) {
            refuse(id, "testHeld needs an op");
            return true;
        }
        const std::string name = asked->get<std::string>();
        json::Sorted count = json::Sorted::object();
        count["held"] = static_cast<std::size_t>(
            std::count_if(server_->held.begin(), server_->held.end(),
                          [&](const Server::Held &h) { return h.op == name; }));
        json::Sorted answer = json::Sorted::object();
        answer["ok"] = std::move(count);
        reply(id, std::move(answer));
    } else if (op == "testSilent") {
        auto it = frame.find("op");
        if (it == frame.end() || !it->is_string()) {
            refuse(id, "testSilent needs an op");
            return true;
        }
        const std::string silenced = it->get<std::string>();
        auto ms = frame.find("ms");
        if (frame.value("stop", false))
            server_->silences.erase(silenced);
        else if (ms == frame.end())
            server_->silences.insert_or_assign(silenced, std::nullopt);
        else if (ms->is_number_unsigned() && ms->get<std::uint64_t>() > 0)
            server_->silences.insert_or_assign(silenced, ms->get<std::uint64_t>());
        else {
            refuse(id, "testSilent's ms is a whole number above 0");
            return true;
        }
        reply(id, ok);
    } else if (op == "testMute") {
        muted_ = true;
        reply(id, ok);
    } else if (op == "testClose") {
        auto code = frame.value("code", 1000u);
        send_close(static_cast<std::uint16_t>(code), frame.value("reason", std::string()));
    } else {
        return false;
    }
    return true;
}

void SignedIn::request(const json::Sorted &frame) {
    // A testRelease on another connection can bring a held request back after this one has ended.
    if (ended_)
        return;
    auto id_it = frame.find("id");
    auto t_it = frame.find("t");
    // Without a usable id no reply could be matched to the request, so the complaint goes out as
    // an "error" push. Zero is refused along with missing, negative and fractional ids.
    if (id_it == frame.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() == 0 ||
        t_it == frame.end() || !t_it->is_string()) {
        json::Sorted push = json::Sorted::object();
        push["t"] = "error";
        push["err"] = "a request needs a text \"t\" and a positive whole number \"id\"";
        send_text(json::write(push));
        return;
    }
    const auto id = id_it->get<std::uint64_t>();
    const auto op = t_it->get<std::string>();
    if (server_->options.test_ops && test_op(op, id, frame))
        return;
    // A hold serves once: it is erased before the request is put aside, so the next one of that op
    // passes. The held entry has a weak pointer and thus does not keep the connection alive.
    if (auto hold = server_->holds.find(op);
        hold != server_->holds.end() &&
        (hold->second.identity.empty() || hold->second.identity == identity_)) {
        const bool dropped = hold->second.drop;
        server_->holds.erase(hold);
        if (dropped)
            return drop();
        server_->held.push_back({op, weak_self(), frame});
        return;
    }
    if (server_->options.test_ops && !op.starts_with("test"))
        server_->rooms.note_last(op, frame);
    // Starts from zero, so a delay left by an earlier request that got no answer cannot reach this
    // one.
    late_reply_ms_ = 0;
    if (auto silent = server_->silences.find(op); silent != server_->silences.end()) {
        if (!silent->second)
            return; // neither carried out nor answered
        late_reply_ms_ = *silent->second;
    }
    // A one-time drop comes before a random one and uses no random number. Unhandled, it ends the
    // connection before a handler sees the request; handled, drop_reply_ makes reply() do it after
    // the work is done.
    if (auto dropped = server_->drops.find(op); dropped != server_->drops.end()) {
        const bool handled = dropped->second;
        server_->drops.erase(dropped);
        if (!handled)
            return drop();
        drop_reply_ = true;
    } else if (auto chance = server_->random_drops.find(op);
               chance != server_->random_drops.end() &&
               chance->second.random() % chance->second.one_in == 0) {
        // A second draw decides whether the request is carried out. With one_in 4, a quarter of
        // the requests lose their connection on average, half of those before being handled, so
        // about one in eight is never carried out.
        if (chance->second.random() % 2 == 0)
            return drop();
        drop_reply_ = true;
    }
    if (server_->options.test_ops)
        if (auto scripted = server_->rooms.scripted_answer(op)) {
            reply(id, std::move(*scripted));
            return;
        }
    if (auto answer = server_->pairings.handle(identity_, op, frame, server_->pusher(),
                                               Pairings::Clock::now())) {
        reply(id, std::move(*answer));
        return;
    }
    // Taken before the directory, which would answer it without telling the rooms or closing the
    // removed device's connections.
    if (op == "removeDevice")
        return remove_device(id, frame);
    if (auto listed = server_->agent_lists.handle(identity_, op, frame)) {
        reply(id, std::move(*listed));
        return;
    }
    if (auto answer = server_->directory.handle(identity_, op, frame, server_->options.test_ops)) {
        reply(id, std::move(*answer));
        return;
    }
    // From here on a handler returns its reply together with pushes; the next is asked only while
    // there is no answer.
    auto answer = server_->settings.handle(identity_, op, frame, server_->options.test_ops);
    if (!answer)
        answer = server_->answers.handle(identity_, op, frame, server_->options.test_ops, now_ms());
    if (!answer)
        answer = server_->drafts.handle(identity_, op, frame, server_->options.test_ops);
    if (!answer)
        answer = server_->asks.handle(identity_, op, frame);
    if (!answer)
        answer = server_->invites.handle(identity_, op, frame, server_->options.test_ops,
                                         server_->auth.origin(), now_ms());
    if (!answer)
        answer = server_->membership.handle(identity_, op, frame, server_->options.test_ops);
    if (!answer)
        answer = server_->files.handle(identity_, op, frame, server_->options.test_ops, now_ms());
    if (!answer)
        answer = server_->reports.handle(identity_, op, frame, now_ms());
    if (!answer)
        answer = server_->rooms.handle(identity_, op, frame, server_->options.test_ops, now_ms());
    if (!answer)
        answer =
            server_->key_resets.handle(identity_, op, frame, server_->options.test_ops, now_ms());
    if (answer) {
        if (op == "read")
            add_agents_ready(frame, answer->reply);
        reply(id, std::move(answer->reply));
        // Pushes go out even if reply() dropped this connection, since the request was carried
        // out. The requester is left out, except for a push to its person that has to_requester
        // set.
        for (const auto &push : answer->pushes) {
            for (const auto &to : push.to)
                server_->push_to(to, push.frame, this);
            if (!push.person.empty())
                server_->push_to_person(push.person, push.frame, push.to_requester ? nullptr : this,
                                        push.devices_only);
        }
        return;
    }
    refuse(id, "unknown request " + quoted::quote(op));
}

// Adds to a page of a room which agents are ready, judged by who is connected now. A refusal has
// no "ok" object and is left alone, as is a page that has the field already.
void SignedIn::add_agents_ready(const json::Sorted &frame, json::Sorted &reply) {
    auto page = reply.find("ok");
    auto room = frame.find("room");
    if (page == reply.end() || !page->is_object() || page->contains("agentsReady") ||
        room == frame.end() || !room->is_string())
        return;
    std::set<std::string, std::less<>> connected;
    for (const auto &[identity, conn] : server_->live)
        if (!conn.expired())
            connected.insert(identity);
    auto ready = server_->agent_lists.ready(room->get<std::string>(), connected);
    if (ready && *ready)
        (*page)["agentsReady"] = std::move(**ready);
}

void SignedIn::remove_device(std::uint64_t id, const json::Sorted &frame) {
    // The order may be missing, but a malformed one is refused here, before the directory has
    // removed anything.
    if (auto order = frame.find("order");
        order != frame.end() &&
        !(order->is_object() && order->contains("text") && order->contains("sig")))
        return refuse(id, "a removal order is {\"text\", \"sig\": 128 hex digits}");
    auto answer =
        server_->directory.handle(identity_, "removeDevice", frame, server_->options.test_ops);
    if (!answer)
        return refuse(id, "unknown request \"removeDevice\"");
    // A refusal has no "ok" object, so the list stays empty and nothing is pushed or closed below.
    std::vector<std::string> removed;
    if (auto ok = answer->find("ok"); ok != answer->end() && ok->is_object())
        if (auto list = ok->find("removed"); list != ok->end() && list->is_array())
            for (const auto &item : *list)
                if (item.is_string())
                    removed.push_back(item.get<std::string>());
    // The rooms list the removal with its signed order for their members to carry out, and
    // the removed identities are cut off at once (their directory entries are gone, so they
    // cannot sign in again).
    std::vector<Push> pushes;
    if (!removed.empty()) {
        auto listed = server_->membership.device_removed(removed, frame);
        if (listed)
            pushes = std::move(*listed);
    }
    // The reply comes before the connections are closed because the requester may be removing
    // itself.
    reply(id, std::move(*answer));
    for (const auto &push : pushes)
        for (const auto &to : push.to)
            server_->push_to(to, push.frame, this);
    for (const auto &identity : removed)
        server_->end_all(identity, 4401, std::string(device_removed_text));
}

} // namespace relay
