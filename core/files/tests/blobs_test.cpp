// Blobs between two devices of one person through the stand-in relay: a1 seals its history into
// a temporary file, reserves a blob and uploads it; a2 fetches it and imports it. The relay
// keeps blobs for the person's own devices only.
#include "core/files/blobs.h"
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/testing/own_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Picks by name prefix, so other files in the folder do not count; the order is whatever the
// directory iterator gives.
std::vector<std::string> sealed_temps(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("quendal-sealed-"))
            names.push_back(e.path().filename().string());
    return names;
}

// Points the system's temporary folder at `folder` while it lives.
class TempFolder {
public:
    // Construct it before the sealing that should land in the folder. The variable belongs to the
    // whole process, so two of these may only be nested, with the inner one ending first.
    explicit TempFolder(const fs::path &folder) {
        if (const char *old = std::getenv("TMPDIR"))
            old_ = old;
        fs::create_directories(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TempFolder() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was not set at all. The destructor then unsets it, because setting it to
    // an empty string would not be the same state.
    std::optional<std::string> old_;
};

// Adds one shared step to the two-device fixture: most tests begin with upload_history, then let
// a2 fetch by the blob's id and check against what the sealing reported.
class Blobs : public own_devices::OwnDevices {
protected:
    // a1 seals its history of the room, reserves a blob and uploads it.
    struct Uploaded {
        net::BlobStart start;
        files::Sealed sealed;
    };
    // Seals, reserves with the hash and length of the sealed file, then puts that file with the
    // address and token from the reservation. The checks are EXPECT because ASSERT cannot return
    // from a function with a result; after a failed sealing or reservation the caller gets an
    // empty Uploaded. The temporary file is dropped on return, so what follows has only the
    // relay's copy to work with.
    Uploaded upload_history() {
        auto temp = a1->seal_snapshot_to_temp(false, {room});
        EXPECT_TRUE(temp) << temp.error().message();
        if (!temp)
            return {};
        auto start = a1->start_blob("transfer", temp->sealed.sha256, temp->sealed.sealed_size);
        EXPECT_TRUE(start) << start.error().message();
        if (!start)
            return {};
        auto put = a1->put_encrypted(start->url, start->token, temp->file.path(),
                                     temp->sealed.sealed_size);
        EXPECT_TRUE(put) << put.error().message();
        return {*start, temp->sealed};
    }
};

TEST_F(Blobs, AHistoryTravelsFromOneDeviceToTheOther) {
    post_many(3);
    // a2 has not read the posts yet: only the import brings them.
    ASSERT_LT(message_count(*a2), message_count(*a1));
    auto up = upload_history();
    // The address carries the person as well as the blob's id, which is what keeps one person's
    // blobs apart from another's.
    EXPECT_EQ(up.start.url, relay->base() + "/blobs/" + own_devices::kPerson + "/" + up.start.id);

    auto rights = a2->blob_download(up.start.id);
    ASSERT_TRUE(rights) << rights.error().message();
    EXPECT_EQ(rights->url, up.start.url);

    const fs::path got = dir / "got.sealed";
    // The caller passes the plain size, not the sealed one; the length expected from the relay is
    // worked out from it.
    auto fetched = a2->download_sealed_blob(up.start.id, up.sealed.plain_size, got);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fs::file_size(got), up.sealed.sealed_size);
    // Masked with perms::all so that only the permission bits are compared. The result is 0600:
    // nobody but the owner may read the fetched file.
    EXPECT_EQ((fs::status(got).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    auto imported =
        a2->import_sealed_snapshot(got, up.sealed.key, up.sealed.sha256, up.sealed.plain_size);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(message_count(*a2), message_count(*a1));
    EXPECT_GT(imported->second, 0u);
    EXPECT_TRUE(fs::exists(got)) << "the caller owns the fetched file";
}

TEST_F(Blobs, AWrongKeyOrHashLeavesTheStoreUnchanged) {
    post_many(2);
    auto up = upload_history();
    const fs::path got = dir / "got.sealed";
    ASSERT_TRUE(a2->download_sealed_blob(up.start.id, up.sealed.plain_size, got));
    // Copied into plain Bytes so that one bit can be flipped; the same is done below with the last
    // of the hash's 32 bytes.
    Bytes wrong_key(up.sealed.key.begin(), up.sealed.key.end());
    wrong_key[0] ^= 1;
    Bytes wrong_hash = up.sealed.sha256;
    wrong_hash[31] ^= 1;
    const Bytes key(up.sealed.key.begin(), up.sealed.key.end());
    // Each case has one wrong value and two right ones, so a refusal can only come from the value
    // it names.
    struct Case {
        const char *what;
        Bytes key, hash;
        std::uint64_t size;
    } cases[] = {
        {"a wrong key", wrong_key, up.sealed.sha256, up.sealed.plain_size},
        {"a wrong hash", key, wrong_hash, up.sealed.plain_size},
        {"a wrong size", key, up.sealed.sha256, up.sealed.plain_size + 1},
    };
    auto rooms_before = a2->store().rooms();
    ASSERT_TRUE(rooms_before);
    // Make the import add something if it got through: a2 loses its messages.
    ASSERT_TRUE(a2->store().conn().run("DELETE FROM messages WHERE room = ?1", room));
    for (const auto &c : cases) {
        auto imported = a2->import_sealed_snapshot(got, c.key, c.hash, c.size);
        EXPECT_FALSE(imported) << c.what;
        // The outer check catches a failed query, the inner one a missing value. The count covers
        // the messages of every room, while the DELETE above was for one, so a2 must hold none
        // elsewhere.
        auto n = a2->store().conn().query_int("SELECT COUNT(*) FROM messages");
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(**n, 0) << c.what;
        EXPECT_EQ(*a2->store().rooms(), *rooms_before) << c.what;
    }
    // The same file and store as in the three refused tries: that it works now shows that none of
    // them spoiled either.
    auto right = a2->import_sealed_snapshot(got, key, up.sealed.sha256, up.sealed.plain_size);
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_EQ(message_count(*a2), message_count(*a1));
}

TEST_F(Blobs, ASizeOneByteOffFailsBeforeAnyByte) {
    auto up = upload_history();
    const fs::path got = dir / "never.sealed";
    // One plain byte fewer makes the expected sealed length one smaller too, so it no longer
    // matches what the relay holds, and the download ends before the target is made.
    auto fetched = a2->download_sealed_blob(up.start.id, up.sealed.plain_size - 1, got);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(),
              "the file is not valid: the server holds " + std::to_string(up.sealed.sealed_size) +
                  " bytes, but the snapshot seals to " + std::to_string(up.sealed.sealed_size - 1));
    EXPECT_FALSE(fs::exists(got));
}

TEST_F(Blobs, AnExistingTargetIsRefusedAndLeftUntouched) {
    auto up = upload_history();
    // The braces close the stream, so the text is on disk before the download meets the file.
    const fs::path got = dir / "there.sealed";
    { std::ofstream(got) << "mine"; }
    auto fetched = a2->download_sealed_blob(up.start.id, up.sealed.plain_size, got);
    ASSERT_FALSE(fetched);
    // The message names the file without its folder, and ends with the system's text for EEXIST.
    EXPECT_EQ(fetched.error().message(),
              "the connection failed: making there.sealed failed: File exists");
    std::ifstream in(got);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "mine");
}

TEST_F(Blobs, AFailedDownloadRemovesTheFile) {
    auto up = upload_history();
    // Scripts the relay's answer to the next GET. It is sent through a1 but meets a2's download,
    // since the relay holds the script; so it has to come after the upload and right before the
    // download.
    json::Sorted cut = json::Sorted::object();
    cut["method"] = "GET";
    cut["status"] = 500;
    cut["body"] = R"({"refused":"not today"})";
    op(*a1, "testTransfer", cut);
    const fs::path got = dir / "cut.sealed";
    auto fetched = a2->download_sealed_blob(up.start.id, up.sealed.plain_size, got);
    ASSERT_FALSE(fetched);
    EXPECT_FALSE(fs::exists(got));
}

TEST_F(Blobs, AFailedSealingLeavesNoTemporaryFile) {
    const fs::path folder = dir / "tmp";
    // Gives the test a temporary folder of its own, so the counts below see only its own sealings.
    // The destructor restores the variable even when an ASSERT leaves the test early.
    TempFolder scoped(folder);
    // A store with an identity but no account key cannot put the key into its snapshot.
    auto st = store::Store::open(dir / "bare.db", test_support::key(), false);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->create_identity(own_devices::kPerson + "/bare"));
    auto bare = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
    ASSERT_TRUE(bare);
    auto sealed = bare->seal_snapshot_to_temp(true, {});
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed_temps(folder).empty());

    // A good sealing makes exactly one private file, gone when its owner drops it.
    {
        auto good = a1->seal_snapshot_to_temp(false, {room});
        ASSERT_TRUE(good) << good.error().message();
        ASSERT_EQ(sealed_temps(folder).size(), 1u);
        EXPECT_EQ(good->file.path().parent_path(), folder);
        EXPECT_EQ(fs::file_size(good->file.path()), good->sealed.sealed_size);
        // Ties the reported length to encrypted_size, the rule by which a receiver can tell the
        // sealed length from the plain one.
        EXPECT_EQ(good->sealed.sealed_size, files::encrypted_size(good->sealed.plain_size));
    }
    EXPECT_TRUE(sealed_temps(folder).empty());
}

TEST_F(Blobs, BlobsAreForThePersonsOwnDevices) {
    auto up = upload_history();
    // Another person cannot get at a1's blob: it is looked up under the asker's own person.
    auto other = b->blob_download(up.start.id);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "the server refused: no such blob");
    // Nor fetch it with a2's token from its own address.
    auto rights = a2->blob_download(up.start.id);
    ASSERT_TRUE(rights);
    const fs::path got = dir / "b.sealed";
    // The address is made of b's own person, 32 times the letter b, with a1's blob id and a token
    // given to a2. A token must not open an address under another person.
    auto stolen =
        b->get_encrypted(net::blob_address(relay->base(), "b" + std::string(31, 'b'), up.start.id),
                         rights->token, got, up.sealed.sealed_size);
    EXPECT_FALSE(stolen);
    // A blob is put once, with the announced length.
    auto again = a1->start_blob("transfer", up.sealed.sha256, up.sealed.sealed_size);
    ASSERT_TRUE(again);
    const fs::path wrong = dir / "short.bin";
    { std::ofstream(wrong) << "short"; }
    // The 5 is the true length of "short", so the request itself is consistent; it only differs
    // from the sealed size announced in the reservation.
    auto put = a1->put_encrypted(again->url, again->token, wrong, 5);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message().find("the length is not the announced"), std::string::npos)
        << put.error().message();
    // A malformed reservation is refused.
    auto bad = a1->start_blob("", up.sealed.sha256, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), net::Error::Kind::Refused);
}

} // namespace
