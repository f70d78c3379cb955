// Room "r" of n members in two real stores: the sender's store made it and confirmed the change,
// the receiver's store joined from the Welcome; the other members exist only in the tree.
#pragma once

#include "bench/packages.h"
#include "bench/steps.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace bench_support {

inline store::Store device_store(const test_support::TempDir &dir, const std::string &name,
                                 std::string_view identity) {
    auto s = must(store::Store::open(dir / name, test_support::key(), false), "opening a store");
    must(s.create_identity(identity), "making the identity");
    return s;
}

struct JoinedRoom {
    test_support::TempDir dir;
    store::Store sender = device_store(dir, "a.db", "alice/laptop");
    store::Store receiver = device_store(dir, "b.db", "bob/desk");

    explicit JoinedRoom(int n) {
        must(sender.create_room("r", "r"), "making the room");
        std::vector<mls::Bytes> kps{must(receiver.key_package(), "the receiver's key package")};
        for (int i = 2; i < n; ++i)
            kps.push_back(throwaway_key_package("member" + std::to_string(i) + "/desk"));
        auto change = must(sender.send_change("r", "ch", kps, {}, 1), "sending the change");
        {
            auto tx = must(db::Transaction::immediate(sender.conn()), "beginning");
            auto p = sender.provider();
            must(rooms::confirm_in(p, sender.conn(), "r"), "confirming the change");
            must(tx.commit(), "committing");
        }
        const room_check::VouchCheck vouched = [](const room_check::Added &) { return true; };
        must(receiver.join_room("r", "r", *change.welcome, 1, change.commit, vouched), "joining");
    }
};

} // namespace bench_support
