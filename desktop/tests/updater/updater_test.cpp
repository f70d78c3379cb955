// The updater against the stand-in relay, which serves releases from an updates folder signed
// by minisign: checks, downloads with their callbacks, the signature checks that refuse an update
// before anything is written, installing into a temporary install folder, and a small program
// that really updates itself and is started again.
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"
#include "desktop/tests/updater/release.h"
#include "desktop/updater.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using update_test::bytes;
using update_test::read_file;
using update_test::write_file;

// The placeholders stay in the address until the check fills them in, so the version given to
// make_settings becomes the last path segment of the request. With 0.1.0 the path ends in /0.1.0.
const std::string kTemplate = "/updates/{{target}}/{{arch}}/{{current_version}}";

// Fields not set here keep their defaults, and tests that need a small size limit change max_bytes
// on the returned value. The folder that holds the program is the one an update is installed into.
desktop::UpdaterSettings make_settings(std::string pubkey, std::string version,
                                       std::filesystem::path program) {
    desktop::UpdaterSettings s;
    s.pubkey = std::move(pubkey);
    s.current_version = std::move(version);
    s.program = std::move(program);
    return s;
}

TEST(SemVer, ParsesAndOrdersByTheRules) {
    // The bad texts cover a missing or extra part, leading zeros, empty identifiers, characters
    // outside the allowed set and surrounding text. The last one is above the largest 64-bit
    // number, 18446744073709551615, so the parser has to notice the overflow instead of wrapping.
    for (const char *bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                            "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", "v1.2.3", " 1.2.3",
                            "1.2.x", "99999999999999999999.0.0"})
        EXPECT_FALSE(desktop::parse_semver(bad)) << bad;
    auto v = desktop::parse_semver("1.22.333-rc.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::tuple(v->major, v->minor, v->patch), std::tuple(1u, 22u, 333u));
    // The pre-release part is split at its dots because it is ordered identifier by identifier.
    // The build part takes no part in the order and stays one text.
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "build.5");
    // Each version is older than the next, as the semantic versioning rules order them.
    const char *ordered[] = {"0.1.0",
                             "0.1.1",
                             "0.2.0",
                             "0.10.0",
                             "1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "2.0.0",
                             "10.0.0"};
    // Neighbours are compared in both directions, which gives 13 pairs for the 14 versions. Pairs
    // such as 0.2.0 and 0.10.0, or beta.2 and beta.11, would come out reversed if numbers were
    // compared as text.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = desktop::parse_semver(ordered[i]), b = desktop::parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(desktop::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(desktop::compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Two versions that differ only in build metadata rank as equal, so neither counts as newer
    // than the other.
    EXPECT_EQ(desktop::compare_semver(*desktop::parse_semver("1.0.0+a"),
                                      *desktop::parse_semver("1.0.0+b")),
              0);
}

TEST(UpdateEndpoint, PlaceholdersAreFilled) {
    // The version placeholder stands in the path and again in the query, so replacing only the
    // first occurrence fails here. The target is filled in as "linux".
    EXPECT_EQ(desktop::fill_endpoint("https://h/u/{{target}}/{{arch}}/{{current_version}}?v="
                                     "{{current_version}}",
                                     "0.1.0"),
              "https://h/u/linux/" + std::string(desktop::update_arch()) + "/0.1.0?v=0.1.0");
}

TEST(UpdaterBuilder, RefusesWhatItCannotUse) {
    const desktop::UpdaterSettings good =
        make_settings(update_test::build_key().pubkey, "0.1.0", "/tmp/quendal-probe");
    struct Case {
        std::string endpoint;
        // A refusal is searched for as a piece of the error text, so an entry may give only the
        // telling part of the message.
        std::string refused; // empty: taken
    } cases[] = {
        {"https://relay.example/updates/{{target}}", ""},
        {"http://127.0.0.1:9/updates/{{current_version}}", ""},
        {"http://localhost:9/u", ""},
        {"http://[::1]:9/u", ""},
        {"http://relay.example/u", "http://relay.example/u is not https (plain http is only for "
                                   "this computer)"},
        {"http://127.0.0.1.example/u", "is not https"},
        {"ftp://127.0.0.1/u", "ftp://127.0.0.1/u is not an http or https address"},
        {"not a url", "not a url is not an absolute URL"},
    };
    for (const Case &c : cases) {
        desktop::UpdaterBuilder builder(good);
        auto set = builder.endpoints({c.endpoint});
        if (c.refused.empty()) {
            EXPECT_TRUE(set) << c.endpoint << ": " << set.error().text();
            EXPECT_TRUE(builder.build()) << c.endpoint;
        } else {
            // The check has to be fatal, because the lines after it read set.error(), which may
            // only be read when there is no value.
            ASSERT_FALSE(set) << c.endpoint;
            EXPECT_EQ(set.error().kind, desktop::UpdateError::Kind::endpoint);
            EXPECT_NE(set.error().text().find(c.refused), std::string::npos) << set.error().text();
        }
    }
    {
        desktop::UpdaterBuilder none(good);
        auto built = none.build();
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().text(), "no update address is set");
        // endpoints() accepts a list of two addresses, and the count is judged only by build().
        // Calling build() a second time gives the same refusal, so a failed build leaves the
        // builder usable.
        desktop::UpdaterBuilder two(good);
        ASSERT_TRUE(two.endpoints({"https://a/u", "https://b/u"}));
        ASSERT_FALSE(two.build());
        EXPECT_EQ(two.build().error().text(), "the updater takes one update address");
    }
    // These settings are judged by build(), after a good address was taken. In the second entry
    // the key line is proper base64, but AAAA decodes to only 3 bytes, where a minisign public key
    // has 42.
    struct Setting {
        desktop::UpdaterSettings settings;
        std::string text;
    } settings[] = {
        {make_settings("not base64!", "0.1.0", "/tmp/p"),
         "the update key is not a minisign public key: it is not base64 text"},
        {make_settings(encoding::b64(bytes("untrusted comment: x\nAAAA\n")), "0.1.0", "/tmp/p"),
         "the update key is not a minisign public key: its key line is not an Ed25519 minisign "
         "key"},
        {make_settings(good.pubkey, "0.1", "/tmp/p"),
         "the running version 0.1 is not a semantic version"},
    };
    for (const Setting &s : settings) {
        desktop::UpdaterBuilder builder(s.settings);
        ASSERT_TRUE(builder.endpoints({"https://relay.example/u"}));
        auto built = builder.build();
        ASSERT_FALSE(built) << s.text;
        EXPECT_EQ(built.error().kind, desktop::UpdateError::Kind::setting);
        EXPECT_EQ(built.error().text(), s.text);
    }
}

// The folder listing with each file's bytes and permission bits.
struct Entry {
    std::vector<std::uint8_t> data;
    unsigned mode;
    // Equality over both fields lets a test compare two whole folder listings with a single
    // EXPECT_EQ.
    bool operator==(const Entry &) const = default;
};
// The map is keyed by file name, so the order in which the directory is read does not matter.
// Subfolders are listed with empty data and are not entered. A temporary file left behind by an
// install would show up as an extra name.
std::map<std::string, Entry> listing(const std::filesystem::path &dir) {
    std::map<std::string, Entry> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        struct stat st;
        ::stat(e.path().c_str(), &st);
        // The mask drops the file type bits of st_mode, so that the rest compares directly with
        // values such as 0755.
        out[e.path().filename().string()] = {e.is_regular_file() ? read_file(e.path())
                                                                 : std::vector<std::uint8_t>{},
                                             static_cast<unsigned>(st.st_mode & 07777)};
    }
    return out;
}

class Updater : public ::testing::Test {
protected:
    // This must be declared before the two paths below, because their initialisers use it. Members
    // are destroyed in reverse order, so the relay goes before the folder it serves from.
    test_support::TempDir dir;
    std::filesystem::path updates = dir / "updates";
    std::filesystem::path install = dir / "install";
    // Held by pointer so that SetUp can start it once the updates folder exists, and so that a
    // test can stop it midway with reset().
    std::unique_ptr<test_support::RelayProcess> relay;

    void SetUp() override {
        std::filesystem::create_directories(updates);
        std::filesystem::create_directories(install);
        // The modes are set with chmod after the write, so they don't depend on the umask. The
        // 0640 of data.txt differs from the program's 0755, which lets a test see whether an
        // install keeps the mode of each file it replaces.
        write_file(install / "probe", bytes("old program\n"));
        ::chmod((install / "probe").c_str(), 0755);
        write_file(install / "data.txt", bytes("old data\n"));
        ::chmod((install / "data.txt").c_str(), 0640);
        relay = std::make_unique<test_support::RelayProcess>(
            QUENDAL_RELAY_PATH, std::vector<std::string>{"--updates", updates.string()});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // relay without a port.
        ASSERT_NE(relay->port(), 0);
    }

    // Uses the same key pair that publish() signs with by default, so a release that is published
    // and left alone checks out.
    desktop::UpdaterSettings settings(std::string version = "0.1.0") const {
        return make_settings(update_test::build_key().pubkey, std::move(version),
                             install / "probe");
    }

    std::expected<std::optional<desktop::Update>, desktop::UpdateError>
    check(desktop::UpdaterSettings s, std::string endpoint = {}) const {
        // A refusal by endpoints(), build() or check() comes back through the same error type. A
        // success with an empty optional means that there is nothing to take. The builder and the
        // updater end with this function, so the returned Update has to work without them.
        desktop::UpdaterBuilder builder(std::move(s));
        // An empty endpoint means the fixture's relay, which must still be running. A test that
        // has stopped it has to pass an address of its own.
        if (endpoint.empty())
            endpoint = relay->base() + kTemplate;
        if (auto set = builder.endpoints({endpoint}); !set)
            return std::unexpected(set.error());
        auto updater = builder.build();
        if (!updater)
            return std::unexpected(updater.error());
        return updater->check();
    }

    // The one offered update; fails the test when none is offered.
    desktop::Update offered(desktop::UpdaterSettings s) const {
        auto got = check(std::move(s));
        // The checks here are not fatal because ASSERT macros can't be used in a function that
        // returns a value. On failure the caller goes on with an empty Update, so tests compare
        // its version before they rely on it. The error is read only when the expectation fails.
        EXPECT_TRUE(got) << got.error().text();
        EXPECT_TRUE(got && *got);
        return got && *got ? **got : desktop::Update{};
    }

    void publish(const update_test::Release &release,
                 const update_test::KeyPair &key = update_test::build_key()) {
        // A fatal failure here leaves only this helper. The test that called it is marked as
        // failed but runs on.
        ASSERT_TRUE(update_test::publish(updates, release, key));
    }
};

TEST_F(Updater, OffersOnlyANewerVersion) {
    // There are two levels to look at: the outer value says that the check itself worked, and the
    // inner optional says whether an update is offered.
    auto nothing = check(settings());
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_FALSE(*nothing) << "204 with no release at all";

    publish({"0.1.0", {{"probe", bytes("same")}}, {}});
    publish({"0.0.9", {{"probe", bytes("older")}}, {}});
    nothing = check(settings());
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_FALSE(*nothing) << "the running version and older ones are not offered";

    // A pre-release of a higher version is still newer than 0.1.0, so it is offered. Without notes
    // in the release, the notes stay unset instead of becoming an empty text.
    publish({"0.2.0-rc.1", {{"probe", bytes("candidate")}}, {}});
    auto rc = offered(settings());
    EXPECT_EQ(rc.version, "0.2.0-rc.1");
    EXPECT_FALSE(rc.notes);
    EXPECT_EQ(rc.current_version, "0.1.0");

    // The candidate is still in the updates folder, so this also shows that 0.2.0 ranks above
    // 0.2.0-rc.1. The files are given with probe first but are expected sorted by name in the
    // offer.
    publish({"0.2.0", {{"probe", bytes("new")}, {"data.txt", bytes("d")}}, "Faster start.\n"});
    auto u = offered(settings());
    EXPECT_EQ(u.version, "0.2.0");
    EXPECT_EQ(u.notes, "Faster start.\n");
    ASSERT_EQ(u.files.size(), 2u);
    EXPECT_EQ(u.files[0].name, "data.txt");
    EXPECT_EQ(u.files[1].name, "probe");
    EXPECT_EQ(u.files[1].url, relay->base() + "/updates/linux/" +
                                  std::string(desktop::update_arch()) + "/0.2.0/probe");
    // The manifest carries the whole .minisig file as base64, including its comment lines, and not
    // just the signature line.
    EXPECT_EQ(
        u.files[1].signature,
        update_test::base64_file(update_test::release_dir(updates, "0.2.0") / "probe.minisig"));

    nothing = check(settings("0.2.0"));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    // A server that offers a version that is not newer than the running one is not taken up:
    // the address asks for 0.1.0's update while 0.3.0 runs.
    nothing = check(settings("0.3.0"), relay->base() + "/updates/{{target}}/{{arch}}/0.1.0");
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_FALSE(*nothing);
}

TEST_F(Updater, AFailedCheckSaysWhy) {
    // A release file without its signature makes the relay fail the manifest.
    publish({"0.2.0", {{"probe", bytes("new")}}, {}});
    write_file(update_test::release_dir(updates, "0.2.0") / "extra", bytes("x"));
    auto failed = check(settings());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, desktop::UpdateError::Kind::status);
    EXPECT_EQ(failed.error().text(), "the update server answered 500");

    // The release that caused the 500 is still in place, yet an unreadable version in the address
    // is answered with 400.
    failed = check(settings(), relay->base() + "/updates/{{target}}/{{arch}}/not-a-version");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the update server answered 400");

    // The address is copied first because relay is null after the reset. With nothing listening
    // any more, the failure is of the network kind and not a status.
    auto base = relay->base();
    relay.reset();
    failed = check(settings(), base + kTemplate);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, desktop::UpdateError::Kind::network);
    EXPECT_FALSE(failed.error().text().empty());
}

TEST_F(Updater, InstallsACorrectlySignedUpdate) {
    // The program is 5000 + 12 = 5012 bytes long.
    auto new_program = bytes(std::string(5000, 'p') + "new program\n");
    publish({"0.2.0",
             {{"probe", new_program}, {"data.txt", bytes("new data\n")}, {"added", bytes("a")}},
             {}});
    auto u = offered(settings());
    std::size_t received = 0, done = 0;
    std::set<std::uint64_t> totals;
    // The first callback gets the size of each piece, not a running sum, along with the length of
    // the file being fetched. The second runs once after the last file, not once per file.
    auto files = u.download(
        [&](std::size_t n, std::optional<std::uint64_t> total) {
            EXPECT_EQ(done, 0u) << "a piece after the end";
            received += n;
            ASSERT_TRUE(total);
            totals.insert(*total);
        },
        [&] { ++done; });
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(done, 1u);
    // The three files add up to 5012 + 9 + 1 = 5022 bytes.
    EXPECT_EQ(received, new_program.size() + 9 + 1);
    // Being a set, totals holds each length once, however many pieces a file arrives in.
    EXPECT_EQ(totals, (std::set<std::uint64_t>{new_program.size(), 9, 1}));
    ASSERT_EQ(files->files().size(), 3u);

    auto installed = u.install(*files);
    ASSERT_TRUE(installed) << installed.error().text();
    // Replaced files keep the mode they had, so data.txt stays 0640, while a file with no
    // predecessor gets 0755. Comparing the whole listing also shows that nothing else was left in
    // the folder.
    EXPECT_EQ(listing(install), (std::map<std::string, Entry>{
                                    {"added", {bytes("a"), 0755}},
                                    {"data.txt", {bytes("new data\n"), 0640}},
                                    {"probe", {new_program, 0755}},
                                }));
}

// Each update that must not be installed is refused before anything is written.
TEST_F(Updater, RefusesAnUpdateThatDoesNotCheckOutAndChangesNothing) {
    auto other = update_test::make_key(dir.path(), "other");
    ASSERT_TRUE(other);
    // The key setting is the base64 of a whole minisign key file. The outer decode gives its text,
    // the lambda cuts out the second line, and decoding that gives 42 bytes: 2 for the algorithm,
    // 8 for the key id and 32 for the key.
    const auto own_id = encoding::b64_decode([] {
        auto file = encoding::b64_decode(update_test::build_key().pubkey);
        std::string text(file->begin(), file->end());
        auto start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }());
    ASSERT_TRUE(own_id && own_id->size() == 42);

    // Rewrites the key id of a signature file to the test build's key id (or to `id`).
    auto set_key_id = [&](const std::filesystem::path &sig_file, std::vector<std::uint8_t> id) {
        std::ifstream in(sig_file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The second line of a signature file decodes to 74 bytes: 2 for the algorithm, 8 for the
        // key id and 64 for the signature. Only the id is overwritten, and minisign signs the
        // file's content and not the id, so a signature that was good stays good.
        auto sig = encoding::b64_decode(lines.at(1));
        ASSERT_TRUE(sig && sig->size() == 74);
        std::copy(id.begin(), id.end(), sig->begin() + 2);
        lines[1] = encoding::b64(*sig);
        std::ofstream out(sig_file, std::ios::trunc);
        for (const auto &line : lines)
            out << line << "\n";
    };
    // Bytes 2 to 9 of the decoded key are its id, at the same offset as in a signature.
    const std::vector<std::uint8_t> build_id(own_id->begin() + 2, own_id->begin() + 10);

    struct Case {
        const char *what;
        // Runs after the release is signed and published but before the check, so the relay serves
        // the spoiled files.
        std::function<void(const std::filesystem::path &release)> spoil;
        desktop::UpdateError::Kind kind;
        std::string text;
        // The last case lowers this to 20. Its files have 9 and 12 bytes, so each fits alone, but
        // together they make 21: the limit holds for the whole update and not per file.
        std::uint64_t max_bytes = desktop::max_update_bytes;
    };
    const std::vector<Case> cases = {
        {"another key",
         [&](const std::filesystem::path &r) {
             // Signed with another key that claims the update key's id.
             ASSERT_TRUE(update_test::sign(*other, r / "probe"));
             // With the id of the expected key in place, the comparison of ids passes and the
             // signature itself has to fail.
             set_key_id(r / "probe.minisig", build_id);
         },
         desktop::UpdateError::Kind::signature,
         "the signature of probe does not check out against the update key"},
        {"a tampered second file",
         [&](const std::filesystem::path &r) { write_file(r / "probe", bytes("evil program\n")); },
         desktop::UpdateError::Kind::signature,
         "the signature of probe does not check out against the update key"},
        {"a wrong key id",
         [&](const std::filesystem::path &r) {
             // The id is read as a little-endian number, so the bytes 1 to 8 appear in the message
             // as 0807060504030201.
             set_key_id(r / "probe.minisig", {1, 2, 3, 4, 5, 6, 7, 8});
         },
         desktop::UpdateError::Kind::signature,
         "probe is signed with another key (key id "
         "0807060504030201) than the update key"},
        {"a tampered trusted comment",
         [&](const std::filesystem::path &r) {
             std::ifstream in(r / "probe.minisig");
             std::stringstream all;
             all << in.rdbuf();
             std::string text = all.str();
             // The searched text is 18 characters long with its newline, so the x lands at the
             // start of the comment's own text. The signature over the file still holds, and only
             // the second signature, which covers the comment, fails.
             auto at = text.find("\ntrusted comment: ") + 18;
             text.insert(at, "x");
             // The temporary stream is closed at the end of this statement, so the changed file is
             // complete before the relay reads it.
             std::ofstream(r / "probe.minisig", std::ios::trunc) << text;
         },
         desktop::UpdateError::Kind::signature,
         "the trusted comment of the signature of probe does not check out"},
        {"the legacy form",
         [&](const std::filesystem::path &r) {
             // Signs again with the right key, so the form of the signature is the only thing left
             // to refuse.
             ASSERT_TRUE(update_test::sign(update_test::build_key(), r / "probe", true));
         },
         desktop::UpdateError::Kind::signature,
         "the signature of probe is in the legacy form; only prehashed signatures are taken"},
        {"a file over 256 MiB",
         [&](const std::filesystem::path &r) {
             // Sparse, so the disk holds almost nothing; its signature is never read.
             std::filesystem::resize_file(r / "probe", desktop::max_update_bytes + 1);
         },
         desktop::UpdateError::Kind::too_large, "the update is larger than 256 MiB"},
        {"files over the limit together", [&](const std::filesystem::path &) {},
         desktop::UpdateError::Kind::too_large, "the update is larger than 20 bytes", 20},
    };
    const auto before = listing(install);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives 0.1.1, 0.2.1 and so on, each above the running 0.1.0, so every case is offered.
        const std::string version = "0." + std::to_string(++n) + ".1";
        // data.txt sorts before probe and stays good in each case that spoils probe. The download
        // must therefore refuse the update as a whole, even when an earlier file has already
        // checked out.
        publish(
            {version, {{"data.txt", bytes("new data\n")}, {"probe", bytes("new program\n")}}, {}});
        c.spoil(update_test::release_dir(updates, version));
        auto s = settings();
        s.max_bytes = c.max_bytes;
        // The check still succeeds, because the files are judged only when they are downloaded.
        auto u = offered(s);
        ASSERT_EQ(u.version, version);
        // Both callbacks may be left empty.
        auto files = u.download({}, {});
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().kind, c.kind);
        EXPECT_NE(files.error().text().find(c.text), std::string::npos) << files.error().text();
        EXPECT_EQ(listing(install), before);
        std::filesystem::remove_all(update_test::release_dir(updates, version));
    }
}

// The manifest is unsigned: the signature's trusted comment names the file and the release, and
// bytes signed as one are refused as another before anything is written.
TEST_F(Updater, SignedBytesOfferedUnderAnotherVersionOrNameAreRefused) {
    const auto before = listing(install);
    const auto release = [&](const std::string &v) { return update_test::release_dir(updates, v); };
    struct Case {
        const char *what;
        std::function<void()> make; // leaves one release offered above 0.1.0
        std::string offered, text;
    };
    const std::vector<Case> cases = {
        {"an older release offered as a newer one",
         [&] {
             // Renaming the folder changes the version the relay offers, while the signed comment
             // inside still says 0.0.9. The signatures stay valid, so only the comparison with the
             // offered version can refuse it.
             publish({"0.0.9", {{"probe", bytes("older program\n")}}, {}});
             std::filesystem::rename(release("0.0.9"), release("9.0.0"));
         },
         "9.0.0", "the signature of probe was made for version 0.0.9, not 9.0.0"},
        {"the program offered as a data file",
         [&] {
             publish({"0.2.0", {{"probe", bytes("new program\n")}}, {}});
             // The file and its signature are renamed together, so the pair still matches and only
             // the name in the signed comment disagrees.
             for (const char *ext : {"", ".minisig"})
                 std::filesystem::rename(release("0.2.0") / ("probe" + std::string(ext)),
                                         release("0.2.0") / ("data.txt" + std::string(ext)));
         },
         "0.2.0", "the signature of data.txt was made for the file probe"},
        {"a signature that names no version",
         [&] {
             publish({"0.2.0", {{"probe", bytes("new program\n")}}, {}});
             // The last argument replaces the trusted comment. It is properly signed but has no
             // version field.
             ASSERT_TRUE(update_test::sign(update_test::build_key(), release("0.2.0") / "probe",
                                           false, "timestamp:1\tfile:probe"));
         },
         "0.2.0", "the signature of probe does not name its file and version"},
        {"a version named twice",
         [&] {
             publish({"0.2.0", {{"probe", bytes("new program\n")}}, {}});
             // The first of the two versions would match the offer, but a field that occurs twice
             // counts as absent, so neither of them is used.
             ASSERT_TRUE(update_test::sign(update_test::build_key(), release("0.2.0") / "probe",
                                           false, "file:probe\tversion:0.2.0\tversion:0.0.1"));
         },
         "0.2.0", "the signature of probe does not name its file and version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        auto u = offered(settings());
        ASSERT_EQ(u.version, c.offered);
        auto files = u.download({}, {});
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().kind, desktop::UpdateError::Kind::signature);
        EXPECT_EQ(files.error().text(), c.text);
        EXPECT_EQ(listing(install), before);
        // Needed between the cases: 9.0.0 left in the folder would outrank 0.2.0 and be offered to
        // the cases that follow.
        std::filesystem::remove_all(release(c.offered));
    }

    // A version not newer than the running one is never taken, even from an offer changed
    // after the check.
    publish({"0.2.0", {{"probe", bytes("new program\n")}}, {}});
    auto u = offered(settings());
    publish({"0.0.9", {{"probe", bytes("older program\n")}}, {}});
    // The version, the addresses and the signatures are all changed to those of the properly
    // signed 0.0.9. The name and version in the signature then agree with the offer, and only the
    // comparison with the running version is left to refuse it.
    u.version = "0.0.9";
    for (auto &f : u.files) {
        f.url = relay->base() + "/updates/linux/" + std::string(desktop::update_arch()) +
                "/0.0.9/" + f.name;
        f.signature = update_test::base64_file(release("0.0.9") / (f.name + ".minisig"));
    }
    auto files = u.download({}, {});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text(), "the signed version 0.0.9 of probe is not newer than the "
                                    "running 0.1.0");
    EXPECT_EQ(listing(install), before);
}

// Fields are separated by tabs, and the name must match in full up to the colon, so "filename" is
// not taken for "file". A field that is present but empty gives an empty text, while a missing or
// repeated one gives no value.
TEST(UpdateSignature, CommentFields) {
    struct Case {
        const char *comment, *field;
        std::optional<std::string> value;
    } cases[] = {
        {"timestamp:1\tfile:probe\tversion:0.2.0", "version", "0.2.0"},
        {"timestamp:1\tfile:probe\tversion:0.2.0", "file", "probe"},
        {"timestamp:1\tfile:probe\thashed", "version", std::nullopt},
        {"file:a\tfile:b", "file", std::nullopt},
        {"filename:x\tfile:y", "file", "y"},
        {"file:", "file", ""},
        {"", "file", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(desktop::comment_field(c.comment, c.field), c.value) << c.comment;
}

TEST_F(Updater, AnInstallThatCannotFinishLeavesTheInstalledFiles) {
    // "probe" sorts before "sub", which is a folder where the update wants a file.
    std::filesystem::create_directories(install / "sub");
    publish({"0.2.0", {{"probe", bytes("new program\n")}, {"sub", bytes("s")}}, {}});
    // Taken after the subfolder is made, so the folder is part of what must stay the same.
    const auto before = listing(install);
    auto u = offered(settings());
    // The download succeeds because the signatures are good. The clash with the folder is found
    // only by install().
    auto files = u.download({}, {});
    ASSERT_TRUE(files) << files.error().text();
    auto installed = u.install(*files);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, desktop::UpdateError::Kind::install);
    EXPECT_EQ(installed.error().text(), "the installed sub is not a file");
    // The program comes first in the update, so this fails if it were replaced and then left in
    // place when the second file is refused.
    EXPECT_EQ(listing(install), before);
}

// A server of the test's own on 127.0.0.1 that answers every request with one raw HTTP answer
// (status line, headers and body as given) and closes the connection.
class RawServer {
public:
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the system choose a free one. It is read back with
        // getsockname below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The socket is already listening when the thread starts, so base() can be used as soon as
        // the constructor returns, and early connections wait in the backlog.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // This is how the thread ends: the destructor shuts the listener down, which makes
                // the waiting accept4 fail.
                if (c < 0)
                    return;
                std::string head;
                char buf[4096];
                // Reads up to the blank line that ends the request's headers, so the connection is
                // not closed on a request that is still unread. The request's content is not
                // looked at, so any path gets the same answer.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                std::string a = answer_;
                for (std::size_t off = 0; off < a.size();) {
                    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                    // client that hangs up early, as a download over its size limit may, into an
                    // error instead of a SIGPIPE that would end the test process.
                    ssize_t w = ::send(c, a.data() + off, a.size() - off, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    off += static_cast<std::size_t>(w);
                }
                ::close(c);
            }
        });
    }
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // A thread that is still joinable when destroyed ends the whole program, so it is joined
        // here. The shutdown above is what lets this return, since on Linux closing a socket alone
        // does not wake a blocked accept.
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The length is the body's size in bytes, and the close header matches how RawServer ends each
// connection.
std::string json_answer(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(Updater, ManifestsAreReadStrictly) {
    // A check does not judge signatures, so any text will do here and the manifest is still read.
    const std::string file = R"({"name":"probe","url":"https://h/p","signature":"c2ln"})";
    // The good manifests show that null notes count as absent and that an odd pub_date does no
    // harm. File names become names in the install folder, which is why "..", a leading dot and a
    // slash are refused. File addresses follow the same https rule as the update address.
    struct Case {
        std::string manifest;
        std::string text; // empty: read
    } cases[] = {
        {R"({"version":"0.2.0","files":[)" + file + "]}", ""},
        {R"({"version":"0.2.0","notes":null,"pub_date":"x","files":[)" + file + "]}", ""},
        {"[1]", "it is not a JSON object"},
        {"{\"version\":", "it is not a JSON object"},
        {R"({"files":[)" + file + "]}", "\"version\" is missing or not a text"},
        {R"({"version":"0.2","files":[)" + file + "]}",
         "the version 0.2 is not a semantic version"},
        {R"({"version":"0.2.0","notes":5,"files":[)" + file + "]}", "\"notes\" is not a text"},
        {R"({"version":"0.2.0","files":[]})", "\"files\" is missing, empty or not a list"},
        {R"({"version":"0.2.0","files":[{"name":"probe","url":"https://h/p"}]})",
         "a file entry lacks its"},
        {R"({"version":"0.2.0","files":[{"name":"../probe","url":"https://h/p","signature":"s"}]})",
         "the file name \"../probe\" is not a plain file name"},
        {R"({"version":"0.2.0","files":[{"name":".probe","url":"https://h/p","signature":"s"}]})",
         "is not a plain file name"},
        {R"({"version":"0.2.0","files":[{"name":"a/b","url":"https://h/p","signature":"s"}]})",
         "is not a plain file name"},
        {R"({"version":"0.2.0","files":[)" + file + "," + file + "]}",
         "the file probe is listed twice"},
        {R"({"version":"0.2.0","files":[{"name":"probe","url":"http://h.example/p","signature":"s"}]})",
         "the address of probe is refused: http://h.example/p is not https"},
        {R"({"version":"0.2.0","files":[{"name":"probe","url":"file:///etc/passwd","signature":"s"}]})",
         "the address of probe is refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manifest);
        RawServer server(json_answer(c.manifest));
        auto got = check(settings(), server.base() + kTemplate);
        if (c.text.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_TRUE(*got);
            EXPECT_EQ((*got)->version, "0.2.0");
            // The notes are missing in one good manifest and null in the other, and both must
            // leave them unset.
            EXPECT_FALSE((*got)->notes);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, desktop::UpdateError::Kind::manifest);
        EXPECT_TRUE(got.error().text().starts_with("the update manifest is not valid: "))
            << got.error().text();
        EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
    }
}

TEST_F(Updater, ABodyWithoutItsLengthIsStillHeldToTheLimit) {
    // The file's answer announces no length and ends when the connection closes.
    RawServer files("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(300, 'x'));
    const std::string manifest = R"({"version":"0.2.0","files":[{"name":"probe","url":")" +
                                 files.base() + R"(/probe","signature":"c2ln"}]})";
    RawServer server(json_answer(manifest));
    auto s = settings();
    // One byte less than the 300 the file server sends. With no length announced the limit can't
    // be checked up front, so the bytes have to be counted as they arrive.
    s.max_bytes = 299;
    auto got = check(s, server.base() + kTemplate);
    ASSERT_TRUE(got && *got);
    std::size_t received = 0;
    auto files_got = (*got)->download(
        [&](std::size_t n, std::optional<std::uint64_t> total) {
            received += n;
            EXPECT_FALSE(total);
        },
        {});
    ASSERT_FALSE(files_got);
    EXPECT_EQ(files_got.error().text(), "the update is larger than 299 bytes");
    // The callback must not be told of bytes beyond the limit, even when a piece crosses it.
    EXPECT_LE(received, 299u);
    // Within the limit the same answer arrives whole and its (bad) signature is what fails.
    s.max_bytes = 300;
    // The settings were passed by value, so the earlier offer still has the limit of 299. A new
    // check is needed for 300 to take effect.
    got = check(s, server.base() + kTemplate);
    ASSERT_TRUE(got && *got);
    files_got = (*got)->download({}, {});
    ASSERT_FALSE(files_got);
    EXPECT_EQ(files_got.error().kind, desktop::UpdateError::Kind::signature);

    // A file answer other than 200 fails the download.
    RawServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The manifest itself is answered with 200, so the check passes and only the file's address
    // fails. The error then names the file as well as the status.
    RawServer server404(json_answer(R"({"version":"0.2.0","files":[{"name":"probe","url":")" +
                                    missing.base() + R"(/probe","signature":"c2ln"}]})"));
    got = check(settings(), server404.base() + kTemplate);
    ASSERT_TRUE(got && *got);
    files_got = (*got)->download({}, {});
    ASSERT_FALSE(files_got);
    EXPECT_EQ(files_got.error().text(), "the update server answered 404 for probe");
}

// The test program starts as "probe" in the install folder, updates itself to the new program
// and is started again with its arguments; descriptors it left open do not reach the new one.
TEST_F(Updater, RestartRunsTheNewProgramWithTheSameArguments) {
    std::filesystem::copy_file(QUENDAL_UPDATE_PROBE_OLD, install / "probe",
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((install / "probe").c_str(), 0755);
    const auto new_program = read_file(QUENDAL_UPDATE_PROBE_NEW);
    ASSERT_FALSE(new_program.empty());
    publish({"0.2.0", {{"probe", new_program}, {"data.txt", bytes("new data\n")}}, {}});

    const auto report = dir / "report.txt";
    const auto log = dir / "probe.log";
    // The first entry is both the path to run and argv[0]. The last three include one with a space
    // and an empty one, which would be split or lost if the restart went through a shell command
    // line.
    std::vector<std::string> args{(install / "probe").string(),
                                  relay->base() + kTemplate,
                                  update_test::build_key().pubkey,
                                  report.string(),
                                  "one",
                                  "two words",
                                  ""};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Output and errors go to a log, so that the failure messages below can show what the
        // program said.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0U, 0);
        // execv takes an array of pointers that ends with a null pointer. The pointers lead into
        // args, which stays alive until the call.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and the 127 then fails the status check below.
        _exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t waited = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can give up
    // after 60 seconds instead of hanging the whole test run.
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The blocking wait after the kill collects the child, so it is not left as a zombie.
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the probe did not end";
    }
    // The report is read as soon as the started process has ended, so the new program must be done
    // by then. That holds when the restart replaces the program within the same process.
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::ifstream log_in(log);
    std::stringstream log_text;
    log_text << log_in.rdbuf();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << log_text.str();
    // One line comes from the old program, one from the new, then one for each of the seven
    // arguments and one for the open descriptors, 10 in all. The empty argument shows up as an
    // empty line.
    std::vector<std::string> expected{"old installed 0.2.0", "new"};
    expected.insert(expected.end(), args.begin(), args.end());
    expected.push_back("fds: 0 1 2");
    EXPECT_EQ(lines, expected) << log_text.str();
    EXPECT_EQ(read_file(install / "probe"), new_program);
    EXPECT_EQ(read_file(install / "data.txt"), bytes("new data\n"));
}

} // namespace
