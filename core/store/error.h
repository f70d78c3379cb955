// The error of every store operation.
#pragma once

#include "core/store/db.h"

#include <cstdint>
#include <expected>
#include <string>

namespace store {

class StoreError {
public:
    enum class Kind { NotFound, AlreadyExists, WrongKey, Refused, Stuck, Db };

    static StoreError not_found(std::string path) { return {Kind::NotFound, std::move(path)}; }
    static StoreError already_exists(std::string path) {
        return {Kind::AlreadyExists, std::move(path)};
    }
    static StoreError wrong_key() { return {Kind::WrongKey, {}}; }
    static StoreError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    static StoreError stuck(std::string room, std::uint64_t seq, std::string why) {
        StoreError e{Kind::Stuck, std::move(why)};
        e.room_ = std::move(room);
        e.seq_ = seq;
        return e;
    }
    static StoreError db(std::string text) { return {Kind::Db, std::move(text)}; }
    // A failed statement of the database library becomes Db with the engine's text.
    StoreError(const db::Error& e) : kind_(Kind::Db), text_(e.text) {}

    Kind kind() const { return kind_; }
    // The path (NotFound, AlreadyExists), the text (Refused, Db) or the reason (Stuck).
    const std::string& text() const { return text_; }
    const std::string& room() const { return room_; }
    std::uint64_t seq() const { return seq_; }

    // The display text, e.g. "no store at /x/store.db" or "refused: ...".
    std::string message() const;
    // The variant's name with its payload: NotFound("/x"), WrongKey,
    // Stuck { room: "r", seq: 3, why: "w" }.
    std::string debug() const;

    bool operator==(const StoreError&) const = default;

private:
    StoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::string room_;
    std::uint64_t seq_ = 0;
};

template <class T> using Result = std::expected<T, StoreError>;

// A database failure as a failed store result.
inline std::unexpected<StoreError> db_failure(const db::Error& e) { return std::unexpected(StoreError(e)); }

// The failure of a failed store result, as a result of another type.
template <class T> std::unexpected<StoreError> failure_of(const Result<T>& r) { return std::unexpected(r.error()); }

// The result as it is; a failure first rolls back the transaction the connection is in.
template <class T> Result<T> rolled_back_on_failure(db::Connection& conn, Result<T> r) {
    if (!r && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return r;
}

// Wraps a database result into a store result.
template <class T> Result<T> lift(db::Result<T>&& r) {
    if (!r) return std::unexpected(StoreError(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace store
