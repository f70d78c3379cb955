// Downloading a message's file through the stand-in relay: ada and bo are signed up, each with a
// SQLCipher store and a folder of kept files; ada uploads files and posts them, bo saves them
// into a folder of the test. The relay's test requests cut the next GET, lose files, script
// refusals and tell how many requests reached /files/.
#include "core/files/download.h"
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kAda = "ada-laptop.db";
const std::string kBo = "bo-pc.db";

// Repeatable bytes that differ by seed. The i * 131 part alone would repeat every 256 bytes; i >>
// 9 shifts it by one every 512, so swapped or repeated blocks show up. With seed 1, byte 0 is 17,
// byte 1 is 148, and byte 512 is 18 instead of 17 again.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return b;
}

// A file that is missing or cannot be opened gives empty Bytes, so comparing with a non-empty
// pattern also proves that the file is there.
Bytes read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Changes the byte without changing the file's length; XOR with a value other than zero can never
// give the same byte back. The position must lie inside the file. The second seek goes back over
// the byte just read, and a stream needs one between reading and writing anyway.
void flip_byte(const fs::path &p, std::uint64_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x5a));
}

// Ada is always the sender and bo the one who downloads. A typical test sets bo's keep rules,
// calls post, takes the running request counts, downloads, and then compares the target, the side
// files, the kept state and the counts.
class Downloads : public signed_up::People {
protected:
    std::string room;
    fs::path saved; // the folder bo saves into

    // The order matters: both must be signed up before ada makes the room, and bo must have joined
    // before anything is posted to him.
    void SetUp() override {
        People::SetUp();
        sign_up("ada", {"laptop"});
        sign_up("bo", {"pc"});
        room = make_room(kAda, "Files");
        ASSERT_FALSE(room.empty());
        add_and_join(kAda, room, {kBo});
        // With one shared folder, ada's kept copy could pass for bo's, and the checks on what bo
        // keeps would prove nothing.
        ASSERT_NE(ada().store().files_dir(), bo().store().files_dir());
        saved = dir / "saved";
        fs::create_directories(saved);
    }

    // Each person's stores in a folder of their own, so each has its own folder of kept files.
    fs::path store_path(const std::string &file) override {
        // Takes the part before the dash: "ada-laptop.db" goes into the folder ada, "bo-pc.db"
        // into bo.
        const fs::path folder = dir / file.substr(0, file.find('-'));
        fs::create_directories(folder);
        return folder / file;
    }

    net::Client &ada() { return dev(kAda); }
    net::Client &bo() { return dev(kBo); }

    // Ada uploads the file and posts it; bo reads the post.
    message::FileRef post(std::size_t n, unsigned seed,
                          const std::string &type = "application/octet-stream") {
        // The seed is in the name as well as in the bytes, so posts with different seeds are
        // different files. Failures are EXPECT here because the function returns a value; a failed
        // upload gives back an empty FileRef.
        auto f = ada().upload_bytes(room, "data" + std::to_string(seed) + ".bin", type,
                                    pattern(n, seed));
        EXPECT_TRUE(f) << f.error().message();
        if (!f)
            return {};
        auto posted = ada().post_full(message::new_id(), room, std::string("a file"), std::nullopt,
                                      {*f}, {}, std::nullopt);
        EXPECT_TRUE(posted) << posted.error().message();
        // Bo has to read the room before he downloads, as a real receiver would: the file is known
        // to him through the post.
        auto read = bo().sync_room(room);
        EXPECT_TRUE(read) << read.error().message();
        return *f;
    }
    // Whether bo's keep rules keep every kind of file.
    void bo_keeps(bool keeps) {
        // Sets both kinds, so the outcome does not hang on how a file's type is classed. An ASSERT
        // that fails here leaves only this helper; the calling test goes on.
        for (auto kind : {keep::FileKind::Photo, keep::FileKind::Other})
            ASSERT_TRUE(keep::set_device_keep(
                bo().store(), kind, keeps ? keep::KeepTime::forever() : keep::KeepTime::zero()));
    }
    // Gives the path where the copy belongs, whether or not a file is there; callers check that
    // with fs::exists.
    fs::path kept(net::Client &c, const message::FileRef &f) {
        auto p = keep::kept_path(c.store(), room, f.ref);
        EXPECT_TRUE(p);
        return p.value_or(fs::path());
    }
    // Asks the store's record, not the disk. The tests check both, since a record without its
    // file, or a file without its record, would be a fault.
    bool bo_has_kept(const message::FileRef &f) {
        auto s = bo().store().file_kept(room, f.ref);
        EXPECT_TRUE(s) << s.error().message();
        return s && *s && (*s)->kind == store::KeepState::Kind::Kept;
    }
    // Rebuilds the part file's name as the download forms it: the first 8 bytes of the SHA-256 of
    // the file's ref, as 16 hex digits. Two different files saved to the same target therefore get
    // different part files, and one is not resumed with the bytes of the other.
    static fs::path part(const fs::path &target, const message::FileRef &f) {
        const auto h = crypto::sha256(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(f.ref.data()), f.ref.size()));
        return net::sidecar(target, "." + net::hex(std::span(h.data(), 8)) + ".quendal-part");
    }
    // Depends on the target alone, unlike the part file, because it need not be found again by a
    // later call.
    static fs::path plain(const fs::path &target) { return net::sidecar(target, ".quendal-plain"); }
    // The relay's last request on /files/: its running count and its range.
    json::Sorted last_file_request() { return test_op("testFileLast", json::Sorted::object()); }
    // A running total since the relay started, so tests compare it with a value taken just before
    // the call they look at.
    std::uint64_t file_requests() { return last_file_request()["count"].get<std::uint64_t>(); }
    // Takes the behaviour by value and adds the method, so callers name only what should happen to
    // the transfer.
    void next_get(json::Sorted behaviour) {
        behaviour["method"] = "GET";
        test_op("testTransfer", behaviour);
    }
};

TEST_F(Downloads, SavesTheExactBytesFromTheKeptCopyThroughKeepingOrThroughAPartFile) {
    struct Case {
        const char *what;
        bool kept_before; // bo keeps the file before saving it
        bool rules_keep;
        std::uint64_t file_gets; // "fileGet" requests of the download
        std::uint64_t gets;      // GETs on /files/ of the download
        bool kept_after;
    };
    // A kept copy must cost no request at all. Without one, the file is fetched exactly once
    // either way, and the rules decide only whether a copy stays behind.
    const std::vector<Case> cases{
        {"from the kept copy", true, true, 0, 0, true},
        {"kept on the way", false, true, 1, 1, true},
        {"fetched into the part file", false, false, 1, 1, false},
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bo_keeps(c.rules_keep);
        const auto bytes = pattern(150'000, seed);
        // A new seed per case makes a new file, so a copy kept in an earlier case cannot serve a
        // later one.
        const auto file = post(bytes.size(), seed++);
        if (c.kept_before) {
            auto k = bo().keep_file(room, file);
            ASSERT_TRUE(k) << k.error().message();
        }
        // Each case saves under its own name and the earlier targets stay, so the folder must hold
        // 1, then 2, then 3 entries; the count at the end of the loop relies on this.
        const fs::path target = saved / (std::string(c.what) + ".bin");
        // "fileGet" requests and GETs on /files/ are counted apart: the first asks the relay about
        // the file, the second moves its bytes.
        const auto gets_before = count("fileGet");
        const auto files_before = file_requests();

        auto done = bo().download_file(room, file, target);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(read_all(target), bytes);
        EXPECT_EQ(count("fileGet") - gets_before, c.file_gets);
        EXPECT_EQ(file_requests() - files_before, c.gets);
        EXPECT_EQ(bo_has_kept(file), c.kept_after);
        EXPECT_EQ(fs::exists(kept(bo(), file)), c.kept_after);
        EXPECT_FALSE(fs::exists(plain(target)));
        EXPECT_FALSE(fs::exists(part(target, file)));
        // Only the target and nothing else was left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(&c - cases.data() + 1));
    }
}

TEST_F(Downloads, ACutTransferLeavesOnlyThePartFileAndTheNextCallResumesIt) {
    bo_keeps(false);
    const auto bytes = pattern(200'000, 7);
    const auto file = post(bytes.size(), 7);
    const fs::path target = saved / "big.bin";
    // Makes the relay stop after 70,000 bytes of the next GET, well short of the whole sealed
    // file.
    next_get(json::Sorted::parse(R"({"cut": 70000})"));

    auto cut = bo().download_file(room, file, target);
    ASSERT_FALSE(cut);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(plain(target)));
    ASSERT_TRUE(fs::exists(part(target, file)));
    // Every byte that arrived is kept, and the length of the part file is the only note of how far
    // the transfer got.
    EXPECT_EQ(fs::file_size(part(target, file)), 70'000u);

    auto resumed = bo().download_file(room, file, target);
    ASSERT_TRUE(resumed) << resumed.error().message();
    // The second call starts at the part file's length, 70,000, and leaves the end open, so the
    // bytes already there are not sent again.
    EXPECT_EQ(last_file_request()["range"], "bytes=70000-");
    EXPECT_EQ(read_all(target), bytes);
    EXPECT_FALSE(fs::exists(part(target, file)));
    EXPECT_FALSE(fs::exists(plain(target)));
}

TEST_F(Downloads, ACompletePartFileOpensWithoutAGetAndADamagedOneIsRemoved) {
    bo_keeps(false);
    const auto bytes = pattern(100'000, 9);
    const auto file = post(bytes.size(), 9);
    const fs::path target = saved / "whole.bin";
    // Ada's kept copy is the sealed file itself.
    const fs::path sealed = kept(ada(), file);

    // An intact complete part file: opened without any GET.
    fs::copy_file(sealed, part(target, file));
    auto files_before = file_requests();
    auto done = bo().download_file(room, file, target);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(file_requests(), files_before);
    EXPECT_EQ(read_all(target), bytes);
    EXPECT_FALSE(fs::exists(part(target, file)));

    // The same with one byte changed: damaged, removed, the earlier target untouched.
    const Bytes earlier = read_all(target);
    fs::copy_file(sealed, part(target, file));
    // The length stays right, so the file still looks complete; only opening the sealed bytes can
    // find the damage.
    flip_byte(part(target, file), 70'000);
    files_before = file_requests();
    auto damaged = bo().download_file(room, file, target);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), net::Error::Kind::File);
    EXPECT_TRUE(damaged.error().text().starts_with("the file is damaged: the file is damaged: "))
        << damaged.error().text();
    // The damaged call asks for nothing: it removes the part file and fails. Were the file left in
    // place, every later call would meet the same damage again.
    EXPECT_EQ(file_requests(), files_before);
    EXPECT_FALSE(fs::exists(part(target, file)));
    EXPECT_FALSE(fs::exists(plain(target)));
    EXPECT_EQ(read_all(target), earlier);

    // The next call fetches the whole file.
    auto again = bo().download_file(room, file, target);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(file_requests(), files_before + 1);
    // An empty range means a request from the first byte, since no part file was left to resume.
    EXPECT_EQ(last_file_request()["range"], "");
    EXPECT_EQ(read_all(target), bytes);
}

TEST_F(Downloads, ARelaySizeOtherThanTheSealedSizeFailsBeforeAnyByte) {
    bo_keeps(false);
    auto file = post(1000, 11);
    // Changes only the test's own FileRef; the relay still holds the 1000 bytes sealed to 1016. In
    // both sizes sealing adds 16 bytes: 1000 to 1016, and 65,536 to 65,552.
    file.size = 65'536; // the message names a file that seals to 65,552 bytes
    const fs::path target = saved / "sized.bin";
    const auto files_before = file_requests();
    auto r = bo().download_file(room, file, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the file is not valid: the server holds 1016 bytes, but the "
                                   "message names a file that seals to 65552");
    // The sizes are compared before any GET on /files/, so no part file is made either.
    EXPECT_EQ(file_requests(), files_before);
    EXPECT_FALSE(fs::exists(part(target, file)));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Downloads, AKeptCopyGoneOrDamagedIsForgottenAndFetchedAgain) {
    struct Case {
        const char *what;
        bool damaged; // else removed from disk
        bool rules_keep;
    };
    // Crosses the two ways a kept copy can fail with the two keep rules, since the rules in force
    // at the download decide whether the new bytes are kept again.
    const std::vector<Case> cases{
        {"gone, kept again", false, true},
        {"gone, fetched plainly", false, false},
        {"damaged, kept again", true, true},
        {"damaged, fetched plainly", true, false},
    };
    unsigned seed = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Keeping must be on here for keep_file to lay down the copy that is then spoiled; the
        // rule of the case is set only afterwards.
        bo_keeps(true);
        const auto bytes = pattern(80'000, seed);
        const auto file = post(bytes.size(), seed++);
        ASSERT_TRUE(bo().keep_file(room, file));
        const fs::path copy = kept(bo(), file);
        // A changed byte leaves the length alone, so the copy looks whole until it is opened; a
        // removed file leaves just the store's record.
        if (c.damaged)
            flip_byte(copy, 10);
        else
            fs::remove(copy);
        bo_keeps(c.rules_keep);
        const fs::path target = saved / (std::string(c.what) + ".bin");
        const auto gets_before = count("fileGet");

        auto done = bo().download_file(room, file, target);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(read_all(target), bytes);
        // Exactly one request shows both that the bad copy was not used and that the file was not
        // fetched twice.
        EXPECT_EQ(count("fileGet"), gets_before + 1);
        EXPECT_EQ(bo_has_kept(file), c.rules_keep);
        // With the rules off, the damaged file itself must go too, not only its record.
        EXPECT_EQ(fs::exists(copy), c.rules_keep);
        // Ada's copy is the sealed file as uploaded, so equal bytes mean that bo's new copy is
        // whole and still sealed.
        if (c.rules_keep) {
            EXPECT_EQ(read_all(copy), read_all(kept(ada(), file)));
        }
    }
}

TEST_F(Downloads, AFileTheRelayLostIsNoLongerThere) {
    for (bool rules_keep : {false, true}) {
        SCOPED_TRACE(rules_keep ? "through keeping" : "plain fetch");
        bo_keeps(rules_keep);
        // A seed of its own for each pass, so the second pass posts a file that the relay has not
        // lost yet.
        const auto file = post(5000, rules_keep ? 31 : 30);
        json::Sorted lose = json::Sorted::object();
        lose["room"] = room;
        lose["ref"] = file.ref;
        // Comes after the post, so bo knows the message while the relay no longer has the file it
        // names.
        test_op("testLoseFile", lose);
        const fs::path target = saved / "lost.bin";
        const auto gets_before = count("fileGet");

        auto r = bo().download_file(room, file, target);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), net::Error::Kind::Refused);
        EXPECT_EQ(r.error().message(), "the server refused: the server no longer has it");
        // With keeping on, the refusal must not lead to a second try by the plain way, which would
        // make the count rise by 2.
        EXPECT_EQ(count("fileGet"), gets_before + 1) << "keeping's refusal ends the download";
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(part(target, file)));
    }
}

TEST_F(Downloads, ATargetWhoseFolderCannotBeWrittenNamesThatFolder) {
    bo_keeps(true);
    const auto bytes = pattern(3000, 40);
    const auto file = post(bytes.size(), 40);
    // With a good kept copy the bytes need no network, so each failure below comes from writing
    // the target.
    ASSERT_TRUE(bo().keep_file(room, file));
    std::ofstream(saved / "notes") << "a file, not a folder";
    fs::create_directories(saved / "taken.bin");
    fs::create_directories(saved / "locked");
    // Reading and entering stay allowed; only making files inside is not.
    fs::permissions(saved / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    struct Case {
        const char *what;
        fs::path target;
        // The last part of the target's parent folder. For taken.bin, where the target itself is a
        // folder, that is "saved" and not "taken.bin".
        std::string folder; // as the error names it
        bool needs_no_root = false;
    };
    const std::vector<Case> cases{
        {"a folder that does not exist", saved / "absent" / "out.bin", "absent"},
        {"a file in place of the folder", saved / "notes" / "out.bin", "notes"},
        {"a folder in place of the target", saved / "taken.bin", "saved"},
        {"a folder without write permission", saved / "locked" / "out.bin", "locked", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_no_root && ::geteuid() == 0)
            continue; // permissions do not hold back root
        auto r = bo().download_file(room, file, c.target);
        ASSERT_FALSE(r);
        // Kind Message rather than File: the trouble is with the place chosen for saving, not with
        // the file's bytes, so the kept copy must not be dropped as damaged.
        EXPECT_EQ(r.error().kind(), net::Error::Kind::Message);
        EXPECT_TRUE(r.error().message().starts_with("could not write to " + c.folder + ": "))
            << r.error().message();
        // The error names the folder alone; the full path to it must not show up in the text.
        EXPECT_EQ(r.error().message().find(dir.path().string()), std::string::npos);
        EXPECT_FALSE(fs::exists(plain(c.target)));
        // The kept copy was fine and stays kept.
        EXPECT_TRUE(bo_has_kept(file));
        EXPECT_TRUE(fs::exists(kept(bo(), file)));
    }
    // A folder in the target's place must not be replaced by the saved file.
    EXPECT_TRUE(fs::is_directory(saved / "taken.bin"));
    fs::permissions(saved / "locked", fs::perms::owner_all);
}

TEST_F(Downloads, APostTheRelayRefusesTakesTheSenderKeptCopiesAlong) {
    auto f = ada().upload_bytes(room, "loud.bin", "application/octet-stream", pattern(2000, 50));
    ASSERT_TRUE(f) << f.error().message();
    // The upload alone already leaves a kept copy with ada, before any message names the file;
    // that copy is what the refusal has to clear away.
    ASSERT_TRUE(fs::exists(kept(ada(), *f)));
    json::Sorted refused = json::Sorted::object();
    refused["refused"] = "too loud";
    // Only the sending of the message is refused; the upload above has already gone through.
    script("send", refused);
    const std::string id = message::new_id();
    auto posted =
        ada().post_full(id, room, std::string("shout"), std::nullopt, {*f}, {}, std::nullopt);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), "the server refused: too loud");
    EXPECT_FALSE(fs::exists(kept(ada(), *f)));
    auto state = ada().store().file_kept(room, f->ref);
    ASSERT_TRUE(state);
    // Either no record at all or one of another kind will do; what must not remain is a record
    // that claims a kept file which is gone.
    EXPECT_FALSE(*state && (*state)->kind == store::KeepState::Kind::Kept);
}

} // namespace
