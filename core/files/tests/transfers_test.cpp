// Sealed transfers against the stand-in relay: alice uploads into a room she shares with bob,
// each a SQLCipher store of its own; bob fetches with "fileGet" and the resumable GET. The
// relay's test requests cut, stall, slow down or refuse the next transfer.
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const std::string kAliceDevice = std::string(32, 'a') + "/laptop";
const std::string kBobDevice = std::string(32, 'b') + "/pc";

// Gives the same bytes for the same length and seed, so a test can rebuild what it uploaded
// instead of storing it. With seed 7 the first bytes are 119, 250 and 125. The i >> 9 term shifts
// the pattern by one every 512 bytes; without it the data would repeat every 256 bytes, and a
// block put in the wrong place could go unseen.
Bytes transfer_bytes(std::size_t n, unsigned seed = 7) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return b;
}

// Walks the whole tree and gives regular files only, so empty subfolders do not count. The
// error_code forms do not throw: a folder that does not exist gives an empty list, just as an
// empty folder does.
std::vector<fs::path> files_in(const fs::path &dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file())
            found.push_back(it->path());
    return found;
}

// A PUT written by hand to the relay on 127.0.0.1:`port`: the header, then `body` in writes of
// at most `step` bytes (the first also carries the header), each sent at once. Shuts the
// sending side when done and gives all that the relay answered ("" when it closed silently).
std::string hand_put(std::uint16_t port, const std::string &target, const std::string &token,
                     std::uint64_t length, const Bytes &body, std::size_t step) {
    // `length` goes out as the Content-Length whatever body.size() is, which lets a test promise
    // more bytes than it sends.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // With TCP_NODELAY the kernel does not hold back small writes to join them, so the pieces
    // leave as the loop cuts them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string out = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nquendal-protocol: 1\r\n" +
                      "Authorization: Bearer " + token +
                      "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    std::size_t at = 0;
    bool first = true;
    // `first` makes the loop run once even for an empty body; otherwise the header would never
    // leave.
    while (first || at < body.size()) {
        // The last piece is whatever remains: a body of 2000 bytes with a step of 997 goes out as
        // 997, 997 and 6.
        const std::size_t n = std::min(step, body.size() - at);
        out.append(reinterpret_cast<const char *>(body.data() + at), n);
        at += n;
        first = false;
        for (std::size_t sent = 0; sent < out.size();) {
            // send may take only part of the buffer, hence the inner loop. MSG_NOSIGNAL turns a
            // connection the relay has already closed into an error return, where SIGPIPE would
            // kill the test process.
            auto w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += static_cast<std::size_t>(w);
        }
        // Emptied after each piece so that the header and earlier bytes are not sent again.
        out.clear();
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    // Reads until the relay closes its side or the connection fails, so the call blocks for as
    // long as the relay keeps the connection open.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Sets TMPDIR for the test's life.
class TmpDirVar {
public:
    explicit TmpDirVar(const fs::path &dir) {
        // The old value is copied before setenv, which may invalidate the pointer getenv gave.
        if (const char *old = std::getenv("TMPDIR"))
            old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // An unset variable and an empty one are different states: the optional remembers which it
    // was, so an unset TMPDIR is removed again and not left as "".
    ~TmpDirVar() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

// Gives each test its own relay process, two connected clients and a room both have joined.
// Members are destroyed in reverse order, so `dir` outlives the relay and the clients that keep
// files in it.
class Transfers : public ::testing::Test {
protected:
    TempDir dir;
    // Maps a store's file name to the device identity it runs as; the names must match those given
    // to relay_devices::connect in SetUp.
    std::map<std::string, std::string> identity_of{{"a.db", kAliceDevice}, {"b.db", kBobDevice}};
    relay_devices::Keys keys;
    std::unique_ptr<RelayProcess> relay;
    std::optional<net::Client> alice, bob;
    std::string room;
    fs::path tmp;
    std::optional<TmpDirVar> tmp_var;

    // The steps depend on each other: the relay learns the device keys on its command line, so
    // they are made first; the clients need the relay's port; and bob can join only after alice
    // has sent the change made from his key package. An ASSERT that fails here stops the test body
    // from running.
    void SetUp() override {
        keys = relay_devices::make(dir.path(), identity_of);
        std::vector<std::string> args{"--test-ops", "--files", relay_files().string()};
        // One "--device identity=hexkey" pair for each signature key.
        for (const auto &[identity, key] : keys.signature)
            args.insert(args.end(), {"--device", identity + "=" + encoding::hex(key)});
        relay = std::make_unique<RelayProcess>(QUENDAL_RELAY_PATH, args);
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
        alice = relay_devices::connect(dir / "a.db", relay->base(), keys);
        bob = relay_devices::connect(dir / "b.db", relay->base(), keys);
        ASSERT_TRUE(alice && bob);
        auto made = alice->create_room("Files");
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
        auto kp = bob->store().key_package();
        ASSERT_TRUE(kp) << kp.error().message();
        const std::vector<Bytes> kps{*kp};
        auto change = alice->store().send_change(room, message::new_id(), kps, {}, *net::now_ms());
        ASSERT_TRUE(change) << change.error().message();
        // The change is made in alice's store first; this sync comes before bob looks for the
        // welcome that join_pushed_welcome waits on.
        auto synced = alice->sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        relay_devices::join_pushed_welcome(*bob, room);
        // The relay keeps its own files elsewhere: it started before TMPDIR changed.
        tmp = dir / "tmp";
        fs::create_directories(tmp);
        tmp_var.emplace(tmp);
    }
    // TMPDIR is put back first, then the clients go while the relay is still running; the relay
    // itself ends with the fixture.
    void TearDown() override {
        tmp_var.reset();
        alice.reset();
        bob.reset();
    }

    // Where the relay keeps its bodies and part files.
    fs::path relay_files() const { return dir / "relay-files"; }

    // Sends one request and gives its ok value. A failed request or an error answer marks the test
    // as failed but does not stop it, and a missing reply gives an empty value, so callers may see
    // absent fields after a failure.
    json::Sorted op(net::Client &c, const std::string &name, json::Sorted body) {
        auto reply = c.request(name, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        // The streamed text is evaluated only when the check fails, which is exactly when `err`
        // holds something to dereference.
        EXPECT_FALSE(reply && reply->err) << *reply->err;
        return reply ? reply->ok_value : json::Sorted{};
    }
    // Asks the relay for the last request named `of` that it received, so a test can check what
    // was really sent and not what the client meant to send.
    json::Sorted last(const std::string &of) {
        json::Sorted body = json::Sorted::object();
        body["op"] = of;
        return op(*alice, "testLast", body);
    }
    // The relay's record of the latest file transfer; the tests read its "range", "count", "ref",
    // "target" and "room".
    json::Sorted last_file_request() { return op(*alice, "testFileLast", json::Sorted::object()); }
    // Arms the relay for the next transfer with this HTTP method, so it must be called just before
    // that transfer. `behaviour` is taken by value, which leaves the caller's object without the
    // added "method".
    void next_transfer(const std::string &method, json::Sorted behaviour) {
        behaviour["method"] = method;
        op(*alice, "testTransfer", behaviour);
    }
    // Looks in alice's store, so it fits only files she uploaded. On failure it gives an empty
    // path and the checks that follow fail too.
    fs::path kept(const message::FileRef &f) {
        auto p = keep::kept_path(alice->store(), room, f.ref);
        EXPECT_TRUE(p);
        return p.value_or(fs::path());
    }
    // Hex, to compare directly with the sha256 text in a FileRef.
    std::string hash_of(const fs::path &p) {
        auto h = net::hash_file(p);
        EXPECT_TRUE(h) << h.error();
        return h ? net::hex(*h) : "";
    }
    // Decrypts a sealed file with the key, hash and plain size from the message's reference, as a
    // receiver would; f.size is the length before sealing, not that of the file on disk.
    Bytes opened(const fs::path &sealed, const message::FileRef &f) {
        auto in = files::File::open_read(sealed);
        EXPECT_TRUE(in);
        auto key = net::fixed32(f.key, "key");
        auto sha = net::fixed32(f.sha256, "hash");
        EXPECT_TRUE(key && sha);
        auto o = files::Opener::make(std::move(*in), *key, *sha, f.size);
        EXPECT_TRUE(o);
        auto plain = o->read_to_end();
        EXPECT_TRUE(plain) << plain.error().message();
        return plain.value_or(Bytes{});
    }
    // Bob's fetch of the file into `part`.
    net::Result<void> fetch(const message::FileRef &f, const fs::path &part) {
        // Each call asks for a new token before the GET, so a second fetch after a broken one does
        // not depend on the first token.
        auto got = bob->file_get(room, f.ref);
        if (!got)
            return std::unexpected(got.error());
        // The relay counts sealed bytes while the reference holds the plain size, so the two are
        // compared through encrypted_size.
        EXPECT_EQ(got->size, files::encrypted_size(f.size));
        return bob->get_encrypted(net::file_address(bob->base(), room, f.ref), got->token, part,
                                  got->size);
    }
    // On failure this returns a default FileRef, which is why callers check that `ref` is not
    // empty before going on.
    message::FileRef upload(std::size_t n) {
        auto f =
            alice->upload_bytes(room, "data.bin", "application/octet-stream", transfer_bytes(n));
        EXPECT_TRUE(f) << f.error().message();
        return f.value_or(message::FileRef{});
    }
};

// The sizes cover an empty file, a single byte, exactly 64 KiB, and several MiB with an odd tail.
TEST_F(Transfers, FilesRoundTripThroughTheRelay) {
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(n);
        auto f = upload(n);
        ASSERT_FALSE(f.ref.empty());
        // The size announced to the relay is the sealed one, which the relay can compare with the
        // body it receives.
        EXPECT_EQ(last("fileStart")["size"].get<std::uint64_t>(), files::encrypted_size(n));
        EXPECT_EQ(f.size, n);
        EXPECT_EQ(f.name, "data.bin");
        EXPECT_EQ(f.type, "application/octet-stream");
        // 64 hex characters stand for a 32-byte key.
        EXPECT_EQ(f.key.size(), 64u);
        // The kept copy is the uploaded file; the temporary one is gone.
        EXPECT_EQ(hash_of(kept(f)), f.sha256);
        EXPECT_EQ(fs::file_size(kept(f)), files::encrypted_size(n));
        // Mode 0600: nobody but the owner may read or write the kept copy.
        EXPECT_EQ((fs::status(kept(f)).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(files_in(tmp).empty());
        // Another member fetches it and it opens to the same bytes.
        const auto part = dir / ("b-" + std::to_string(n) + ".part");
        auto got = fetch(f, part);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(hash_of(part), f.sha256);
        EXPECT_EQ(opened(part, f), transfer_bytes(n));
    }
    // The folder of kept files is 0700, since listing and entering it need the execute bit too.
    EXPECT_EQ(fs::status(kept(upload(1)).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(Transfers, DownloadsResumeFromThePartFile) {
    auto f = upload(3 * 1024 * 1024);
    const auto part = dir / "b.part";
    const std::uint64_t sealed = files::encrypted_size(f.size);

    // Cut off: the part file keeps what came, and the next GET asks for the rest.
    json::Sorted cut = json::Sorted::object();
    // An uneven count, so the break does not fall on a round buffer boundary.
    cut["cut"] = 1'000'003;
    next_transfer("GET", cut);
    auto broke = fetch(f, part);
    ASSERT_FALSE(broke);
    EXPECT_TRUE(broke.error().message().starts_with("the connection failed: the download failed: "))
        << broke.error().message();
    EXPECT_EQ(fs::file_size(part), 1'000'003u);
    ASSERT_TRUE(fetch(f, part));
    // Bytes 0 to 1000002 are held, so the first byte wanted is number 1000003. The matching hash
    // then shows that the two parts join without a gap or overlap.
    EXPECT_EQ(last_file_request()["range"], "bytes=1000003-");
    EXPECT_EQ(hash_of(part), f.sha256);

    struct Case {
        const char *what;
        // The noise is all 'x', so any of it left in the finished file would change the hash.
        std::uint64_t held; // bytes of noise in the part file first
        bool ignore_range;  // the relay answers 200 whole
        std::string range;  // the Range sent
    };
    // In the first row 4096 bytes are held and a Range is sent, but a 200 carries the whole file,
    // so the held bytes must be dropped. In the second the part is 10 bytes longer than the file,
    // so no Range is sent at all.
    const std::vector<Case> cases{
        {"a 200 writes over the part file", 4096, true, "bytes=4096-"},
        {"an over-long part file is fetched whole", sealed + 10, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_support::write_file(part, std::string(c.held, 'x'));
        if (c.ignore_range) {
            json::Sorted ignore = json::Sorted::object();
            ignore["ignoreRange"] = true;
            next_transfer("GET", ignore);
        }
        auto got = fetch(f, part);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(last_file_request()["range"], c.range);
        EXPECT_EQ(hash_of(part), f.sha256);
    }

    // A complete part file sends nothing.
    const auto before = last_file_request()["count"];
    auto token = bob->file_get(room, f.ref);
    ASSERT_TRUE(token);
    ASSERT_TRUE(bob->get_encrypted(net::file_address(bob->base(), room, f.ref), token->token, part,
                                   sealed));
    EXPECT_EQ(last_file_request()["count"], before);
    EXPECT_EQ(opened(part, f), transfer_bytes(f.size));
}

TEST_F(Transfers, RefusalsLeaveNoFileAnywhere) {
    struct Case {
        unsigned status;
        std::string body;
        std::string text;
    };
    // One refusal carries a JSON reason and the other an empty body, which must still produce a
    // readable text.
    const std::vector<Case> cases{
        {413, R"({"error":"too big"})",
         "the server refused: the server answered 413 Payload Too Large: too big"},
        {500, "",
         "the server refused: the server answered 500 Internal Server Error: the server "
         "gave no reason"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        json::Sorted refuse = json::Sorted::object();
        refuse["status"] = c.status;
        refuse["body"] = c.body;
        next_transfer("PUT", refuse);
        auto f = alice->upload_bytes(room, "big.bin", "application/octet-stream",
                                     transfer_bytes(200'000));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), c.text);
        // Neither the temporary sealed file nor a kept copy may survive a refused PUT; the next
        // line checks the store's side.
        EXPECT_TRUE(files_in(tmp).empty());
        EXPECT_TRUE(files_in(alice->store().files_dir()).empty());
        // The relay holds no body under the reference it gave.
        auto none = bob->file_get(room, last_file_request()["ref"].get<std::string>());
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "the server refused: the server no longer has it");
    }

    // A bad name or media type sends nothing and writes nothing.
    json::Sorted count = json::Sorted::object();
    count["op"] = "fileStart";
    // The count of "fileStart" requests before the bad names; finding it unchanged afterwards
    // shows that they were refused on the client, before anything was sent.
    const auto starts = op(*alice, "testCount", count);
    // A separator in the name, a name that means the parent folder, and an empty media type.
    for (auto [name, type] : {std::pair{"a/b.txt", "text/plain"}, std::pair{"..", "text/plain"},
                              std::pair{"ok.txt", ""}}) {
        auto f = alice->upload_bytes(room, name, type, transfer_bytes(10));
        ASSERT_FALSE(f);
        EXPECT_TRUE(f.error().message().starts_with("the file is not valid: invalid message: "))
            << f.error().message();
    }
    EXPECT_EQ(op(*alice, "testCount", count), starts);
    EXPECT_TRUE(files_in(tmp).empty());

    // "fileStart" refused by the relay: not a member of another room.
    auto f = alice->upload_bytes("nosuchroom", "x.txt", "text/plain", transfer_bytes(10));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "the server refused: not a member of this room");
    EXPECT_TRUE(files_in(tmp).empty());
}

TEST_F(Transfers, TheRelayChecksTheTokenTheLengthAndTheHash) {
    const auto path = dir / "one.sealed";
    files::Sealed sealed;
    {
        // The inner block ends the writing handle's life before put_encrypted opens the same path
        // for reading.
        auto out = files::File::create(path);
        ASSERT_TRUE(out);
        auto s = files::encrypt(transfer_bytes(1000), *out);
        ASSERT_TRUE(s);
        sealed = std::move(*s);
    }
    // Announces any size and hash, which upload_bytes would not allow because it takes both from
    // the file. This lets the announcement disagree with the body.
    auto start = [&](std::uint64_t size, const std::string &sha) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        body["size"] = size;
        body["sha256"] = sha;
        return op(*alice, "fileStart", body);
    };
    const std::string sha = net::hex(sealed.sha256);
    struct Case {
        const char *what;
        std::uint64_t announced;
        std::string sha;
        bool other_token;
        std::string text;
    };
    // Each row spoils one thing and leaves the others right, so the relay's text names the check
    // that fired. The sent file and its Content-Length are the same in all three.
    const std::vector<Case> cases{
        {"another hash", sealed.sealed_size, std::string(64, '0'), false,
         "400 Bad Request: the body does not match its hash"},
        {"another length", sealed.sealed_size + 1, sha, false,
         "400 Bad Request: the length is not the announced " +
             std::to_string(sealed.sealed_size + 1) + " bytes"},
        {"another token", sealed.sealed_size, sha, true,
         "401 Unauthorized: the token is not valid for this file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto place = start(c.announced, c.sha);
        const std::string token =
            c.other_token ? std::string(64, 'f') : place["token"].get<std::string>();
        auto put = alice->put_encrypted(
            net::file_address(alice->base(), room, place["ref"].get<std::string>()), token, path,
            sealed.sealed_size);
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().message(), "the server refused: the server answered " + c.text);
    }
    // A good PUT ends its token; a download token does not upload.
    auto place = start(sealed.sealed_size, sha);
    const auto ref = place["ref"].get<std::string>();
    const auto address = net::file_address(alice->base(), room, ref);
    ASSERT_TRUE(
        alice->put_encrypted(address, place["token"].get<std::string>(), path, sealed.sealed_size));
    // The same token, address and body as the PUT that just worked, so only the spent token can
    // explain the 401.
    auto again =
        alice->put_encrypted(address, place["token"].get<std::string>(), path, sealed.sealed_size);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the server refused: the server answered 401 "
                                       "Unauthorized: the token is not valid for this file");
    auto got = bob->file_get(room, ref);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, sealed.sealed_size);
    // Bob's token is good for this very file, but for fetching it.
    EXPECT_FALSE(bob->put_encrypted(address, got->token, path, sealed.sealed_size));
}

TEST_F(Transfers, TheRelayTakesABodyInAnyPiecesAndKeepsNoPartOfABadOne) {
    // Sealed bytes of several of the relay's slots and an odd tail.
    const fs::path path = dir / "many.sealed";
    files::Sealed sealed;
    {
        // 3 * 256 KiB + 777 is 787209 plain bytes.
        auto out = files::File::create(path);
        ASSERT_TRUE(out);
        auto s = files::encrypt(transfer_bytes(3 * 256 * 1024 + 777), *out);
        ASSERT_TRUE(s);
        sealed = std::move(*s);
    }
    const Bytes body = test_support::read_file(path);
    ASSERT_EQ(body.size(), sealed.sealed_size);
    Bytes changed = body;
    // One flipped bit in the last byte keeps the length right, so only the hash can show the
    // change, and only once the whole body has arrived.
    changed.back() ^= 1;
    // Sent under the full Content-Length, so the relay sees the stream end while it still expects
    // the other half.
    const Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2));

    struct Case {
        const char *what;
        const Bytes *sent;
        std::size_t step;
        std::string answer; // the start of the relay's answer; "" when it says nothing
        bool stored;
    };
    // The body is written by hand because libcurl would choose the piece sizes itself. With a step
    // of 997 the pieces end at ever-changing offsets within any buffer of a power-of-two size.
    const std::vector<Case> cases{
        {"the header and the whole body in one write", &body, body.size(), "HTTP/1.1 200 OK", true},
        {"many small writes", &body, 997, "HTTP/1.1 200 OK", true},
        {"one byte changed", &changed, 65'536, "HTTP/1.1 400 Bad Request", false},
        {"the body breaks off halfway", &cut, 65'536, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        json::Sorted start = json::Sorted::object();
        start["room"] = room;
        start["size"] = sealed.sealed_size;
        start["sha256"] = net::hex(sealed.sha256);
        auto place = op(*alice, "fileStart", start);
        const auto ref = place["ref"].get<std::string>();
        // Taken after "fileStart" so that only what the PUT leaves behind can differ.
        const auto before = files_in(relay_files());
        const auto answer = hand_put(
            relay->port(), "/files/" + net::path_segment(room) + "/" + net::path_segment(ref),
            place["token"].get<std::string>(), sealed.sealed_size, *c.sent, c.step);
        // Every string starts with "", so the silent case needs an exact comparison.
        if (c.answer.empty())
            EXPECT_EQ(answer, "");
        else
            EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        const auto after = files_in(relay_files());
        auto got = bob->file_get(room, ref);
        if (!c.stored) {
            // No part file or body is left, and the file is not there to fetch.
            EXPECT_EQ(after, before);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "the server refused: the server no longer has it");
            continue;
        }
        // Exactly one more file: the stored body, with no part file beside it.
        EXPECT_EQ(after.size(), before.size() + 1);
        ASSERT_TRUE(got) << got.error().message();
        const auto part = dir / "hand.part";
        // The part file of the earlier good case is complete, and get_encrypted would return at
        // once without fetching anything.
        fs::remove(part);
        auto fetched = bob->get_encrypted(net::file_address(bob->base(), room, ref), got->token,
                                          part, got->size);
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(test_support::read_file(part), body);
    }
}

TEST_F(Transfers, SlowTransfersFinishAndStalledOnesEndAtTheIdleTimeOut) {
    net::TransferTimes quick;
    // Only the idle limit is shortened; the connect time-out keeps its default.
    quick.idle = 1s;
    alice->set_transfer_times(quick);
    bob->set_transfer_times(quick);
    // 2 MiB in pieces of 256 KiB is at least 8 pieces, so pauses of 300 ms add up to more than 2
    // s, while no single pause comes near the 1 s idle limit.
    json::Sorted slow = json::Sorted::object();
    slow["slow"] = json::Sorted::object();
    slow["slow"]["bytes"] = 256 * 1024;
    slow["slow"]["ms"] = 300;

    auto f = upload(2 * 1024 * 1024);
    ASSERT_FALSE(f.ref.empty());

    // A download sent slowly, for longer than the idle time-out several times over, runs on a
    // handle of its own while bob's client serves a request.
    auto got = bob->file_get(room, f.ref);
    ASSERT_TRUE(got);
    next_transfer("GET", slow);
    const auto part = dir / "slow.part";
    net::Transfers handle = bob->transfers();
    // Written by the thread and read only after join, so it needs no lock.
    std::optional<net::Result<void>> fetched;
    auto started = std::chrono::steady_clock::now();
    // The lambda captures locals by reference, so the thread must end before they do. No ASSERT
    // may stand between here and join: returning early would destroy a joinable std::thread and
    // terminate the process.
    std::thread transfer([&] {
        fetched = handle.get_encrypted(net::file_address(bob->base(), room, f.ref), got->token,
                                       part, got->size);
    });
    auto synced = bob->sync_room(room);
    transfer.join();
    EXPECT_TRUE(synced) << synced.error().message();
    ASSERT_TRUE(*fetched) << fetched->error().message();
    // The transfer took at least twice the idle limit and still finished, so the limit counts
    // silence and not total time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(hash_of(part), f.sha256);

    // A stalled download ends by the idle time-out; what came stays in the part file.
    json::Sorted stall = json::Sorted::object();
    // The relay sends 100000 bytes and then goes quiet with the connection open, so no network
    // error would end the wait.
    stall["stall"] = 100'000;
    next_transfer("GET", stall);
    const auto stalled = dir / "stalled.part";
    started = std::chrono::steady_clock::now();
    auto failed = fetch(f, stalled);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the connection failed: the download failed: no byte moved for 1 s");
    // A generous bound for slow machines that still shows the 1 s limit ended the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(fs::file_size(stalled), 100'000u);
}

// A rename cannot move a file from one file system to another, so with TMPDIR on a different
// device the sealed file has to reach the store some other way.
TEST_F(Transfers, AnUploadAcrossFileSystemsIsKept) {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string shm_dir = "/dev/shm/quendal-xdev-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm_dir.data()))
        GTEST_SKIP() << "no tmpfs at /dev/shm to put the temporary folder on";
    // Removes the folder on every way out, including the early returns that GTEST_SKIP and ASSERT
    // make.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove{shm_dir};
    // The word struct is needed because a function named stat hides the type.
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(shm_dir.c_str(), &a), 0);
    ASSERT_EQ(::stat(alice->store().files_dir().parent_path().c_str(), &b), 0);
    // On one device a plain rename would do, and the test would pass without trying the crossing.
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "the temporary folder and the store share one device; nothing to cross";
    // Covers the fixture's TMPDIR until the end of the test. Being declared after `remove`, it is
    // undone before the folder is deleted.
    TmpDirVar on_tmpfs(shm_dir);
    auto f = upload(70'000);
    ASSERT_FALSE(f.ref.empty());
    EXPECT_EQ(hash_of(kept(f)), f.sha256);
    EXPECT_TRUE(files_in(shm_dir).empty());
    // The kept file must be alone in its folder: no half-made copy may stay beside it.
    EXPECT_EQ(files_in(kept(f).parent_path()), std::vector<fs::path>{kept(f)});
}

TEST_F(Transfers, AReferenceIsOneSegmentOfTheAddress) {
    // Makes the relay answer the next "fileStart" with a chosen reference holding a slash, dots, a
    // question mark and a hash sign.
    json::Sorted next = json::Sorted::object();
    next["op"] = "fileStart";
    next["reply"] = json::Sorted::object();
    next["reply"]["ok"] = json::Sorted::object();
    next["reply"]["ok"]["ref"] = "x/../y?z#w";
    // The relay never issued this token, so the PUT ends in a 401. It still reaches the relay,
    // which records the target the test is after.
    next["reply"]["ok"]["token"] = "t";
    op(*alice, "testNext", next);
    auto f = alice->upload_bytes(room, "n.txt", "text/plain", transfer_bytes(10));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "the server refused: the server answered 401 Unauthorized: "
                                   "the token is not valid for this file");
    auto seen = last_file_request();
    // Unencoded, the slashes would split the path, '?' would begin a query and '#' would cut off
    // the rest. The dots stay as they are because they are not a whole segment here.
    EXPECT_EQ(seen["target"], "/files/" + room + "/x%2F..%2Fy%3Fz%23w");
    EXPECT_EQ(seen["room"], room);
    EXPECT_EQ(seen["ref"], "x/../y?z#w");
    EXPECT_TRUE(files_in(tmp).empty());
}

TEST(TransferAddresses, EachSegmentIsPercentEncoded) {
    // The last row is a two-byte UTF-8 character: the encoding works on bytes, so it gives two
    // escapes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b", "a%2Fb"},
        {"?", "%3F"},
        {"#", "%23"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a b", "a%20b"},
        {"%", "%25"},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto &[raw, encoded] : cases)
        EXPECT_EQ(net::path_segment(raw), encoded) << raw;
    // The slashes of the address itself stay, while the one inside the room name becomes %2F.
    EXPECT_EQ(net::file_address("http://h", "r/1", ".."), "http://h/files/r%2F1/%2E%2E");
    EXPECT_EQ(net::blob_address("http://h", "p", "b?"), "http://h/blobs/p/b%3F");
}

TEST(FileTools, PrivateFilesFoldersAndNames) {
    TempDir dir;
    const auto file = dir / "one";
    {
        auto made = net::create_private_file(file);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->write_all(std::span<const std::uint8_t>(transfer_bytes(3))));
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Creating over an existing file must fail and leave its three bytes untouched, not empty it.
    auto again = net::create_private_file(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(test_support::read_file(file), transfer_bytes(3));

    const auto folder = dir / "a" / "b";
    ASSERT_TRUE(net::create_private_dir(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // `file` is a regular file, so no folder can be made below it.
    auto blocked = net::create_private_dir(file / "c");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message().starts_with(
        "the connection failed: the folder for kept files could not be made: "));

    // The name shown in messages is the last part of the path; where there is none, or it is "..",
    // a general phrase takes its place. A byte that is not valid UTF-8 becomes U+FFFD, the bytes
    // EF BF BD.
    EXPECT_EQ(net::path_name("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(net::path_name("/"), "the file");
    EXPECT_EQ(net::path_name("x/.."), "the file");
    EXPECT_EQ(net::path_name(fs::path(std::string("bad\xFFname"))), "bad\xEF\xBF\xBDname");
    EXPECT_EQ(net::folder_words("/home/me/Downloads/c.txt"), "Downloads");
    EXPECT_EQ(net::folder_words("c.txt"), "the folder you chose");

    EXPECT_EQ(net::fixed32(std::string(64, 'A'), "key")->size(), 32u);
    // One character short, one byte too many, and the right length with a letter that is not hex.
    for (const std::string &bad :
         {std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g')})
        EXPECT_EQ(net::fixed32(bad, "key").error().message(),
                  "the file is not valid: the file's key is not 64 hex characters");

    // Messages carry the file's name and not its full path.
    auto missing = net::hash_file(dir / "none.sealed");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "opening none.sealed failed: No such file or directory");
    // The file is opened before any connection is tried, so the text speaks of the file and not of
    // the address.
    auto put = net::Transfers().put_encrypted("http://127.0.0.1:1/files/r/f", "t",
                                              dir / "none.sealed", 16);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(),
              "the connection failed: opening none.sealed failed: No such file or directory");

    // A temporary file goes with its value.
    fs::path where;
    {
        auto temp = net::TempFile::at(dir / "t.part");
        where = temp.path();
        test_support::write_file(where, "x");
    }
    EXPECT_FALSE(fs::exists(where));
}

} // namespace
