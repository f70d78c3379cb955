/*
 * Folds one sync report into another by moving the later report's strings over, so that the
 * reports of several passes end up as one.
 */
#include "core/sync/report.h"

#include <iterator>

namespace net {

namespace {
// Leaves `from` at its old length with moved-from elements, so it must not be read afterwards. The
// two must be different vectors, since insert may not take a range from its own vector.
template <class T> void append(std::vector<T> &to, std::vector<T> &from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
} // namespace

// Each field is merged by name: a new field of SyncReport needs a line here, or its later value is
// lost.
void SyncReport::merge(SyncReport b) {
    append(unreadable_entries, b.unreadable_entries);
    append(failed_posts, b.failed_posts);
    append(failed_post_reasons, b.failed_post_reasons);
    append(welcome_failures, b.welcome_failures);
    append(bad_welcomes, b.bad_welcomes);
    append(bad_welcome_failures, b.bad_welcome_failures);
    append(room_failures, b.room_failures);
    append(away_newcomers, b.away_newcomers);
    append(dropped_changes, b.dropped_changes);
    append(rejoins_refused, b.rejoins_refused);
    append(removals_carried, b.removals_carried);
    append(removals_refused, b.removals_refused);
    append(stranded_readded, b.stranded_readded);
    append(stranded_refused, b.stranded_refused);
    append(key_reset_people, b.key_reset_people);
    append(take_back_problems, b.take_back_problems);
    append(posting_waits, b.posting_waits);
    append(keep_failures, b.keep_failures);
    append(ask_notes, b.ask_notes);
    // An empty later error keeps the earlier one.
    if (b.key_reset_error)
        key_reset_error = std::move(b.key_reset_error);
    if (b.key_package_problem)
        key_package_problem = std::move(b.key_package_problem);
    messages_received += b.messages_received;
    own_changes_confirmed += b.own_changes_confirmed;
    welcomes_delivered += b.welcomes_delivered;
    must_rejoin = must_rejoin || b.must_rejoin;
    waiting_repair = waiting_repair || b.waiting_repair;
}

} // namespace net
