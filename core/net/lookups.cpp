#include "core/net/lookups.h"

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
        std::lock_guard lock(all.mutex);
        ended = take_ended(all);
        Lookup &entry = all.running.emplace_back();
        try {
            entry.thread = std::thread([&all, &entry, lookup = std::move(lookup)] {
                lookup();
                std::lock_guard done(all.mutex);
                entry.ended = true;
            });
        } catch (...) {
            all.running.pop_back();
            join_all(ended);
            throw;
        }
    }
    join_all(ended);
}

void join_lookups() {
    Lookups &all = lookups();
    std::unique_lock lock(all.mutex);
    while (!all.running.empty()) {
        std::list<Lookup> taken;
        taken.splice(taken.end(), all.running);
        lock.unlock();
        join_all(taken);
        lock.lock();
    }
}

} // namespace net
