// Outside agents from the program's page: device A is the app, B a core client, and a connector
// of the test's own with an Ed25519 key pair, all on the stand-in relay.
#include "app/commands/rooms/tests/window/agents_world.h"
#include "app/commands/agents/agent_keys.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/common/agents.h"
#include "app/outside/outside.h"
#include "app/shell/lib.h"
#include "app/state/key_store.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/records/connect.h"
#include "core/records/vouch.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using room_world::kAPerson;
using room_world::World;
namespace fs = std::filesystem;

// A connector: its key pair, and the request line it prints.
struct Connector {
    // Each Connector makes a fresh key pair, so tests that share one World never publish the same
    // connector key by accident.
    crypto::Ed25519KeyPair key = crypto::ed25519_generate();
    // The caller supplies everything after the key, in the order name, provider and optional
    // model, as in "Deep Thought:other:m/x:1". Nothing is checked or escaped here, which lets the
    // refusal test build malformed tails with the same helper.
    std::string line(const std::string &rest) const {
        return "quendal-connector-request:1:" + encoding::hex(key.public_key) + ":" + rest;
    }
};

// Signs in as the connector's identity with the connector's own key; the store holds nothing.
class ConnectorServices final : public net::StoreServices {
public:
    // The key is held by reference and the identity by value. The Connector must therefore outlive
    // the client that owns this object.
    ConnectorServices(const crypto::Ed25519KeyPair &key, std::string identity)
        : key_(key), identity_(std::move(identity)) {}
    // The identity comes from the constructor, because the freshly opened store has none to offer.
    store::Result<std::optional<std::string>> identity(store::Store &) override {
        return identity_;
    }
    store::Result<std::pair<std::string, net::Bytes>>
    connect_proof(store::Store &, std::span<const std::uint8_t> nonce) override {
        // The proof covers both the identity and the relay's nonce. A failure to make it is passed
        // on as a refused store error, so the client's connect reports the reason as text.
        auto proof = connect_proof::proof(key_, identity_, nonce);
        if (!proof)
            return std::unexpected(store::StoreError::refused(proof.error()));
        return std::pair(identity_, std::move(*proof));
    }
    store::Result<void> record_draft_discarded(store::Store &, std::string_view, bool,
                                               std::int64_t) override {
        return std::unexpected(store::StoreError::refused("a connector keeps no drafts"));
    }
    store::Result<void> record_draft_post(store::Store &, std::string_view, std::string_view, bool,
                                          std::int64_t) override {
        return std::unexpected(store::StoreError::refused("a connector keeps no drafts"));
    }

private:
    const crypto::Ed25519KeyPair &key_;
    std::string identity_;
};

// The tests share one World and leave agents behind in it. Checks on settings, files and relay
// counts therefore compare with a value taken at the start of the test, not with fixed totals.
class OutsideAgents : public ::testing::Test {
protected:
    static void SetUpTestSuite() { agents_world::account_in_directory(); }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // World that failed to start.
    void SetUp() override { ASSERT_EQ(w.failure(), ""); }

    // Asks the relay how many requests of one kind it has counted. An answer that is not an
    // unsigned number reads as 0, so the result is only useful when compared with an earlier
    // count.
    std::uint64_t count(const std::string &op) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        auto n = w.test_op("testCount", body);
        return n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
    }
    // ASSERT_TRUE inside the lambda returns from the lambda only. After a store error the test is
    // marked failed but carries on, and the caller gets an empty optional, just as for a setting
    // that does not exist.
    std::optional<json::Sorted> setting(const std::string &name) {
        std::optional<json::Sorted> out;
        w.with_a([&](net::Client &a) {
            auto v = a.store().setting(name);
            ASSERT_TRUE(v) << v.error().message();
            out = *v;
        });
        return out;
    }
    // The fixed order lets two snapshots be compared directly as vectors, and lets a test find the
    // one name that was added between them.
    std::vector<std::string> agent_settings() {
        std::vector<std::string> names;
        w.with_a([&](net::Client &a) {
            auto rows = a.store().conn().rows(
                "SELECT name FROM settings WHERE name LIKE 'agent.%' ORDER BY name",
                [](db::Statement &s) { return s.text(0); });
            ASSERT_TRUE(rows) << rows.error().message();
            names = *rows;
        });
        return names;
    }
    static std::vector<std::string> keys_of(const json::Sorted &v) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it)
            keys.push_back(it.key());
        return keys;
    }
    fs::path profile() { return w.app().shell().state->profile; }

    World &w = World::get();
};

TEST_F(OutsideAgents, APreviewNeedsNoLockAndReadsTheLineTrimmed) {
    Connector c;
    const std::string print = outside::fingerprint(c.key.public_key);
    struct Case {
        std::string line;
        nlohmann::json expected;
    };
    // The first line has leading spaces and a trailing CRLF, which must not end up in the name or
    // the model. The second has no model, and since whole objects are compared, the answer must
    // leave out "model" altogether, not return it empty.
    const std::vector<Case> cases{
        {"  " + c.line("Deep Thought:anthropic:claude-x") + "\r\n",
         {{"name", "Deep Thought"},
          {"provider", "anthropic"},
          {"providerWords", "Anthropic"},
          {"model", "claude-x"},
          {"fingerprint", print}}},
        {c.line("Local:ollama-local"),
         {{"name", "Local"},
          {"provider", "ollama-local"},
          {"providerWords", "Ollama on the owner's computer"},
          {"fingerprint", print}}},
    };
    // Another command holds the account meanwhile.
    auto &account = *w.app().shell().state->account;
    // The guard lasts until the end of the test, so the refused line is also handled under it. A
    // preview that waited for this mutex would never return.
    std::lock_guard held(account.mutex);
    for (const Case &k : cases) {
        auto preview = w.call("outside_request_preview", {{"line", k.line}});
        ASSERT_TRUE(preview.ok) << preview.value;
        EXPECT_EQ(preview.value, k.expected) << k.line;
    }
    auto refused = w.call("outside_request_preview", {{"line", "hello"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "the line must start with quendal-connector-request:1:");
}

TEST_F(OutsideAgents, AddingVouchesForAndPublishesTheConnectorsIdentity) {
    Connector c;
    const auto told = count("setAgents");
    // A missing directory counts as 0 entries, the same as an empty one. The later comparison thus
    // looks only at entries added, not at whether the directory exists.
    const auto agent_files =
        fs::exists(profile() / "agents")
            ? std::distance(fs::directory_iterator(profile() / "agents"), fs::directory_iterator())
            : 0;
    // Counting restarts here, so the single change expected below belongs to the add and not to an
    // earlier test.
    w.count_changed();
    // The model itself contains a colon. Only the first two colons of this tail separate fields:
    // the name is "Deep Thought", the provider "other", and all that remains, "m/x:1", is the
    // model.
    auto added = w.call("add_outside_agent", {{"line", c.line("Deep Thought:other:m/x:1")}});
    ASSERT_TRUE(added.ok) << added.value;
    EXPECT_EQ(w.changed(), 1);
    const std::string id = added.value["id"];
    ASSERT_TRUE(agent::is_agent_id(id)) << id;
    // The space in the name becomes a hyphen in the identity, while the answer and the stored
    // record keep "Deep Thought" as typed.
    const std::string identity = kAPerson + "/agent." + id + ".Deep-Thought";
    EXPECT_EQ(added.value,
              (nlohmann::json{
                  {"id", id},
                  {"name", "Deep Thought"},
                  {"providerWords", "other"},
                  {"model", "m/x:1"},
                  {"identityLine", outside::identity_line(identity, w.account_key(kAPerson))}}));
    auto stored = setting("agent." + id);
    ASSERT_TRUE(stored);
    // The full key list is compared, so a field added to the record or dropped from it fails here
    // even if the values below still match.
    EXPECT_EQ(keys_of(*stored), (std::vector<std::string>{"created", "model", "name", "outside",
                                                          "perMinute", "provider", "rooms"}));
    EXPECT_EQ((*stored)["name"], "Deep Thought");
    EXPECT_EQ((*stored)["outside"], true);
    EXPECT_EQ((*stored)["provider"], "other");
    EXPECT_EQ((*stored)["model"], "m/x:1");
    // The request line carries no rate, so 1 is what the add command fills in by itself.
    EXPECT_EQ((*stored)["perMinute"], 1);
    EXPECT_EQ((*stored)["rooms"], json::Sorted::object());

    // The identity line: the identity's bytes in hex and the account key's fingerprint.
    const std::string line = added.value["identityLine"];
    const std::string prefix =
        "quendal-connector-identity:1:" +
        encoding::hex(std::vector<std::uint8_t>(identity.begin(), identity.end())) + ":";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string print = line.substr(prefix.size());
    // Twenty hex digits are the first 10 bytes of the SHA-256 of the account key.
    EXPECT_EQ(print.size(), 20u);
    EXPECT_EQ(print, encoding::hex(crypto::sha256(w.account_key(kAPerson))).substr(0, 20));

    // B finds the connector's key, vouched for by A's account key.
    json::Sorted of = json::Sorted::object();
    of["identity"] = identity;
    // Two layers can fail: the request itself, checked first, and the relay's reply, which carries
    // its refusal in err.
    auto looked = w.dev("b.db").request("lookup", of);
    ASSERT_TRUE(looked) << looked.error().message();
    ASSERT_FALSE(looked->err) << *looked->err;
    const auto key = encoding::hex_decode(looked->ok_value["signatureKey"].get<std::string>());
    const auto vouch = encoding::hex_decode(looked->ok_value["vouch"].get<std::string>());
    ASSERT_TRUE(key && vouch);
    EXPECT_EQ(*key, c.key.public_key);
    // The vouch must verify for this exact identity and key under the account key, which ties the
    // three together. Matching the published key alone would not show that the account stands
    // behind it.
    EXPECT_TRUE(vouch::verify_for(identity, w.account_key(kAPerson), *key, *vouch));

    // Nothing of it runs here.
    EXPECT_EQ(count("setAgents"), told);
    EXPECT_FALSE(fs::exists(commands::agent_store_path(profile(), id)));
    EXPECT_EQ(
        fs::exists(profile() / "agents")
            ? std::distance(fs::directory_iterator(profile() / "agents"), fs::directory_iterator())
            : 0,
        agent_files);
    {
        auto &account = *w.app().shell().state->account;
        // The two containers are read under the account's mutex, and the enclosing braces release
        // it as soon as the checks are done.
        std::lock_guard lock(account.mutex);
        EXPECT_FALSE(account.inner.agent_clients.contains(id));
        EXPECT_FALSE(account.inner.agents_syncing.contains(id));
    }
}

TEST_F(OutsideAgents, TheSameLineTwiceIsTwoAgentsAndTheConnectorSignsIn) {
    Connector c;
    const std::string request = c.line("Twice:anthropic");
    auto first = w.call("add_outside_agent", {{"line", request}});
    // The request line carries no id, so the same line sent again is given a new one and does not
    // collide with the first agent.
    auto second = w.call("add_outside_agent", {{"line", request}});
    ASSERT_TRUE(first.ok && second.ok) << first.value << second.value;
    EXPECT_NE(first.value["id"], second.value["id"]);
    EXPECT_FALSE(first.value.contains("model"));
    const std::string one = first.value["identityLine"];
    const std::string two = second.value["identityLine"];
    // Splitting at the last colon separates the account key's fingerprint from the rest. Both
    // agents belong to one account, so the fingerprints match, while the hex identities before
    // them differ because each contains its own id.
    const auto cut = [](const std::string &l) { return l.substr(l.rfind(':') + 1); };
    const auto body = [](const std::string &l) { return l.substr(0, l.rfind(':')); };
    EXPECT_EQ(cut(one), cut(two));
    EXPECT_NE(body(one), body(two));
    EXPECT_FALSE(setting("agent." + first.value["id"].get<std::string>())->contains("model"));

    // The connector signs in as its identity with its own key.
    const std::string identity =
        kAPerson + "/agent." + first.value["id"].get<std::string>() + ".Twice";
    // Declared before the client, the directory is destroyed after it, so the database is closed
    // before its files are removed.
    test_support::TempDir dir;
    auto st = store::Store::open(dir / "connector.db", test_support::key(), false);
    ASSERT_TRUE(st) << st.error().message();
    // The opened store is moved into the client, so st must not be used after this. The services
    // object borrows c.key, which lives until the end of the test.
    auto client = net::Client::make(std::move(*st), w.relay().base(),
                                    std::make_unique<ConnectorServices>(c.key, identity));
    ASSERT_TRUE(client) << client.error().message();
    auto connected = client->connect();
    EXPECT_TRUE(connected) << connected.error().message();
}

TEST_F(OutsideAgents, WithoutAnAccountKeyTheRecordStaysAndCanBeDeleted) {
    Connector c;
    std::optional<net::Bytes> secret;
    // The account key is copied out before anything is deleted, because the test removes the only
    // row it would otherwise be read from and has to put it back.
    w.with_a([&](net::Client &a) {
        auto exported = a.store().export_account_key();
        ASSERT_TRUE(exported) << exported.error().message();
        secret = net::Bytes(exported->begin(), exported->end());
    });
    // A failed ASSERT in the lambda above does not end the test, so this check stops it before the
    // key is deleted without a copy to restore.
    ASSERT_TRUE(secret);
    const auto before = agent_settings();
    // The record is sealed with the account key; the key goes while its saving waits for the
    // relay.
    json::Sorted hold = json::Sorted::object();
    hold["op"] = "putSetting";
    hold["identity"] = room_world::kA;
    w.test_op("testHold", hold);
    // A second thread is needed because the add command below blocks the main thread while the
    // relay holds its putSetting. This thread removes the key and then lets the request go.
    std::thread remover([&] {
        auto key = state::OsKeyStore::for_profile(profile()).get();
        ASSERT_TRUE(key && *key);
        // The thread opens its own connection to the profile's database, using the key from the OS
        // key store, and so does not go through the client that is busy with the add.
        auto st = store::Store::open(profile() / "store.db", **key, true);
        ASSERT_TRUE(st) << st.error().message();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto n =
                st->conn().query_int("SELECT COUNT(*) FROM settings WHERE name LIKE 'agent.%'");
            ASSERT_TRUE(n) << n.error().message();
            // One row more than before means the record has been saved locally. With 3 agents
            // beforehand, the loop ends at 4.
            if (n->value_or(0) > static_cast<std::int64_t>(before.size()))
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the record was not sealed";
            std::this_thread::yield();
        }
        // The order matters: the key goes after the record is sealed but before the relay answers.
        // Earlier, the sealing would fail; later, the command could already have vouched with it.
        ASSERT_TRUE(st->conn().run("DELETE FROM account_key"));
        json::Sorted release = json::Sorted::object();
        release["op"] = "putSetting";
        w.test_op("testRelease", release);
    });
    auto refused = w.call("add_outside_agent", {{"line", c.line("Keyless:ollama-cloud:big")}});
    // The thread is joined before the key is restored, so its delete cannot land after the import.
    remover.join();
    // The key is put back before the outcome is checked, so a failed expectation below does not
    // leave the shared World without an account key for later tests.
    w.with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().import_account_key(std::span<const std::uint8_t>(*secret)));
    });
    ASSERT_FALSE(refused.ok);
    const std::string text = refused.value;
    EXPECT_TRUE(text.starts_with("the connector's key could not be vouched for: ")) << text;
    auto after = agent_settings();
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string id;
    // The one name missing from the earlier snapshot is the new record, and cutting off "agent."
    // leaves its id.
    for (const auto &name : after)
        if (std::find(before.begin(), before.end(), name) == before.end())
            id = name.substr(std::string("agent.").size());

    auto listed = w.call("agents", nlohmann::json::object());
    ASSERT_TRUE(listed.ok) << listed.value;
    nlohmann::json row;
    for (const auto &r : listed.value)
        if (r["id"] == id)
            row = r;
    // The half-finished agent is listed like any other outside agent, with no computers and not
    // runnable, so its owner can see it and delete it.
    EXPECT_EQ(row, (nlohmann::json{{"id", id},
                                   {"name", "Keyless"},
                                   {"private", false},
                                   {"computers", nlohmann::json::array()},
                                   {"runnable", false},
                                   {"perMinute", 1},
                                   {"outside", true},
                                   {"providerWords", "Ollama cloud"},
                                   {"model", "big"}}));
    // Deletion has to work although the connector's key was never vouched for.
    auto deleted = w.call("delete_agent", {{"id", id}});
    EXPECT_TRUE(deleted.ok) << deleted.value;
}

TEST_F(OutsideAgents, DeletingUnpublishesTheConnectorsIdentity) {
    Connector c;
    auto added = w.call("add_outside_agent", {{"line", c.line("Short:other")}});
    ASSERT_TRUE(added.ok) << added.value;
    const std::string id = added.value["id"];
    const std::string identity = kAPerson + "/agent." + id + ".Short";
    auto deleted = w.call("delete_agent", {{"id", id}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    json::Sorted of = json::Sorted::object();
    of["identity"] = identity;
    // The lookup itself must succeed and its reply carry the error, which tells a removed identity
    // apart from a failed request.
    auto looked = w.dev("b.db").request("lookup", of);
    ASSERT_TRUE(looked) << looked.error().message();
    EXPECT_EQ(looked->err, "no such device");
}

TEST_F(OutsideAgents, RefusedLinesSaveNothing) {
    Connector c;
    const std::string key = encoding::hex(c.key.public_key);
    struct Case {
        std::string line, text;
    };
    // Each line breaks one rule while the parts before it are valid, so the text shows which check
    // refused it. The 258 letters are valid hex of even length and can fail only on size. Dropping
    // one digit from the 64-digit key leaves 63, an odd number, while "ABCD" is even but upper
    // case. The name of 41 and the model of 65 characters are each one over the limit. A trailing
    // colon, as in "a:other:", means a model was given but is empty, which differs from giving
    // none.
    const std::vector<Case> cases{
        {"quendal-connector-requests:1:" + key + ":a:other",
         "the line must start with quendal-connector-request:1:"},
        {"quendal-connector-request:0:" + key + ":a:other",
         "version 0 is not one this quendal knows"},
        {"quendal-connector-request:2:" + key + ":a:other",
         "this line was made by a newer quendal; update quendal"},
        {"quendal-connector-request:1:" + key,
         "the line must name the key, the name and the provider"},
        {"quendal-connector-request:1:" + key + ":a", "the line must name the provider"},
        {"quendal-connector-request:1:" + std::string(258, 'a') + ":a:other",
         "the signature key is too long"},
        {"quendal-connector-request:1:" + key.substr(1) + ":a:other",
         "the signature key must be lower-case hex of even length"},
        {"quendal-connector-request:1:ABCD:a:other",
         "the signature key must be lower-case hex of even length"},
        {c.line(std::string(41, 'n') + ":other"), "the name must be at most 40 characters"},
        {c.line("-x:other"),
         "the name \"-x\" does not clean to a device name (letters, digits, '-' and '_', starting "
         "with a letter or digit): \"-x\""},
        {c.line("a:Anthropic"),
         "the provider must be one of anthropic, ollama-local, ollama-cloud, other"},
        {c.line("a:other:"), "the model must not be empty when it is given"},
        {c.line("a:other:" + std::string(65, 'm')), "the model must be at most 64 characters"},
    };
    // Both baselines are taken once for the whole table, so a line that saved something would show
    // at the end even if its refusal text was right.
    const auto before = agent_settings();
    w.count_changed();
    for (const Case &k : cases) {
        auto refused = w.call("add_outside_agent", {{"line", k.line}});
        // EXPECT is used here so that one wrong case does not hide the results of the rest, and
        // the line is printed to tell them apart.
        EXPECT_FALSE(refused.ok) << k.line;
        EXPECT_EQ(refused.value, k.text) << k.line;
    }
    EXPECT_EQ(w.changed(), 0);
    EXPECT_EQ(agent_settings(), before);
}

} // namespace
