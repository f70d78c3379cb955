/*
 * Seals a file into AES-256-GCM pieces and opens it again, checking piece order, plain size and
 * the SHA-256 of the sealed bytes. Each piece's nonce holds its index and whether it is the last,
 * so cut or reordered pieces do not open. encrypt and decrypt handle a whole file in one call,
 * while Sealer and Opener do the same as a stream. Both ways of opening go through Walker, which
 * reads one piece ahead to find the last. The kept-key forms put a random salt in front and derive
 * a key for each file from it. Plain bytes can be given out before the final checks, so a caller
 * must drop them if a later step fails.
 */
#include "core/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace files {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::string text_of(std::error_code ec) {
    return ec.message();
}

// A wrong key length, a failed derivation and a cipher that could not be made all give this one
// error.
FileError no_cipher() {
    return FileError::damaged("the file key did not make an AES-256-GCM cipher");
}

Result<crypto::AesGcm> make_cipher(std::span<const std::uint8_t> key) {
    if (key.size() != key_size)
        return std::unexpected(no_cipher());
    auto gcm = crypto::AesGcm::make(key);
    if (!gcm)
        return std::unexpected(no_cipher());
    return std::move(*gcm);
}

// Derives the key for one file from the long-lived kept key and the file's salt. Piece nonces
// start from index 0 in every file, so sealing several files directly with the kept key would
// repeat nonces, which breaks AES-GCM.
Result<crypto::Secret> derive_file_key(std::span<const std::uint8_t> kept_key,
                                       std::span<const std::uint8_t> salt) {
    if (kept_key.size() != key_size)
        return std::unexpected(no_cipher());
    auto k = crypto::hkdf(salt, kept_key, crypto::view(file_key_label), key_size);
    if (!k)
        return std::unexpected(no_cipher());
    return std::move(*k);
}

// Walks the sealed pieces of one file: each call opens the next piece, reading one piece ahead
// to learn whether the current one is the last.
struct Walker {
    crypto::AesGcm gcm;
    // The hash covers the sealed bytes, the size counts the plain ones.
    Bytes expected_sha;
    std::uint64_t expected_size;
    crypto::Sha256 hash;
    std::uint64_t plain_count = 0;
    std::uint64_t index = 0;
    // cur is the piece to open, next the one read ahead; they are swapped after each step, so both
    // buffers are reused.
    Bytes cur;
    Bytes next;
    bool started = false;
    // True when reading cur already reached the end of the file, so there is nothing to read
    // ahead.
    bool ended = false;

    Walker(crypto::AesGcm g, std::span<const std::uint8_t> sha, std::uint64_t size)
        : gcm(std::move(g)), expected_sha(sha.begin(), sha.end()), expected_size(size) {
        cur.reserve(sealed_piece_size);
        next.reserve(sealed_piece_size);
    }

    // Opens the next piece into `plain`; gives whether it was the last.
    Result<bool> open_next(File &in, Bytes &plain) {
        // The first call has no piece read ahead yet, so it fills cur itself.
        if (!started) {
            auto e = read_sealed(in, cur);
            if (!e)
                return std::unexpected(e.error());
            ended = *e;
            started = true;
            // Even an empty plain file seals to one piece holding just its tag, so a file without
            // bytes cannot be whole.
            if (cur.empty())
                return std::unexpected(FileError::damaged("the encrypted file has no pieces"));
        }
        bool last = ended;
        bool next_ended = true;
        next.clear();
        if (!ended) {
            auto e = read_sealed(in, next);
            if (!e)
                return std::unexpected(e.error());
            next_ended = *e;
            // A full piece may still be the last. With exactly two full pieces, the second call
            // finds ended false, reads nothing into next and so takes cur as the last one.
            last = next.empty();
        }
        // The hash takes the sealed bytes in file order, tags included, just as the sealing side
        // does.
        hash.update(cur);
        if (cur.size() < tag_size)
            return std::unexpected(FileError::damaged("a piece is " + std::to_string(cur.size()) +
                                                      " bytes, shorter than its " +
                                                      std::to_string(tag_size) + "-byte tag"));
        // The nonce is built from the position found here. If the file was cut after piece 3, that
        // piece is opened as the last although it was sealed as a middle one, and it fails.
        auto nonce = nonce_bytes(index, last);
        plain.resize(cur.size() - tag_size);
        if (!gcm.open_into(nonce, {}, cur, plain)) {
            plain.clear();
            if (last)
                return std::unexpected(FileError::damaged(
                    "the last piece did not open: the file was cut off, changed or sealed with "
                    "another key"));
            return std::unexpected(FileError::damaged(
                "piece " + std::to_string(index) +
                " did not open: the file was changed, reordered or sealed with another key"));
        }
        plain_count += plain.size();
        index += 1;
        std::swap(cur, next);
        // next becomes cur, so what its read learned about the end moves along with it. Callers
        // must stop once true is returned, since cur is then empty.
        ended = next_ended;
        return last;
    }

    // The checks after the last piece: size first, then hash.
    Result<void> final_checks() {
        // A wrong size is reported before the hash is finished, so it comes back as WrongSize even
        // when the hash differs too.
        if (plain_count != expected_size)
            return std::unexpected(FileError::wrong_size(expected_size, plain_count));
        Bytes digest = hash.finish();
        if (!crypto::equal(digest, expected_sha))
            return std::unexpected(FileError::hash_mismatch());
        return {};
    }
};

// Reads up to out.size() bytes, stopping early only at the end of the file.
std::expected<std::size_t, std::error_code> read_full(File &f, std::span<std::uint8_t> out) {
    // One read may give fewer bytes than asked for. Looping until out is full or the file ends
    // matters, because read_sealed takes a short result to mean the end of the file.
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = f.read_some(out.subspan(got));
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        got += *n;
    }
    return got;
}

} // namespace

// ---- FileError ----

std::string FileError::message() const {
    switch (kind_) {
    case Kind::Io:
        return "the file could not be read or written: " + text_;
    case Kind::Damaged:
        return "the file is damaged: " + text_;
    case Kind::WrongSize:
        return "the file is " + std::to_string(got_) + " bytes, not the " +
               std::to_string(expected_) + " the message named";
    case Kind::HashMismatch:
        return "the file does not match its hash";
    }
    return {};
}

// ---- File ----

File &File::operator=(File &&other) noexcept {
    // Self-assignment would close the descriptor and then keep its number. The other side is set
    // to -1 so that only one object closes it.
    if (this != &other) {
        (void)close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// A close error is lost here, so code that has written a file calls close() itself and checks the
// result.
File::~File() {
    (void)close();
}

std::expected<File, std::error_code> File::open_read(const std::filesystem::path &path) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from programs started by this process; an open broken off
        // by a signal is tried again.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return File(fd);
}

std::expected<File, std::error_code> File::create(const std::filesystem::path &path,
                                                  unsigned mode) {
    int fd;
    do {
        // O_TRUNC empties a file that is already there; the mode counts only when the file is
        // newly made.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return File(fd);
}

// Gives 0 at the end of the file, and also for an empty out, so callers pass a buffer with room.
std::expected<std::size_t, std::error_code> File::read_some(std::span<std::uint8_t> out) {
    if (fd_ < 0)
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(std::error_code(errno, std::generic_category()));
    }
}

std::expected<void, std::error_code> File::write_all(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0)
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // write may take only part of the bytes: of 100 bytes with 60 written, the next turn writes
    // the remaining 40. On an error, the part already written stays in the file.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> File::close() {
    // Closing twice is fine: after the first call fd_ is -1 and the second does nothing.
    if (fd_ < 0)
        return {};
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close() even when it reports EINTR; never retry it.
    if (::close(fd) != 0 && errno != EINTR)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

// ---- small operations ----

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t index, bool last) {
    // Bytes 0 to 7 hold the index, highest byte first, bytes 8 to 10 stay zero and byte 11 marks
    // the last piece. Index 258 as the last piece gives 0 0 0 0 0 0 1 2 0 0 0 1.
    std::array<std::uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i)
        n[i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    n[11] = last ? 1 : 0;
    return n;
}

std::uint64_t encrypted_size(std::uint64_t plain) {
    // Rounds up to whole pieces: piece_size bytes make one piece and piece_size + 1 make two. An
    // empty file still has one piece, which is only a tag.
    std::uint64_t pieces = plain == 0 ? 1 : plain / piece_size + (plain % piece_size != 0);
    std::uint64_t tags = pieces * tag_size; // pieces <= 2^48, so this cannot wrap
    // A sum that would overflow is held at the largest value, so a huge size named in a message
    // cannot wrap round to a small one.
    return plain > u64_max - tags ? u64_max : plain + tags;
}

std::uint64_t kept_key_encrypted_size(std::uint64_t plain) {
    std::uint64_t sealed = encrypted_size(plain);
    return sealed > u64_max - salt_size ? u64_max : sealed + salt_size;
}

// Gives true when the file ended inside this piece. A file ending exactly on a piece boundary
// gives false first, and true with an empty buffer on the next call.
Result<bool> read_sealed(File &source, Bytes &buffer) {
    buffer.resize(sealed_piece_size);
    auto got = read_full(source, buffer);
    if (!got) {
        buffer.clear();
        return std::unexpected(
            FileError::io("reading the sealed file failed: " + text_of(got.error())));
    }
    buffer.resize(*got);
    return *got < sealed_piece_size;
}

// ---- Sealer ----

struct Sealer::State {
    crypto::AesGcm gcm;
    // This is the key finish() hands back: the file's own key, or with a kept key the kept key
    // itself and not the derived one.
    crypto::Secret key;
    bool kept_key = false;
    crypto::Sha256 hash;
    std::uint64_t plain_count = 0;
    std::uint64_t index = 0;
    Bytes buffer;
    // How many bytes at the start of buffer wait to be sealed.
    std::size_t buffered = 0;
    Bytes out_piece;
    File out;
    // The first error, kept so that every later call gives it again.
    std::optional<FileError> failed;

    State(crypto::AesGcm g, crypto::Secret k, File f)
        : gcm(std::move(g)), key(std::move(k)), buffer(piece_size), out_piece(sealed_piece_size),
          out(std::move(f)) {}

    // Seals one piece and writes it. plain may hold at most piece_size bytes, because the output
    // buffer has room for one sealed piece. The index moves on only after the write, so the nonces
    // follow the order in the file.
    Result<void> seal(std::span<const std::uint8_t> plain, bool last) {
        auto nonce = nonce_bytes(index, last);
        std::span<std::uint8_t> sealed(out_piece.data(), plain.size() + tag_size);
        if (!gcm.seal_into(nonce, {}, plain, sealed))
            return std::unexpected(
                FileError::damaged("piece " + std::to_string(index) + " could not be sealed"));
        if (auto w = out.write_all(sealed); !w)
            return std::unexpected(
                FileError::io("writing a sealed piece failed: " + text_of(w.error())));
        hash.update(sealed);
        plain_count += plain.size();
        index += 1;
        return {};
    }

    // A failed write may have left part of a piece in the file, so sealing cannot go on from
    // there; the stored error stops it.
    Result<void> fail(FileError e) {
        failed = e;
        return std::unexpected(std::move(e));
    }
};

Sealer::Sealer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sealer::Sealer(Sealer &&) noexcept = default;
Sealer &Sealer::operator=(Sealer &&) noexcept = default;
Sealer::~Sealer() = default;

Result<Sealer> Sealer::with_key(File out, std::span<const std::uint8_t> key) {
    auto gcm = make_cipher(key);
    if (!gcm)
        return std::unexpected(gcm.error()); // `out` is closed as it goes out of scope
    return Sealer(std::make_unique<State>(std::move(*gcm), crypto::to_secret(key), std::move(out)));
}

Result<Sealer> Sealer::with_kept_key(File out, std::span<const std::uint8_t> kept_key) {
    if (kept_key.size() != key_size)
        return std::unexpected(no_cipher());
    // A fresh salt for each file gives each its own derived key, even though the kept key stays
    // the same.
    Bytes salt(salt_size);
    if (auto r = crypto::fill_random(salt); !r)
        return std::unexpected(
            FileError::io("the system's random source failed: " + r.error().message()));
    auto file_key = derive_file_key(kept_key, salt);
    if (!file_key)
        return std::unexpected(file_key.error());
    auto gcm = make_cipher(*file_key);
    if (!gcm)
        return std::unexpected(gcm.error());
    // The salt goes in front of the pieces unsealed, since the opener needs it before it can
    // derive the key.
    if (auto w = out.write_all(salt); !w)
        return std::unexpected(
            FileError::io("writing the file's salt failed: " + text_of(w.error())));
    auto s = std::make_unique<State>(std::move(*gcm), crypto::to_secret(kept_key), std::move(out));
    s->kept_key = true;
    // The file's SHA-256 covers the salt too, so it is hashed before the first piece.
    s->hash.update(salt);
    return Sealer(std::move(s));
}

Result<void> Sealer::write_all(std::span<const std::uint8_t> bytes) {
    State &s = *s_;
    if (s.failed)
        return std::unexpected(*s.failed);
    while (!bytes.empty()) {
        // A full buffer is sealed only once more bytes arrive, because until then it may be the
        // last piece. Writing exactly piece_size bytes and then calling finish() gives one piece
        // marked last, with no empty one after it.
        if (s.buffered == piece_size) {
            if (auto r = seal_piece(false); !r)
                return r;
        }
        // A whole piece with more bytes behind it is sealed straight from the caller's bytes.
        if (s.buffered == 0 && bytes.size() > piece_size) {
            if (auto r = s.seal(bytes.first(piece_size), false); !r)
                return s.fail(r.error());
            bytes = bytes.subspan(piece_size);
            continue;
        }
        // Takes what fits. This also holds back a final whole piece, which waits in the buffer for
        // finish() or for more bytes.
        std::size_t n = std::min(bytes.size(), piece_size - s.buffered);
        std::memcpy(s.buffer.data() + s.buffered, bytes.data(), n);
        s.buffered += n;
        bytes = bytes.subspan(n);
    }
    return {};
}

Result<void> Sealer::seal_piece(bool last) {
    State &s = *s_;
    if (s.failed)
        return std::unexpected(*s.failed);
    // The buffer may be empty only for a file without any bytes, where finish() seals a piece that
    // is just a tag.
    if (auto r = s.seal(std::span<const std::uint8_t>(s.buffer.data(), s.buffered), last); !r)
        return s.fail(r.error());
    s.buffered = 0;
    return {};
}

Result<Sealed> Sealer::finish() && {
    // Only here is it known that no more bytes follow, so this is the one call that marks a piece
    // as last.
    if (auto r = seal_piece(true); !r)
        return std::unexpected(r.error());
    State &s = *s_;
    // A close error can mean that written bytes were lost, so no Sealed is given for such a file.
    if (auto c = s.out.close(); !c)
        return std::unexpected(
            FileError::io("writing a sealed piece failed: " + text_of(c.error())));
    Sealed sealed;
    sealed.key = std::move(s.key);
    sealed.sha256 = s.hash.finish();
    sealed.plain_size = s.plain_count;
    sealed.sealed_size =
        s.kept_key ? kept_key_encrypted_size(s.plain_count) : encrypted_size(s.plain_count);
    // Drops the state, which s refers to, so sealed must be filled before this. The sealer cannot
    // be used afterwards.
    s_.reset();
    return sealed;
}

// ---- Opener ----

struct Opener::State {
    File in;
    Walker walker;
    Bytes plain;
    // plain holds the piece opened last, and pos is how much of it has been handed out.
    std::size_t pos = 0;
    bool finished = false;
    std::optional<FileError> failed;

    State(File f, crypto::AesGcm g, std::span<const std::uint8_t> sha, std::uint64_t size)
        : in(std::move(f)), walker(std::move(g), sha, size) {
        plain.reserve(piece_size);
    }
};

Opener::Opener(std::unique_ptr<State> s) : s_(std::move(s)) {}
Opener::Opener(Opener &&) noexcept = default;
Opener &Opener::operator=(Opener &&) noexcept = default;
Opener::~Opener() = default;

// Reads nothing yet: a damaged file shows only at the first read().
Result<Opener> Opener::make(File in, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> sha256, std::uint64_t plain_size) {
    auto gcm = make_cipher(key);
    if (!gcm)
        return std::unexpected(gcm.error());
    return Opener(std::make_unique<State>(std::move(in), std::move(*gcm), sha256, plain_size));
}

Result<Opener> Opener::with_kept_key(File in, std::span<const std::uint8_t> kept_key,
                                     std::span<const std::uint8_t> sha256,
                                     std::uint64_t plain_size) {
    if (kept_key.size() != key_size)
        return std::unexpected(no_cipher());
    Bytes salt(salt_size);
    auto got = read_full(in, salt);
    if (!got)
        return std::unexpected(
            FileError::io("reading the sealed file failed: " + text_of(got.error())));
    // read_full stops early only at the end of the file, so a short salt means that the file
    // itself is too short.
    if (*got < salt_size)
        return std::unexpected(FileError::damaged("the file is " + std::to_string(*got) +
                                                  " bytes, shorter than its " +
                                                  std::to_string(salt_size) + "-byte salt"));
    auto file_key = derive_file_key(kept_key, salt);
    if (!file_key)
        return std::unexpected(file_key.error());
    auto gcm = make_cipher(*file_key);
    if (!gcm)
        return std::unexpected(gcm.error());
    auto s = std::make_unique<State>(std::move(in), std::move(*gcm), sha256, plain_size);
    // The expected hash includes the salt, which was read here and not by the walker, so it is
    // added before any piece.
    s->walker.hash.update(salt);
    return Opener(std::move(s));
}

// Hands out plain bytes, opening a new piece only when the current one is used up. 0 means the end
// for a non-empty out. Earlier pieces are given out before the size and hash of the whole file are
// known, so the content counts as checked only once the last piece has been returned without an
// error.
Result<std::size_t> Opener::read(std::span<std::uint8_t> out) {
    State &s = *s_;
    if (s.failed)
        return std::unexpected(*s.failed);
    if (out.empty())
        return 0;
    if (s.pos == s.plain.size()) {
        if (s.finished)
            return 0;
        s.pos = 0;
        // Pieces may hold no plain bytes only when the file is empty; loop for safety anyway.
        do {
            auto last = s.walker.open_next(s.in, s.plain);
            if (!last) {
                s.plain.clear();
                s.failed = last.error();
                return std::unexpected(last.error());
            }
            if (*last) {
                s.finished = true;
                // The final checks run before any byte of the last piece is handed out. If they
                // fail, that piece is wiped and the caller gets the error instead.
                if (auto c = s.walker.final_checks(); !c) {
                    crypto::wipe(s.plain.data(), s.plain.size());
                    s.plain.clear();
                    s.failed = c.error();
                    return std::unexpected(c.error());
                }
                (void)s.in.close();
            }
        } while (s.plain.empty() && !s.finished);
        if (s.plain.empty())
            return 0;
    }
    // A small out gets part of the piece; pos remembers the rest for the next call, which opens
    // nothing new.
    std::size_t n = std::min(out.size(), s.plain.size() - s.pos);
    std::memcpy(out.data(), s.plain.data() + s.pos, n);
    s.pos += n;
    return n;
}

Result<Bytes> Opener::read_to_end() {
    Bytes all;
    Bytes chunk(piece_size);
    for (;;) {
        auto n = read(chunk);
        // An error drops everything gathered so far, so the caller gets the whole checked content
        // or none of it.
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return all;
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// ---- whole files ----

Result<Sealed> encrypt(std::span<const std::uint8_t> plain, File &out) {
    // A new random key for every call lets the nonces start at index 0 each time.
    crypto::Secret key(key_size);
    if (auto r = crypto::fill_random(key); !r)
        return std::unexpected(
            FileError::io("the system's random source failed: " + r.error().message()));
    auto gcm = make_cipher(key);
    if (!gcm)
        return std::unexpected(gcm.error());
    crypto::Sha256 hash;
    Bytes sealed(sealed_piece_size);
    std::uint64_t index = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t n = std::min(piece_size, plain.size() - at);
        // All the plain bytes are at hand, so the last piece is known without holding one back.
        // Empty input gives n = 0 and last = true at once, which makes a single tag-only piece.
        bool last = at + n == plain.size();
        auto nonce = nonce_bytes(index, last);
        std::span<std::uint8_t> piece(sealed.data(), n + tag_size);
        if (!gcm->seal_into(nonce, {}, plain.subspan(at, n), piece))
            return std::unexpected(
                FileError::damaged("piece " + std::to_string(index) + " could not be sealed"));
        // out is written but not closed, so the caller still has to close it and check the result.
        if (auto w = out.write_all(piece); !w)
            return std::unexpected(
                FileError::io("writing a sealed piece failed: " + text_of(w.error())));
        hash.update(piece);
        at += n;
        ++index;
        if (last)
            break;
    }
    Sealed result;
    result.key = std::move(key);
    result.sha256 = hash.finish();
    result.plain_size = plain.size();
    result.sealed_size = encrypted_size(plain.size());
    return result;
}

// Each piece is written to out as soon as it opens, before the size and hash of the whole are
// checked. After any error the caller must throw out away, as open_sealed does with its plain
// file.
Result<void> decrypt(File &source, File &out, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> sha256, std::uint64_t plain_size) {
    auto gcm = make_cipher(key);
    if (!gcm)
        return std::unexpected(gcm.error());
    Walker walker(std::move(*gcm), sha256, plain_size);
    Bytes plain;
    plain.reserve(piece_size);
    for (;;) {
        auto last = walker.open_next(source, plain);
        if (!last)
            return std::unexpected(last.error());
        if (auto w = out.write_all(plain); !w)
            return std::unexpected(
                FileError::io("writing a plain piece failed: " + text_of(w.error())));
        // Success is given only by the final checks, after the last piece has been written.
        if (*last)
            return walker.final_checks();
    }
}

} // namespace files
