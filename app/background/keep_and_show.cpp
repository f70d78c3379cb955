/*
 * Moves files between the relay and this device in alternating locked and unlocked stretches, then
 * reports what went wrong. A job list and the transfer handle are taken under the account's lock,
 * the download runs without it, and the results are finished under the lock once more if the
 * client is still there. run_keep_pieces runs the four pieces one after another and
 * show_keep_problems words their failures; keep_pieces offers the same four separately.
 */
#include "app/background/keep_and_show.h"

#include "app/background/answer_asks.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"

#include <filesystem>
#include <system_error>

namespace commands {
namespace {

// The error code overload keeps a missing file or a failed removal from throwing.
void remove_quietly(const std::filesystem::path &path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

template <class T> void append(std::vector<T> &to, std::vector<T> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace

KeepFailures keep_new_files(state::Account &account) {
    KeepFailures failures;
    for (int pass = 0; pass < keep_passes; ++pass) {
        std::unique_lock lock(account.mutex);
        state::Inner &inner = account.inner;
        if (!inner.client)
            return failures;
        // Pass 0 takes what is queued already. Planning here lets a later pass pick up more, and
        // the loop ends at the first pass that finds the queue empty.
        if (pass > 0)
            append(failures, inner.client->plan_keep_arrivals());
        auto jobs = inner.client->take_keep_jobs();
        if (jobs.empty())
            return failures;
        // Fetched under the lock, so that the download can run without inner.client, which may be
        // gone by the time the lock is back.
        const net::Transfers transfers = inner.client->transfers();
        lock.unlock();

        auto outcomes = net::Client::download_keep_jobs(std::move(jobs), transfers);

        lock = lock_after_transfers(account);
        if (!inner.client) {
            // Gone for good: nothing will finish these, so nothing fetched stays behind.
            for (const auto &outcome : outcomes)
                remove_quietly(outcome.job.part_path);
            return failures;
        }
        append(failures, inner.client->finish_keep_jobs(std::move(outcomes)));
    }
    return failures;
}

std::vector<std::string> ask_linked_history(state::Account &account) {
    std::lock_guard lock(account.mutex);
    if (!account.inner.client)
        return {};
    return account.inner.client->ask_linked_history_files();
}

// Follows the same order of taking, downloading and finishing as keep_new_files, but makes a
// single pass.
std::vector<std::string> fetch_answers(state::Account &account) {
    std::unique_lock lock(account.mutex);
    state::Inner &inner = account.inner;
    if (!inner.client)
        return {};
    auto jobs = inner.client->take_answer_jobs();
    if (jobs.empty())
        return {};
    const net::Transfers transfers = inner.client->transfers();
    lock.unlock();

    auto outcomes = net::Client::download_answer_jobs(std::move(jobs), transfers);

    lock = lock_after_transfers(account);
    if (!inner.client) {
        // An outcome may name a part file, a finished file, both or neither, so each path is
        // checked before removal.
        for (const auto &outcome : outcomes)
            for (const auto *path : {&outcome.job.part_path, &outcome.job.path})
                if (*path)
                    remove_quietly(**path);
        return {};
    }
    return inner.client->finish_answers(std::move(outcomes));
}

bool KeepProblems::empty() const {
    return kept.empty() && linked.empty() && answering.empty() && taken_in.empty();
}

KeepProblems run_keep_pieces(state::Account &account) {
    KeepProblems p;
    p.kept = keep_new_files(account);
    p.linked = ask_linked_history(account);
    p.answering = answer_asks(account);
    p.taken_in = fetch_answers(account);
    return p;
}

void show_keep_problems(state::Account &account, const KeepProblems &problems) {
    if (problems.empty())
        return;
    std::lock_guard lock(account.mutex);
    state::Inner &inner = account.inner;
    // Used with the lock held, which keeps inner.client in place between the check and the use of
    // its store.
    auto emit = [&](const std::string &text) {
        ui_error::emit_error(inner.client ? readable(inner.client->store(), text) : text);
    };
    for (const auto &[file, error] : problems.kept)
        emit("the file " + file + " could not be kept: " + error);
    for (const auto *texts : {&problems.linked, &problems.answering, &problems.taken_in})
        for (const auto &text : *texts)
            emit(text);
}

void keep_and_show(state::AppState &app) {
    show_keep_problems(*app.account, run_keep_pieces(*app.account));
}

KeepPieces keep_pieces() {
    KeepPieces p;
    p.keep_new_files = [](state::AppState &app) { return keep_new_files(*app.account); };
    p.ask_linked_history = [](state::AppState &app) { return ask_linked_history(*app.account); };
    p.answer_asks = [](state::AppState &app) { return answer_asks(*app.account); };
    p.fetch_answers = [](state::AppState &app) { return fetch_answers(*app.account); };
    return p;
}

} // namespace commands
