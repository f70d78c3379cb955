/*
 * Checks how plain bytes are sealed into encrypted pieces and opened again, going by the bytes on
 * disk, the reported sizes and hashes, and the exact error messages. The helpers carry the flow:
 * file_bytes makes repeatable content, seal_to pushes it through a sealer in chosen chunks and
 * finishes it, and open_all drains an opener until it ends or fails, keeping what came out before
 * a failure. The tests compare those results with the format worked out by hand, where 65,536
 * plain bytes become a piece of 65,552. Paths are reused within a test and overwritten, so a
 * file's bytes must be read before the next write to it.
 */
#include "core/files/files.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using files::Bytes;
using files::File;
using files::FileError;
using test_support::TempDir;

// The content is a linear congruential sequence in wrapping 32-bit arithmetic, so the same n and
// seed give the same bytes on each call, and a shorter result is a prefix of a longer one. A test
// can rebuild its input instead of keeping it.
Bytes file_bytes(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the
        // lowest one merely alternates.
        c = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// Truncation replaces the old file whole, so a shorter case leaves no tail of the one before. The
// stream is flushed and closed when f leaves scope, which is what lets a reader opened after the
// call see the bytes.
void write_bytes(const std::filesystem::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The File is moved out of the result, so the caller owns it. EXPECT is used because ASSERT works
// only in functions that return void.
File create(const std::filesystem::path &p) {
    auto f = File::create(p);
    EXPECT_TRUE(f) << f.error().message();
    return std::move(*f);
}

File open_read(const std::filesystem::path &p) {
    auto f = File::open_read(p);
    EXPECT_TRUE(f) << f.error().message();
    return std::move(*f);
}

// Seals `plain` into `p` under `key`, in writes of `chunk` bytes (0: one write).
files::Sealed seal_to(const std::filesystem::path &p, const Bytes &plain, const Bytes &key,
                      std::size_t chunk = 0, bool kept = false) {
    auto s = kept ? files::Sealer::with_kept_key(create(p), key)
                  : files::Sealer::with_key(create(p), key);
    EXPECT_TRUE(s);
    std::span<const std::uint8_t> rest(plain);
    // The floor of 1 keeps the step above zero for empty input. The loop then makes no write at
    // all, and finish alone has to produce the single 16-byte piece of an empty file.
    if (chunk == 0)
        chunk = std::max<std::size_t>(plain.size(), 1);
    while (!rest.empty()) {
        auto n = std::min(chunk, rest.size());
        EXPECT_TRUE(s->write_all(rest.first(n)));
        rest = rest.subspan(n);
    }
    // finish is called on an rvalue, so the sealer is spent afterwards. The final piece has to
    // wait for this call, because until then the sealer cannot know that no more bytes follow.
    auto sealed = std::move(*s).finish();
    EXPECT_TRUE(sealed) << sealed.error().message();
    return std::move(*sealed);
}

// Everything an opener hands out, and the error that ended it, if any.
struct Read {
    // Filled even when error is set: it then holds the bytes handed out before the failure, which
    // the tampering test compares with the start of the plain bytes.
    Bytes out;
    std::optional<FileError> error;
};

// The hash and size are what the file is expected to match. A failure to make the opener and a
// failure in a later read both land in Read::error, so callers need not tell them apart.
Read open_all(const std::filesystem::path &p, const Bytes &key, const Bytes &sha,
              std::uint64_t size, std::size_t chunk = 4096, bool kept = false) {
    Read r;
    auto o = kept ? files::Opener::with_kept_key(open_read(p), key, sha, size)
                  : files::Opener::make(open_read(p), key, sha, size);
    if (!o) {
        r.error = o.error();
        return r;
    }
    Bytes buf(chunk);
    for (;;) {
        auto n = o->read(buf);
        if (!n) {
            r.error = n.error();
            // A failed opener stays failed.
            auto again = o->read(buf);
            EXPECT_FALSE(again);
            if (!again) {
                EXPECT_EQ(again.error(), n.error());
            }
            return r;
        }
        // A zero count is the good end. A wrong hash or size comes back as an error instead, so
        // getting here means both were accepted.
        if (*n == 0)
            return r;
        // A read may give fewer bytes than the buffer holds, so only the first *n are taken.
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

TEST(SealedFormat, SizesAndNonces) {
    // Each piece adds a 16-byte tag, and empty input still makes one piece. So 65,536 gives
    // 65,552, while 65,537 needs two tags: 65,537 + 32 = 65,569. A sum that would pass UINT64_MAX
    // stops there rather than wrapping to a small number.
    struct Case {
        std::uint64_t plain, sealed;
    } cases[] = {
        {0, 16},        {1, 17},          {65535, 65551},           {65536, 65552},
        {65537, 65569}, {131072, 131104}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX - 100, UINT64_MAX}};
    for (auto c : cases) {
        EXPECT_EQ(files::encrypted_size(c.plain), c.sealed) << c.plain;
    }
    // A kept key puts a 16-byte salt before the pieces, so empty input takes 16 + 16 = 32 bytes.
    EXPECT_EQ(files::kept_key_encrypted_size(0), 32u);
    EXPECT_EQ(files::kept_key_encrypted_size(UINT64_MAX - 10), UINT64_MAX);

    auto n = files::nonce_bytes(0x0102030405060708ull, true);
    // The piece index fills the first eight bytes, high byte first, and the final byte is the last
    // flag. A piece moved to another index, or one that stops being the last, meets a different
    // nonce and does not open.
    std::array<std::uint8_t, 12> want{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1};
    EXPECT_EQ(n, want);
    EXPECT_EQ(files::nonce_bytes(0, false), (std::array<std::uint8_t, 12>{}));
}

TEST(SealedFormat, RoundTripsAtPieceBoundaries) {
    TempDir dir;
    auto key = test_support::key(7);
    // The sizes sit on and around the ends of the first and second piece, with one longer file
    // that takes many pieces.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 3u * 1024 * 1024 + 5}) {
        SCOPED_TRACE(size);
        Bytes plain = file_bytes(size);
        auto one = seal_to(dir / "one", plain, key);
        auto many = seal_to(dir / "many", plain, key, 1000);
        Bytes sealed = test_support::read_file(dir / "one");
        // The chunking must not show in the output: writes of 1,000 bytes are gathered into full
        // pieces, and the same key and indexes then give the same sealed bytes.
        EXPECT_EQ(test_support::read_file(dir / "many"), sealed);
        EXPECT_EQ(sealed.size(), files::encrypted_size(size));
        EXPECT_EQ(one.sealed_size, sealed.size());
        EXPECT_EQ(one.plain_size, size);
        EXPECT_EQ(one.sha256, crypto::sha256(sealed));
        EXPECT_EQ(Bytes(one.key.begin(), one.key.end()), key);
        EXPECT_EQ(many.sha256, one.sha256);

        // The last piece carries the last flag and opens on its own.
        std::size_t last_start = size == 0 ? 0 : ((size - 1) / 65536) * 65552;
        // For 65,537 bytes the start is (65,536 / 65,536) * 65,552 = 65,552, so the last piece is
        // the second and holds 1 byte. Subtracting 1 first keeps 65,536 at start 0: a full piece
        // can itself be the last, with no empty piece after it.
        std::span<const std::uint8_t> last(sealed.data() + last_start, sealed.size() - last_start);
        auto nonce = files::nonce_bytes(last_start / 65552, true);
        auto opened = crypto::aes_gcm_open(key, nonce, {}, last);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->size(), size - (last_start / 65552) * 65536);

        // 777 does not divide the piece size, so the reads run out of step with the piece ends.
        auto r = open_all(dir / "one", key, one.sha256, size, 777);
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.out, plain);

        File src = open_read(dir / "one");
        File out = create(dir / "plain");
        auto d = files::decrypt(src, out, key, one.sha256, size);
        ASSERT_TRUE(d) << d.error().message();
        // The close is checked and comes before the file is read back, so that the comparison sees
        // a finished file.
        ASSERT_TRUE(out.close());
        EXPECT_EQ(test_support::read_file(dir / "plain"), plain);

        // encrypt() draws its own key and writes what a sealer writes under that key.
        File enc_out = create(dir / "enc");
        auto enc = files::encrypt(plain, enc_out);
        ASSERT_TRUE(enc);
        ASSERT_TRUE(enc_out.close());
        Bytes enc_key(enc->key.begin(), enc->key.end());
        EXPECT_NE(enc_key, key);
        seal_to(dir / "again", plain, enc_key, 4096);
        EXPECT_EQ(test_support::read_file(dir / "enc"), test_support::read_file(dir / "again"));
        EXPECT_EQ(enc->sha256, crypto::sha256(test_support::read_file(dir / "enc")));
    }
}

TEST(SealedFormat, TamperingFailsWithItsError) {
    TempDir dir;
    auto key = test_support::key(9);
    const std::size_t size = 2 * 65536 + 100; // pieces of 65552, 65552 and 116 bytes
    Bytes plain = file_bytes(size, 3);
    auto sealed = seal_to(dir / "good", plain, key);
    const Bytes good = test_support::read_file(dir / "good");
    const std::size_t P = 65552;
    // The min ends piece 2 at the end of the file, 116 bytes after its start, where a full piece
    // would run past it.
    auto piece = [&](int i) {
        std::size_t from = i * P;
        return Bytes(good.begin() + from, good.begin() + std::min(good.size(), from + P));
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (auto &p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    auto flip = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x40;
        return b;
    };
    const std::string not_open_0 =
        "the file is damaged: piece 0 did not open: the file was changed, reordered or sealed "
        "with another key";
    const std::string not_open_1 =
        "the file is damaged: piece 1 did not open: the file was changed, reordered or sealed "
        "with another key";
    const std::string last_bad = "the file is damaged: the last piece did not open: the file "
                                 "was cut off, changed or sealed with another key";

    // The size and hash are what the opener is told to expect, not facts about the bytes, so a
    // case can damage either the file or the expectation.
    struct Case {
        const char *name;
        Bytes bytes;
        std::string error;
        // Plain bytes that may be handed out before the failure: whole pieces that opened.
        std::size_t handed_out;
        std::uint64_t size;
        Bytes sha;
    };
    Bytes sha = sealed.sha256;
    Bytes bad_sha = sha;
    bad_sha[31] ^= 1;
    // The message follows from position: a piece with bytes after it is opened by its number, the
    // one at the end of the file as the last. With piece 1 dropped, the 116-byte piece stands at
    // index 1, its nonce for index 2 no longer fits, and the last-piece message appears. In the
    // two final cases each piece opens but the size or hash check fails, and the closing 100 bytes
    // are still held back.
    std::vector<Case> cases = {
        {"flip in piece 0", flip(10), not_open_0, 0, size, sha},
        {"flip in the tag of piece 1", flip(2 * P - 1), not_open_1, 65536, size, sha},
        {"flip in the last piece", flip(2 * P + 5), last_bad, 2 * 65536, size, sha},
        {"piece dropped", join({piece(0), piece(2)}), last_bad, 65536, size, sha},
        {"pieces reordered", join({piece(1), piece(0), piece(2)}), not_open_0, 0, size, sha},
        {"piece duplicated", join({piece(0), piece(0), piece(1), piece(2)}), not_open_1, 65536,
         size, sha},
        {"cut after a whole piece", join({piece(0), piece(1)}), last_bad, 65536, size, sha},
        {"cut inside the last piece", Bytes(good.begin(), good.end() - 50), last_bad, 2 * 65536,
         size, sha},
        {"cut to 5 bytes of the last piece", Bytes(good.begin(), good.begin() + 2 * P + 5),
         "the file is damaged: a piece is 5 bytes, shorter than its 16-byte tag", 2 * 65536, size,
         sha},
        {"bytes appended", join({good, Bytes(3, 0)}), last_bad, 2 * 65536, size, sha},
        {"empty file", Bytes{}, "the file is damaged: the encrypted file has no pieces", 0, size,
         sha},
        {"wrong size", good, "the file is 131172 bytes, not the 131171 the message named",
         2 * 65536, size - 1, sha},
        {"wrong hash", good, "the file does not match its hash", 2 * 65536, size, bad_sha},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "bad", c.bytes);
        // One buffer is much smaller than a piece and the other is larger than the longest damaged
        // file, 3 * 65,552 + 116 = 196,772 bytes. The error must not depend on which is used.
        for (std::size_t chunk : {1000u, 200000u}) {
            auto r = open_all(dir / "bad", key, c.sha, c.size, chunk);
            ASSERT_TRUE(r.error) << "read to a good end";
            EXPECT_EQ(r.error->message(), c.error);
            // Only bytes of pieces that opened, never anything of the last piece.
            EXPECT_LE(r.out.size(), c.handed_out);
            // What came out must also be the true start of the plain bytes, so a misplaced piece
            // would show here.
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), plain.begin()));
        }
        File src = open_read(dir / "bad");
        File out = create(dir / "plain");
        auto d = files::decrypt(src, out, key, c.sha, c.size);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), c.error);
    }

    // A wrong size is told before a wrong hash.
    auto r = open_all(dir / "good", key, bad_sha, size + 1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), FileError::Kind::WrongSize);

    // Another key fails at piece 0, or at the last piece when there is only one.
    auto other = test_support::key(10);
    r = open_all(dir / "good", other, sha, size);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), not_open_0);
    auto small = seal_to(dir / "small", file_bytes(10), key);
    r = open_all(dir / "small", other, small.sha256, 10);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), last_bad);
}

// The 20 appended bytes give the only piece a successor. It was sealed with the last flag but is
// now opened without it, so the error names piece 0 rather than the last piece, and none of its
// bytes come out.
TEST(SealedFormat, AppendedBytesAfterAFullLastPiece) {
    TempDir dir;
    auto key = test_support::key(4);
    auto s = seal_to(dir / "f", file_bytes(65536), key);
    Bytes b = test_support::read_file(dir / "f");
    b.insert(b.end(), 20, 0);
    write_bytes(dir / "f", b);
    auto r = open_all(dir / "f", key, s.sha256, 65536);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "the file is damaged: piece 0 did not open: the file was "
                                  "changed, reordered or sealed with another key");
    EXPECT_TRUE(r.out.empty());
}

// Writes go out beside the sealing; a write that fails is reported by a later call or by
// finish, never lost.
TEST(SealedFormat, AFailedWriteFailsTheSeal) {
    const std::string want = "the file could not be read or written: writing a sealed piece "
                             "failed: No space left on device";
    // Ten bytes do not fill a piece, so they are written only in finish. The larger size fills
    // three pieces, so the error may already reach write_all.
    for (std::size_t size : {10u, 3u * 65536 + 1}) {
        SCOPED_TRACE(size);
        // On Linux /dev/full opens normally and refuses writes with ENOSPC, which gives a full
        // disk without filling one.
        auto out = File::create("/dev/full");
        ASSERT_TRUE(out);
        auto s = files::Sealer::with_key(std::move(*out), test_support::key(7));
        ASSERT_TRUE(s);
        Bytes plain = file_bytes(size);
        auto wrote = s->write_all(plain);
        auto sealed = std::move(*s).finish();
        // Which call reports the error depends on timing, so it is enough that one of them fails.
        // The earlier failure is the one compared.
        ASSERT_FALSE(wrote && sealed);
        EXPECT_EQ((wrote ? sealed.error() : wrote.error()).message(), want);

        auto enc_out = File::create("/dev/full");
        ASSERT_TRUE(enc_out);
        auto enc = files::encrypt(plain, *enc_out);
        ASSERT_FALSE(enc);
        EXPECT_EQ(enc.error().message(), want);
    }
}

TEST(SealedFormat, KeysThatMakeNoCipher) {
    TempDir dir;
    // Sixteen bytes would suit AES-128, but the format wants a 32-byte key, so this length is
    // refused rather than taken for another cipher.
    Bytes short_key(16, 1);
    auto s = files::Sealer::with_key(create(dir / "f"), short_key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the file is damaged: the file key did not make an AES-256-GCM cipher");
    EXPECT_FALSE(files::Sealer::with_kept_key(create(dir / "f"), short_key));
    // The sealer attempts above left the file behind, so opening it for reading works and it is
    // make itself that returns the error.
    auto o = files::Opener::make(open_read(dir / "f"), short_key, Bytes(32), 0);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind(), FileError::Kind::Damaged);
}

TEST(SealedFormat, SealerDroppedWithoutFinishDoesNotOpen) {
    TempDir dir;
    auto key = test_support::key(5);
    {
        // The inner scope destroys the sealer before the file is read. 70,000 bytes make one full
        // piece and 4,464 more; the rest waits for finish and is lost with the sealer.
        auto s = files::Sealer::with_key(create(dir / "f"), key);
        ASSERT_TRUE(s);
        Bytes plain = file_bytes(70000);
        ASSERT_TRUE(s->write_all(plain));
    }
    Bytes b = test_support::read_file(dir / "f");
    EXPECT_EQ(b.size(), 65552u); // the first piece only, not flagged as the last
    // The hash and size are chosen to match the shortened file, so the missing last flag is what
    // makes the opening fail.
    auto r = open_all(dir / "f", key, crypto::sha256(b), 65536);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), FileError::Kind::Damaged);
}

// Many files under one kept key: each gets a fresh salt and so its own file key.
TEST(SealedFormat, KeptKeyGivesEveryFileItsOwnKey) {
    TempDir dir;
    auto kept = test_support::key(11);
    for (std::size_t size : {0u, 1u, 65536u, 65537u, 300000u}) {
        SCOPED_TRACE(size);
        Bytes plain = file_bytes(size, 8);
        auto a = seal_to(dir / "a", plain, kept, 5000, true);
        auto b = seal_to(dir / "b", plain, kept, 0, true);
        Bytes fa = test_support::read_file(dir / "a");
        Bytes fb = test_support::read_file(dir / "b");
        EXPECT_EQ(fa.size(), files::kept_key_encrypted_size(size));
        EXPECT_EQ(a.sealed_size, fa.size());
        EXPECT_EQ(a.sha256, crypto::sha256(fa));
        // The result reports the kept key, which open_all needs, and not the key derived from the
        // salt.
        EXPECT_EQ(Bytes(a.key.begin(), a.key.end()), kept);
        // Same plain bytes, same kept key: different salts and no shared keystream.
        EXPECT_NE(Bytes(fa.begin(), fa.begin() + 16), Bytes(fb.begin(), fb.begin() + 16));
        // Bytes 16 to 31 are the start of the first piece, or its whole tag when the input is
        // empty.
        EXPECT_NE(Bytes(fa.begin() + 16, fa.begin() + 32), Bytes(fb.begin() + 16, fb.begin() + 32));

        // The pieces are sealed under HKDF-SHA256(salt, kept key, label), not the kept key.
        Bytes salt(fa.begin(), fa.begin() + 16);
        auto file_key = crypto::hkdf(salt, kept, crypto::view(files::file_key_label), 32);
        ASSERT_TRUE(file_key);
        std::size_t first = std::min<std::size_t>(fa.size() - 16, 65552);
        // The first piece is also the last up to 65,536 plain bytes, and the nonce has to say so.
        // For 1 byte the span is 17 long and the flag is set; for 300,000 it is 65,552 long and
        // the flag is clear.
        auto opened = crypto::aes_gcm_open(*file_key, files::nonce_bytes(0, size <= 65536), {},
                                           std::span(fa.data() + 16, first));
        EXPECT_TRUE(opened);

        auto r = open_all(dir / "a", kept, a.sha256, size, 3000, true);
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.out, plain);
        // The kept key alone does not open the pieces.
        write_bytes(dir / "c", Bytes(fa.begin() + 16, fa.end()));
        // The hash and size fit the file without its salt, which leaves the key as the reason to
        // fail.
        r = open_all(dir / "c", kept, crypto::sha256(Bytes(fa.begin() + 16, fa.end())), size);
        EXPECT_TRUE(r.error);
    }

    // A changed salt makes another file key; a file too short for its salt is damaged.
    auto s = seal_to(dir / "a", file_bytes(100), kept, 0, true);
    Bytes fa = test_support::read_file(dir / "a");
    fa[0] ^= 1;
    write_bytes(dir / "a", fa);
    // The old hash no longer fits the changed file either, but the piece fails to open first, and
    // that is the error told.
    auto r = open_all(dir / "a", kept, s.sha256, 100, 4096, true);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "the file is damaged: the last piece did not open: the file "
                                  "was cut off, changed or sealed with another key");
    write_bytes(dir / "a", Bytes(fa.begin(), fa.begin() + 9));
    r = open_all(dir / "a", kept, s.sha256, 100, 4096, true);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "the file is damaged: the file is 9 bytes, shorter than its "
                                  "16-byte salt");
}

TEST(SealedFormat, ReadSealedCutsPieces) {
    TempDir dir;
    write_bytes(dir / "f", file_bytes(65552 + 10));
    File f = open_read(dir / "f");
    Bytes buf;
    auto e = files::read_sealed(f, buf);
    ASSERT_TRUE(e);
    // The result tells whether this piece was the last: false while bytes follow, true for the
    // remaining 10. No key is involved, so unsealed bytes serve as input, and buf is resized to
    // the piece just read.
    EXPECT_FALSE(*e);
    EXPECT_EQ(buf.size(), 65552u);
    e = files::read_sealed(f, buf);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);
    EXPECT_EQ(buf.size(), 10u);
}

} // namespace
