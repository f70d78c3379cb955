/*
 * Converts answer requests and their answers between the drafts types and JSON, turning failures
 * into protocol errors. Outgoing texts are checked for UTF-8 before drafts::to_json sees them;
 * incoming values are left to the drafts readers, whose description follows a fixed prefix.
 */
#include "core/net/agent_requests.h"

#include "core/records/utf8.h"

namespace net {

namespace {

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = utf8::at(text, i);
        // The size tells a U+FFFD written in the text, three bytes long, from one standing for a
        // single byte that did not decode.
        if (c.code == U'\uFFFD' && c.size == 1)
            return false;
        i += c.size;
    }
    return true;
}

} // namespace

Result<json::Ordered> answer_request_value(const drafts::AnswerRequest &request) {
    struct Text {
        const char *name;
        const std::string &value;
    };
    // The references avoid copies, and the order decides which bad field is named: with both agent
    // and room invalid, the error says agent.
    const Text texts[] = {{"kind", request.kind},   {"request", request.request},
                          {"agent", request.agent}, {"room", request.room},
                          {"mode", request.mode},   {"start", request.start},
                          {"from", request.from}};
    for (const auto &t : texts)
        if (!is_utf8(t.value))
            return std::unexpected(Error::protocol("the answer request could not be written: its " +
                                                   std::string(t.name) + " is not UTF-8"));
    for (const auto &m : request.messages)
        if (!is_utf8(m))
            return std::unexpected(Error::protocol(
                "the answer request could not be written: one of its messages is not UTF-8"));
    return drafts::to_json(request);
}

Result<drafts::AnswerRequest> claimed_request(const json::Ordered &value) {
    auto r = drafts::request_from_json(value);
    if (!r)
        return std::unexpected(
            Error::protocol("the claimed request does not fit the format: " + r.error()));
    return std::move(*r);
}

Result<drafts::RequestAnswer> request_answer_of(const json::Ordered &value) {
    auto r = drafts::answer_from_json(value);
    if (!r)
        return std::unexpected(
            Error::protocol("the request answer does not fit the format: " + r.error()));
    return std::move(*r);
}

} // namespace net
