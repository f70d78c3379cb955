/*
 * Gives each lookup a thread and an entry in one process-wide list guarded by a mutex. A finished
 * thread flags its entry under that mutex and signals; a later start_lookup or join_lookups takes
 * the flagged entries out and joins their threads.
 */
#include "core/net/lookups.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace net {

namespace {

struct Lookup {
    std::thread thread;
    bool ended = false;
};

struct Lookups {
    std::mutex mutex;
    std::condition_variable ended;
    std::list<Lookup> running;
};

Lookups &lookups() {
    static Lookups *all = new Lookups; // joined by the program's exit, never destroyed
    return *all;
}

// Takes the ended lookups out of the list; their joins then return at once.
std::list<Lookup> take_ended(Lookups &all) {
    std::list<Lookup> ended;
    for (auto it = all.running.begin(); it != all.running.end();) {
        // Taken before the splice, which moves the node and would leave `it` walking the other
        // list.
        auto next = std::next(it);
        if (it->ended)
            ended.splice(ended.end(), all.running, it);
        it = next;
    }
    return ended;
}

void join_all(std::list<Lookup> &list) {
    for (Lookup &l : list)
        l.thread.join();
}

} // namespace

void start_lookup(std::function<void()> lookup) {
    Lookups &all = lookups();
    std::list<Lookup> ended;
    {
        // Held until entry.thread is assigned, so a lookup that finishes at once cannot be flagged
        // and joined before its handle is stored.
        std::lock_guard lock(all.mutex);
        ended = take_ended(all);
        Lookup &entry = all.running.emplace_back();
        try {
            entry.thread = std::thread([&all, &entry, lookup = std::move(lookup)] {
                lookup();
                std::lock_guard done(all.mutex);
                entry.ended = true;
                all.ended.notify_all();
            });
        } catch (...) {
            // An entry without a thread would never be flagged, and join_lookups would wait on it.
            // The ended threads are joined here too, since destroying a joinable std::thread
            // terminates the program.
            all.running.pop_back();
            join_all(ended);
            throw;
        }
    }
    join_all(ended);
}

bool join_lookups(std::optional<std::chrono::milliseconds> bound) {
    Lookups &all = lookups();
    std::unique_lock lock(all.mutex);
    const auto every_one_ended = [&] {
        return std::all_of(all.running.begin(), all.running.end(),
                           [](const Lookup &l) { return l.ended; });
    };
    if (bound)
        all.ended.wait_for(lock, *bound, every_one_ended);
    else
        all.ended.wait(lock, every_one_ended);
    std::list<Lookup> ended = take_ended(all);
    const bool every = all.running.empty();
    lock.unlock();
    join_all(ended);
    return every;
}

} // namespace net
