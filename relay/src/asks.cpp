/*
 * Lets one device of a person request room history or files and another device of the same person
 * supply them. An ask is checked, stored under a random id and pushed to the person; an answer
 * names that id, is checked against the stored ask and is pushed to the identity that asked. The
 * map of asks links the two requests, so an answer can come only after its ask. Nothing here
 * removes an entry, and a repeated answer is pushed again.
 */
#include "relay/src/asks.h"
#include "relay/src/reply.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"

namespace relay {

namespace {

// Takes the part before the first slash, so ann/laptop gives ann; an identity without a slash
// comes back whole.
std::string person_of(std::string_view identity) {
    return std::string(identity.substr(0, identity.find('/')));
}

// Looks just past the first slash: ann/agent.x is an agent, while ann/laptop and a bare ann are
// not.
bool is_agent_sender(std::string_view identity) {
    auto slash = identity.find('/');
    return slash != std::string_view::npos && identity.substr(slash + 1).starts_with("agent.");
}

std::optional<std::string> ask_text(const json::Sorted &frame, const char *key) {
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// A negative number, a fraction or a number in quotes counts as missing; zero is accepted.
std::optional<std::uint64_t> number(const json::Sorted &frame, const char *key) {
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

} // namespace

std::optional<RoomAnswer> Asks::handle(std::string_view identity, std::string_view op,
                                       const json::Sorted &frame) {
    const bool answering = op == "answer" && frame.contains("ask");
    if (op != "ask" && !answering)
        return std::nullopt;
    auto reply = [](json::Sorted r) { return RoomAnswer{std::move(r), {}}; };
    if (is_agent_sender(identity))
        return reply(refusal("asks are between a person's own devices"));

    if (op == "ask") {
        auto kind = ask_text(frame, "kind");
        auto room = ask_text(frame, "room");
        Ask ask;
        ask.by = std::string(identity);
        bool good = kind && room;
        if (good && *kind == "history") {
            auto from = number(frame, "from");
            auto to = number(frame, "to");
            good = from && to;
            // A zero used for a missing number goes no further, because good is then false and the
            // ask is refused below.
            ask.from = from.value_or(0);
            ask.to = to.value_or(0);
        } else if (good && (*kind == "files" || *kind == "file")) {
            ask.history = false;
            auto refs = frame.find("refs");
            good = refs != frame.end() && refs->is_array() && !refs->empty();
            if (good)
                for (const auto &r : *refs) {
                    // One bad ref spoils the whole ask; refs copied before it vanish with the
                    // local value, as nothing is in the map yet.
                    if (!r.is_string() || r.get_ref<const std::string &>().empty()) {
                        good = false;
                        break;
                    }
                    ask.refs.push_back(r.get<std::string>());
                }
        } else {
            good = false;
        }
        if (!good)
            return reply(refusal("ask needs a room and either the kind history with whole numbers "
                                 "from and to, or the kind files with a list of refs"));
        ask.room = *room;
        const std::string id = encoding::hex(crypto::random_bytes(16));
        json::Sorted push = json::Sorted::object();
        push["t"] = "asked";
        push["kind"] = ask.history ? "history" : "file";
        if (ask.history) {
            push["from"] = ask.from;
            push["to"] = ask.to;
        } else {
            push["refs"] = ask.refs;
        }
        push["id"] = id;
        push["by"] = ask.by;
        push["room"] = ask.room;
        // The push has to be filled before this line, because the move takes the contents of ask.
        asks_.emplace(id, std::move(ask));
        json::Sorted v = json::Sorted::object();
        v["id"] = id;
        RoomAnswer answer = reply(ok(std::move(v)));
        answer.pushes.push_back(Push{{}, json::write(push), person_of(identity)});
        return answer;
    }

    // An answer: only the asker's person may answer, and the ask is kept for other answers.
    auto id = ask_text(frame, "ask");
    // A missing id, an unknown id and an ask of another person get the same refusal, so the sender
    // does not learn that a foreign id exists.
    auto found = id ? asks_.find(*id) : asks_.end();
    if (found == asks_.end() || person_of(found->second.by) != person_of(identity))
        return reply(refusal("no such ask"));
    const Ask &ask = found->second;
    json::Sorted push = json::Sorted::object();
    push["t"] = "answered";
    push["id"] = *id;
    // Room, range and refs come from the stored ask, so the answering frame cannot change what was
    // asked for.
    push["room"] = ask.room;
    if (ask.history) {
        auto blob = ask_text(frame, "blob");
        auto key = ask_text(frame, "key");
        // The key is decoded just to check it; the push carries the original text.
        if (!blob || !key || !encoding::b64_decode(*key))
            return reply(refusal("the answer to a history ask needs a blob and a base64 key"));
        push["kind"] = "history";
        push["from"] = ask.from;
        push["to"] = ask.to;
        push["blob"] = *blob;
        push["key"] = *key;
    } else {
        auto files = frame.find("files");
        bool good = files != frame.end() && files->is_array() && !files->empty();
        json::Sorted list = json::Sorted::array();
        if (good)
            for (const auto &f : *files) {
                // Copies just ref and blob, so other fields of an entry do not reach the asker.
                auto ref = f.is_object() ? ask_text(f, "ref") : std::nullopt;
                auto blob = f.is_object() ? ask_text(f, "blob") : std::nullopt;
                if (!ref || !blob) {
                    good = false;
                    break;
                }
                json::Sorted entry = json::Sorted::object();
                entry["ref"] = *ref;
                entry["blob"] = *blob;
                list.push_back(std::move(entry));
            }
        if (!good)
            return reply(refusal("the answer to a files ask needs a list of files, each with a "
                                 "ref and a blob"));
        push["kind"] = "file";
        push["refs"] = ask.refs;
        push["files"] = std::move(list);
    }
    RoomAnswer answer = reply(ok(true));
    answer.pushes.push_back(Push{{ask.by}, json::write(push), {}});
    return answer;
}

} // namespace relay
