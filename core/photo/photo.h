// Recognising a picture format by its first bytes, and cleaning JPEG, PNG, WebP and GIF pictures
// of their metadata (location, camera, dates, comments, previews) before they are sent. The
// picture data is copied byte for byte; a non-trivial orientation is written back in a minimal
// Exif block of its own. Pure functions of whole files in memory; every length and offset is
// read in 64 bits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace photo {

using Bytes = std::vector<std::uint8_t>;

// The formats that can be cleaned, in this order.
enum class Format { Jpeg, Png, WebP, Gif };

// The media type an uploaded picture of the format is given ("image/jpeg", ...).
std::string_view media_type(Format format);

// A cleaned picture: its bytes, one name per dropped block in file order ("EXIF", "XMP",
// "IPTC", "comment", "APP2", "text chunk", "timestamp", "orientation (simple WebP)", ...), and
// its format.
struct Cleaned {
    Bytes bytes;
    std::vector<std::string> removed;
    Format format = Format::Jpeg;
};

class PhotoError {
public:
    enum class Kind { NotAPicture, CannotClean, Damaged };

    static PhotoError not_a_picture() { return {Kind::NotAPicture, {}}; }
    // `format` is the name photo::sniff gave.
    static PhotoError cannot_clean(std::string format) {
        return {Kind::CannotClean, std::move(format)};
    }
    static PhotoError damaged(std::string reason) { return {Kind::Damaged, std::move(reason)}; }

    Kind kind() const { return kind_; }
    // The format's name of CannotClean, the reason of Damaged; empty for NotAPicture.
    const std::string &detail() const { return detail_; }
    // "this is not a picture quendal can clean", "quendal cannot clean {} pictures yet" or "the
    // picture is damaged: {}".
    std::string text() const;

    bool operator==(const PhotoError &) const = default;

private:
    PhotoError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

// The picture format of a file's first bytes (any number of them): "JPEG", "PNG", "WebP", "GIF",
// "BMP", "ICO", "CUR", "PSD", "JPEG XL", "JPEG 2000", "HEIC", "AVIF" or "TIFF"; none otherwise.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> head);

// The format an ISO base media file's ftyp box names by the first brand of a known family
// ("HEIC" or "AVIF"); none without the box or a known brand.
std::optional<std::string_view> iso_bmff_ftyp_name(std::span<const std::uint8_t> head);
// The family of one 4-byte brand: "HEIC" for heic, heim, heis, heix, hevc, hevm, hevs, hevx,
// mif1, msf1 and avic; "AVIF" for avif and avis; none for any other.
std::optional<std::string_view> iso_bmff_brand_family(std::string_view brand);

// Cleans a whole JPEG, PNG, WebP or GIF file. Fails with NotAPicture when sniff knows no format,
// CannotClean for the other formats it knows, Damaged with the reason where the file's structure
// breaks. Bytes after the picture's end are not copied.
std::expected<Cleaned, PhotoError> clean(std::span<const std::uint8_t> file);

// The Orientation tag (0x0112, SHORT) of a TIFF structure's first directory; none when the
// structure or the tag is missing, cut off or of another type.
std::optional<std::uint16_t> tiff_orientation(std::span<const std::uint8_t> tiff);

// The 26-byte little-endian TIFF structure holding only the orientation.
std::array<std::uint8_t, 26> exif_orientation_tiff(std::uint16_t orientation);
// That structure as a 36-byte JPEG APP1 Exif segment.
std::array<std::uint8_t, 36> exif_orientation_segment(std::uint16_t orientation);
// That structure as a 34-byte WebP EXIF chunk.
std::array<std::uint8_t, 34> webp_exif_chunk(std::uint16_t orientation);
// That structure as a 38-byte PNG eXIf chunk with its CRC.
std::array<std::uint8_t, 38> png_exif_chunk(std::uint16_t orientation);

} // namespace photo
