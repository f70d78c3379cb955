// The answering side of asks between a person's devices: the "asked" notices become uploads of
// kept files or of a sealed snapshot of the room with its key note, and each answered ask gets
// one "answer" naming its blobs.
#include "core/sync/asks.h"

#include "core/files/blobs.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/rooms/gaps.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace net {

namespace {

// The blob kind of every answer to an ask.
constexpr std::string_view answer_blob_kind = "transfer";

// The error's text when the reply to "answer" refuses it; none when it was taken.
std::optional<Error> answer_refusal(const Result<Reply> &reply) {
    // A reply can fail in three ways: the call gave no reply, the reply carries an error, or it
    // carries a refusal. All three are folded into one optional, so the caller has a single case
    // to report.
    if (!reply)
        return reply.error();
    if (reply->err)
        return Error::refused(*reply->err);
    if (reply->refused)
        return Error::refused(*reply->refused);
    return std::nullopt;
}

} // namespace

// This is the first of four steps: plan here, take the jobs, upload them, then finish. An agent's
// identity answers no asks, and when it cannot be told whether this is one, nothing is planned
// either and the notices stay queued. An ask that cannot be planned adds one text and does not
// hold up the others.
std::vector<std::string> Client::plan_ask_answers() {
    auto agent = own_is_agent();
    if (!agent || *agent)
        return {};
    std::vector<Notice::Asked> asked;
    std::deque<Notice> rest;
    for (auto &n : notices_) {
        if (auto *a = std::get_if<Notice::Asked>(&n.v))
            asked.push_back(std::move(*a));
        else
            rest.push_back(std::move(n));
    }
    // The queue is replaced before any planning starts, so each ask is tried once from it, even if
    // its planning fails. The other notices keep their order for whoever reads them next.
    notices_ = std::move(rest);
    std::vector<std::string> texts;
    for (const auto &a : asked) {
        auto jobs = a.ask.kind == AskKind::History ? plan_history_ask(a) : plan_files_ask(a);
        if (!jobs) {
            texts.push_back(jobs.error().message());
            continue;
        }
        for (auto &job : *jobs)
            ask_answer_jobs_.push_back(std::move(job));
    }
    return texts;
}

// Each file this device has kept becomes one job, and the others are passed over without a word:
// of refs a, b and c with b not kept, a and c are offered. A real error fails the whole ask, and
// the jobs already built for it are dropped.
Result<std::vector<AskAnswerJob>> Client::plan_files_ask(const Notice::Asked &asked) {
    std::vector<AskAnswerJob> jobs;
    for (const auto &ref : asked.ask.refs) {
        auto state = store_.file_kept(asked.room, ref);
        if (!state)
            return std::unexpected(Error::store(state.error()));
        if (!*state || (*state)->kind != store::KeepState::Kind::Kept)
            continue;
        auto kept = keep::kept_path(store_, asked.room, ref);
        if (!kept)
            return std::unexpected(Error::store(kept.error()));
        auto unreadable = [&](const std::string &why) {
            return std::unexpected(Error::file(ref + " could not be read to answer: " + why));
        };
        // The hash and size are taken from the file on disk, because the blob is announced with
        // them and the same file is what gets uploaded.
        auto hash = hash_file(*kept);
        if (!hash)
            return unreadable(hash.error());
        std::error_code ec;
        const auto size = std::filesystem::file_size(*kept, ec);
        if (ec)
            return unreadable(ec.message());
        auto blob = start_blob(answer_blob_kind, *hash, size);
        if (!blob)
            return std::unexpected(blob.error());
        AskAnswerJob job;
        job.ask = asked.id;
        job.room = asked.room;
        job.blob = blob->id;
        job.url = blob->url;
        job.token = blob->token;
        // The job points at the kept file itself, not at a copy, so nothing is added to
        // ask_answer_files_ and finishing must not remove it.
        job.path = *kept;
        job.file_ref = ref;
        job.size = size;
        job.sha256 = std::move(*hash);
        job.kind = AskKind::File;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// A room this device does not hold gives an empty list, not an error. Otherwise the answer is a
// single job: a sealed snapshot of that one room, with a sealed note that says how to open it and
// which places it covers.
Result<std::vector<AskAnswerJob>> Client::plan_history_ask(const Notice::Asked &asked) {
    auto rooms = store_.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    if (std::ranges::find(*rooms, asked.room) == rooms->end())
        return std::vector<AskAnswerJob>{};
    // The range may come back empty, as from equal to `to`. The snapshot is still sent then, and
    // finish_history_answer on the asking side finds no overlap and closes no gap.
    auto covered = history_coverage(asked.room, asked.ask.from, asked.ask.to);
    if (!covered)
        return std::unexpected(covered.error());
    auto sealed = seal_snapshot_to_temp(false, {asked.room});
    if (!sealed)
        return std::unexpected(sealed.error());
    // The note carries the snapshot's key, so it is sealed before it leaves this device. The room
    // and ask in it are what plan_history_answer compares with the notice. "size" is the plain
    // size; the asking side works out the sealed size from it.
    json::Sorted note = json::Sorted::object();
    note["key"] = hex(sealed->sealed.key);
    note["sha256"] = hex(sealed->sealed.sha256);
    note["size"] = sealed->sealed.plain_size;
    note["from"] = covered->first;
    note["to"] = covered->second;
    note["room"] = asked.room;
    note["ask"] = asked.id;
    auto sealed_note = store_.seal_person_data(note);
    if (!sealed_note)
        return std::unexpected(Error::store(sealed_note.error()));
    auto blob = start_blob(answer_blob_kind, sealed->sealed.sha256, sealed->sealed.sealed_size);
    if (!blob)
        return std::unexpected(blob.error());
    AskAnswerJob job;
    job.ask = asked.id;
    job.room = asked.room;
    job.blob = blob->id;
    job.url = blob->url;
    job.token = blob->token;
    job.path = sealed->file.path();
    job.sealed_key = std::move(*sealed_note);
    job.size = sealed->sealed.sealed_size;
    job.sha256 = sealed->sealed.sha256;
    job.kind = AskKind::History;
    // The job holds only a path, so the file's owner has to live on until the upload is over;
    // finish_ask_answers lets go of it. The path was read above, before this move.
    ask_answer_files_.push_back(std::move(sealed->file));
    return std::vector<AskAnswerJob>{std::move(job)};
}

// The exchange leaves an empty list behind, so each planned job is handed out once.
std::vector<AskAnswerJob> Client::take_ask_answer_jobs() {
    return std::exchange(ask_answer_jobs_, {});
}

// This works on its arguments alone and uses none of the client's queues, so a sync can plan
// further answers while it runs. Each job yields one outcome in the same order, and a failed
// upload is noted without stopping the rest.
std::vector<AskAnswerOutcome> Client::upload_ask_answers(const Transfers &transfers,
                                                         std::vector<AskAnswerJob> jobs) {
    std::vector<AskAnswerOutcome> outcomes;
    outcomes.reserve(jobs.size());
    for (auto &job : jobs) {
        AskAnswerOutcome outcome{std::move(job), std::nullopt};
        const auto &j = outcome.job;
        if (auto put = transfers.put_encrypted(j.url, j.token, j.path, j.size); !put)
            outcome.failure = put.error().message();
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

// Each uploaded history gets its own answer, while the files of one ask are gathered into a single
// answer. Failed uploads only add a text, so an ask whose uploads all failed gets no answer at
// all.
std::vector<std::string> Client::finish_ask_answers(std::vector<AskAnswerOutcome> outcomes) {
    std::vector<std::string> texts;
    std::map<std::string, std::string> room_of; // ask id -> room
    struct HistoryAnswer {
        std::string ask, blob;
        std::vector<std::uint8_t> key;
    };
    std::vector<HistoryAnswer> histories;
    std::vector<std::pair<std::string, json::Sorted>> file_asks; // in order of first success
    for (const auto &outcome : outcomes) {
        const auto &j = outcome.job;
        // This is filled before the failure test, so every ask sent further down has its room here
        // for the error text.
        room_of.emplace(j.ask, j.room);
        if (outcome.failure) {
            const std::string what =
                j.kind == AskKind::History
                    ? "the history of room " + j.room
                    : "the file " + j.file_ref.value_or("") + " in room " + j.room;
            texts.push_back("the answer " + what + " could not be uploaded: " + *outcome.failure);
            continue;
        }
        if (j.kind == AskKind::History) {
            histories.push_back(
                {j.ask, j.blob, j.sealed_key.value_or(std::vector<std::uint8_t>{})});
            continue;
        }
        // If f1 and f3 of an ask were uploaded and f2 failed, the ask ends up with one entry here
        // that lists f1 and f3. The plain search keeps the asks in the order of their first
        // success.
        auto it = std::ranges::find_if(file_asks, [&](const auto &f) { return f.first == j.ask; });
        if (it == file_asks.end()) {
            file_asks.emplace_back(j.ask, json::Sorted::array());
            it = std::prev(file_asks.end());
        }
        json::Sorted entry = json::Sorted::object();
        entry["ref"] = j.file_ref.value_or("");
        entry["blob"] = j.blob;
        it->second.push_back(std::move(entry));
    }
    auto send = [&](const std::string &ask, json::Sorted body) {
        if (auto refused = answer_refusal(request("answer", std::move(body))))
            texts.push_back("the answer to the ask about room " + room_of[ask] +
                            " could not be sent: " + refused->message());
    };
    for (auto &h : histories) {
        json::Sorted body = json::Sorted::object();
        body["ask"] = h.ask;
        body["blob"] = h.blob;
        // What is sent as "key" is the whole sealed note, not the bare snapshot key.
        body["key"] = b64(h.key);
        send(h.ask, std::move(body));
    }
    for (auto &[ask, files] : file_asks) {
        json::Sorted body = json::Sorted::object();
        body["ask"] = ask;
        body["files"] = std::move(files);
        send(ask, std::move(body));
    }
    // Only these outcomes' snapshots: answers planned meanwhile (a sync can run while the
    // uploads do) still need theirs.
    std::erase_if(ask_answer_files_, [&](const TempFile &file) {
        return std::ranges::any_of(outcomes,
                                   [&](const auto &o) { return o.job.path == file.path(); });
    });
    return texts;
}

// Gives the unbroken stretch this device holds starting at `from`, with the end not included.
// Asked for 10 to 50 with a gap from 20 to 30, it gives 10 to 20. If the next place to be written
// is 15, it gives 10 to 15.
Result<std::pair<std::uint64_t, std::uint64_t>>
Client::history_coverage(std::string_view room, std::uint64_t from, std::uint64_t to) {
    auto gaps = store_.gaps(room);
    if (!gaps)
        return std::unexpected(Error::store(gaps.error()));
    std::uint64_t end = to;
    for (const auto &gap : *gaps) {
        // `from` itself lies in a gap, so nothing can be offered from there on: a gap from 5 to 12
        // and a `from` of 10 give 10 to 10.
        if (gap.from <= from && from < gap.to)
            return std::pair{from, from};
        // `end` only moves down, to the nearest gap above `from`, so the gaps may come in any
        // order.
        if (gap.from > from && gap.from < end)
            end = gap.from;
    }
    auto next = store_.next_seq(room);
    if (!next)
        return std::unexpected(Error::store(next.error()));
    // Places from next_seq on are not held yet. If that number is below `from`, the end falls
    // before the start, which the asking side also treats as nothing covered.
    return std::pair{from, std::min(*next, end)};
}

} // namespace net
