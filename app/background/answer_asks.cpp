/*
 * Works through the queued asks in passes: plan under the account lock, upload without it, lock
 * again to finish. Problems from planning and finishing gather in one list, which each exit
 * returns, and a pass that yields no jobs ends the work.
 */
#include "app/background/answer_asks.h"

#include "app/common/commands.h"
#include "app/state/state.h"

namespace commands {

std::vector<std::string> answer_asks(state::Account &account) {
    std::vector<std::string> problems;
    auto add = [&](std::vector<std::string> texts) {
        problems.insert(problems.end(), std::make_move_iterator(texts.begin()),
                        std::make_move_iterator(texts.end()));
    };
    for (int pass = 0; pass < answer_passes; ++pass) {
        std::unique_lock lock(account.mutex);
        state::Inner &inner = account.inner;
        if (!inner.client)
            return problems;
        // Asks pushed while the last pass uploaded are queued before planning.
        inner.client->drain_incoming();
        add(inner.client->plan_ask_answers());
        auto jobs = inner.client->take_ask_answer_jobs();
        if (jobs.empty())
            return problems;
        // Fetched while the lock is held, because the client may be gone once it is released; the
        // uploads use this handle instead.
        const net::Transfers transfers = inner.client->transfers();
        lock.unlock();

        auto outcomes = net::Client::upload_ask_answers(transfers, std::move(jobs));

        lock = lock_after_transfers(account);
        if (!inner.client)
            return problems; // gone for good: the uploads are not answered
        add(inner.client->finish_ask_answers(std::move(outcomes)));
    }
    return problems;
}

} // namespace commands
