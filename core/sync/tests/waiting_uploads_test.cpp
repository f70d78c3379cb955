// Posts with files made without the relay: ada's post waits with its files sealed beside her
// store and goes up with a later sync; bo reads it and downloads each file whole. The relay's test
// requests script refusals, break a PUT and count requests.
#include "core/files/keep.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/outbox.h"
#include "core/rooms/upload_waits.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kWaitingAda = "ada-laptop.db";
const std::string kWaitingBo = "bo-pc.db";

Bytes waiting_pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xff);
    return b;
}

class WaitingUploads : public signed_up::People {
protected:
    std::string room;

    void SetUp() override {
        People::SetUp();
        sign_up("ada", {"laptop"});
        sign_up("bo", {"pc"});
        room = make_room(kWaitingAda, "Files");
        ASSERT_FALSE(room.empty());
        add_and_join(kWaitingAda, room, {kWaitingBo});
    }
    fs::path store_path(const std::string &file) override {
        const fs::path folder = dir / file.substr(0, file.find('-'));
        fs::create_directories(folder);
        return folder / file;
    }
    net::Client &ada() { return dev(kWaitingAda); }
    net::Client &bo() { return dev(kWaitingBo); }

    std::string queue(const std::string &text, std::vector<net::Client::PlainFile> files) {
        auto id = ada().queue_post_with_files(room, text, files, {});
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or("");
    }
    // Ada's uploads of the room, then her sync of it; the report holds the uploads' failed posts.
    net::Result<net::SyncReport> upload_and_sync() {
        net::SyncReport uploads;
        if (auto sent = ada().send_waiting_uploads(room, uploads); !sent)
            return std::unexpected(sent.error());
        auto synced = ada().sync_room(room);
        if (synced)
            for (auto &reason : uploads.failed_post_reasons)
                synced->failed_post_reasons.push_back(std::move(reason));
        return synced;
    }
    std::string delivery(const std::string &id) {
        auto d = ada().store().delivery(id);
        EXPECT_TRUE(d && *d);
        return d && *d ? **d : std::string("none");
    }
    std::size_t waiting_on_disk() {
        const fs::path folder = ada().store().files_dir() / "waiting-uploads";
        if (!fs::exists(folder))
            return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    // Bo's copy of each file of the post, opened.
    std::vector<Bytes> bo_downloads(const std::string &id) {
        auto parts = bo().store().messages_with_parts(room);
        EXPECT_TRUE(parts);
        std::vector<Bytes> out;
        for (const auto &p : parts.value_or(std::vector<store::MessageParts>{})) {
            if (p.message.id != id)
                continue;
            for (const auto &f : p.files) {
                const fs::path target = dir / ("got-" + f.ref);
                auto got = bo().download_file(room, f, target);
                EXPECT_TRUE(got) << got.error().message();
                std::ifstream in(target, std::ios::binary);
                out.emplace_back(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
            }
        }
        return out;
    }
};

// Queued with no request at all, the post shows waiting with its files; a sync alone uploads
// nothing and keeps the plain post made after it queued; the uploads and the next sync send both
// in that order, and bo gets both files whole.
TEST_F(WaitingUploads, APostWithFilesWaitsWithoutTheRelayAndGoesUpWithTheNextSync) {
    const std::uint64_t starts_before = count("fileStart");
    const Bytes one = waiting_pattern(70'000, 1), two = waiting_pattern(5, 2);
    const std::string id = queue("two files", {{"one.bin", "application/octet-stream", one},
                                               {"two.txt", "text/plain", two}});
    ASSERT_TRUE(ada().store().send_message_with_mentions(
        room, message::new_id(), "after", {}, *net::now_ms(), [](const auto &) { return false; }));
    EXPECT_EQ(count("fileStart"), starts_before);
    EXPECT_EQ(delivery(id), "waiting");
    EXPECT_EQ(waiting_on_disk(), 2u);
    auto shown = store::waiting_files(ada().store(), room);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->at(id).size(), 2u);
    EXPECT_EQ(shown->at(id)[0].name, "one.bin");
    EXPECT_EQ(shown->at(id)[0].size, 70'000u);
    EXPECT_EQ(shown->at(id)[1].ref, "");

    // A sync uploads nothing, and the post made after the waiting one stays behind it.
    const std::uint64_t sends_before = count("send");
    ASSERT_TRUE(ada().sync_room(room));
    EXPECT_EQ(count("fileStart"), starts_before);
    EXPECT_EQ(count("send"), sends_before);
    EXPECT_EQ(delivery(id), "waiting");
    EXPECT_EQ(ada().store().outbox(room)->size(), 1u);

    auto synced = upload_and_sync();
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(delivery(id), "sent");
    EXPECT_EQ(count("fileStart"), starts_before + 2);
    EXPECT_EQ(waiting_on_disk(), 0u);
    EXPECT_TRUE(store::waiting_files(ada().store(), room)->empty());
    auto outbox = ada().store().outbox(room);
    ASSERT_TRUE(outbox);
    EXPECT_TRUE(outbox->empty());

    ASSERT_TRUE(bo().sync_room(room));
    auto texts_bo = texts(kWaitingBo, room);
    ASSERT_GE(texts_bo.size(), 2u);
    EXPECT_EQ(texts_bo[texts_bo.size() - 2], "two files");
    EXPECT_EQ(texts_bo.back(), "after");
    EXPECT_EQ(bo_downloads(id), (std::vector<Bytes>{one, two}));
    // Ada's own copies are kept: she never downloads her own files.
    auto parts = ada().store().messages_with_parts(room);
    ASSERT_TRUE(parts);
    for (const auto &p : *parts)
        for (const auto &f : p.files) {
            auto k = ada().store().file_kept(room, f.ref);
            ASSERT_TRUE(k && *k);
            EXPECT_EQ((*k)->kind, store::KeepState::Kind::Kept);
        }
}

// A PUT that breaks fails the sync; the file that went up before stays up, and the next sync
// sends only what is left: every file once, the post once. The post also survives the store
// being closed and opened again in between.
TEST_F(WaitingUploads, ABrokenTransferLosesNothingAndSendsNothingTwice) {
    const Bytes one = waiting_pattern(3'000, 3), two = waiting_pattern(90'000, 4);
    const std::string id = queue("", {{"a.bin", "application/octet-stream", one},
                                      {"b.bin", "application/octet-stream", two}});
    json::Sorted broken = json::Sorted::object();
    broken["method"] = "PUT";
    broken["after"] = 1;
    broken["status"] = 503;
    broken["body"] = "busy";
    test_op("testTransfer", broken);
    const std::uint64_t starts = count("fileStart"), sends = count("send");
    EXPECT_FALSE(upload_and_sync());
    EXPECT_EQ(delivery(id), "waiting");
    EXPECT_EQ(count("fileStart"), starts + 2);
    EXPECT_EQ(waiting_on_disk(), 1u);

    reopen(kWaitingAda);
    auto synced = upload_and_sync();
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(delivery(id), "sent");
    EXPECT_EQ(count("fileStart"), starts + 3);
    EXPECT_EQ(count("send"), sends + 1);
    ASSERT_TRUE(bo().sync_room(room));
    EXPECT_EQ(bo_downloads(id), (std::vector<Bytes>{one, two}));
}

// The relay's refusal of a file ends its post failed, with the reason in the report, and leaves
// no sealed copy behind; posts after it still go, and the failed post can be removed.
TEST_F(WaitingUploads, ARefusedFileEndsItsPostFailedAndTheNextPostsGo) {
    const std::string id =
        queue("refused", {{"big.bin", "application/octet-stream", waiting_pattern(100, 5)}});
    const std::string next = queue("next", {{"ok.txt", "text/plain", waiting_pattern(10, 6)}});
    script_err("fileStart", "this room is full");
    auto synced = upload_and_sync();
    ASSERT_TRUE(synced) << synced.error().message();
    ASSERT_EQ(synced->failed_post_reasons.size(), 1u);
    EXPECT_EQ(synced->failed_post_reasons[0].first, id);
    EXPECT_EQ(synced->failed_post_reasons[0].second,
              "big.bin could not be sent: the server refused: this room is full");
    EXPECT_EQ(delivery(id), "failed");
    EXPECT_EQ(delivery(next), "sent");
    EXPECT_EQ(waiting_on_disk(), 0u);
    EXPECT_TRUE(ada().store().forget_failed_post(room, id));
    ASSERT_TRUE(bo().sync_room(room));
    EXPECT_EQ(texts(kWaitingBo, room).back(), "next");
}

// A name the file rules refuse fails before anything is sealed or stored.
TEST_F(WaitingUploads, ARefusedNameLeavesNothing) {
    auto id =
        ada().queue_post_with_files(room, "x", {{"", "text/plain", waiting_pattern(4, 7)}}, {});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), net::Error::Kind::File);
    EXPECT_EQ(waiting_on_disk(), 0u);
    EXPECT_TRUE(store::waiting_files(ada().store(), room)->empty());
}

// The post is sealed only once every file is up: before that, sealing is refused and changes
// nothing; an id in use is refused before anything is written.
TEST_F(WaitingUploads, APostIsSealedOnlyOnceEveryFileIsUp) {
    const std::string id = queue("early", {{"x.txt", "text/plain", waiting_pattern(8, 8)}});
    auto early = store::seal_upload_wait(ada().store(), room, id,
                                         [](const std::vector<std::string> &) { return false; });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "store: " + id + " still has files to upload");
    EXPECT_EQ(delivery(id), "waiting");
    EXPECT_TRUE(ada().store().outbox(room)->empty());
    auto again = store::queue_upload_wait(ada().store(), room, id, "again", {}, {}, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), store::StoreError::Kind::Refused);
    EXPECT_EQ(store::upload_waits(ada().store(), room)->size(), 1u);
}

} // namespace
