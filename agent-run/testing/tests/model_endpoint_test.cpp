// The stand-in model endpoint as an HTTP client sees it: the model lists the desktop program
// fetches (plain and HTTPS), keys, unknown paths, the non-streamed form, the end of a script,
// a dropped connection and a held request when the endpoint stops.
#include <thread>

#include <curl/curl.h>

#include "agent-run/testing/tests/host_fixture.h"

namespace agent_testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// `code` is curl's verdict on the transfer and `status` is the HTTP status, 0 when no response
// head arrived. The two are independent: a cut reply gives CURLE_PARTIAL_FILE together with status
// 200.
struct Got {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// curl may deliver one body in several calls, so the data is appended. Returning any number other
// than size * n would make curl abort the transfer.
std::size_t collect(char *data, std::size_t size, std::size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// One request with curl; `ca` is the certificate to trust for HTTPS.
Got fetch(const std::string &method, const std::string &url,
          const std::vector<std::string> &headers = {}, const std::string &body = "",
          const std::filesystem::path &ca = {}) {
    Got got;
    CURL *curl = curl_easy_init();
    // Stays null when there are no headers, which curl takes as "no custom headers".
    curl_slist *list = nullptr;
    for (const auto &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
    // Longer than the 30 s that the held-request test waits, so the client does not give up first.
    // curl reads its numeric options as long, hence the L.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (!ca.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // NOBODY keeps curl from waiting for a body that a HEAD answer does not have. POSTFIELDS
    // switches the request to POST; it keeps only the pointer, so `body` has to live until the
    // transfer is done, and it takes the length up to the first zero byte. Any other method string
    // is sent as a GET.
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (method == "POST")
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    got.code = curl_easy_perform(curl);
    // Read even when the transfer failed, because the cut-reply test needs the status that came
    // before the break.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
    // curl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return got;
}

// With the empty SetUp, on_path_ stays null, so tests of this class must not call host_env(),
// which dereferences it. The scratch folder is a member with its own constructor and is still
// there for certificates.
class ModelEndpointTest : public RealHost {
protected:
    // The host program is not needed here.
    void SetUp() override {}
};

TEST_F(ModelEndpointTest, ServesTheModelListsOverHttpAndHttps) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Each round replaces the endpoint of the round before, so the request record checked
        // below starts empty again.
        ModelEndpoint &model = start_endpoint(tls);
        // An empty path makes fetch leave curl's trust settings alone.
        const std::filesystem::path ca = tls ? cert_ : std::filesystem::path();
        Got models = fetch("GET", model.base_url() + "/v1/models",
                           {"x-api-key: k1", "anthropic-version: 2023-06-01"}, "", ca);
        // Stops the test here on a failed transfer, as json::parse would throw on an empty body.
        ASSERT_EQ(models.code, CURLE_OK) << curl_easy_strerror(models.code);
        EXPECT_EQ(models.status, 200);
        EXPECT_EQ(json::parse(models.body)["data"][0]["id"], "claude-stand-in-1");

        Got tags = fetch("GET", model.base_url() + "/api/tags", {}, "", ca);
        EXPECT_EQ(tags.status, 200);
        EXPECT_EQ(json::parse(tags.body)["models"][0]["name"], "stand-in:latest");

        Got hello = fetch("HEAD", model.base_url() + "/api/hello", {}, "", ca);
        EXPECT_EQ(hello.code, CURLE_OK);
        EXPECT_EQ(hello.status, 200);

        Got other = fetch("GET", model.base_url() + "/v1/nothing", {}, "", ca);
        EXPECT_EQ(other.status, 404);
        EXPECT_EQ(json::parse(other.body)["error"]["type"], "not_found_error");

        // The record includes the HEAD request and the one answered with 404. In order: 0 is
        // /v1/models, 1 is /api/tags, 2 is /api/hello and 3 is /v1/nothing.
        auto seen = model.requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].path(), "/v1/models");
        // Sent as "x-api-key" and looked up in capitals, to show that letter case does not matter.
        EXPECT_EQ(seen[0].header("X-API-KEY"), "k1");
        EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(seen[2].method, "HEAD");
    }
}

// No `ca` is passed, so curl does not trust the self-signed certificate and ends the TLS
// handshake. No HTTP request is ever sent, which is why the record stays empty.
TEST_F(ModelEndpointTest, AnUntrustedCertificateIsRefusedByTheClient) {
    ModelEndpoint &model = start_endpoint(true);
    Got got = fetch("GET", model.base_url() + "/v1/models");
    EXPECT_NE(got.code, CURLE_OK);
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(ModelEndpointTest, ListsAnswerWhatTheTestSets) {
    ModelEndpoint &model = start_endpoint();
    // Both bodies are unlike the default answers, one empty and one an array where an object is
    // usual. They must come back unchanged, so tests can feed a client malformed lists.
    model.set_model_list(503, "");
    model.set_tag_list(200, R"([{"name":"not a list"}])");
    Got models = fetch("GET", model.base_url() + "/v1/models");
    EXPECT_EQ(models.status, 503);
    EXPECT_EQ(models.body, "");
    Got tags = fetch("GET", model.base_url() + "/api/tags");
    EXPECT_EQ(tags.body, R"([{"name":"not a list"}])");
}

TEST_F(ModelEndpointTest, ARequiredKeyIsCheckedInEitherHeader) {
    ModelEndpoint &model = start_endpoint();
    model.require_key("k-right");
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    // The last case sends the right key without the word Bearer and has to fail like a wrong key.
    for (const Case &c : std::vector<Case>{{{}, 401},
                                           {{"x-api-key: k-wrong"}, 401},
                                           {{"x-api-key: k-right"}, 200},
                                           {{"Authorization: Bearer k-right"}, 200},
                                           {{"Authorization: k-right"}, 401}}) {
        Got got = fetch("GET", model.base_url() + "/v1/models", c.headers);
        EXPECT_EQ(got.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
        if (got.status == 401) {
            EXPECT_EQ(json::parse(got.body)["error"]["type"], "authentication_error");
        }
    }
    // The tag list of an Ollama server takes no key.
    EXPECT_EQ(fetch("GET", model.base_url() + "/api/tags").status, 200);
}

// Three scripted replies meet four requests: a whole JSON message, the same kind of message as a
// stream, a scripted error, and the 400 that follows the end of the script.
TEST_F(ModelEndpointTest, MessagesFollowTheScriptThenSayItRanOut) {
    ModelEndpoint &model = start_endpoint();
    Usage usage;
    usage.input_tokens = 5;
    usage.output_tokens = 6;
    model.script(
        {Reply::message(
             {Block::text_block("first"), Block::tool_use_block("mcp__x__y", {{"a", 1}})}, usage),
         Reply::text("streamed"), Reply::http_error(429, "rate_limit_error", "slow")});
    const std::string url = model.base_url() + "/v1/messages";
    const std::vector<std::string> headers{"content-type: application/json"};

    // No "stream" in the body, so the message comes back as one JSON document. The model name is
    // echoed from the request: m9 in, m9 out.
    Got plain = fetch("POST", url, headers, R"({"model":"m9","messages":[]})");
    EXPECT_EQ(plain.status, 200);
    json message = json::parse(plain.body);
    EXPECT_EQ(message["model"], "m9");
    // Follows from the blocks: one of the two is a tool use, so the reason is not "end_turn".
    EXPECT_EQ(message["stop_reason"], "tool_use");
    EXPECT_EQ(message["content"][0], json({{"type", "text"}, {"text", "first"}}));
    EXPECT_EQ(message["content"][1]["name"], "mcp__x__y");
    EXPECT_EQ(message["content"][1]["input"], json({{"a", 1}}));
    EXPECT_EQ(message["usage"]["input_tokens"], 5);
    EXPECT_EQ(message["usage"]["output_tokens"], 6);

    Got stream = fetch("POST", url, headers, R"({"model":"m9","stream":true,"messages":[]})");
    EXPECT_EQ(stream.status, 200);
    // The events in their order, each with its data line.
    std::vector<std::string> names;
    std::size_t at = 0;
    // "event: " is 7 characters long, so the name runs from at + 7 to the line's end. With "event:
    // ping" at 0 the newline is at 11, and 11 - 0 - 7 = 4 characters give "ping". The next line
    // has to start with "data: ", and the search goes on from the newline.
    while ((at = stream.body.find("event: ", at)) != std::string::npos) {
        std::size_t end = stream.body.find('\n', at);
        names.push_back(stream.body.substr(at + 7, end - at - 7));
        EXPECT_EQ(stream.body.compare(end + 1, 6, "data: "), 0);
        at = end;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"message_start", "ping", "content_block_start",
                                               "content_block_delta", "content_block_stop",
                                               "message_delta", "message_stop"}));
    // The keys stand in alphabetical order because nlohmann::json sorts them when it dumps an
    // object. The searched text stops after the inner object, so the rest of the event is left
    // open.
    EXPECT_NE(stream.body.find(R"({"delta":{"text":"streamed","type":"text_delta"})"),
              std::string::npos)
        << stream.body;

    Got limited = fetch("POST", url, headers, R"({"stream":true})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(json::parse(limited.body)["error"]["message"], "slow");

    // The number in the message counts the requests to /v1/messages, including the one answered
    // with 429: two messages, one error, and this is the fourth.
    Got over = fetch("POST", url, headers, R"({"stream":true})");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(json::parse(over.body)["error"]["message"],
              "the stand-in model has no scripted reply for request 4");
    // The request that found the script empty is recorded like the others.
    EXPECT_EQ(model.message_requests().size(), 4u);
}

TEST_F(ModelEndpointTest, ARepeatedReplyAnswersEveryLaterRequest) {
    ModelEndpoint &model = start_endpoint();
    // every() ends the script at the second reply, so the third is there only to prove that it is
    // not used.
    model.script({Reply::text("once"), Reply::http_error(500, "api_error", "down").every(),
                  Reply::text("never reached")});
    const std::string url = model.base_url() + "/v1/messages";
    EXPECT_EQ(fetch("POST", url, {}, "{}").status, 200);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fetch("POST", url, {}, "{}").status, 500);
}

TEST_F(ModelEndpointTest, ADroppedRequestGetsNoAnswer) {
    ModelEndpoint &model = start_endpoint();
    model.script({Reply::drop(), Reply::text("after")});
    const std::string url = model.base_url() + "/v1/messages";
    Got dropped = fetch("POST", url, {}, "{}");
    // curl reports this code when the server closes the connection without sending a single byte.
    // The drop used up one script entry, so the next request gets "after".
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING);
    EXPECT_EQ(fetch("POST", url, {}, "{}").status, 200);
}

// A cut reply sends a 200 head that promises the whole message and closes after the first two
// stream events (half the body without a stream); the next request is answered again.
TEST_F(ModelEndpointTest, ACutReplyBreaksOffAfterItsHead) {
    ModelEndpoint &model = start_endpoint();
    // One cut for the streamed form and one for the plain form, then a normal reply to show that
    // the endpoint still serves.
    model.script({Reply::cut(), Reply::cut(), Reply::text("after")});
    const std::string url = model.base_url() + "/v1/messages";
    Got streamed = fetch("POST", url, {}, R"({"stream":true,"model":"m"})");
    // The head arrived and promised more bytes than came before the close, so curl reports a
    // partial transfer while the status is still 200.
    EXPECT_EQ(streamed.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.body.starts_with("event: message_start\n")) << streamed.body;
    // Pins the exact place of the break: the blank line that ends the ping event is the last thing
    // received.
    EXPECT_TRUE(streamed.body.ends_with("event: ping\ndata: {\"type\":\"ping\"}\n\n"))
        << streamed.body;
    Got whole = fetch("POST", url, {}, R"({"model":"m"})");
    EXPECT_EQ(whole.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.body.empty());
    // With exceptions turned off, parse returns a discarded value for invalid input. Half a JSON
    // document cannot be parsed, which shows that the body really was broken off.
    EXPECT_TRUE(nlohmann::json::parse(whole.body, nullptr, false).is_discarded()) << whole.body;
    EXPECT_EQ(fetch("POST", url, {}, "{}").status, 200);
}

TEST_F(ModelEndpointTest, AHeldRequestWaitsForReleaseOrTheEndpointsEnd) {
    // Held by the test itself instead of through start_endpoint, since it is destroyed below while
    // a client is still waiting.
    auto model = std::make_unique<ModelEndpoint>();
    model->script({Reply::text("released").held(), Reply::text("cut off").held()});
    const std::string url = model->base_url() + "/v1/messages";

    Got first;
    // fetch blocks until the reply comes, so it needs its own thread. `first` may be read only
    // after the join.
    std::thread client([&] { first = fetch("POST", url, {}, "{}"); });
    // release() frees only requests that are held at that moment. Calling it before the request
    // was held would leave the client waiting.
    ASSERT_TRUE(model->wait_for_held(30s));
    EXPECT_EQ(model->requests().size(), 1u); // recorded before it was answered
    model->release();
    client.join();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(json::parse(first.body)["content"][0]["text"], "released");

    Got second;
    std::thread cut([&] { second = fetch("POST", url, {}, "{}"); });
    ASSERT_TRUE(model->wait_for_held(30s));
    // The destructor wakes the held request and joins the endpoint's threads. The scripted "cut
    // off" text is not sent, so the client sees a connection closed without a byte.
    model.reset(); // stops without answering
    cut.join();
    EXPECT_EQ(second.code, CURLE_GOT_NOTHING);
}

TEST_F(ModelEndpointTest, RecordedMessagesGiveSystemTextMessagesAndTools) {
    // Built by hand with only `parsed` filled, so no endpoint is needed. The messages cover four
    // forms of content: a plain string, a text block, a tool result holding a list of blocks and a
    // tool result holding a string.
    Request r;
    r.parsed = json::parse(R"({
      "system": [{"type": "text", "text": "one"}, {"type": "text", "text": "two"}],
      "messages": [
        {"role": "user", "content": "plain"},
        {"role": "user", "content": [{"type": "text", "text": "block"},
          {"type": "tool_result", "tool_use_id": "t", "content": [{"type": "text", "text": "out"}]},
          {"type": "tool_result", "tool_use_id": "u", "content": "flat", "is_error": true}]}],
      "tools": [{"name": "Read"}, {"name": "mcp__a__b"}, {"nameless": true}]})");
    EXPECT_EQ(r.system_text(), "one\ntwo");
    EXPECT_EQ(r.message_text(), "plain\nblock\nout\nflat");
    // The third tool has no "name" and is left out instead of giving an empty entry.
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"Read", "mcp__a__b"}));
    ASSERT_EQ(r.tool_results().size(), 2u);
    EXPECT_EQ(r.tool_results()[1]["is_error"], true);

    // The other form of "system", a plain string. This body has no "messages" at all, and
    // message_text() must give an empty string for it and not throw.
    r.parsed = json::parse(R"({"system": "flat system"})");
    EXPECT_EQ(r.system_text(), "flat system");
    EXPECT_EQ(r.message_text(), "");
}

} // namespace
} // namespace agent_testing
