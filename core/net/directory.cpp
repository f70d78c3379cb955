/*
 * Turns the relay's directory replies into typed answers and decides whether to trust them. A
 * reply first passes answered_person, which handles refusals, parses the fields and checks that
 * the answer is about the name asked for. From there person_devices_answer only confirms that the
 * devices belong to the person, while checked_person_devices also compares the account key and
 * nickname with those pinned in the store and verifies each device's vouch. The pin is written
 * last, so an answer that fails a check never becomes the trusted one.
 */
#include "core/net/directory.h"

#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/records/quoted.h"
#include "core/records/vouch.h"
#include "core/store/keys.h"
#include "core/store/store.h"

#include <algorithm>

namespace net {

namespace {
std::optional<Bytes> hex_field(const json::Sorted &v, std::string_view key) {
    const auto &f = field(v, key);
    if (!f.is_string())
        return std::nullopt;
    return hex_decode(f.get_ref<const std::string &>());
}

std::optional<std::string> text_field(const json::Sorted &v, std::string_view key) {
    const auto &f = field(v, key);
    if (!f.is_string())
        return std::nullopt;
    return f.get<std::string>();
}

bool fits_nickname_rule(std::string_view nickname) {
    return login::valid_nickname(nickname);
}

// Only the exact text "no such person" becomes the no-account message; any other error text is
// passed on after the name. For "ann" the first case reads "ann has no account on quendal".
Error directory_refusal(std::string_view name, const std::string &err) {
    if (err == "no such person")
        return Error::refused(std::string(name) + " has no account on quendal");
    return Error::refused("the directory does not hold " + std::string(name) + ": " + err);
}

// The "ok" answer of a "personDevices" reply that names the person asked for.
Result<PersonDevices> answered_person(std::string_view name, const Reply &reply) {
    // The refusal is handled before ok_value is parsed, so a refused request is not reported as an
    // answer with missing devices.
    if (reply.err)
        return std::unexpected(directory_refusal(name, *reply.err));
    auto answer = person_devices_keys(reply.ok_value);
    if (!answer)
        return std::unexpected(Error::protocol("the directory answer for " + std::string(name) +
                                               " is missing its devices"));
    if (!answer_belongs_to(name, answer->person, answer->nickname))
        return std::unexpected(
            Error::protocol("the server answered a different person than asked for"));
    return std::move(*answer);
}

// Compares the person part of the device's identity with the person answered, so a device of
// somebody else in the list fails the whole answer.
Result<void> device_of(const DirectoryDevice &d, std::string_view person) {
    auto of = person_of(d.identity);
    if (!of)
        return std::unexpected(of.error());
    if (*of != person)
        return std::unexpected(Error::protocol("the directory answered " + d.identity +
                                               ", not a device of " + std::string(person)));
    return {};
}
} // namespace

json::Sorted person_frame(std::string_view name) {
    json::Sorted body = json::Sorted::object();
    // answer_belongs_to makes the same test for a '.', so change both together; otherwise an
    // answer would be compared with the wrong field.
    body[name.find('.') != std::string_view::npos ? "nickname" : "person"] = std::string(name);
    return body;
}

std::optional<PersonDevices> person_devices_keys(const json::Sorted &answer) {
    PersonDevices out;
    auto person = text_field(answer, "person");
    auto nickname = text_field(answer, "nickname");
    if (!person || !nickname || !fits_nickname_rule(*nickname))
        return std::nullopt;
    auto account = hex_field(answer, "accountKey");
    const auto &devices = field(answer, "devices");
    if (!account || !devices.is_array())
        return std::nullopt;
    out.person = std::move(*person);
    out.nickname = std::move(*nickname);
    out.account_key = std::move(*account);
    // One malformed device rejects the whole answer instead of being skipped. An empty array
    // passes here and gives an empty device list.
    for (const auto &d : devices) {
        auto identity = text_field(d, "identity");
        // Each field is read only when the one before it was found, so a present vouch proves that
        // identity and key are present too, and all three can be dereferenced below.
        auto key = identity ? hex_field(d, "signatureKey") : std::nullopt;
        auto vouch = key ? hex_field(d, "vouch") : std::nullopt;
        if (!vouch)
            return std::nullopt;
        out.devices.push_back({std::move(*identity), std::move(*key), std::move(*vouch)});
    }
    return out;
}

std::optional<DirectoryEntry> directory_keys(const json::Sorted &entry) {
    // The same chain as for a device: a nickname is reached only when both keys and the vouch
    // decoded, so testing it alone covers all four.
    auto key = hex_field(entry, "signatureKey");
    auto vouch = key ? hex_field(entry, "vouch") : std::nullopt;
    auto account = vouch ? hex_field(entry, "accountKey") : std::nullopt;
    auto nickname = account ? text_field(entry, "nickname") : std::nullopt;
    if (!nickname || !fits_nickname_rule(*nickname))
        return std::nullopt;
    return DirectoryEntry{std::move(*key), std::move(*vouch), std::move(*account),
                          std::move(*nickname)};
}

std::expected<Bytes, std::string> account_key_to_trust(const std::optional<Bytes> &pinned,
                                                       const Bytes &answered,
                                                       std::string_view person) {
    // Without a pin there is nothing to compare with, so the first key seen is accepted as it is.
    // The caller has to store it for later answers to be held to it.
    if (!pinned)
        return answered;
    if (*pinned == answered)
        return *pinned;
    return std::unexpected(std::string(person) + "'s account key changed; not trusted");
}

std::expected<void, std::string> nickname_to_trust(const std::optional<std::string> &pinned,
                                                   std::string_view answered) {
    // The rule is checked before the pin, so a malformed nickname is refused even at first sight
    // or when it equals the pinned one.
    if (!fits_nickname_rule(answered))
        return std::unexpected("the server answered a nickname that does not fit the rule: " +
                               quoted::quote(answered));
    if (!pinned || *pinned == answered)
        return {};
    return std::unexpected("the server named " + *pinned + " differently than before (" +
                           std::string(answered) + "); not trusted");
}

bool answer_belongs_to(std::string_view asked, std::string_view person, std::string_view nickname) {
    return asked.find('.') != std::string_view::npos ? asked == nickname : asked == person;
}

Result<std::string> person_from_store(store::Store &store) {
    auto me = rooms::identity_in(store.conn());
    // There are two layers to test: the outer result fails when the store could not be read, the
    // inner value is empty when the read worked but found no identity.
    if (!me)
        return std::unexpected(Error::store(me.error()));
    if (!*me)
        return std::unexpected(
            Error::message_error("this store has no identity yet; make one before linking"));
    auto person = person_of((*me)->identity);
    if (!person)
        return std::unexpected(person.error());
    return std::string(*person);
}

Result<std::vector<std::string>> Client::person_devices(std::string_view name) {
    auto reply = request("personDevices", person_frame(name));
    if (!reply)
        return std::unexpected(reply.error());
    return person_devices_answer(name, *reply);
}

// Gives the identities in sorted order, whatever order the directory used. Vouches and pins are
// not consulted here, so use checked_person_devices where the keys matter. A person without
// devices gives an empty list, not an error.
Result<std::vector<std::string>> Client::person_devices_answer(std::string_view name,
                                                               const Reply &reply) {
    auto answer = answered_person(name, reply);
    if (!answer)
        return std::unexpected(answer.error());
    std::vector<std::string> out;
    for (const auto &d : answer->devices) {
        if (auto ok = device_of(d, answer->person); !ok)
            return std::unexpected(ok.error());
        out.push_back(d.identity);
    }
    std::ranges::sort(out);
    return out;
}

// The body that person_devices sends, for a caller that makes the request itself and passes the
// reply to person_devices_answer or checked_person_devices.
json::Sorted Client::person_devices_request(std::string_view name) {
    return person_frame(name);
}

Result<CheckedDevices> Client::checked_person_devices(std::string_view name, const Reply &reply) {
    auto answer = answered_person(name, reply);
    if (!answer)
        return std::unexpected(answer.error());
    // Refused before the store is touched, so an answer without devices never pins an account key.
    if (answer->devices.empty())
        return std::unexpected(Error::refused(answer->person + " has no device yet"));
    auto pinned = rooms::person_account_key_in(store_.conn(), answer->person);
    if (!pinned)
        return std::unexpected(Error::store(pinned.error()));
    auto trusted = account_key_to_trust(*pinned, answer->account_key, answer->person);
    // account_key_to_trust fails only when a pin exists and differs, which is why pinned can be
    // dereferenced twice below. The change is recorded with the old and new key before the refusal
    // is returned, and pin_person_key is not reached.
    if (!trusted) {
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        if (auto r = store_.record_key_change(answer->person, **pinned, answer->account_key, *now);
            !r)
            return std::unexpected(Error::store(r.error()));
        return std::unexpected(Error::refused(trusted.error()));
    }
    for (const auto &d : answer->devices) {
        if (auto ok = device_of(d, answer->person); !ok)
            return std::unexpected(ok.error());
        // The vouch is checked against the trusted account key and covers the identity together
        // with its signature key. One bad vouch refuses the whole list; the remaining devices are
        // not returned without it.
        if (!vouch::verify_for(d.identity, *trusted, d.signature_key, d.vouch))
            return std::unexpected(Error::refused("the vouch for " + d.identity +
                                                  " does not check out with " + answer->person +
                                                  "'s account key"));
    }
    auto nickname = rooms::person_nickname_in(store_.conn(), answer->person);
    if (!nickname)
        return std::unexpected(Error::store(nickname.error()));
    if (auto ok = nickname_to_trust(*nickname, answer->nickname); !ok)
        return std::unexpected(Error::refused(ok.error()));
    // Reached only after the key, each device and the nickname have passed. It also runs when pins
    // exist already, and then passes the same key and nickname again. If the write fails, the
    // devices are withheld.
    if (auto r = store_.pin_person_key(answer->person, *trusted, answer->nickname); !r)
        return std::unexpected(Error::store(r.error()));
    return CheckedDevices{answer->person, std::move(answer->devices)};
}

} // namespace net
