// The asking side of asks between a person's devices: asking for files and history gaps, taking
// the "answered" notices in as answer jobs, fetching their blobs and putting what came in place.
#include "core/sync/asks.h"

#include "core/files/blobs.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/gaps.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <set>
#include <system_error>

namespace net {

namespace {

// The most file references that ask_linked_history_files puts into one ask.
constexpr std::size_t refs_per_ask = 100;

// The separator goes in once `out` holds some text, so empty texts at the front add none.
std::string join(const std::vector<std::string> &texts, std::string_view sep) {
    std::string out;
    for (const auto &t : texts) {
        if (!out.empty())
            out += sep;
        out += t;
    }
    return out;
}

// The id returned here is what a later "answered" notice carries. For history asks it is also the
// key under which ask_gaps remembers the range it asked for.
Result<std::string> ask_id(const Result<Reply> &reply) {
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    auto id = field_str(**ok, "id");
    if (!id)
        return std::unexpected(id.error());
    return std::string(*id);
}

// A non-negative whole number of the key note.
std::optional<std::uint64_t> whole(const json::Sorted &note, std::string_view key) {
    // JSON may hold the number as signed or unsigned, and both are taken as long as it is not
    // negative: 7 passes, while -1, 1.5 and "7" give none.
    const auto &v = field(note, key);
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

} // namespace

// These words go to the relay as the "kind" of an ask.
std::string_view ask_kind_text(AskKind kind) {
    return kind == AskKind::History ? "history" : "files";
}

// Reads a 32-byte value written as 64 hex characters; the snapshot's key and its SHA-256 both come
// through here. A wrong type, a wrong length and characters that are not hex all leave `bytes`
// empty and end in the same error.
Result<std::vector<std::uint8_t>> history_key(const json::Sorted &value, std::string_view name) {
    const auto &v = field(value, name);
    std::optional<Bytes> bytes;
    if (v.is_string() && v.get_ref<const std::string &>().size() == 64)
        bytes = hex_decode(v.get_ref<const std::string &>());
    if (!bytes)
        return std::unexpected(
            Error::protocol("the history's " + std::string(name) + " is not 64 hex characters"));
    return std::move(*bytes);
}

// Sends all the refs in one ask; splitting a long list is up to the caller.
Result<std::string> Client::ask_files(std::string_view room, const std::vector<std::string> &refs) {
    json::Sorted body = json::Sorted::object();
    body["kind"] = std::string(ask_kind_text(AskKind::File));
    body["room"] = std::string(room);
    body["refs"] = refs;
    return ask_id(request("ask", std::move(body)));
}

// Asks for the missing history of every room this device lists, one ask for each gap. Agents do
// not ask. Trouble with one room or gap becomes a note in the report, and the loop goes on.
void Client::ask_gaps(SyncReport &report) {
    auto agent = own_is_agent();
    if (!agent || *agent)
        return;
    auto rooms = store_.rooms();
    for (const auto &room : rooms ? *rooms : std::vector<std::string>{}) {
        auto gaps = store_.gaps(room);
        if (!gaps) {
            report.ask_notes.push_back("the gaps of room " + room +
                                       " could not be read: " + gaps.error().message());
            continue;
        }
        for (const auto &gap : *gaps) {
            // A gap counts as asked by its room and both its ends. The same gap seen on the next
            // sync is skipped, but one that has shrunk from 10–50 to 20–50 is a new entry and is
            // asked for again.
            if (!asked_gaps_.emplace(room, gap.from, gap.to).second)
                continue;
            json::Sorted body = json::Sorted::object();
            body["kind"] = std::string(ask_kind_text(AskKind::History));
            body["room"] = room;
            body["from"] = gap.from;
            body["to"] = gap.to;
            auto id = ask_id(request("ask", std::move(body)));
            // Keeps what this device really asked for under the ask's id, so that
            // plan_history_answer can hold the answer against it and need not rely on the range in
            // the notice.
            if (id)
                history_asks_[*id] = {room, gap.from, gap.to};
            else
                report.ask_notes.push_back(
                    "the history of room " + room + " from place " + std::to_string(gap.from) +
                    " to place " + std::to_string(gap.to) +
                    " could not be asked from this device's other devices: " +
                    id.error().message());
        }
    }
}

// Asks the person's other devices for files of linked history that are gone for this device. Each
// ask is recorded, so repeated calls do not send it again. The list of linked rooms is cleared
// only once no file is still waiting and every ask was both sent and recorded; until then each
// call goes through the rooms again.
std::vector<std::string> Client::ask_linked_history_files() {
    auto agent = own_is_agent();
    if (agent && *agent)
        return {};
    auto linked = store_.linked_history_rooms();
    if (!linked)
        return {"the linked history's rooms could not be read: " + linked.error().message()};
    if (linked->empty())
        return {};
    auto asked = store_.asked_file_refs();
    if (!asked)
        return {"the files already asked of this device's other devices could not be read: " +
                asked.error().message()};
    // Pairs of room and ref that were asked before. After a run that failed halfway, the next one
    // uses them to pass over what was already recorded.
    const std::set<std::pair<std::string, std::string>> already(asked->begin(), asked->end());
    auto rows = store_.file_keeping();
    if (!rows)
        return {"the files of the linked history could not be read: " + rows.error().message()};

    // A row is compared with the last group only, so neighbouring rows of a room share a group. If
    // a room turns up again later it gets a second group, which costs an extra ask but loses
    // nothing.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    bool waiting = false;
    for (const auto &row : *rows) {
        if (row.deleted || std::ranges::find(*linked, row.room) == linked->end())
            continue;
        using Kind = store::KeepState::Kind;
        if (row.keeping.kind == Kind::Gone) {
            if (already.contains({row.room, row.file.ref}))
                continue;
            if (groups.empty() || groups.back().first != row.room)
                groups.emplace_back(row.room, std::vector<std::string>{});
            groups.back().second.push_back(row.file.ref);
        } else if (row.keeping.kind != Kind::Kept && keep_would_fetch(store_, row)) {
            // This file is not gone, and this device would still fetch it by itself, so it is not
            // asked for now. It does keep the room on the linked list, so that a later call can
            // look at how the fetch ended.
            waiting = true;
        }
    }

    std::vector<std::string> texts;
    bool clean = true;
    for (const auto &[room, refs] : groups) {
        // For 250 refs the chunks are 0–100, 100–200 and 200–250; std::min keeps the last one from
        // running past the end.
        for (std::size_t at = 0; at < refs.size(); at += refs_per_ask) {
            const std::vector<std::string> chunk(
                refs.begin() + static_cast<std::ptrdiff_t>(at),
                refs.begin() +
                    static_cast<std::ptrdiff_t>(std::min(refs.size(), at + refs_per_ask)));
            if (auto id = ask_files(room, chunk); !id) {
                texts.push_back("the files of room " + room +
                                " could not be asked from this device's other devices: " +
                                id.error().message());
                // The refs of this chunk are left unrecorded and the linked rooms are kept, so the
                // next call asks for them again. The remaining chunks are still tried.
                clean = false;
                continue;
            }
            // One time serves the whole chunk. The ask has already gone out by now, so a clock
            // that cannot be read does not undo it; each ref is reported as asked but not
            // recorded.
            auto now = now_ms();
            for (const auto &ref : chunk) {
                std::optional<std::string> failed;
                if (!now)
                    failed = now.error().message();
                else if (auto r = store_.record_file_ask(room, ref, *now); !r)
                    failed = r.error().message();
                if (failed) {
                    texts.push_back("the file " + ref + " in room " + room +
                                    " was asked, but the ask could not be recorded: " + *failed);
                    // Without a record the next call cannot know of this ask, so the rooms stay
                    // listed and the file is asked for again.
                    clean = false;
                }
            }
        }
    }
    // Clearing too early would lose the files that are still waiting or whose ask failed, because
    // the loop above looks only at rooms on this list.
    if (!waiting && clean)
        if (auto cleared = store_.clear_linked_history_rooms(); !cleared)
            texts.push_back("the linked history's files were asked, but the ask could not be "
                            "remembered: " +
                            cleared.error().message());
    return texts;
}

// Takes the "answered" notices out of the queue and turns them into download jobs. The jobs are
// then taken with take_answer_jobs, fetched with download_answer_jobs and put in place by
// finish_answers, in that order. A failure is noted in the report and does not stop the other
// answers.
void Client::plan_answers(SyncReport &report) {
    std::vector<Notice::Answered> answered;
    std::deque<Notice> rest;
    for (auto &n : notices_) {
        if (auto *a = std::get_if<Notice::Answered>(&n.v))
            answered.push_back(std::move(*a));
        else
            rest.push_back(std::move(n));
    }
    // The other notices go back in their old order. The answered ones are gone from the queue even
    // if planning them fails below.
    notices_ = std::move(rest);
    for (const auto &a : answered) {
        auto planned =
            a.ask.kind == AskKind::History ? plan_history_answer(a) : plan_files_answer(a);
        if (!planned)
            report.ask_notes.push_back("the answer to the ask about room " + a.room +
                                       " could not be taken in: " + planned.error().message());
    }
}

// Opens the sealed note, checks that it belongs to this answer, and queues one job together with
// the temporary file it downloads to. Nothing is queued until every step that can fail has passed.
Result<void> Client::plan_history_answer(const Notice::Answered &answered) {
    if (!answered.blob)
        return std::unexpected(Error::protocol("a history answer has no blob"));
    if (!answered.key)
        return std::unexpected(Error::protocol("a history answer has no key"));
    auto note = store_.open_person_data(*answered.key);
    if (!note)
        return std::unexpected(Error::store(note.error()));
    // The notice is the relay's word; the note is sealed by one of this person's devices and
    // names the room and the ask it answers, so an answer cannot be passed off as another's.
    // A refused answer leaves the gap to be asked again.
    std::uint64_t asked_from = answered.ask.from, asked_to = answered.ask.to;
    // This is end() when this client did not send the ask itself or no longer remembers it. The
    // room and ask in the note are checked even then, and the range in the notice is used.
    const auto own = history_asks_.find(answered.id);
    auto refuse = [&](std::string text) -> Result<void> {
        if (own != history_asks_.end()) {
            // With the entry gone, ask_gaps can insert the same gap again and so send a new ask.
            // It has to go before the history_asks_ entry, because `own` points into that one.
            asked_gaps_.erase(own->second);
            history_asks_.erase(own);
        }
        return std::unexpected(Error::protocol(std::move(text)));
    };
    const auto &named_room = field(*note, "room");
    const auto &named_ask = field(*note, "ask");
    if (!named_room.is_string() || !named_ask.is_string())
        return refuse("the history answer's key does not name its room and ask");
    if (named_room.get_ref<const std::string &>() != answered.room)
        return refuse("the history answer's key is for room " +
                      named_room.get_ref<const std::string &>() + ", not " + answered.room);
    if (named_ask.get_ref<const std::string &>() != answered.id)
        return refuse("the history answer's key is for another ask");
    if (own != history_asks_.end()) {
        if (std::get<0>(own->second) != answered.room)
            return refuse("the history answer is for room " + answered.room +
                          ", but this device asked about room " + std::get<0>(own->second));
        // The range this device remembers replaces the one in the notice, so the relay cannot
        // widen what the answer will later close.
        asked_from = std::get<1>(own->second);
        asked_to = std::get<2>(own->second);
    }
    auto key = history_key(*note, "key");
    if (!key)
        return std::unexpected(key.error());
    auto sha = history_key(*note, "sha256");
    if (!sha)
        return std::unexpected(sha.error());
    auto size = whole(*note, "size");
    if (!size)
        return std::unexpected(Error::protocol("the history's key has no size"));
    auto from = whole(*note, "from");
    auto to = whole(*note, "to");
    // The two ends are used as a pair. If either is missing from the note, both come from the
    // notice, so a range is not pieced together from two sources.
    if (!from || !to) {
        from = answered.ask.from;
        to = answered.ask.to;
    }
    TempFile temp = TempFile::make("quendal-blob-" + message::new_id() + ".tmp");
    auto rights = blob_download(*answered.blob);
    if (!rights)
        return std::unexpected(rights.error());
    AnswerJob job;
    job.room = answered.room;
    job.token = rights->token;
    job.url = rights->url;
    job.path = temp.path();
    job.asked_from = asked_from;
    job.asked_to = asked_to;
    job.answer_from = *from;
    job.answer_to = *to;
    job.size = *size;
    // The note gives the plain size, but the download has to match the size of the sealed blob, so
    // that is worked out here.
    job.sealed_size = files::encrypted_size(*size);
    job.kind = AskKind::History;
    job.key = std::move(*key);
    job.sha256 = std::move(*sha);
    // The file's owner and the job are stored together. The job has only the path, and
    // finish_answers uses that path to find the file again and let go of it.
    answer_files_.push_back(std::move(temp));
    answer_jobs_.push_back(std::move(job));
    return {};
}

// Each file is planned by itself, and the problems are joined into one error at the end. An error
// from here therefore does not mean that nothing was planned: with three files and one bad one,
// two jobs are queued and the error names the third.
Result<void> Client::plan_files_answer(const Notice::Answered &answered) {
    auto rows = store_.file_keeping();
    if (!rows)
        return std::unexpected(Error::store(rows.error()));
    std::vector<std::string> texts;
    for (const auto &[ref, blob] : answered.files) {
        // The notice supplies just the ref and the blob. The name, size and SHA-256 come from this
        // device's own row for the message, so the fetched file is measured against what the
        // message said.
        auto row = std::ranges::find_if(*rows, [&](const store::FileKeeping &r) {
            return !r.deleted && r.room == answered.room && r.file.ref == ref;
        });
        if (row == rows->end()) {
            texts.push_back(ref + ": this device no longer holds the message that named this file");
            continue;
        }
        // A file kept meanwhile needs nothing; one being kept would share its ".part" file.
        if (row->keeping.kind == store::KeepState::Kind::Kept || keep_busy(answered.room, ref))
            continue;
        // Wrapping the steps in a lambda lets each of them return early with an error for this
        // file, while the loop goes on to the next.
        auto job = [&]() -> Result<AnswerJob> {
            auto kept = keep::kept_path(store_, answered.room, ref);
            if (!kept)
                return std::unexpected(Error::store(kept.error()));
            // The folder has to be there before the download, which writes its part file ahead of
            // any renaming.
            if (kept->has_parent_path())
                if (auto made = create_private_dir(kept->parent_path()); !made)
                    return std::unexpected(made.error());
            auto rights = blob_download(blob);
            if (!rights)
                return std::unexpected(rights.error());
            AnswerJob j;
            j.room = answered.room;
            j.name = row->file.name;
            j.token = rights->token;
            j.url = rights->url;
            j.file_ref = ref;
            j.sha256_text = row->file.sha256;
            // The download goes to the part path, and finish_answers renames it to the kept path
            // once the size and hash have matched. A broken or half-fetched copy therefore does
            // not appear under the kept name.
            j.part_path = sidecar(*kept, ".part");
            j.kept_path = *kept;
            j.sealed_size = files::encrypted_size(row->file.size);
            j.kind = AskKind::File;
            return j;
        }();
        if (!job) {
            texts.push_back(row->file.name + ": " + job.error().message());
            continue;
        }
        answer_jobs_.push_back(std::move(*job));
    }
    if (!texts.empty())
        return std::unexpected(Error::store(store::StoreError::refused(join(texts, "; "))));
    return {};
}

// Hands the queued jobs over and leaves the queue empty, so no job is fetched twice.
std::vector<AnswerJob> Client::take_answer_jobs() {
    return std::exchange(answer_jobs_, {});
}

// Uses only its arguments, so new answers can be planned while it runs. Every job gives one
// outcome, in order, and no failure text means that the fetched copy may go on to finish_answers.
std::vector<AnswerOutcome> Client::download_answer_jobs(std::vector<AnswerJob> jobs,
                                                        const Transfers &transfers) {
    std::vector<AnswerOutcome> outcomes;
    outcomes.reserve(jobs.size());
    for (auto &job : jobs) {
        AnswerOutcome outcome{std::move(job), std::nullopt};
        const AnswerJob &j = outcome.job;
        // A history goes to its temporary file and a kept file to its part path. The job kinds
        // fill in different fields, so the target is checked before it is used.
        const auto &target = j.kind == AskKind::History ? j.path : j.part_path;
        outcome.failure = [&]() -> std::optional<std::string> {
            if (!target)
                return j.kind == AskKind::History ? "a history answer has no path"
                                                  : "a files answer has no part path";
            if (auto got = transfers.get_encrypted(j.url, j.token, *target, j.sealed_size); !got)
                return got.error().message();
            if (j.kind == AskKind::History)
                return std::nullopt; // checked when it is imported
            std::error_code ec;
            const auto size = std::filesystem::file_size(*target, ec);
            if (ec)
                return j.name + " was fetched but looking at it failed: " + ec.message();
            // The file is compared with the sealed size, because that is the form in which the
            // copy was fetched and is kept.
            if (size != j.sealed_size) {
                // The wrong copy is removed at once. `ec` is reused here only so that a failed
                // removal does not throw; the size mismatch is what gets reported.
                std::filesystem::remove(*target, ec);
                return j.name + " is " + std::to_string(size) + " bytes, not the " +
                       std::to_string(j.sealed_size) +
                       " its message names; the fetched copy was removed";
            }
            std::expected<Bytes, std::string> hash;
            // The hashing runs on a thread of its own, but get() waits for it, so the jobs are
            // still handled one after another. The try block covers both a thread that cannot be
            // started and an exception thrown while hashing. The path is copied into the lambda.
            try {
                hash = std::async(std::launch::async, [p = *target] { return hash_file(p); }).get();
            } catch (const std::exception &e) {
                return std::string("the hashing task failed: ") + e.what();
            }
            if (!hash)
                return j.name + " was fetched but " + hash.error();
            // The two hashes are compared as text, so the message's SHA-256 must be spelled
            // exactly as hex() writes it, including the case of the letters.
            if (hex(*hash) != j.sha256_text.value_or("")) {
                std::filesystem::remove(*target, ec);
                return j.name + " does not match the SHA-256 its message names; the fetched copy "
                                "was removed";
            }
            return std::nullopt;
        }();
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

// Every outcome is settled by itself: a failed one adds a text that names its room, and the rest
// go on. The temporary files of all these outcomes are let go at the end, whether they succeeded
// or not.
std::vector<std::string> Client::finish_answers(std::vector<AnswerOutcome> outcomes) {
    std::vector<std::string> texts;
    for (const auto &outcome : outcomes) {
        const AnswerJob &job = outcome.job;
        auto finished = [&]() -> Result<void> {
            if (outcome.failure)
                return std::unexpected(Error::message_error(*outcome.failure));
            if (job.kind == AskKind::History)
                return finish_history_answer(job);
            if (!job.part_path)
                return std::unexpected(Error::protocol("a files answer has no part path"));
            if (!job.kept_path)
                return std::unexpected(Error::protocol("a files answer has no kept path"));
            if (!job.file_ref)
                return std::unexpected(Error::protocol("a files answer has no file reference"));
            // The rename comes before the store is told, so the store does not call a file kept
            // that is not yet in its place. errno is read straight after the failed call, before
            // another call can change it.
            if (std::rename(job.part_path->c_str(), job.kept_path->c_str()) != 0)
                return std::unexpected(Error::message_error(
                    job.name + " could not be put in its kept place: " +
                    std::error_code(errno, std::generic_category()).message()));
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto kept = store_.mark_file_kept(job.room, *job.file_ref, *now); !kept)
                return std::unexpected(Error::store(kept.error()));
            // Once the file is marked as kept, the record of its ask has done its work. Taking it
            // away also lets ask_linked_history_files ask again if the file is ever gone later.
            if (auto cleared = store_.clear_file_ask(job.room, *job.file_ref); !cleared)
                return std::unexpected(Error::store(cleared.error()));
            return {};
        }();
        if (!finished)
            texts.push_back("the answer about room " + job.room +
                            " could not be taken in: " + finished.error().message());
    }
    // Only these outcomes' temporary files: answers planned meanwhile still need theirs.
    std::erase_if(answer_files_, [&](const TempFile &file) {
        return std::ranges::any_of(outcomes,
                                   [&](const auto &o) { return o.job.path == file.path(); });
    });
    return texts;
}

// Imports the snapshot and then closes the gaps it covers, in that order, so that no place is
// marked as filled before its history is in. The key, hash and size from the note all go to the
// import.
Result<void> Client::finish_history_answer(const AnswerJob &job) {
    if (!job.path)
        return std::unexpected(Error::protocol("a history answer has no path"));
    if (!job.key)
        return std::unexpected(Error::protocol("a history answer has no key"));
    if (!job.sha256)
        return std::unexpected(Error::protocol("a history answer has no hash"));
    // The import fills this with the rooms it found in the snapshot.
    std::set<std::string> held;
    if (auto imported = import_sealed_snapshot(*job.path, *job.key, *job.sha256, job.size, &held);
        !imported)
        return std::unexpected(imported.error());
    // Only a snapshot that holds the room closes its places.
    if (!held.contains(job.room)) {
        // All asked gaps of this room are forgotten, not just the one this job was for, so
        // ask_gaps asks for them again. erase returns the next entry, which is why the loop does
        // not step forward by itself.
        for (auto it = asked_gaps_.begin(); it != asked_gaps_.end();)
            it = std::get<0>(*it) == job.room ? asked_gaps_.erase(it) : std::next(it);
        return std::unexpected(
            Error::protocol("the history answer holds nothing of room " + job.room));
    }
    // Only the overlap of what was asked and what the answer says it covers is closed. Asked for
    // 10 to 50 and answered with 20 to 100, it is 20 to 50.
    const auto from = std::max(job.asked_from, job.answer_from);
    const auto to = std::min(job.asked_to, job.answer_to);
    // With no overlap, such as an answer covering 10 to 10, the imported history stays and the gap
    // is left open, with no error.
    if (from < to)
        if (auto filled = store_.fill_gaps(job.room, from, to); !filled)
            return std::unexpected(Error::store(filled.error()));
    return {};
}

} // namespace net
