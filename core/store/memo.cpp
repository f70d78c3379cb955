/*
 * Keeps answers of earlier reads in memory and drops them once the database's change mark has
 * moved. current() compares the marks and has to give true before quiet() or fact() is asked.
 * Member lists survive a new mark, because each lookup compares their group and token instead.
 * Each of the three maps is emptied whole when it is full.
 */
#include "core/store/memo.h"
#include "core/store/store.h"

#include "crypto/crypto.h"

namespace store {

namespace {
// Past these many rooms the memory starts afresh.
constexpr std::size_t room_limit = 4096;
} // namespace

StoreMemo &Store::memo() {
    if (!memo_)
        memo_ = std::make_shared<StoreMemo>();
    return *memo_;
}

Result<bool> StoreMemo::current(db::Connection &conn) {
    // Reads inside an open transaction may see changes that a rollback undoes, so nothing is
    // compared or forgotten here.
    if (!conn.settled())
        return false;
    auto mark = conn.change_mark();
    if (!mark)
        return std::unexpected(StoreError(mark.error()));
    // The mark starts out empty, so the first call always lands here.
    if (mark_ != *mark) {
        identity.reset();
        quiet_.clear();
        facts_.clear();
        mark_ = *mark;
    }
    return true;
}

bool StoreMemo::quiet(QuietCall call, std::string_view room, const Bytes &inputs,
                      std::int64_t now) const {
    auto it = quiet_.find({call, std::string(room)});
    return it != quiet_.end() && it->second.inputs == inputs && now >= it->second.at;
}

void StoreMemo::note_quiet(QuietCall call, std::string_view room, Bytes inputs, std::int64_t at) {
    if (quiet_.size() >= room_limit)
        quiet_.clear();
    quiet_[{call, std::string(room)}] = Quiet{std::move(inputs), at};
}

std::optional<std::int64_t> StoreMemo::fact(RoomFact what, std::string_view room) const {
    auto it = facts_.find(room);
    if (it == facts_.end())
        return std::nullopt;
    // The room can be known while this slot is still empty, because another of its facts was kept.
    return it->second[static_cast<std::size_t>(what)];
}

void StoreMemo::keep_fact(RoomFact what, std::string_view room, std::int64_t value) {
    auto it = facts_.find(room);
    if (it == facts_.end()) {
        if (facts_.size() >= room_limit)
            facts_.clear();
        it = facts_.emplace(std::string(room), decltype(facts_)::mapped_type{}).first;
    }
    it->second[static_cast<std::size_t>(what)] = value;
}

const std::vector<std::string> *StoreMemo::members(std::string_view room, const Bytes &group,
                                                   const Bytes &token) const {
    auto it = members_.find(room);
    if (it == members_.end() || it->second.group != group || it->second.token != token)
        return nullptr;
    return &it->second.list;
}

void StoreMemo::keep_members(std::string_view room, Bytes group, Bytes token,
                             std::vector<std::string> list) {
    if (members_.size() >= room_limit)
        members_.clear();
    members_.insert_or_assign(std::string(room),
                              Members{std::move(group), std::move(token), std::move(list)});
}

Bytes inputs_hash(const std::vector<std::string_view> &texts) {
    Bytes all;
    for (auto text : texts) {
        // Each length goes first as eight bytes, lowest first, so that {"ab","c"} and {"a","bc"}
        // give different hashes.
        const std::uint64_t n = text.size();
        for (int i = 0; i < 8; ++i)
            all.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        all.insert(all.end(), text.begin(), text.end());
    }
    return crypto::sha256(all);
}

} // namespace store
