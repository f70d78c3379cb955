// The TLS presentation language of RFC 9420 section 2.1: big-endian integers, optionals, and
// vectors with the 1/2/4-byte variable-size length of section 2.1.2. Decoding is strict: a
// truncated input, a length running past the end, a non-minimal or reserved length prefix, a
// bad presence byte or leftover bytes are errors, and nothing is read beyond the input.
//
// Each MLS structure T provides `void write(Writer&, const T&)` and
// `Result<void> read(Reader&, T&)`; encode() and decode() below work on any such type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mls/error.h"

namespace mls {

// The largest vector body a length header can describe (2^30 - 1 bytes).
constexpr std::uint32_t max_vector_length = (1u << 30) - 1;

// Appends encoded values to a growing buffer. A vector body longer than max_vector_length is
// remembered and reported by take().
class Writer {
public:
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    // Bytes as they are, without a length (a fixed-size array).
    void raw(ByteView bytes);
    // opaque<V>: a variable-size length then the bytes.
    void opaque(ByteView bytes);
    // A vector whose body is whatever `body` writes, prefixed with the body's length.
    template <class F> void vector(F &&body) {
        std::size_t start = out_.size();
        body(*this);
        finish_vector(start);
    }
    // The encoding, or TooLong when a vector could not be length-prefixed.
    Result<Bytes> take() &&;

private:
    void finish_vector(std::size_t start);
    Bytes out_;
    bool too_long_ = false;
};

// Reads encoded values from a byte view it does not own; every read checks the bounds.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}
    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    // Exactly n bytes (a fixed-size array); Truncated when fewer remain.
    Result<Bytes> raw(std::size_t n);
    // A variable-size length header (RFC 9420 section 2.1.2); Truncated, BadLengthPrefix or
    // NonMinimalLength.
    Result<std::uint32_t> length();
    // opaque<V>; fails as length() does, or Truncated when the body runs past the end.
    Result<Bytes> opaque();
    // The body of a vector as its own reader, skipping this one past it.
    Result<Reader> vector();
    // TrailingData when any byte is left.
    Result<void> done() const;
    bool empty() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    // The bytes consumed so far.
    ByteView consumed() const { return data_.first(pos_); }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// ---- primitive values ----

inline void write(Writer &w, std::uint8_t v) {
    w.u8(v);
}
inline void write(Writer &w, std::uint16_t v) {
    w.u16(v);
}
inline void write(Writer &w, std::uint32_t v) {
    w.u32(v);
}
inline void write(Writer &w, std::uint64_t v) {
    w.u64(v);
}
inline void write(Writer &w, const Bytes &v) {
    w.opaque(v);
}
inline void write(Writer &w, const Secret &v) {
    w.opaque(v);
}
Result<void> read(Reader &r, std::uint8_t &v);
Result<void> read(Reader &r, std::uint16_t &v);
Result<void> read(Reader &r, std::uint32_t &v);
Result<void> read(Reader &r, std::uint64_t &v);
Result<void> read(Reader &r, Bytes &v);
Result<void> read(Reader &r, Secret &v);

// ---- T elements<V> and optional<T> ----

template <class T> void write(Writer &w, const std::vector<T> &v) {
    w.vector([&](Writer &body) {
        for (const auto &e : v)
            write(body, e);
    });
}

template <class T> Result<void> read(Reader &r, std::vector<T> &v) {
    MLS_TRY_ASSIGN(Reader body, r.vector());
    v.clear();
    while (!body.empty()) {
        std::size_t before = body.remaining();
        T e{};
        MLS_TRY(read(body, e));
        if (body.remaining() == before)
            return fail(Error::Kind::UnknownValue, "empty vector element");
        v.push_back(std::move(e));
    }
    return {};
}

template <class T> void write(Writer &w, const std::optional<T> &v) {
    w.u8(v ? 1 : 0);
    if (v)
        write(w, *v);
}

// Reads a presence byte then the value; BadOptional for a presence byte other than 0 or 1.
Result<bool> read_presence(Reader &r);

template <class T> Result<void> read(Reader &r, std::optional<T> &v) {
    MLS_TRY_ASSIGN(bool present, read_presence(r));
    v.reset();
    if (present) {
        T e{};
        MLS_TRY(read(r, e));
        v = std::move(e);
    }
    return {};
}

// ---- enumerations ----

// Reads a one-byte enumeration whose values run from first to last; UnknownValue otherwise.
template <class E> Result<void> read_enum(Reader &r, E &v, E first, E last, const char *what) {
    MLS_TRY_ASSIGN(std::uint8_t raw, r.u8());
    if (raw < static_cast<std::uint8_t>(first) || raw > static_cast<std::uint8_t>(last))
        return fail(Error::Kind::UnknownValue,
                    std::string(what) + " " + std::to_string(static_cast<unsigned>(raw)));
    v = static_cast<E>(raw);
    return {};
}

// ---- whole values ----

// The encoding of v; TooLong when a vector inside is too long for a length header.
template <class T> Result<Bytes> encode(const T &v) {
    Writer w;
    write(w, v);
    return std::move(w).take();
}

// Decodes exactly one T from all of data; TrailingData when bytes are left over.
template <class T> Result<T> decode(ByteView data) {
    Reader r(data);
    T v{};
    MLS_TRY(read(r, v));
    MLS_TRY(r.done());
    return v;
}

} // namespace mls
