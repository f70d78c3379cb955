#include "agent-run/src/run/model_calls.h"

#include "core/records/json.h"

namespace agent_run::run {

namespace {

constexpr const char *CLAUDE_API = "https://api.anthropic.com";

// A whole JSON number, when the member is one.
std::optional<std::int64_t> whole(const json::Sorted &event, const char *name) {
    auto it = event.find(name);
    if (it == event.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

bool is_string(const json::Sorted &event, const char *name, std::string_view value) {
    auto it = event.find(name);
    return it != event.end() && it->is_string() && it->get_ref<const std::string &>() == value;
}

std::string key_refused(std::int64_t status) {
    return "the model service refused the key (" + std::to_string(status) + ")";
}

// A failure of the service itself (5xx) or of its load (429), which trying again may mend;
// another refusal of the request (4xx) is better told by the host's own text, which holds the
// service's message.
bool service_failure(std::int64_t status) {
    return status == 429 || (status >= 500 && status <= 599);
}

std::string failed(std::int64_t status, std::uint64_t tries) {
    return "the model service failed (" + std::to_string(status) + ") " +
           (tries == 1 ? std::string("once") : std::to_string(tries) + " times");
}

} // namespace

std::string model_address(const Env &env) {
    if (auto it = env.find("ANTHROPIC_BASE_URL"); it != env.end() && !it->second.empty())
        return it->second;
    return CLAUDE_API;
}

std::optional<std::string> ModelCalls::take(std::string_view line) {
    auto parsed = json::parse_sorted(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const json::Sorted &event = *parsed;

    if (is_string(event, "type", "system") && is_string(event, "subtype", "api_retry")) {
        // Each one follows a failed try of the same call; "attempt" counts them.
        const std::optional<std::int64_t> status = whole(event, "error_status");
        const bool same = status ? status_ == status : unreachable_;
        const std::optional<std::int64_t> attempt = whole(event, "attempt");
        tries_ = attempt && *attempt > 0 ? static_cast<std::uint64_t>(*attempt)
                                         : (same ? tries_ + 1 : 1);
        status_ = status;
        unreachable_ = !status;
        if (status == 401) {
            failure_ = key_refused(*status);
            return failure_;
        }
        if (tries_ < GIVE_UP_TRIES || (status && !service_failure(*status)))
            return std::nullopt;
        failure_ = status ? failed(*status, tries_)
                          : "the model service at " + address_ + " cannot be reached";
        return failure_;
    }

    if (!is_string(event, "type", "assistant"))
        return std::nullopt;
    auto api_error = event.find("is_api_error_message");
    if (api_error == event.end() || !api_error->is_boolean() || !api_error->get<bool>()) {
        // The model answered: earlier failed tries are over.
        status_.reset();
        unreachable_ = false;
        tries_ = 0;
        failure_.reset();
        return std::nullopt;
    }
    // The host gave the call up and ends the run itself.
    if (const auto status = whole(event, "api_error_status")) {
        const std::uint64_t tries = (status_ == status ? tries_ : 0) + 1;
        if (*status == 401)
            failure_ = key_refused(*status);
        else if (service_failure(*status))
            failure_ = failed(*status, tries);
        else
            failure_.reset();
    } else if (is_string(event, "api_error", "connection_failed")) {
        failure_ = "the model service at " + address_ + " cannot be reached";
    } else {
        failure_.reset();
    }
    return std::nullopt;
}

} // namespace agent_run::run
