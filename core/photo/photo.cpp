/*
 * Recognises a picture by its leading bytes and rebuilds it without metadata, copying the
 * compressed picture data instead of decoding it. Control goes from clean to sniff, whose answer
 * picks one of four walkers; each steps through its container's pieces, appends the kept ones to
 * Cleaned::bytes and names dropped metadata in Cleaned::removed. The JPEG, PNG and WebP walkers
 * also read the orientation from Exif data and, when it is not 1, write back a minimal Exif block
 * with that tag alone. The walkers rely on sniff having matched their signature and read those
 * bytes unchecked.
 */
#include "core/photo/photo.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace photo {

namespace {

using In = std::span<const std::uint8_t>;

// Whether `with` stands at `at` (a shorter input has no room for it).
bool at(In in, std::uint64_t offset, std::string_view with) {
    // The offset is compared first so that the subtraction cannot wrap.
    if (offset > in.size() || in.size() - offset < with.size())
        return false;
    return std::memcmp(in.data() + offset, with.data(), with.size()) == 0;
}

// These four readers index without a check, so the caller must have made sure of the bytes. The
// 32-bit ones return 64 bits, so that an offset plus a length taken from the file does not wrap.
std::uint32_t be16(In in, std::uint64_t i) {
    return std::uint32_t{in[i]} << 8 | in[i + 1];
}
std::uint64_t be32(In in, std::uint64_t i) {
    return std::uint64_t{in[i]} << 24 | std::uint64_t{in[i + 1]} << 16 |
           std::uint64_t{in[i + 2]} << 8 | in[i + 3];
}
std::uint32_t le16(In in, std::uint64_t i) {
    return std::uint32_t{in[i + 1]} << 8 | in[i];
}
std::uint64_t le32(In in, std::uint64_t i) {
    return std::uint64_t{in[i + 3]} << 24 | std::uint64_t{in[i + 2]} << 16 |
           std::uint64_t{in[i + 1]} << 8 | in[i];
}
void put_le32(Bytes &out, std::uint64_t v) {
    for (int s = 0; s < 32; s += 8)
        out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Copies the half-open range [from, to); the caller must have checked that from <= to <=
// in.size().
void append(Bytes &out, In in, std::uint64_t from, std::uint64_t to) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from),
               in.begin() + static_cast<std::ptrdiff_t>(to));
}

std::unexpected<PhotoError> damaged(const char *reason) {
    return std::unexpected(PhotoError::damaged(reason));
}

// The CRC-32 of PNG (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(const std::uint8_t *data, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        // 0 - (c & 1) is all ones when the bit shifted out was set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// The orientation of an Exif payload found so far; only values other than 1 are written back.
struct Orientation {
    std::optional<std::uint16_t> value;
    // An unreadable payload leaves an earlier value standing; of several readable ones the last
    // wins.
    void found(In tiff) {
        if (auto v = tiff_orientation(tiff))
            value = v;
    }
    bool to_write() const { return value && *value != 1; }
};

// The lengths are spelled out because the NUL bytes belong to the match; a view made from the bare
// literal would stop at the first one.
constexpr std::string_view exif_header("Exif\0\0", 6);
constexpr std::string_view xmp_id("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view xmp_extended_id("http://ns.adobe.com/xmp/extension/\0", 35);

// The offset of the first FF at or after `from`, or the input's size. Entropy-coded data holds
// an FF about every 256 bytes: 32 bytes are tested at once, without a call per FF.
std::uint64_t next_ff(In in, std::uint64_t from) {
    const std::uint8_t *p = in.data();
    const std::uint64_t n = in.size();
    std::uint64_t i = from;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(-1);
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
        const auto low = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, ff)));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, ff)));
        // Each mask has one bit per byte, so with `high` moved up by 16 the lowest set bit is the
        // offset in the block: an FF at byte 20 sets bit 4 of `high`, which becomes bit 20.
        if (low | high)
            return i + static_cast<std::uint64_t>(std::countr_zero(low | high << 16));
    }
#endif
    // The last 0 to 31 bytes, or the whole range where SSE2 is absent.
    for (; i < n; ++i)
        if (p[i] == 0xFF)
            return i;
    return n;
}

// Walks the markers from just after FF D8, copying or dropping each segment whole. A scan's
// compressed data follows its segment without a length, so it is searched for the next real
// marker; later scans and the segments between them go through the same loop. Success comes only
// at FF D9, and what follows it is left out.
std::expected<Cleaned, PhotoError> clean_jpeg(In in) {
    Cleaned out;
    out.format = Format::Jpeg;
    // 36 is the size of the orientation segment that may be inserted at the end.
    out.bytes.reserve(in.size() + 36);
    out.bytes.insert(out.bytes.end(), {0xFF, 0xD8});
    // The orientation segment goes right after FF D8, or after a leading APP0, since JFIF wants
    // its own segment first.
    std::uint64_t insert_at = 2;
    bool first_segment = true;
    bool scanned = false;
    Orientation orientation;
    const std::uint64_t n = in.size();
    std::uint64_t i = 2;
    for (;;) {
        if (i >= n)
            return damaged(scanned ? "the picture data has no end marker" : "no start of scan");
        if (in[i] != 0xFF)
            return damaged("expected a marker");
        if (i + 1 >= n)
            return damaged("the file ends in the middle of a marker");
        const std::uint8_t code = in[i + 1];
        // Extra FF bytes may precede a marker; stepping by one makes the last FF its start, and
        // the extra ones are not copied.
        if (code == 0xFF) {
            i += 1;
            continue;
        }
        if (code == 0xD8)
            return damaged("no start of scan");
        if (code == 0xD9) {
            if (!scanned)
                return damaged("no start of scan");
            out.bytes.insert(out.bytes.end(), {0xFF, 0xD9});
            break;
        }
        // These markers stand alone, with no length field to read.
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            append(out.bytes, in, i, i + 2);
            i += 2;
            continue;
        }
        if (n - i < 4)
            return damaged("a segment has no length");
        const std::uint64_t length = be16(in, i + 2);
        if (length < 2)
            return damaged("a segment length is smaller than 2");
        // The length counts its own two bytes but not the marker: 16 at i = 2 gives an end of 20
        // and a payload of 14 bytes.
        const std::uint64_t end = i + 2 + length;
        if (end > n)
            return damaged("a segment runs past the end of the file");
        const In payload = in.subspan(i + 4, length - 2);
        const bool was_first = first_segment;
        first_segment = false;
        const char *dropped = nullptr;
        // Declared out here because `dropped` may point into it until the name is stored below.
        std::string numbered;
        if (code == 0xDA) {
            append(out.bytes, in, i, end);
            // The entropy-coded data ends at the first FF that is not stuffing (FF 00), a fill
            // byte (FF FF) or a restart marker.
            std::uint64_t j = end;
            for (;;) {
                j = next_ff(in, j);
                // Covers both no FF found (j == n) and an FF as the last byte, so in[j + 1] is
                // readable below.
                if (j + 1 >= n)
                    return damaged("the picture data has no end marker");
                const std::uint8_t next = in[j + 1];
                if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7))
                    break;
                // Steps by one byte only, so that in FF FF D9 the second FF is tried as the
                // marker's start.
                j += 1;
            }
            append(out.bytes, in, end, j);
            i = j;
            scanned = true;
            continue;
        }
        // A segment that no branch below marks as dropped is copied. That keeps the tables and
        // frame headers, APP0, and APP14, whose Adobe form tells decoders which colour transform
        // to use.
        if (code == 0xE1) {
            if (payload.size() >= 6 && at(payload, 0, exif_header)) {
                dropped = "EXIF";
                // Exif found after a scan is still dropped, but its orientation is not taken over.
                if (!scanned)
                    orientation.found(payload.subspan(6));
            } else if (at(payload, 0, xmp_id) || at(payload, 0, xmp_extended_id)) {
                dropped = "XMP";
            } else {
                dropped = "APP1";
            }
        } else if (code == 0xE2) {
            // An ICC profile stays, since the colours would be shown differently without it.
            if (!(payload.size() >= 12 && at(payload, 0, std::string_view("ICC_PROFILE\0", 12))))
                dropped = "APP2";
        } else if ((code >= 0xE3 && code <= 0xEC) || code == 0xEF) {
            numbered = "APP" + std::to_string(code - 0xE0);
            dropped = numbered.c_str();
        } else if (code == 0xED) {
            dropped = "IPTC";
        } else if (code == 0xFE) {
            dropped = "comment";
        }
        if (dropped) {
            out.removed.emplace_back(dropped);
        } else {
            append(out.bytes, in, i, end);
            if (was_first && code == 0xE0)
                insert_at = out.bytes.size();
        }
        i = end;
    }
    if (orientation.to_write()) {
        const auto segment = exif_orientation_segment(*orientation.value);
        out.bytes.insert(out.bytes.begin() + static_cast<std::ptrdiff_t>(insert_at),
                         segment.begin(), segment.end());
    }
    return out;
}

// Walks the chunks after the 8-byte signature. Kept chunks are copied with their stored checksums,
// which are not verified and need no recomputing, as the bytes do not change. Ends at IEND, and
// what follows it is left out.
std::expected<Cleaned, PhotoError> clean_png(In in) {
    Cleaned out;
    out.format = Format::Png;
    out.bytes.reserve(in.size() + 38);
    append(out.bytes, in, 0, 8);
    std::uint64_t insert_at = 0;
    bool first = true;
    Orientation orientation;
    const std::uint64_t n = in.size();
    std::uint64_t i = 8;
    for (;;) {
        // Each step sets i to an end already found to be at most n, so n - i below cannot wrap.
        if (i == n)
            return damaged(first ? "no IHDR chunk" : "no IEND chunk");
        if (n - i < 8)
            return damaged("a chunk header is cut off");
        const std::uint64_t length = be32(in, i);
        // 12 stands for the length, type and checksum fields of 4 bytes each: an IHDR with 13 data
        // bytes at i = 8 ends at 33.
        const std::uint64_t end = i + 12 + length;
        if (end > n)
            return damaged("a chunk runs past the end of the file");
        const In type = in.subspan(i + 4, 4);
        if (first) {
            if (!at(type, 0, "IHDR"))
                return damaged("the first chunk is not IHDR");
            append(out.bytes, in, i, end);
            // IHDR must stay first, and directly behind it the orientation chunk cannot split a
            // run of IDAT chunks.
            insert_at = out.bytes.size();
            first = false;
            i = end;
            continue;
        }
        if (at(type, 0, "eXIf")) {
            out.removed.emplace_back("EXIF");
            // The chunk's data is the bare TIFF, without the "Exif" prefix that JPEG puts before
            // it.
            orientation.found(in.subspan(i + 8, length));
        } else if (at(type, 0, "tEXt") || at(type, 0, "zTXt") || at(type, 0, "iTXt")) {
            out.removed.emplace_back("text chunk");
        } else if (at(type, 0, "tIME")) {
            out.removed.emplace_back("timestamp");
        } else {
            append(out.bytes, in, i, end);
            if (at(type, 0, "IEND"))
                break;
        }
        i = end;
    }
    if (orientation.to_write()) {
        const auto chunk = png_exif_chunk(*orientation.value);
        out.bytes.insert(out.bytes.begin() + static_cast<std::ptrdiff_t>(insert_at), chunk.begin(),
                         chunk.end());
    }
    return out;
}

// The end of the data sub-blocks that start at `i` (just past their terminating 0).
std::expected<std::uint64_t, PhotoError> gif_sub_blocks(In in, std::uint64_t i) {
    const std::uint64_t n = in.size();
    for (;;) {
        if (i >= n)
            return damaged("a block is cut off");
        // Each sub-block is a length byte and that many bytes: 03 a b c 00 at i ends at i + 5.
        // Success also proves that in[i] was readable, which clean_gif uses.
        const std::uint64_t size = in[i];
        if (size == 0)
            return i + 1;
        if (i + 1 + size > n)
            return damaged("a sub-block is cut off");
        i += 1 + size;
    }
}

// Bit 7 tells whether there is a table and the low three bits give its size, at three bytes a
// colour: 0x80 gives 6 bytes, 0xF7 gives 768.
std::uint64_t colour_table_size(std::uint8_t packed) {
    return (packed & 0x80) ? 3u * (2u << (packed & 7)) : 0;
}

// Copies the header, screen descriptor and global colour table, then walks the blocks up to the 3B
// trailer; what follows it is left out. Each block is copied or dropped whole and nothing is
// added, so the input's size is enough to reserve.
std::expected<Cleaned, PhotoError> clean_gif(In in) {
    Cleaned out;
    out.format = Format::Gif;
    const std::uint64_t n = in.size();
    // sniff has matched only six bytes; the screen descriptor takes seven more, with the packed
    // colour table byte at offset 10.
    if (n < 13)
        return damaged("the screen descriptor is cut off");
    out.bytes.reserve(in.size());
    std::uint64_t i = 13 + colour_table_size(in[10]);
    if (i > n)
        return damaged("the colour table is cut off");
    append(out.bytes, in, 0, i);
    for (;;) {
        if (i >= n)
            return damaged("the GIF has no end");
        const std::uint8_t block = in[i];
        if (block == 0x21) {
            if (i + 1 >= n)
                return damaged("an extension is cut off");
            const std::uint8_t label = in[i + 1];
            auto end = gif_sub_blocks(in, i + 2);
            if (!end)
                return std::unexpected(end.error());
            if (label == 0xFE) {
                out.removed.emplace_back("comment");
            } else if (label == 0xFF) {
                // An application extension opens with an 11-byte name. gif_sub_blocks has already
                // walked past it, so these bytes are in bounds when the length is 11.
                const bool named = in[i + 2] == 11;
                // These two carry an animation's loop count, so dropping them would change how it
                // plays.
                if (named && (at(in, i + 3, "NETSCAPE2.0") || at(in, i + 3, "ANIMEXTS1.0")))
                    append(out.bytes, in, i, *end);
                else if (named && at(in, i + 3, "XMP DataXMP"))
                    out.removed.emplace_back("XMP");
                else
                    out.removed.emplace_back("application extension");
            } else {
                // Other labels stay, among them the graphic control extension with a frame's delay
                // and transparency.
                append(out.bytes, in, i, *end);
            }
            i = *end;
        } else if (block == 0x2C) {
            if (n - i < 10)
                return damaged("an image block is cut off");
            // The image descriptor takes 10 bytes, its packed byte last. After the local colour
            // table, one byte at j gives the LZW code size, and the sub-blocks start at j + 1.
            std::uint64_t j = i + 10 + colour_table_size(in[i + 9]);
            if (j > n)
                return damaged("a local colour table is cut off");
            if (j >= n)
                return damaged("the image data is cut off");
            auto end = gif_sub_blocks(in, j + 1);
            if (!end)
                return std::unexpected(end.error());
            append(out.bytes, in, i, *end);
            i = *end;
        } else if (block == 0x3B) {
            out.bytes.push_back(0x3B);
            return out;
        } else {
            return damaged("the GIF has a stray byte");
        }
    }
}

// Collects the kept chunks in a buffer of their own, because the RIFF size that goes before them
// is known only at the end. Input beyond its stated RIFF size is left out.
std::expected<Cleaned, PhotoError> clean_webp(In in) {
    Cleaned out;
    out.format = Format::WebP;
    const std::uint64_t riff = le32(in, 4);
    if (riff < 4)
        return damaged("the WebP size is too small");
    // The RIFF size leaves out the tag and the size field, 8 bytes. As it is at least 4, `end` is
    // at least 12, where the chunks start.
    const std::uint64_t end = riff + 8;
    if (end > in.size())
        return damaged("the WebP size runs past the end of the file");
    Bytes chunks;
    chunks.reserve(end + 34);
    std::optional<std::size_t> flags_at; // the copied VP8X flags byte in `chunks`
    Orientation orientation;
    std::uint64_t i = 12;
    while (i < end) {
        if (end - i < 8)
            return damaged("a WebP chunk header is cut off");
        const std::uint64_t size = le32(in, i + 4);
        const std::uint64_t data_end = i + 8 + size;
        if (data_end > end)
            return damaged("a WebP chunk runs past the end of the file");
        // Data of odd length is followed by a padding byte that the size does not count: size 5 at
        // i = 12 gives a data_end of 25 and a padded end of 26.
        const std::uint64_t padded = data_end + (size & 1);
        if (padded > end)
            return damaged("a WebP chunk padding runs past the end");
        const In data = in.subspan(i + 8, size);
        if (at(in, i, "EXIF")) {
            out.removed.emplace_back("EXIF");
            // The payload may be a bare TIFF or carry the JPEG-style prefix, which is skipped.
            orientation.found(at(data, 0, exif_header) ? data.subspan(6) : data);
        } else if (at(in, i, "XMP ")) {
            out.removed.emplace_back("XMP");
        } else if (at(in, i, "VP8X") && size > 0) {
            append(chunks, in, i, data_end);
            // The payload was just appended without padding, so its first byte stands `size` from
            // the end: for 10 bytes in an empty buffer, 18 - 10 = 8.
            std::uint8_t &flags = chunks[chunks.size() - size];
            // The flags must agree with the chunks that remain, so the Exif and XMP bits are
            // cleared here; the Exif bit is set again below if an orientation is written.
            if (flags & 0x08) {
                flags &= static_cast<std::uint8_t>(~0x08);
                out.removed.emplace_back("EXIF");
            }
            if (flags & 0x04) {
                flags &= static_cast<std::uint8_t>(~0x04);
                out.removed.emplace_back("XMP");
            }
            if (!flags_at)
                flags_at = chunks.size() - size;
            // The padding comes last: it may reallocate the buffer, which ends the life of
            // `flags`, and it shifts the count from the end used for flags_at.
            if (size & 1)
                chunks.push_back(0);
        } else {
            append(chunks, in, i, padded);
        }
        i = padded;
    }
    if (orientation.to_write()) {
        // Only the extended form, with a VP8X chunk, can announce an Exif chunk; otherwise the
        // orientation is lost and reported as removed.
        if (flags_at) {
            chunks[*flags_at] |= 0x08;
            const auto chunk = webp_exif_chunk(*orientation.value);
            chunks.insert(chunks.end(), chunk.begin(), chunk.end());
        } else {
            out.removed.emplace_back("orientation (simple WebP)");
        }
    }
    out.bytes.reserve(chunks.size() + 12);
    out.bytes.insert(out.bytes.end(), {'R', 'I', 'F', 'F'});
    // The 4 counts the WEBP tag that follows the size.
    put_le32(out.bytes, chunks.size() + 4);
    out.bytes.insert(out.bytes.end(), {'W', 'E', 'B', 'P'});
    out.bytes.insert(out.bytes.end(), chunks.begin(), chunks.end());
    return out;
}

} // namespace

// The switch has no default, so a compiler can warn about an enumerator it does not name; the last
// line answers for other values.
std::string_view media_type(Format format) {
    switch (format) {
    case Format::Jpeg:
        return "image/jpeg";
    case Format::Png:
        return "image/png";
    case Format::WebP:
        return "image/webp";
    case Format::Gif:
        return "image/gif";
    }
    return "application/octet-stream";
}

// detail_ completes the sentence: a format's name for CannotClean, a reason for Damaged.
std::string PhotoError::text() const {
    switch (kind_) {
    case Kind::NotAPicture:
        return "this is not a picture quendal can clean";
    case Kind::CannotClean:
        return "quendal cannot clean " + detail_ + " pictures yet";
    case Kind::Damaged:
        return "the picture is damaged: " + detail_;
    }
    return {};
}

// The general image brands mif1 and msf1 are counted as HEIC too.
std::optional<std::string_view> iso_bmff_brand_family(std::string_view brand) {
    for (std::string_view b :
         {"heic", "heim", "heis", "heix", "hevc", "hevm", "hevs", "hevx", "mif1", "msf1", "avic"})
        if (brand == b)
            return "HEIC";
    if (brand == "avif" || brand == "avis")
        return "AVIF";
    return std::nullopt;
}

// Tests the major brand at 8, skips the minor version at 12, which is a number, and goes on with
// the compatible brands from 16. The first brand of a known family decides. A 24-byte box is
// tested at 8, 16 and 20.
std::optional<std::string_view> iso_bmff_ftyp_name(In head) {
    if (head.size() < 12 || !at(head, 4, "ftyp"))
        return std::nullopt;
    std::uint64_t box = be32(head, 0);
    // Size 0 means that the box runs to the end of the file, and a head may stop short of the box;
    // both are limited to the bytes at hand.
    if (box == 0 || box > head.size())
        box = head.size();
    for (std::uint64_t b = 8; b + 4 <= box; b = b == 8 ? 16 : b + 4) {
        const std::string_view brand(reinterpret_cast<const char *>(head.data() + b), 4);
        if (auto family = iso_bmff_brand_family(brand))
            return family;
    }
    return std::nullopt;
}

// Names the format from its signature alone and promises nothing about the rest of the file.
// Literals that contain NUL bytes need the sv suffix: a view made from a bare "\0\0\1\0" would be
// empty and match every input.
std::optional<std::string_view> sniff(In head) {
    using namespace std::string_view_literals;
    if (at(head, 0, "\xFF\xD8\xFF"))
        return "JPEG";
    if (at(head, 0, "\x89PNG\r\n\x1A\n"))
        return "PNG";
    if (at(head, 0, "RIFF") && at(head, 8, "WEBP"))
        return "WebP";
    if (at(head, 0, "GIF87a") || at(head, 0, "GIF89a"))
        return "GIF";
    // Two letters are a weak sign, so the sizes in the header must be plausible as well. The last
    // field read covers bytes 14 to 17, hence the 18.
    if (head.size() >= 18 && at(head, 0, "BM")) {
        const std::uint64_t file = le32(head, 2), pixels = le32(head, 10), header = le32(head, 14);
        if (file >= 26 && pixels >= 14 && pixels <= file && header >= 12 && header <= file)
            return "BMP";
    }
    if (at(head, 0, "\0\0\1\0"sv))
        return "ICO";
    if (at(head, 0, "\0\0\2\0"sv))
        return "CUR";
    if (at(head, 0, "8BPS"))
        return "PSD";
    if (at(head, 0, "\xFF\x0A") || at(head, 0, "\0\0\0\x0CJXL \r\n\x87\n"sv))
        return "JPEG XL";
    if (at(head, 0, "\xFF\x4F\xFF\x51") || at(head, 0, "\0\0\0\x0CjP  \r\n\x87\n"sv))
        return "JPEG 2000";
    if (auto name = iso_bmff_ftyp_name(head))
        return name;
    if (at(head, 0, "II*\0"sv) || at(head, 0, "MM\0*"sv))
        return "TIFF";
    return std::nullopt;
}

// Looks for the tag 0x0112 in the first directory only, in the byte order that the header
// declares. The first entry with that tag ends the search, whether or not it is usable.
std::optional<std::uint16_t> tiff_orientation(In tiff) {
    const std::uint64_t n = tiff.size();
    if (n < 8)
        return std::nullopt;
    const bool little = at(tiff, 0, std::string_view("II*\0", 4));
    if (!little && !at(tiff, 0, std::string_view("MM\0*", 4)))
        return std::nullopt;
    auto u16 = [&](std::uint64_t i) { return little ? le16(tiff, i) : be16(tiff, i); };
    auto u32 = [&](std::uint64_t i) { return little ? le32(tiff, i) : be32(tiff, i); };
    const std::uint64_t dir = u32(4);
    if (dir + 2 > n)
        return std::nullopt;
    const std::uint64_t count = u16(dir);
    for (std::uint64_t k = 0; k < count; ++k) {
        // Entries of 12 bytes follow the 2-byte count, with the tag at e, type at e + 2, count at
        // e + 4 and value at e + 8. For dir = 8 the second entry starts at 22.
        const std::uint64_t e = dir + 2 + 12 * k;
        if (e + 2 > n)
            return std::nullopt;
        if (u16(e) != 0x0112)
            continue;
        // Type 3 is SHORT, whose value fills the first two bytes of its field in either byte
        // order, so ten bytes of the entry are enough.
        if (e + 10 > n || u16(e + 2) != 3 || u32(e + 4) == 0)
            return std::nullopt;
        return static_cast<std::uint16_t>(u16(e + 8));
    }
    return std::nullopt;
}

// The names are compared as text with those sniff returns, so a name changed there alone would end
// in cannot_clean here, like the formats that have no walker.
std::expected<Cleaned, PhotoError> clean(In file) {
    const auto name = sniff(file);
    if (!name)
        return std::unexpected(PhotoError::not_a_picture());
    if (*name == "JPEG")
        return clean_jpeg(file);
    if (*name == "PNG")
        return clean_png(file);
    if (*name == "WebP")
        return clean_webp(file);
    if (*name == "GIF")
        return clean_gif(file);
    return std::unexpected(PhotoError::cannot_clean(std::string(*name)));
}

std::array<std::uint8_t, 26> exif_orientation_tiff(std::uint16_t orientation) {
    // "II", 42, the directory at 8; one entry: Orientation, SHORT, count 1; no next directory.
    std::array<std::uint8_t, 26> out{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1};
    // The directory's entry starts at 10, so its value field is at 18; orientation 6 becomes 06
    // 00. The bytes not listed above stay zero.
    out[18] = static_cast<std::uint8_t>(orientation);
    out[19] = static_cast<std::uint8_t>(orientation >> 8);
    return out;
}

// The length 0x22 is 34: its own 2 bytes, 6 for the prefix and 26 for the TIFF. The marker is not
// counted and makes 36.
std::array<std::uint8_t, 36> exif_orientation_segment(std::uint16_t orientation) {
    std::array<std::uint8_t, 36> out{0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0};
    const auto tiff = exif_orientation_tiff(orientation);
    std::copy(tiff.begin(), tiff.end(), out.begin() + 10);
    return out;
}

// The size 0x1A is 26, little-endian as RIFF wants; being even, it needs no padding byte.
std::array<std::uint8_t, 34> webp_exif_chunk(std::uint16_t orientation) {
    std::array<std::uint8_t, 34> out{'E', 'X', 'I', 'F', 0x1A, 0, 0, 0};
    const auto tiff = exif_orientation_tiff(orientation);
    std::copy(tiff.begin(), tiff.end(), out.begin() + 8);
    return out;
}

// The length 26 is big-endian here, and the four checksum bytes bring the total to 4 + 4 + 26 + 4
// = 38.
std::array<std::uint8_t, 38> png_exif_chunk(std::uint16_t orientation) {
    std::array<std::uint8_t, 38> out{0, 0, 0, 0x1A, 'e', 'X', 'I', 'f'};
    const auto tiff = exif_orientation_tiff(orientation);
    std::copy(tiff.begin(), tiff.end(), out.begin() + 8);
    // The checksum covers the type and the data, 30 bytes from offset 4, but not the length. It
    // must be taken after the TIFF is in place, and is stored highest byte first.
    const std::uint32_t crc = crc32(out.data() + 4, 30);
    for (int k = 0; k < 4; ++k)
        out[34 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    return out;
}

} // namespace photo
