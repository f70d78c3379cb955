// Asks between two devices of one person through the stand-in relay: a2 asks for history gaps
// and for files; a1's sync pass plans the answers, the uploads run with only a transfer handle,
// and a1 names the blobs in "answer"; a2's next pass takes the pushed "answered" notice in, and
// fetching and finishing import the history or keep the files.
#include "core/files/blobs.h"
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/gaps.h"
#include "core/testing/own_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Bytes that follow from size and seed alone, so a test can rebuild the expected content instead
// of keeping it. With seed 1 they start 17, 148, 23: 0 + 17, 131 + 17, and 262 + 17 = 279 cut to
// eight bits.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) & 0xff);
    return b;
}

// Adds the two halves of an ask to the devices of the base fixture: a1_answers plays the answering
// side and a2_takes_answers the asking side. Both return the problems met, so an empty list means
// that nothing went wrong.
class Asks : public own_devices::OwnDevices {
protected:
    // The relay's running total for an op, asked through a1. The tests mostly take it before and
    // after a step and compare the difference, because earlier steps and the set-up count too.
    std::uint64_t count(const std::string &name) {
        json::Sorted body = json::Sorted::object();
        body["op"] = name;
        return op(*a1, "testCount", body).get<std::uint64_t>();
    }

    // Waits until the client has a queued notice of the kind (at most 5 s).
    template <class T> std::vector<T> await(net::Client &c, std::size_t n = 1) {
        // found is rebuilt in each round because notices() gives the whole queue again; adding to
        // it would count one notice several times. Notices are looked at and not taken out, so an
        // earlier one counts towards n. At the time limit whatever was found is returned, so
        // callers have to check the size.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<T> found;
        while (std::chrono::steady_clock::now() < until) {
            c.drain_incoming();
            found.clear();
            for (const auto &notice : c.notices())
                if (const auto *t = notice.template get<T>())
                    found.push_back(*t);
            if (found.size() >= n)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return found;
    }

    // a1's pass plans its answers; its shell step uploads them and names them in "answer".
    std::vector<std::string> a1_answers() {
        // The pass has to come first: it turns the queued asked notices into jobs. Its notes are
        // put ahead of those from sending the answers.
        auto r = a1->sync_all();
        EXPECT_TRUE(r) << r.error().message();
        std::vector<std::string> notes = r ? r->ask_notes : std::vector<std::string>{};
        // The upload is a static function that gets a transfer handle and the jobs, so it can run
        // without the client. The client is needed again only to send the "answer" frames for the
        // outcomes.
        auto done = a1->finish_ask_answers(
            net::Client::upload_ask_answers(a1->transfers(), a1->take_ask_answer_jobs()));
        notes.insert(notes.end(), done.begin(), done.end());
        return notes;
    }

    // a2 takes the answers in: fetches, then finishes them; the problems of both.
    std::vector<std::string> a2_takes_answers() {
        // Works on jobs that were planned earlier by a2's sync pass or by a direct plan call.
        // Without such jobs there is nothing to fetch.
        return a2->finish_answers(
            net::Client::download_answer_jobs(a2->take_answer_jobs(), a2->transfers()));
    }

    std::vector<std::string> texts(net::Client &c) {
        // Ordered by time and then by text, so messages sent in the same instant still come in a
        // fixed order and two lists can be compared directly.
        auto rows = c.store().conn().rows(
            "SELECT text FROM messages WHERE room = ?1 ORDER BY sent_at, text",
            [](db::Statement &s) { return s.text(0); }, room);
        EXPECT_TRUE(rows);
        return rows.value_or(std::vector<std::string>{});
    }
    std::vector<room_sync::Gap> gaps(net::Client &c) {
        auto g = c.store().gaps(room);
        EXPECT_TRUE(g) << g.error().message();
        return g.value_or(std::vector<room_sync::Gap>{});
    }
};

// Follows one ask through its whole course: a2 notices the gap and asks, a1 uploads and answers,
// a2 fetches and imports. On the way a forged note and two damaged jobs must leave a2's history
// and gap as they were.
TEST_F(Asks, AHistoryGapIsAskedOnceAndClosedByTheCoveredOverlap) {
    post_many(6);
    ASSERT_TRUE(a2->sync_room(room));
    const auto all = texts(*a2);
    ASSERT_EQ(all.size(), texts(*a1).size());
    // a2 lost the middle of its history, and notes the gap up to well past a1's read position.
    const auto a1_next = *a1->store().next_seq(room);
    // The loss is made directly in a2's store, messages and gap note separately. The gap runs from
    // 2 up to but not including a1_next + 50, so its last 50 places lie beyond what a1 can answer
    // for.
    ASSERT_TRUE(a2->store().conn().run(
        "DELETE FROM messages WHERE room = ?1 AND text IN ('m2', 'm3', 'm4')", room));
    ASSERT_TRUE(a2->store().conn().run(
        "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 2, ?2, 0)", room,
        static_cast<std::int64_t>(a1_next + 50)));
    // The state after the loss, against which the failed imports further down are compared.
    const auto lost = texts(*a2);

    const auto asks = count("ask");
    auto first = a2->sync_all();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->ask_notes.empty());
    // The gap is still open in this second pass, but the client remembers having asked; the count
    // must show one ask for both passes.
    ASSERT_TRUE(a2->sync_all());
    EXPECT_EQ(count("ask") - asks, 1u) << "a gap is asked once per client";

    auto asked = await<net::Notice::Asked>(*a1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].by, own_devices::kA2);
    EXPECT_EQ(asked[0].ask.from, 2u);
    EXPECT_EQ(asked[0].ask.to, a1_next + 50);
    const auto blobs = count("blobStart");
    EXPECT_TRUE(a1_answers().empty());
    EXPECT_EQ(count("blobStart") - blobs, 1u);

    auto answered = await<net::Notice::Answered>(*a2);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_TRUE(answered[0].blob && answered[0].key);
    EXPECT_EQ(answered[0].ask.from, 2u);

    // The note is the person's: another account cannot have sealed it.
    {
        auto forged = answered[0];
        // The note has the right fields and plausible lengths and is sealed by b. Its refusal
        // therefore rests on who sealed it, and no job may be left behind.
        json::Sorted note = json::Sorted::object();
        note["key"] = std::string(64, 'a');
        note["sha256"] = std::string(64, 'b');
        note["size"] = 10;
        forged.key = *b->store().seal_person_data(note);
        auto planned = a2->plan_history_answer(forged);
        EXPECT_FALSE(planned);
        EXPECT_TRUE(a2->take_answer_jobs().empty());
    }

    auto pass = a2->sync_all();
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_TRUE(pass->ask_notes.empty());
    auto jobs = a2->take_answer_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The job carries the range a1 vouched for, not the one asked for: it ends at a1_next although
    // the ask went 50 places further.
    EXPECT_EQ(jobs[0].answer_from, 2u);
    EXPECT_EQ(jobs[0].answer_to, a1_next);
    auto outcomes = net::Client::download_answer_jobs(jobs, a2->transfers());
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0].failure) << *outcomes[0].failure;

    // A wrong key or hash imports nothing and closes no gap.
    for (int which = 0; which < 2; ++which) {
        // A fresh copy in each round, so that one value is wrong at a time: first the key, then
        // the hash, each with a single bit flipped. The fetched file has to outlive both failures,
        // since the good job below reads it.
        auto bad = outcomes[0].job;
        (which == 0 ? *bad.key : *bad.sha256)[5] ^= 1;
        EXPECT_FALSE(a2->finish_history_answer(bad));
        EXPECT_EQ(texts(*a2), lost);
        ASSERT_EQ(gaps(*a2).size(), 1u);
        EXPECT_EQ(gaps(*a2)[0].from, 2u);
    }

    // The untouched outcomes are finished last, after the damaged copies, and must still bring
    // back every lost text.
    EXPECT_TRUE(a2->finish_answers(outcomes).empty());
    const auto restored = texts(*a2);
    for (const auto &t : all)
        EXPECT_NE(std::ranges::find(restored, t), restored.end()) << t << " is back";
    // The ask named [2, next + 50); a1 vouched for [2, next): the rest stays a gap.
    const std::vector<room_sync::Gap> left{{a1_next, a1_next + 50}};
    EXPECT_EQ(gaps(*a2), left);
    EXPECT_FALSE(fs::exists(*jobs[0].path)) << "the fetched snapshot is removed after finishing";
}

// The relay hands room A's genuine history answer to a2 as the answer about room B: the key
// note names room A and A's ask, so a2 refuses it, B's gap stays open and is asked again, while
// A's own answer is taken in.
TEST_F(Asks, AnAnswerPassedOffAsAnotherRoomsIsRefusedAndAskedAgain) {
    post_many(4);
    ASSERT_TRUE(a2->sync_room(room));
    // A room that a1 is not in. Its ask reaches a1 all the same, which gives the test a real ask
    // id that a1 will not answer.
    auto other = a2->create_room("Only a2");
    ASSERT_TRUE(other) << other.error().message();
    const auto a1_next = *a1->store().next_seq(room);
    ASSERT_TRUE(a2->store().conn().run(
        "DELETE FROM messages WHERE room = ?1 AND text IN ('m2', 'm3')", room));
    ASSERT_TRUE(a2->store().conn().run(
        "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 2, ?2, 0)", room,
        static_cast<std::int64_t>(a1_next)));
    // This gap differs in room and range from the one above, so the two asks cannot be taken for
    // one another.
    ASSERT_TRUE(a2->store().conn().run(
        "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 0, 50, 0)", *other));
    const std::vector<room_sync::Gap> b_gap{{0, 50}};

    const auto asks = count("ask");
    ASSERT_TRUE(a2->sync_all());
    EXPECT_EQ(count("ask") - asks, 2u);
    auto asked = await<net::Notice::Asked>(*a1, 2);
    ASSERT_EQ(asked.size(), 2u);
    auto b_ask = std::ranges::find_if(asked, [&](const auto &a) { return a.room == *other; });
    ASSERT_NE(b_ask, asked.end());
    // a1 holds only room A: it answers that ask alone.
    EXPECT_TRUE(a1_answers().empty());
    auto answered = await<net::Notice::Answered>(*a2);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_EQ(answered[0].room, room);
    ASSERT_TRUE(answered[0].blob && answered[0].key);

    // The relay pushes A's answer again, as the answer to B's ask.
    json::Sorted forged = json::Sorted::object();
    // The blob and the key are genuine and belong to room A; id, room and range are those of B's
    // ask. On the outside the frame fits B, and only the sealed key note tells that it does not.
    forged["t"] = "answered";
    forged["kind"] = "history";
    forged["id"] = b_ask->id;
    forged["room"] = *other;
    forged["from"] = 0;
    forged["to"] = 50;
    forged["blob"] = *answered[0].blob;
    forged["key"] = net::b64(*answered[0].key);
    json::Sorted push = json::Sorted::object();
    push["frames"] = json::Sorted::array({forged});
    op(*a2, "testPush", push);
    // Both answers have to be queued before the pass below, so that it meets the genuine and the
    // forged one together.
    ASSERT_EQ(await<net::Notice::Answered>(*a2, 2).size(), 2u);

    const auto before = count("ask");
    auto pass = a2->sync_all();
    ASSERT_TRUE(pass) << pass.error().message();
    // Normally a gap is not asked again by the same client. A refused answer lifts that, so the
    // one new ask here has to be B's.
    EXPECT_EQ(count("ask") - before, 1u) << "B's gap is asked again in the same pass";
    auto again = await<net::Notice::Asked>(*a1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].room, *other);
    ASSERT_EQ(pass->ask_notes.size(), 1u);
    EXPECT_EQ(pass->ask_notes[0], "the answer to the ask about room " + *other +
                                      " could not be taken in: the server sent something "
                                      "unexpected: the history answer's key is for room " +
                                      room + ", not " + *other);
    // Planning kept the two answers apart: the refused one left a note and no job, and A's job is
    // there as usual.
    auto jobs = a2->take_answer_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].room, room);
    auto outcomes = net::Client::download_answer_jobs(jobs, a2->transfers());
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0].failure) << *outcomes[0].failure;

    // A job that claims B for A's snapshot closes nothing of B.
    auto misfiled = outcomes[0].job;
    // The room is changed after planning, so the check of the key note is already past. What stops
    // the job now is the content of the snapshot, which holds nothing of B.
    misfiled.room = *other;
    auto refused = a2->finish_history_answer(misfiled);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server sent something unexpected: the history "
                                         "answer holds nothing of room " +
                                             *other);
    EXPECT_EQ(*a2->store().gaps(*other), b_gap);

    // The same outcome with its true room still goes through after the refusal, and it must close
    // A's gap without touching B's.
    EXPECT_TRUE(a2->finish_answers(outcomes).empty());
    EXPECT_TRUE(gaps(*a2).empty()) << "A's own answer closes A's gap";
    EXPECT_EQ(*a2->store().gaps(*other), b_gap) << "B's gap stays open";
}

TEST_F(Asks, AnAskWhoseFirstPlaceIsInAGapGetsAnEmptyRange) {
    post_many(3);
    ASSERT_TRUE(a1->store().conn().run(
        "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 1, 3, 0)", room));
    // a1's gap covers the places 1 and 2. An ask starting at 2 begins inside it, so a1 can vouch
    // for nothing from there on; the result is the range from 2 to 2, which is empty and not an
    // error.
    auto in_gap = a1->history_coverage(room, 2, 10);
    ASSERT_TRUE(in_gap);
    EXPECT_EQ(*in_gap, std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
    // Before the gap the range ends at its start; after it at the read position.
    EXPECT_EQ(*a1->history_coverage(room, 0, 10),
              std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
    const auto next = *a1->store().next_seq(room);
    // Place 3 is the first after the gap, and the upper end is cut from 1000 to a1's read
    // position.
    EXPECT_EQ(*a1->history_coverage(room, 3, 1000), std::make_pair(std::uint64_t{3}, next));

    // The answer is sent all the same; a2 closes nothing with it.
    ASSERT_TRUE(a2->store().conn().run(
        "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 2, 4, 0)", room));
    // a2's gap starts at 2, inside a1's own gap, so the answer that comes back covers an empty
    // range.
    ASSERT_TRUE(a2->sync_all());
    ASSERT_EQ(await<net::Notice::Asked>(*a1).size(), 1u);
    EXPECT_TRUE(a1_answers().empty());
    ASSERT_EQ(await<net::Notice::Answered>(*a2).size(), 1u);
    ASSERT_TRUE(a2->sync_all());
    EXPECT_TRUE(a2_takes_answers().empty());
    const std::vector<room_sync::Gap> same{{2, 4}};
    // Taking in an empty range is no problem to report, and the gap must keep both its ends.
    EXPECT_EQ(gaps(*a2), same);
}

TEST_F(Asks, AHistoryAskForARoomNotHeldSendsNothing) {
    // The ask is sent as a bare op because a2 has no gap in such a room from which its pass would
    // ask.
    json::Sorted body = json::Sorted::object();
    body["kind"] = "history";
    body["room"] = "elsewhere";
    body["from"] = 0;
    body["to"] = 5;
    op(*a2, "ask", body);
    ASSERT_EQ(await<net::Notice::Asked>(*a1).size(), 1u);
    const auto blobs = count("blobStart");
    const auto answers = count("answer");
    // a1 passes over the ask without a note. Both counts are checked, since neither an upload nor
    // an answer frame may result.
    EXPECT_TRUE(a1_answers().empty());
    EXPECT_EQ(count("blobStart"), blobs);
    EXPECT_EQ(count("answer"), answers);
}

TEST_F(Asks, TheLinkedHistorysGoneFilesAreAskedAHundredAtATime) {
    // A device link brought a2 a message with 250 files the relay no longer has.
    const std::string id = message::new_id();
    ASSERT_TRUE(a2->store().conn().run(
        "INSERT INTO messages (id, room, author, author_kind, sent_at, text) "
        "VALUES (?1, ?2, ?3, 'person', 1, 'old files')",
        id, room, own_devices::kA1));
    // The refs run from ref1000 to ref1249, all with four digits, so sorting them as text gives
    // the same order as by number. With ref0 to ref249, ref10 would come before ref2, and the
    // first and last ref checked below would be harder to foretell.
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(a2->store().conn().run(
            "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, gone) "
            "VALUES (?1, ?2, 10, 'application/octet-stream', ?3, ?4, ?4, 1)",
            id, "f" + std::to_string(i), "ref" + std::to_string(1000 + i), std::string(64, 'c')));
    // Marks the room as one whose files are still to be asked for. A clean run takes the mark away
    // again, so it is set a second time further down.
    ASSERT_TRUE(a2->store().note_linked_history_rooms({room}));

    const auto asks = count("ask");
    EXPECT_TRUE(a2->ask_linked_history_files().empty());
    EXPECT_EQ(count("ask") - asks, 3u);
    auto asked = await<net::Notice::Asked>(*a1, 3);
    ASSERT_EQ(asked.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto &a : asked)
        sizes.push_back(a.ask.refs.size());
    // 250 refs in groups of at most 100 make two full asks and one of 50, in the order they were
    // sent.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(asked[0].ask.refs.front(), "ref1000");
    EXPECT_EQ(asked[2].ask.refs.back(), "ref1249");
    // Each ref is recorded as asked, not each ask. That record is what keeps the second run
    // silent, even though the room has been marked again.
    auto recorded = a2->store().asked_file_refs();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->size(), 250u);
    EXPECT_TRUE(a2->store().linked_history_rooms()->empty()) << "a clean run forgets the rooms";
    // Nothing is asked twice.
    ASSERT_TRUE(a2->store().note_linked_history_rooms({room}));
    EXPECT_TRUE(a2->ask_linked_history_files().empty());
    EXPECT_EQ(count("ask") - asks, 3u);
}

TEST_F(Asks, FilesAreAnsweredWithWhatTheOtherDeviceKeeps) {
    std::vector<message::FileRef> refs;
    // The sizes 5000, 5001 and 5002 and the seeds 0 to 2 make the three files differ, so a mix-up
    // would show in the content check at the end.
    for (int i = 0; i < 3; ++i) {
        auto f = a1->upload_bytes(room, "f" + std::to_string(i) + ".bin",
                                  "application/octet-stream", pattern(5000 + i, i));
        ASSERT_TRUE(f) << f.error().message();
        refs.push_back(*f);
    }
    ASSERT_TRUE(a1->post_full(message::new_id(), room, std::string("three"), std::nullopt, refs, {},
                              std::nullopt));
    // a1 keeps only the second.
    for (int i : {0, 2}) {
        // Both the kept copy and its record are removed, so for a1 these two files are truly not
        // kept any more.
        fs::remove(*keep::kept_path(a1->store(), room, refs[i].ref));
        ASSERT_TRUE(a1->store().clear_file_kept(room, refs[i].ref));
    }
    ASSERT_TRUE(a2->sync_room(room));
    for (const auto &f : refs) {
        // The files are marked gone and the asks recorded by hand. The end of the test can then
        // tell the answered file, whose record is cleared, from the one still waiting.
        ASSERT_TRUE(a2->store().mark_file_gone(room, f.ref));
        ASSERT_TRUE(a2->store().record_file_ask(room, f.ref, 1));
    }
    auto id = a2->ask_files(room, {refs[0].ref, refs[1].ref, refs[2].ref});
    ASSERT_TRUE(id) << id.error().message();

    ASSERT_EQ(await<net::Notice::Asked>(*a1).size(), 1u);
    const auto blobs = count("blobStart");
    EXPECT_TRUE(a1_answers().empty());
    // One blob for three asked files: a1 uploads what it keeps and leaves the rest out of the
    // answer.
    EXPECT_EQ(count("blobStart") - blobs, 1u);
    auto answered = await<net::Notice::Answered>(*a2);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].id, *id);
    ASSERT_EQ(answered[0].files.size(), 1u);
    EXPECT_EQ(answered[0].files[0].first, refs[1].ref);

    auto pass = a2->sync_all();
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_TRUE(pass->ask_notes.empty());
    EXPECT_TRUE(a2_takes_answers().empty());
    auto state = a2->store().file_kept(room, refs[1].ref);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->kind, store::KeepState::Kind::Kept);
    EXPECT_FALSE(*a2->store().file_ask_at(room, refs[1].ref)) << "the ask is cleared";
    EXPECT_TRUE(*a2->store().file_ask_at(room, refs[0].ref)) << "the others stay asked";
    // The kept copy opens with its message's key.
    auto in = files::File::open_read(*keep::kept_path(a2->store(), room, refs[1].ref));
    ASSERT_TRUE(in);
    // Key, hash and size are taken from the message and not from the answer, so the copy from a1
    // must be the very file the message named.
    auto opener = files::Opener::make(std::move(*in), *net::fixed32(refs[1].key, "key"),
                                      *net::fixed32(refs[1].sha256, "sha256"), refs[1].size);
    ASSERT_TRUE(opener);
    EXPECT_EQ(*opener->read_to_end(), pattern(5001, 1));
}

// An answer can arrive while a2's own keep rules are already fetching the file, or after its
// message is gone. Neither case may start a fetch.
TEST_F(Asks, AnAnswerForAFileBeingKeptOrNotHeldIsPassedOver) {
    std::vector<message::FileRef> refs;
    for (int i = 0; i < 2; ++i) {
        auto f = a1->upload_bytes(room, "k" + std::to_string(i) + ".bin",
                                  "application/octet-stream", pattern(3000, i));
        ASSERT_TRUE(f);
        refs.push_back(*f);
    }
    ASSERT_TRUE(a1->post_full(message::new_id(), room, std::string("two"), std::nullopt, refs, {},
                              std::nullopt));
    ASSERT_TRUE(a2->sync_room(room));
    // a2's keep rules queue both files: they are busy.
    ASSERT_TRUE(
        keep::set_device_keep(a2->store(), keep::FileKind::Other, keep::KeepTime::forever()));
    // Plans the keep jobs and leaves them unfetched, which is what makes the files busy for the
    // next steps.
    a2->plan_keep_arrivals();
    ASSERT_TRUE(a2->keep_busy(room, refs[0].ref));

    net::Notice::Answered answered;
    answered.ask.kind = net::AskKind::File;
    answered.id = "q";
    answered.room = room;
    // One busy file and one that no message of a2 names, in a single answer. The error must speak
    // of the second alone: being busy is not a problem to report.
    answered.files = {{refs[0].ref, "blob0"}, {"unknown-ref", "blob1"}};
    auto planned = a2->plan_files_answer(answered);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message(),
              "refused: unknown-ref: this device no longer holds the message that named this file");
    EXPECT_TRUE(a2->take_answer_jobs().empty()) << "the busy file is left to its keep job";

    // Kept meanwhile: nothing to fetch and nothing to say.
    a2->finish_keep_jobs(net::Client::download_keep_jobs(a2->take_keep_jobs(), a2->transfers()));
    answered.files = {{refs[0].ref, "blob0"}};
    EXPECT_TRUE(a2->plan_files_answer(answered));
    EXPECT_TRUE(a2->take_answer_jobs().empty());
}

TEST_F(Asks, AFetchedFileOfTheWrongSizeOrHashIsRemoved) {
    auto f = a1->upload_bytes(room, "x.bin", "application/octet-stream", pattern(4000, 7));
    ASSERT_TRUE(f);
    ASSERT_TRUE(a1->post_full(message::new_id(), room, std::string("x"), std::nullopt, {*f}, {},
                              std::nullopt));
    ASSERT_TRUE(a2->sync_room(room));
    // a1's kept copy is the sealed form of the file, so its bytes can be uploaded again as a blob
    // without sealing anything anew.
    const auto kept = *keep::kept_path(a1->store(), room, f->ref);
    const auto sealed_size = fs::file_size(kept);

    // Blobs of the right size with one byte changed, and one byte short.
    auto blob_of = [&](Bytes bytes) {
        const fs::path p = dir / ("blob-" + message::new_id());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // The hash is taken over the altered bytes, so the upload itself is consistent. Only a2's
        // comparison with what the message names can find the difference.
        auto hash = net::hash_file(p);
        auto start = a1->start_blob("transfer", *hash, bytes.size());
        EXPECT_TRUE(start) << start.error().message();
        EXPECT_TRUE(a1->put_encrypted(start->url, start->token, p, bytes.size()));
        return start->id;
    };
    std::ifstream in(kept, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), sealed_size);
    // The changed blob keeps its length and can fail only by its hash. The shorter one has another
    // hash too, but is reported for its size, which shows that the size is compared first.
    Bytes changed = bytes;
    changed[100] ^= 1;
    Bytes shorter(bytes.begin(), bytes.end() - 1);

    struct Case {
        const char *what;
        std::string blob;
        std::string failure;
    } cases[] = {
        {"hash", blob_of(changed),
         "x.bin does not match the SHA-256 its message names; the fetched copy was removed"},
        {"size", blob_of(shorter),
         "x.bin is " + std::to_string(sealed_size - 1) + " bytes, not the " +
             std::to_string(sealed_size) + " its message names; the fetched copy was removed"},
    };
    for (const auto &c : cases) {
        // The notice is built by hand and planned directly, without an ask, so that the blob named
        // in it can be chosen freely.
        net::Notice::Answered answered;
        answered.ask.kind = net::AskKind::File;
        answered.room = room;
        answered.files = {{f->ref, c.blob}};
        ASSERT_TRUE(a2->plan_files_answer(answered)) << c.what;
        auto outcomes = net::Client::download_answer_jobs(a2->take_answer_jobs(), a2->transfers());
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_TRUE(outcomes[0].failure) << c.what;
        EXPECT_EQ(*outcomes[0].failure, c.failure);
        // Nothing of the failed fetch may remain: neither the partly fetched file here nor,
        // further down, a record of the file's keep state.
        EXPECT_FALSE(fs::exists(*outcomes[0].job.part_path)) << c.what;
        auto texts = a2->finish_answers(outcomes);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], "the answer about room " + room +
                                " could not be taken in: " + *outcomes[0].failure);
        auto state = a2->store().file_kept(room, f->ref);
        ASSERT_TRUE(state);
        EXPECT_FALSE(*state) << c.what;
    }
}

TEST_F(Asks, ARefusedAnswerIsReportedWithTheRelaysReason) {
    post_many(1);
    // The smallest possible gap, place 0 alone, is enough to get a genuine ask and with it a job
    // for a1.
    ASSERT_TRUE(a2->store().conn().run(
        "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, 0, 1, 0)", room));
    ASSERT_TRUE(a2->sync_all());
    ASSERT_EQ(await<net::Notice::Asked>(*a1).size(), 1u);
    ASSERT_TRUE(a1->sync_all());
    // The upload succeeds once, and its outcome is used for each refusal below. Only the sending
    // of the answer is made to fail.
    auto outcomes = net::Client::upload_ask_answers(a1->transfers(), a1->take_ask_answer_jobs());
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0].failure);
    // The relay can say no under either of two names in its reply. Both have to end in the same
    // text for the user.
    for (const char *key : {"err", "refused"}) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "answer";
        body["reply"] = json::Sorted::object();
        body["reply"][key] = "the asking device is gone";
        body["times"] = 1;
        op(*a1, "testNext", body);
        auto texts = a1->finish_ask_answers(outcomes);
        ASSERT_EQ(texts.size(), 1u) << key;
        EXPECT_EQ(texts[0], "the answer to the ask about room " + room +
                                " could not be sent: the server refused: the asking device is "
                                "gone")
            << key;
    }
    // A failed upload is named and sends no answer.
    auto failed = outcomes;
    // The failure is written into a copy of the good outcome. A blob that did not arrive must not
    // be named to the asking device, so the count of answers has to stay the same.
    failed[0].failure = "the upload broke off";
    const auto answers = count("answer");
    auto texts = a1->finish_ask_answers(failed);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "the answer the history of room " + room +
                            " could not be uploaded: the upload broke off");
    EXPECT_EQ(count("answer"), answers);
}

TEST_F(Asks, AnAgentsClientLeavesAskedNoticesAlone) {
    auto st = store::Store::open(dir / "agent.db", test_support::key(), false);
    ASSERT_TRUE(st);
    // The agent's identity has the same person part as the other devices, so the ask below comes
    // from its own person and is still not for the agent to answer.
    ASSERT_TRUE(st->create_identity(own_devices::kPerson + "/agent.0123456789ab.laptop"));
    auto agent = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
    ASSERT_TRUE(agent);
    auto frame = json::parse_sorted(R"({"t": "asked", "kind": "history", "from": 0, "to": 3,
        "id": "q1", "by": ")" + own_devices::kA2 +
                                    R"(", "room": "r1"})");
    ASSERT_TRUE(frame);
    // The frame is handed to the client directly, with no connection to the relay, so the notice
    // in the queue is exactly this one.
    agent->absorb(net::Incoming{net::Incoming::Frame{*frame}});
    ASSERT_EQ(agent->notices().size(), 1u);
    EXPECT_TRUE(agent->plan_ask_answers().empty());
    // The notice is still there after planning: the agent's client neither answers it nor takes it
    // out of the queue.
    EXPECT_EQ(agent->notices().size(), 1u);
    EXPECT_TRUE(agent->take_ask_answer_jobs().empty());
    EXPECT_TRUE(agent->ask_linked_history_files().empty());
}

} // namespace
