// Keeping received files: planning keep jobs after a sync, downloading them without the client,
// finishing them into their kept places, recording failures with growing pauses, and keeping
// one file on request.
#include "core/files/keeping.h"

#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/store/windows.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

namespace net {

namespace {

// Counts only jobs that begin_keep could prepare. Files that are skipped or fail use up none of
// the four places, so one pass may send more than four requests.
constexpr std::size_t jobs_per_plan = 4;
// Compared word for word with the text of a Refused error from begin_keep. If the two texts drift
// apart, a lost file is recorded as an ordinary failure with a pause.
constexpr const char *lost_text = "the server no longer has it";

// The pause after `count` failures in a row.
std::int64_t pause_after(std::uint32_t count) {
    // The count is the one stored before the present failure, and the values are milliseconds: the
    // first failure waits one minute, the second ten minutes, the third an hour, and the fourth
    // and later ones a day.
    switch (count) {
    case 0:
        return 60'000;
    case 1:
        return 600'000;
    case 2:
        return 3'600'000;
    default:
        return 86'400'000;
    }
}

// Needs b to be zero or more: the test subtracts b from the maximum so that it cannot itself
// overflow, which a negative b would break.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (a > std::numeric_limits<std::int64_t>::max() - b)
        return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// The answer of the keep rules for one time: fetched for forever and days.
bool fetches(const std::optional<keep::KeepTime> &time) {
    return time && time->fetches();
}

} // namespace

bool keep_would_fetch(store::Store &store, const store::FileKeeping &row) {
    const auto kind = keep::FileKind::of(row.file.type);
    // Two tests in one: the read must succeed and a time must be set. A room set to zero days
    // therefore answers false even when the device keeps forever, while a failed read falls
    // through to the device's time.
    if (auto own = keep::room_keep(store, row.room, kind); own && *own)
        return fetches(*own);
    auto device = keep::device_keep(store, kind);
    return device && fetches(*device);
}

// First of four steps: this queues jobs, take_keep_jobs hands them out, download_keep_jobs fetches
// them, and finish_keep_jobs puts them in place and frees them. What it returns are the problems
// worth telling the user, not the jobs.
std::vector<KeepProblem> Client::plan_keep_arrivals() {
    // An agent plans nothing, and neither does a client that cannot tell whether it is one.
    auto agent = own_is_agent();
    if (!agent || *agent)
        return {};
    std::vector<KeepProblem> problems;
    const std::int64_t now = keep_clock_ ? keep_clock_() : now_ms().value_or(0);
    // A failure whose text is already stored for the file gives no problem here, so repeated
    // passes do not report it again.
    auto record = [&](const store::FileKeeping &row, const std::string &text, bool pause) {
        if (auto problem = note_keep_failure(row.room, row.file.ref, row.file.name, text, pause))
            problems.push_back(std::move(*problem));
    };
    // Only the due candidates are read (through an index of the files neither kept nor gone),
    // so a pass costs what it may fetch, not every file the store ever received.
    auto rows = store::keep_candidates(store_, now);
    if (!rows) {
        problems.emplace_back("the files of this device", rows.error().message());
        return problems;
    }
    std::size_t queued = 0;
    for (const auto &row : *rows) {
        if (queued == jobs_per_plan)
            break;
        // The part file's path follows from room and reference, so a second job for the same file
        // would write into the first one's part file.
        if (keep_busy(row.room, row.file.ref))
            continue;
        const auto kind = keep::FileKind::of(row.file.type);
        auto time = keep::room_keep(store_, row.room, kind);
        // The outer layer says whether the read worked, the inner one whether a time is set. The
        // device is asked only when the room was read and has no time; a failed room read is
        // reported instead of being covered by the device's time.
        if (time && !*time)
            time = keep::device_keep(store_, kind);
        if (!time) {
            // Recorded without a pause: the next attempt is set to now and the failure count goes
            // back to 0, because no transfer was tried.
            record(row, time.error().message(), false);
            continue;
        }
        if (!*time) {
            record(row,
                   "the keep time for " + std::string(kind.words()) +
                       " on this device is not set, so nothing was fetched",
                   false);
            continue;
        }
        if (!(*time)->fetches())
            continue;
        auto job = begin_keep(row);
        if (!job) {
            const Error &e = job.error();
            if (!(e.kind() == Error::Kind::Refused && e.text() == lost_text))
                record(row, e.message(), true);
            continue;
        }
        keep_queue_.push_back(std::move(*job));
        ++queued;
    }
    return problems;
}

// Runs from local checks to the relay: a bad hash, key or room id ends it before any request is
// sent.
Result<KeepJob> Client::begin_keep(const store::FileKeeping &row) {
    auto sha = fixed32(row.file.sha256, "sha256");
    if (!sha)
        return std::unexpected(sha.error());
    auto key = fixed32(row.file.key, "key");
    if (!key)
        return std::unexpected(key.error());
    auto kept = keep::kept_path(store_, row.room, row.file.ref);
    if (!kept)
        return std::unexpected(Error::store(kept.error()));
    // The folder must exist before the job leaves, since the download writes its part file there
    // and the finishing rename stays inside it.
    if (kept->has_parent_path())
        if (auto made = create_private_dir(kept->parent_path()); !made)
            return std::unexpected(made.error());
    json::Sorted body = json::Sorted::object();
    body["room"] = row.room;
    body["ref"] = row.file.ref;
    auto reply = request("fileGet", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // Marking the file gone does not end the method; the same reply is still decoded below and
    // gives the error the caller sees. Only a failed marking returns early.
    if (reply->err && *reply->err == "no such file")
        if (auto marked = store_.mark_file_gone(row.room, row.file.ref); !marked)
            return std::unexpected(Error::store(marked.error()));
    auto got = file_get_answer(*reply);
    if (!got)
        return std::unexpected(got.error());
    const std::uint64_t sealed = files::encrypted_size(row.file.size);
    // The plain size in the message fixes the sealed size, so a differing file is refused before a
    // byte of it is downloaded.
    if (got->size != sealed)
        return std::unexpected(Error::file(row.file.name + " is " + std::to_string(got->size) +
                                           " bytes on the server, but its message names a file "
                                           "that seals to " +
                                           std::to_string(sealed)));
    KeepJob job;
    job.room = row.room;
    job.file_ref = row.file.ref;
    job.name = row.file.name;
    job.kept_path = *kept;
    // The same name for each job of this file, which lets a later job resume what an earlier one
    // left.
    job.part_path = sidecar(*kept, ".part");
    job.url = file_address(base_, row.room, row.file.ref);
    job.token = std::move(got->token);
    job.sealed_size = sealed;
    job.size = row.file.size;
    job.key = std::move(*key);
    // Compared with the hash of the part file as downloaded, so it covers the sealed bytes.
    // Neither the download nor the finishing uses the key; the copy is stored sealed.
    job.sha256 = std::move(*sha);
    return job;
}

std::vector<KeepJob> Client::take_keep_jobs() {
    std::vector<KeepJob> jobs = std::move(keep_queue_);
    keep_queue_.clear();
    // From here until finish_keep_jobs the file counts as busy. Jobs taken must come back through
    // that method even when they failed, or planning keeps skipping their files.
    for (const auto &job : jobs)
        keep_in_progress_.emplace(job.room, job.file_ref);
    return jobs;
}

// Covers both stages of a job: waiting in the queue, and taken but not yet finished.
bool Client::keep_busy(std::string_view room, std::string_view file_ref) const {
    if (keep_in_progress_.contains({std::string(room), std::string(file_ref)}))
        return true;
    for (const auto &job : keep_queue_)
        if (job.room == room && job.file_ref == file_ref)
            return true;
    return false;
}

std::vector<KeepOutcome> Client::download_keep_jobs(std::vector<KeepJob> jobs,
                                                    const Transfers &transfers) {
    std::vector<KeepOutcome> outcomes;
    outcomes.reserve(jobs.size());
    for (auto &job : jobs) {
        // The job is moved into its outcome, so the code below reads it through j; the loop's own
        // variable no longer holds it. Each job yields one outcome, and a failure does not stop
        // the rest.
        KeepOutcome outcome{std::move(job), std::nullopt};
        const KeepJob &j = outcome.job;
        // A body that did not come whole stays in the part file for the next job to resume;
        // only a complete body that is wrong is thrown away.
        bool wrong_body = false;
        if (auto got = transfers.get_encrypted(j.url, j.token, j.part_path, j.sealed_size); !got) {
            outcome.failure = got.error().message();
        } else {
            std::error_code ec;
            std::uint64_t on_disk = std::filesystem::file_size(j.part_path, ec);
            // An unreadable size counts as 0 bytes and so normally ends as a size mismatch.
            if (ec)
                on_disk = 0;
            if (on_disk != j.sealed_size) {
                outcome.failure = j.name + " is " + std::to_string(on_disk) + " bytes, not the " +
                                  std::to_string(j.sealed_size) +
                                  " the file store said; the fetched copy was removed";
                wrong_body = true;
            } else if (auto digest = hash_file(j.part_path); !digest) {
                // The file could not be read for hashing, which does not prove its content wrong,
                // so the part file stays.
                outcome.failure = j.name + " was fetched but " + digest.error();
            } else if (*digest != j.sha256) {
                outcome.failure = j.name + " does not match its hash; the fetched copy was removed";
                wrong_body = true;
            }
        }
        if (wrong_body)
            remove_if_there(j.part_path);
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::vector<KeepProblem> Client::finish_keep_jobs(std::vector<KeepOutcome> outcomes) {
    std::vector<KeepProblem> problems;
    const std::int64_t now = keep_clock_ ? keep_clock_() : now_ms().value_or(0);
    auto record = [&](const KeepJob &job, const std::string &text) {
        if (auto problem = note_keep_failure(job.room, job.file_ref, job.name, text, true))
            problems.push_back(std::move(*problem));
    };
    for (auto &outcome : outcomes) {
        const KeepJob &job = outcome.job;
        // Done before the outcome is looked at, so failed files can be planned again too.
        keep_in_progress_.erase({job.room, job.file_ref});
        if (outcome.failure) {
            record(job, *outcome.failure);
            continue;
        }
        if (std::rename(job.part_path.c_str(), job.kept_path.c_str()) != 0) {
            // The reason is taken before the removal, which may overwrite errno.
            const std::string why = errno_text(errno);
            remove_if_there(job.part_path);
            record(job, "the file could not be put in its kept place: " + why);
            continue;
        }
        // The row is marked only once the file is in its place. If marking fails, the file stays
        // there and the problem is returned directly, with no pause recorded.
        if (auto marked = store_.mark_file_kept(job.room, job.file_ref, now); !marked)
            problems.emplace_back(job.name, marked.error().message());
    }
    return problems;
}

std::optional<KeepProblem> Client::note_keep_failure(std::string_view room,
                                                     std::string_view file_ref,
                                                     std::string_view subject,
                                                     std::string_view failure, bool pause) {
    auto earlier = store_.file_keep_failure(room, file_ref);
    // A failed read of the earlier failure is treated as none, so the count starts at 0.
    std::optional<store::KeepFailure> last = earlier ? *earlier : std::nullopt;
    const std::uint32_t count = last ? last->count : 0;
    const std::int64_t now = keep_clock_ ? keep_clock_() : now_ms().value_or(0);
    std::int64_t next = now;
    std::uint32_t new_count = 0;
    if (pause) {
        // With a stored count of 2 and now at 1'000'000, the next attempt is at 4'600'000 and the
        // new count is 3.
        next = saturating_add(now, pause_after(count));
        new_count = count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
    }
    // The reference alone may match rows of other rooms, so the message's room is checked as well.
    auto stored =
        store_.conn().run("UPDATE message_files SET keep_failed_reason = ?1, keep_next_at = ?2,"
                          " keep_fail_count = ?3 WHERE file_ref = ?4 AND EXISTS (SELECT 1"
                          " FROM messages m WHERE m.id = message_files.message_id AND m.room = ?5)",
                          failure, next, static_cast<std::int64_t>(new_count), file_ref, room);
    if (!stored)
        return KeepProblem{std::string(subject),
                           std::string(failure) + " (and the failure could not be recorded: " +
                               store::StoreError(stored.error()).message() + ")"};
    // The row above has been updated either way; only the report is held back while the text stays
    // the same.
    if (last && last->reason == failure)
        return std::nullopt;
    return KeepProblem{std::string(subject), std::string(failure)};
}

// Unlike keep_would_fetch, this passes read errors on. The device's time is read first, so its
// failure is returned even for a room with its own time.
store::Result<bool> Client::keep_allowed(std::string_view room, std::string_view media_type) {
    const auto kind = keep::FileKind::of(media_type);
    auto device = keep::device_keep(store_, kind);
    if (!device)
        return std::unexpected(device.error());
    auto own = keep::room_keep(store_, room, kind);
    if (!own)
        return std::unexpected(own.error());
    // The room's time replaces the device's altogether, and with neither set the answer is false.
    return fetches(*own ? *own : *device);
}

} // namespace net
