/*
 * Writes and reads length-prefixed, big-endian values. Writer appends to one buffer and inserts a
 * vector's length only after its body is written, while an oversized body sets a flag that take()
 * turns into an error. Reader moves a position through a borrowed view, checking the bytes left
 * before each access. The read overloads at the end adapt its methods to the form that the
 * templates in the header call.
 */
#include "mls/codec.h"

#include <string>

namespace mls {

void Writer::u8(std::uint8_t v) {
    out_.push_back(v);
}

void Writer::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::raw(ByteView bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::opaque(ByteView bytes) {
    // Goes through vector() so that the length header is made in one place, finish_vector.
    vector([&](Writer &w) { w.raw(bytes); });
}

// The body already lies from start to the end of the buffer, and the header is inserted in front
// of it. Nested vectors finish first, so an outer length includes the inner headers.
void Writer::finish_vector(std::size_t start) {
    std::size_t n = out_.size() - start;
    std::uint8_t header[4];
    std::size_t header_size;
    if (n > max_vector_length) {
        // No header is written, so the buffer is no longer a valid encoding; the flag is not reset
        // and take() refuses the result.
        too_long_ = true;
        header_size = 0;
    } else if (n <= 0x3f) {
        header[0] = static_cast<std::uint8_t>(n);
        header_size = 1;
    } else if (n <= 0x3fff) {
        // The top two bits give the header size: 00 for one byte, 01 for two, 10 for four. A body
        // of 100 bytes gets 0x40 0x64.
        header[0] = static_cast<std::uint8_t>(0x40 | (n >> 8));
        header[1] = static_cast<std::uint8_t>(n);
        header_size = 2;
    } else {
        header[0] = static_cast<std::uint8_t>(0x80 | (n >> 24));
        header[1] = static_cast<std::uint8_t>(n >> 16);
        header[2] = static_cast<std::uint8_t>(n >> 8);
        header[3] = static_cast<std::uint8_t>(n);
        header_size = 4;
    }
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), header, header + header_size);
}

Result<Bytes> Writer::take() && {
    if (too_long_)
        return fail(Error::Kind::TooLong);
    return std::move(out_);
}

namespace {

std::unexpected<Error> truncated(std::size_t wanted, std::size_t left) {
    return fail(Error::Kind::Truncated,
                "needed " + std::to_string(wanted) + " bytes, " + std::to_string(left) + " left");
}

} // namespace

Result<std::uint8_t> Reader::u8() {
    if (remaining() < 1)
        return truncated(1, remaining());
    return data_[pos_++];
}

Result<std::uint16_t> Reader::u16() {
    if (remaining() < 2)
        return truncated(2, remaining());
    auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

Result<std::uint32_t> Reader::u32() {
    if (remaining() < 4)
        return truncated(4, remaining());
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | data_[pos_++];
    return v;
}

Result<std::uint64_t> Reader::u64() {
    if (remaining() < 8)
        return truncated(8, remaining());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | data_[pos_++];
    return v;
}

Result<Bytes> Reader::raw(std::size_t n) {
    if (remaining() < n)
        return truncated(n, remaining());
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
              data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

Result<std::uint32_t> Reader::length() {
    if (remaining() < 1)
        return truncated(1, 0);
    // Only peeks: the position moves once the whole header is accepted, so a failure here consumes
    // nothing.
    std::uint8_t first = data_[pos_];
    unsigned prefix = first >> 6;
    if (prefix == 3)
        return fail(Error::Kind::BadLengthPrefix);
    // Prefixes 0, 1 and 2 give sizes of 1, 2 and 4 bytes.
    std::size_t size = std::size_t{1} << prefix;
    if (remaining() < size)
        return truncated(size, remaining());
    std::uint32_t v = first & 0x3f;
    for (std::size_t i = 1; i < size; ++i)
        v = (v << 8) | data_[pos_ + i];
    // A length that fits the next smaller form is refused, so each length has one encoding. The
    // bound is 64 for two bytes and 16384 for four: 0x40 0x25 holds 37 and fails.
    if (prefix >= 1 && v < (1u << (8 * (size / 2) - 2)))
        return fail(Error::Kind::NonMinimalLength,
                    std::to_string(v) + " in " + std::to_string(size) + " bytes");
    pos_ += size;
    return v;
}

Result<Bytes> Reader::opaque() {
    std::size_t start = pos_;
    MLS_TRY_ASSIGN(std::uint32_t n, length());
    if (remaining() < n) {
        // Steps back over the header, so a failed call leaves the reader where it began.
        pos_ = start;
        return truncated(n, remaining());
    }
    return raw(n);
}

Result<Reader> Reader::vector() {
    std::size_t start = pos_;
    MLS_TRY_ASSIGN(std::uint32_t n, length());
    if (remaining() < n) {
        pos_ = start;
        return truncated(n, remaining());
    }
    // The new reader looks at the same bytes without copying them, so they must outlive it. It
    // cannot read past the vector's body.
    Reader body(data_.subspan(pos_, n));
    pos_ += n;
    return body;
}

Result<void> Reader::done() const {
    if (!empty())
        return fail(Error::Kind::TrailingData, std::to_string(remaining()) + " bytes");
    return {};
}

Result<void> read(Reader &r, std::uint8_t &v) {
    MLS_TRY_ASSIGN(v, r.u8());
    return {};
}

Result<void> read(Reader &r, std::uint16_t &v) {
    MLS_TRY_ASSIGN(v, r.u16());
    return {};
}

Result<void> read(Reader &r, std::uint32_t &v) {
    MLS_TRY_ASSIGN(v, r.u32());
    return {};
}

Result<void> read(Reader &r, std::uint64_t &v) {
    MLS_TRY_ASSIGN(v, r.u64());
    return {};
}

Result<void> read(Reader &r, Bytes &v) {
    MLS_TRY_ASSIGN(v, r.opaque());
    return {};
}

Result<void> read(Reader &r, Secret &v) {
    MLS_TRY_ASSIGN(Bytes b, r.opaque());
    v = crypto::to_secret(b);
    // The bytes passed through an ordinary buffer, which is wiped so that the secret does not
    // linger in freed memory.
    crypto::wipe(b.data(), b.size());
    return {};
}

Result<bool> read_presence(Reader &r) {
    MLS_TRY_ASSIGN(std::uint8_t p, r.u8());
    // Accepting any non-zero byte as present would give one value several encodings.
    if (p > 1)
        return fail(Error::Kind::BadOptional, "presence byte " + std::to_string(p));
    return p == 1;
}

} // namespace mls
