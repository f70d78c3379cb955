// The sealed file format: a file cut into pieces of 65,536 plain bytes, each sealed with
// AES-256-GCM under the file's key and a nonce that numbers the piece and flags the last one.
// The format has no header; the key, the SHA-256 of the sealed bytes and the plain size travel
// beside the file.
//
// A key seals one file only: the piece nonces start at 0 in every file. A caller that must seal
// several files under one key it keeps uses the kept-key form (Sealer::with_kept_key,
// Opener::with_kept_key): a fresh 16-byte salt leads the file, and its pieces are sealed under
// HKDF-SHA256(salt, kept key, "quendal sealed file key v1"), so every file gets its own key.
#pragma once

#include "crypto/crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace files {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t piece_size = 65536;
constexpr std::size_t tag_size = 16;
constexpr std::size_t sealed_piece_size = piece_size + tag_size;
constexpr std::size_t key_size = 32;
constexpr std::size_t hash_size = 32;
// The salt that leads a file sealed under a kept key.
constexpr std::size_t salt_size = 16;
// The HKDF-SHA256 info of a file key derived from a kept key and a salt.
inline constexpr std::string_view file_key_label = "quendal sealed file key v1";

class FileError {
public:
    enum class Kind { Io, Damaged, WrongSize, HashMismatch };

    static FileError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
    static FileError damaged(std::string text) { return {Kind::Damaged, std::move(text), 0, 0}; }
    static FileError wrong_size(std::uint64_t expected, std::uint64_t got) {
        return {Kind::WrongSize, {}, expected, got};
    }
    static FileError hash_mismatch() { return {Kind::HashMismatch, {}, 0, 0}; }

    Kind kind() const { return kind_; }
    // The text of Io and Damaged.
    const std::string &text() const { return text_; }
    std::uint64_t expected() const { return expected_; }
    std::uint64_t got() const { return got_; }
    // E.g. "the file is damaged: the encrypted file has no pieces".
    std::string message() const;

    bool operator==(const FileError &) const = default;

private:
    FileError(Kind k, std::string t, std::uint64_t e, std::uint64_t g)
        : kind_(k), text_(std::move(t)), expected_(e), got_(g) {}
    Kind kind_;
    std::string text_;
    std::uint64_t expected_;
    std::uint64_t got_;
};

template <class T> using Result = std::expected<T, FileError>;

// An open file descriptor, closed when dropped. Reads and writes retry interrupted calls.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    ~File();

    // Opens an existing file for reading.
    static std::expected<File, std::error_code> open_read(const std::filesystem::path &path);
    // Creates the file (or truncates it) for writing, with `mode` for a new file.
    static std::expected<File, std::error_code> create(const std::filesystem::path &path,
                                                       unsigned mode = 0600);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Up to out.size() bytes; 0 at the end of the file.
    std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out);
    // Writes all bytes.
    std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
    // Closes now and reports the system's answer; closing a closed file does nothing.
    std::expected<void, std::error_code> close();

private:
    int fd_ = -1;
};

// What sealing gave: the key that opens the file (for the kept-key form, the kept key), the
// SHA-256 of every sealed byte, the plain size and the sealed size.
struct Sealed {
    crypto::Secret key;
    Bytes sha256;
    std::uint64_t plain_size = 0;
    std::uint64_t sealed_size = 0;
};

// The 12-byte nonce of piece `index`: the index big-endian in bytes 0-7, zeros, then 1 in
// byte 11 for the last piece.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t index, bool last);

// The sealed size of `plain` bytes: plain + 16 * max(1, ceil(plain / 65,536)), saturating.
std::uint64_t encrypted_size(std::uint64_t plain);
// The same for a file sealed under a kept key, salt included; saturating.
std::uint64_t kept_key_encrypted_size(std::uint64_t plain);

// Empties `buffer` and fills it with the next sealed piece: true when the source ended (a read
// gave no bytes), false when the buffer holds 65,552 bytes. Io when a read fails.
Result<bool> read_sealed(File &source, Bytes &buffer);

// Seals `plain` under a fresh random key into `out` (which stays open).
Result<Sealed> encrypt(std::span<const std::uint8_t> plain, File &out);

// Opens the sealed `source` into `out`. Writes each piece as it opens, so after a WrongSize or
// HashMismatch failure `out` holds every plain byte and the caller must discard it.
Result<void> decrypt(File &source, File &out, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> sha256, std::uint64_t plain_size);

// A streaming writer of one sealed file. Owns its output file.
class Sealer {
public:
    // Seals into `out` under `key`, which must be fresh: it seals this one file only. A key
    // that is not 32 bytes fails with Damaged and closes the file.
    static Result<Sealer> with_key(File out, std::span<const std::uint8_t> key);
    // Seals into `out` under a key derived from `kept_key` and a fresh salt, which it writes
    // first; for callers that seal many files under one key they keep. Fails as with_key does,
    // or with Io when the random source or the write of the salt fails.
    static Result<Sealer> with_kept_key(File out, std::span<const std::uint8_t> kept_key);

    Sealer(Sealer &&) noexcept;
    Sealer &operator=(Sealer &&) noexcept;
    ~Sealer();

    // Takes all bytes in order, sealing each full piece once a further byte arrives. After a
    // failure every later call fails with the same error.
    Result<void> write_all(std::span<const std::uint8_t> bytes);
    // Seals what is buffered as one piece.
    Result<void> seal_piece(bool last);
    // Seals the rest as the last piece, closes the file and reports the seal. A sealer dropped
    // without finish leaves a file without a last piece, which does not open.
    Result<Sealed> finish() &&;

private:
    struct State;
    explicit Sealer(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// A streaming reader of one sealed file. Owns its input file. It hands out the plain bytes of a
// piece only after that piece's tag checked, and those of the last piece only after the size
// and the hash checked, so a cut, extended or changed file never reads to a good end.
class Opener {
public:
    // Opens a file sealed under `key` (Sealer::with_key). A key that is not 32 bytes fails with
    // Damaged and closes the file; nothing is read yet.
    static Result<Opener> make(File in, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> sha256, std::uint64_t plain_size);
    // Opens a file sealed under a kept key (Sealer::with_kept_key); reads the salt first.
    static Result<Opener> with_kept_key(File in, std::span<const std::uint8_t> kept_key,
                                        std::span<const std::uint8_t> sha256,
                                        std::uint64_t plain_size);

    Opener(Opener &&) noexcept;
    Opener &operator=(Opener &&) noexcept;
    ~Opener();

    // Copies opened plain bytes into `out` and returns their count; 0 only at the end of the
    // plain file after every check passed (or for an empty `out`). After a failure every later
    // call fails with the same error.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // Reads to the end into one buffer.
    Result<Bytes> read_to_end();

private:
    struct State;
    explicit Opener(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

} // namespace files
