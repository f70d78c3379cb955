// Recognising and cleaning pictures. The real pictures are made here by ImageMagick, cwebp and
// gifsicle and given GPS, camera, comment, XMP and orientation data by exiftool; exiftool reads
// the cleaned files back, and ImageMagick and dwebp decode both to compare the pixels. Small
// hand-made files show the single rules and each way a file can be damaged.
#include "core/photo/photo.h"
#include "core/testing/test_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

namespace fs = std::filesystem;
using photo::Bytes;
using photo::Format;
using Names = std::vector<std::string>;

// Runs a program (no shell) with its standard output captured; its exit status and output.
struct Ran {
    // The value -1 means no exit status was obtained: the pipe could not be made, or the child did
    // not exit by itself. A program's own status lies in 0 to 255, so the two cannot be confused.
    int status = -1;
    std::string out;
};
// Forks, points the child's standard output at a pipe, and has the parent read that pipe to its
// end before it collects the exit status. The order matters: a child that has filled the pipe
// blocks until someone reads, so waiting for it first could hang the test on a large decoded
// picture.
Ran run(const std::vector<std::string> &argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        // Input comes from the null device, so a tool that asks a question gets end of file
        // instead of waiting for a terminal. Error output goes there too, so the reader of a
        // failure sees the exit status and the command line but not the tool's own message.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::close(pipe_fds[0]);
        // The pointers borrow the strings of argv, which stay alive in the child until exec
        // replaces it. The const_cast is needed only because execvp takes pointers to non-const
        // characters.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. It returns only on failure,
        // and the child then leaves with 127, the status a shell gives for a command it cannot
        // find; _exit skips the exit handlers and buffers inherited from the test process.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Ran ran;
    char buf[65536];
    // A read of 0 means that no write end is open any more, which can happen only because the
    // parent closed its own copy just before. A signal during the read is no failure, so that read
    // is repeated; any other error ends the loop with what has arrived so far.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        ran.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Repeats the wait when a signal interrupts it. Without this the status would stay 0 and an
    // unfinished child would count as a success.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code, so it is reported as -1 and tool() fails on it
    // just as on a non-zero status.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Runs a fixture tool, which must succeed.
std::string tool(const std::vector<std::string> &argv) {
    Ran ran = run(argv);
    std::string line;
    for (const auto &a : argv)
        line += a + " ";
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns one. The caller therefore goes on with whatever output
    // there was, and the printed command line tells which tool failed.
    EXPECT_EQ(ran.status, 0) << line;
    return ran.out;
}

// A plain string literal reaches this through a char pointer, so its length ends at the first zero
// byte. Data with zeros inside needs an explicit length or the sv suffix: bytes("II*\0"sv) gives
// four bytes, while bytes("II*\0") would give three.
Bytes bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
// Takes the left side by value, so the shared constants such as soi and app0 stay unchanged when
// longer files are built from them, and a chain of additions appends to its own temporary.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The orientation functions return fixed-size arrays; this turns them into vectors so they can be
// joined with the other parts and compared with them.
template <std::size_t N> Bytes bytes(const std::array<std::uint8_t, N> &a) {
    return {a.begin(), a.end()};
}
// Keeps the first n bytes. A larger n would not fail but pad with zeros, so it has to stay within
// the size for the result to be a cut.
Bytes first(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}
void write(const fs::path &p, const Bytes &b) {
    test_support::write_file(p, std::string(b.begin(), b.end()));
}

// Least significant byte first, as RIFF and BMP store their numbers: 26 becomes 1A 00 00 00.
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
// Most significant byte first, as PNG chunk lengths and ISO box sizes are stored: 13 becomes 00 00
// 00 0D.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A JPEG segment: marker, length, payload.
Bytes seg(std::uint8_t code, const Bytes &payload) {
    // The length field counts its own two bytes but not the marker. The 14-byte payload of app0
    // gives 16, and the whole segment takes 18 bytes. The field has 16 bits, so a payload above
    // 65533 bytes would lose its upper bits here.
    const std::size_t length = payload.size() + 2;
    return Bytes{0xFF, code, static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length)} +
           payload;
}
const Bytes soi{0xFF, 0xD8};
const Bytes eoi{0xFF, 0xD9};
// The payload holds zeros, so its length of 14 is written out; otherwise it would end after the
// identifier's four letters.
const Bytes app0 = seg(0xE0, bytes(std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
// A baseline frame header for a picture of 1 by 1 pixel with one component. The hand-made JPEG
// files need the right structure only; they are not given to a decoder.
const Bytes sof_frame = seg(0xC0, {8, 0, 1, 0, 1, 1, 1, 0x11, 0});
// A start of scan and entropy-coded data with stuffing, a restart marker and fill bytes.
const Bytes scan = seg(0xDA, {1, 1, 0, 0, 0x3F, 0}) +
                   Bytes{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0x00, 0x78};

// A WebP chunk with its padding byte.
Bytes chunk(std::string_view fourcc, const Bytes &data) {
    // The size field gives the data without the padding byte. Three bytes of data yield the size 3
    // but take 4 bytes in the file, 12 with the name and size.
    Bytes out = bytes(fourcc) + le32(static_cast<std::uint32_t>(data.size())) + data;
    if (data.size() % 2)
        out.push_back(0);
    return out;
}
// Wraps chunks in a RIFF header. The size counts the four letters WEBP and the chunks, not the
// eight bytes before them, so a file without chunks has the size 4. Chunks must already be padded,
// as chunk() leaves them.
Bytes riff(const Bytes &chunks) {
    return bytes("RIFF") + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + bytes("WEBP") +
           chunks;
}

// A TIFF structure of one directory with the given 12-byte entries, little- or big-endian.
Bytes tiff_with(bool little, const std::vector<std::array<std::uint32_t, 4>> &entries) {
    auto u16 = [&](std::uint32_t v) {
        return little ? Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}
                      : Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    auto u32 = [&](std::uint32_t v) { return little ? le32(v) : be32(v); };
    // The two letters give the byte order and the number 42 follows in that order, which is why
    // the star and the zero change places.
    Bytes out = little ? bytes(std::string_view("II*\0", 4)) : bytes(std::string_view("MM\0*", 4));
    // The directory starts at offset 8, right behind the header. With one entry the structure is 8
    // + 2 + 12 + 4 = 26 bytes, the same size as the block written back.
    out = out + u32(8) + u16(static_cast<std::uint32_t>(entries.size()));
    // Each entry takes 2 + 2 + 4 + 4 bytes. The value fills the first two bytes of its four-byte
    // field, which is where a SHORT stands in both byte orders; the other two are zero. For
    // another type, such as LONG in big-endian, the field would therefore not read as the given
    // number.
    for (const auto &[tag, type, count, value] : entries)
        out = out + u16(tag) + u16(type) + u32(count) + u16(value) + u16(0);
    return out + u32(0);
}
Bytes exif_segment(const Bytes &tiff) {
    return seg(0xE1, bytes(std::string_view("Exif\0\0", 6)) + tiff);
}

// ----- The real pictures -----

// What exiftool reads of a file: "Group:Tag" to value, with numbers as numbers.
nlohmann::json exiftool_read(const fs::path &p) {
    // The options ask for JSON, for the specific group in each key, for numbers instead of words
    // (6 rather than a description of the rotation), and for duplicate tags as well, so a second
    // copy of a tag is not hidden by the first.
    auto out = tool({"exiftool", "-j", "-G1", "-n", "-a", p.string()});
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // is no array and so becomes an empty object below. A fixture read that way then fails the
    // check that it carries private data.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json::object();
}

// The keys exiftool reads that carry location, camera, comment, XMP, IPTC or date data.
Names private_keys(const nlohmann::json &read) {
    Names found;
    for (const auto &[key, value] : read.items()) {
        // A key without a colon gives npos, and substr then returns the whole key as its group.
        const std::string group = key.substr(0, key.find(':'));
        // These entries describe the file on disk and the tool, not the picture. The System group
        // holds the file's modification date, which would otherwise match the word Date for every
        // file, cleaned or not.
        if (group == "System" || group == "ExifTool" || key == "SourceFile")
            continue;
        // Either the group or one word anywhere in the key is enough: IFD0:Make is found by its
        // word, a GPS entry by its group. The search respects case. An Orientation key matches
        // nothing here, so the written-back block does not count as private data.
        bool is_private = group.starts_with("XMP") || group == "IPTC" || group == "GPS";
        for (std::string_view word : {"GPS", "Make", "Model", "Serial", "Comment", "Description",
                                      "Keywords", "Thumbnail", "Date", "Software", "Text"})
            is_private = is_private || key.find(word) != std::string::npos;
        if (is_private)
            found.push_back(key);
    }
    return found;
}

// One fixture with what cleaning it must give. The tests go through these in a loop, and a few
// take them by position: 0 is the JPEG, 1 the PNG, 2 the extended WebP.
struct Picture {
    std::string name;
    Bytes file;
    Format format;
    // Compared as a whole, so order and repeats count: one name per dropped block, in file order.
    Names removed;
    std::optional<int> orientation;  // what exiftool must read after cleaning
    std::vector<std::string> decode; // the decoder's command line before the file's path
};

// The pictures, made once for the suite.
class Pictures : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since starting the tools is slow compared with
    // the checks. The tests share the pictures and must not change them; files they write go into
    // the same directory under names of their own.
    static void SetUpTestSuite() {
        dir = new test_support::TempDir();
        const std::vector<std::string> personal = {"-GPSLatitude=59.3293",
                                                   "-GPSLatitudeRef=N",
                                                   "-GPSLongitude=18.0686",
                                                   "-GPSLongitudeRef=E",
                                                   "-Make=Quendal",
                                                   "-Model=Tester 9",
                                                   "-SerialNumber=12345",
                                                   "-Software=Editor",
                                                   "-DateTimeOriginal=2026:06:01 12:00:00",
                                                   "-XMP-dc:Description=private words"};
        // Writes the personal tags and the extra ones into the file in place. Without
        // -overwrite_original exiftool would leave a backup copy next to it.
        auto exiftool = [&](const fs::path &p, std::vector<std::string> extra) {
            std::vector<std::string> argv{"exiftool", "-q", "-overwrite_original"};
            argv.insert(argv.end(), personal.begin(), personal.end());
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(p.string());
            tool(argv);
        };
        const auto decode_im = std::vector<std::string>{"convert"};

        const fs::path jpg = *dir / "shore.jpg";
        tool({"convert", "-size", "32x24", "gradient:red-blue", "-quality", "90", jpg.string()});
        // The # sign makes exiftool take 6 as the stored number. The preview is the picture
        // itself, so the EXIF block contains a whole JPEG with start, scan and end markers of its
        // own; a cleaner that searched for markers instead of stepping over segments by their
        // length would stop inside it.
        exiftool(jpg, {"-Comment=a comment", "-IPTC:Keywords=shore", "-Orientation#=6",
                       "-ThumbnailImage<=" + jpg.string()});
        all.push_back({"JPEG", test_support::read_file(jpg), Format::Jpeg,
                       Names{"EXIF", "IPTC", "XMP", "comment"}, 6, decode_im});

        const fs::path png = *dir / "field.png";
        tool({"convert", "-size", "40x30", "gradient:green-white", png.string()});
        exiftool(png, {"-PNG:Comment=a comment", "-Orientation#=8"});
        // Most of these names stand for chunks that ImageMagick and exiftool write on their own
        // account, in the order they write them. A tool that adds or leaves out a text chunk
        // changes this list without any change in the cleaning rules.
        all.push_back({"PNG", test_support::read_file(png), Format::Png,
                       Names{"timestamp", "text chunk", "text chunk", "text chunk", "text chunk",
                             "text chunk", "text chunk", "text chunk", "EXIF"},
                       8, decode_im});

        const fs::path source = *dir / "source.png", simple = *dir / "simple.webp",
                       extended = *dir / "extended.webp";
        tool({"convert", "-size", "32x24", "gradient:red-blue", source.string()});
        tool({"cwebp", "-quiet", "-q", "80", source.string(), "-o", simple.string()});
        // Tags are added to the copy only, so the simple file stays without metadata and can serve
        // as the base of the next fixture.
        fs::copy_file(simple, extended);
        exiftool(extended, {"-Orientation#=6"});
        const auto decode_webp = std::vector<std::string>{"dwebp", "-quiet", "-pam", "-o", "-"};
        // EXIF and XMP appear twice because the flags in the VP8X chunk are reported when they are
        // cleared, and the two chunks again when they are dropped.
        all.push_back({"extended WebP", test_support::read_file(extended), Format::WebP,
                       Names{"EXIF", "XMP", "EXIF", "XMP"}, 6, decode_webp});
        // A simple WebP (no VP8X) that carries the same EXIF and XMP chunks anyway.
        tool({"webpmux", "-get", "exif", extended.string(), "-o", (*dir / "exif.bin").string()});
        tool({"webpmux", "-get", "xmp", extended.string(), "-o", (*dir / "xmp.bin").string()});
        const Bytes plain = test_support::read_file(simple);
        // The first 12 bytes are the old RIFF header. They are left out because riff() writes a
        // new one whose size covers the two added chunks.
        const Bytes with_data = riff(Bytes(plain.begin() + 12, plain.end()) +
                                     chunk("EXIF", test_support::read_file(*dir / "exif.bin")) +
                                     chunk("XMP ", test_support::read_file(*dir / "xmp.bin")));
        // A file without VP8X has no flag to announce an EXIF chunk, so the orientation 6 cannot
        // be written back. Its loss is reported under a name of its own, and exiftool must then
        // find no orientation.
        all.push_back({"simple WebP", with_data, Format::WebP,
                       Names{"EXIF", "XMP", "orientation (simple WebP)"}, std::nullopt,
                       decode_webp});

        const fs::path gif = *dir / "blink.gif", gif2 = *dir / "blink2.gif";
        // Two frames with an endless loop, so the file also carries a looping extension that
        // cleaning has to leave in place.
        tool({"convert", "-delay", "10", "-size", "16x12", "xc:red", "xc:blue", "-loop", "0",
              gif.string()});
        write(*dir / "app.bin", bytes("private words"));
        // The identifier has the 11 characters of a GIF application extension, eight for the name
        // and three for the code, but is not one of those kept.
        tool({"gifsicle", "--comment", "a comment", "--app-extension", "QUENDALX1.0",
              (*dir / "app.bin").string(), gif.string(), "-o", gif2.string()});
        // Called directly rather than through the helper above, whose camera and EXIF tags have no
        // place in a GIF. The expected list names one comment: this one replaces the one gifsicle
        // wrote.
        tool({"exiftool", "-q", "-overwrite_original", "-XMP-dc:Description=private words",
              "-XMP-exif:GPSLatitude=59.3293 N", "-Comment=another comment", gif2.string()});
        all.push_back({"GIF", test_support::read_file(gif2), Format::Gif,
                       Names{"application extension", "comment", "XMP"}, std::nullopt, decode_im});
    }
    static void TearDownTestSuite() {
        delete dir;
        // The list is static and outlives the suite. When the tests are repeated in one process
        // the set-up runs again, and without this it would append five more pictures to the old
        // ones.
        all.clear();
    }

    // The pixels a decoder gives for the bytes.
    static std::string pixels(const Picture &p, const Bytes &file, const std::string &name) {
        // The name has no extension, so the decoders have to recognise the picture by its content.
        const fs::path path = *dir / name;
        write(path, file);
        std::vector<std::string> argv = p.decode;
        // Raw 8-bit RGBA on standard output has no header that could differ between two files: the
        // 32 by 24 JPEG gives 32 * 24 * 4 = 3072 bytes. No option asks for the orientation to be
        // applied, so the stored pixels are compared.
        if (argv[0] == "convert") {
            argv.push_back(path.string());
            argv.push_back("-depth");
            argv.push_back("8");
            argv.push_back("rgba:-");
        } else {
            // Puts the path right behind the program's name; the options that follow end with the
            // output, a dash for standard output.
            argv.insert(argv.begin() + 1, path.string());
        }
        return tool(argv);
    }

    static inline test_support::TempDir *dir = nullptr;
    static inline std::vector<Picture> all;
};

// Takes each fixture through the whole round: read its tags, clean it with and without trailing
// junk, read the tags again, compare the decoded pixels, and clean the result once more.
TEST_F(Pictures, CleanedPicturesKeepTheirPixelsAndOrientationAndLoseEverythingElse) {
    ASSERT_EQ(all.size(), 5u);
    for (const auto &p : all) {
        SCOPED_TRACE(p.name);
        const fs::path before = *dir / ("before-" + std::to_string(&p - all.data()));
        write(before, p.file);
        // Guards the later check that no private keys remain. That check would also hold for a
        // fixture that never had any, or that exiftool could not read.
        const Names had = private_keys(exiftool_read(before));
        ASSERT_FALSE(had.empty()) << "the fixture carries no private data";

        // Bytes after the picture's end are not copied.
        const Bytes junk = bytes("left over after the end");
        auto cleaned = photo::clean(p.file + junk);
        ASSERT_TRUE(cleaned) << cleaned.error().text();
        EXPECT_EQ(cleaned->format, p.format);
        EXPECT_EQ(cleaned->removed, p.removed);
        auto exact = photo::clean(p.file);
        ASSERT_TRUE(exact);
        // The junk must make no difference at all: the output is the same as for the file that
        // stops at the picture's end.
        EXPECT_EQ(exact->bytes, cleaned->bytes);
        // Strictly smaller, because the metadata in these fixtures takes more room than the
        // orientation block that is added, at most 38 bytes.
        EXPECT_LT(cleaned->bytes.size(), p.file.size());

        const fs::path after = *dir / ("after-" + std::to_string(&p - all.data()));
        write(after, cleaned->bytes);
        const auto read = exiftool_read(after);
        EXPECT_EQ(private_keys(read), Names{}) << read.dump(1);
        // Stays empty when no group holds the tag, so one comparison covers both a wrong value and
        // an orientation that should not be there.
        std::optional<int> orientation;
        for (const auto &[key, value] : read.items())
            if (key.ends_with(":Orientation"))
                orientation = value.get<int>();
        EXPECT_EQ(orientation, p.orientation);
        EXPECT_EQ(read.value("ExifTool:Warning", ""), "");
        // exiftool checks every PNG chunk's CRC, the new eXIf's too.
        auto checked = tool({"exiftool", "-validate", "-warning", "-a", after.string()});
        EXPECT_EQ(checked.find("CRC"), std::string::npos) << checked;

        const std::string old_pixels = pixels(p, p.file, "decode-before");
        // Two failed decodings would both give an empty string and compare equal, so the first
        // output has to be of a plausible size.
        EXPECT_GT(old_pixels.size(), 100u);
        EXPECT_EQ(pixels(p, cleaned->bytes, "decode-after"), old_pixels);

        // A cleaned picture is clean: cleaning it again drops nothing more.
        auto again = photo::clean(cleaned->bytes);
        ASSERT_TRUE(again);
        // The written-back block is dropped and written again at the same place, so a second pass
        // gives the same bytes even though it reports EXIF as removed.
        EXPECT_EQ(again->bytes, cleaned->bytes);
        // Only the written-back orientation is met again (in a WebP, its flag and its chunk).
        const Names written = !p.orientation             ? Names{}
                              : p.format == Format::WebP ? Names{"EXIF", "EXIF"}
                                                         : Names{"EXIF"};
        EXPECT_EQ(again->removed, written);
    }
}

TEST_F(Pictures, TheOrientationIsWrittenBackInItsMinimalBlockAtItsPlace) {
    const auto &jpeg = all.at(0).file;
    auto cleaned = photo::clean(jpeg).value();
    // ImageMagick's JPEG starts with an APP0 segment: the orientation segment follows it.
    ASSERT_EQ(cleaned.bytes[3], 0xE0);
    // The start marker takes bytes 0 and 1, the APP0 marker 2 and 3, and its length 4 and 5. The
    // length counts itself, so the segment ends at 4 plus the length: with a length of 16 the next
    // one starts at 20.
    const std::size_t after_app0 = 4 + (cleaned.bytes[4] << 8 | cleaned.bytes[5]);
    EXPECT_EQ(Bytes(cleaned.bytes.begin() + after_app0, cleaned.bytes.begin() + after_app0 + 36),
              bytes(photo::exif_orientation_segment(6)));

    auto png = photo::clean(all.at(1).file).value();
    // The signature has 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, CRC 4.
    const std::size_t after_ihdr = 8 + 25;
    EXPECT_EQ(Bytes(png.bytes.begin() + after_ihdr, png.bytes.begin() + after_ihdr + 38),
              bytes(photo::png_exif_chunk(8)));

    auto webp = photo::clean(all.at(2).file).value();
    // The new chunk is the last one in the file: 8 bytes of name and size and the 26-byte
    // structure, an even number that needs no padding.
    EXPECT_EQ(Bytes(webp.bytes.end() - 34, webp.bytes.end()), bytes(photo::webp_exif_chunk(6)));
    // Byte 20 is the first data byte of VP8X, behind 12 bytes of RIFF header and 8 of chunk
    // header. The mask takes the Exif flag 0x08 and the XMP flag 0x04.
    EXPECT_EQ(webp.bytes[20] & 0x0C, 0x08) << "the Exif flag is set again, the XMP flag is not";
    // The RIFF size has to be rewritten after chunks were dropped and added: it must give the
    // file's length less the first 8 bytes. The top byte is widened before the shift so that it
    // cannot reach the sign bit of an int.
    EXPECT_EQ(webp.bytes.size(), 8 + (webp.bytes[4] | webp.bytes[5] << 8 | webp.bytes[6] << 16 |
                                      std::size_t{webp.bytes[7]} << 24));
}

TEST_F(Pictures, EveryCutOfEveryPictureIsRefusedCleanly) {
    for (const auto &p : all) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(photo::clean(p.file));
        // Runs from the empty file to one byte short of the whole, which works because each
        // fixture ends exactly where its picture ends. Every cut is parsed from the start, so the
        // time grows quickly with the size of a fixture.
        for (std::size_t cut = 0; cut < p.file.size(); ++cut) {
            auto got = photo::clean(std::span(p.file).first(cut));
            // Fatal, because the next line reads the error, which exists only when cleaning
            // failed.
            ASSERT_FALSE(got) << "cut at " << cut;
            EXPECT_FALSE(got.error().text().empty());
        }
    }
}

TEST_F(Pictures, ThePicturesFormatIsKnownFromTheirFirstBytes) {
    for (const auto &p : all) {
        const std::string name = p.format == Format::Jpeg  ? "JPEG"
                                 : p.format == Format::Png ? "PNG"
                                 : p.format == Format::Gif ? "GIF"
                                                           : "WebP";
        // The first 64 bytes must give the same answer as the whole file, so a caller can
        // recognise a picture without loading it.
        EXPECT_EQ(photo::sniff(std::span(p.file).first(64)), name) << p.name;
        EXPECT_EQ(photo::sniff(p.file), name) << p.name;
    }
}

// ----- The single rules, on hand-made files -----

TEST(PhotoSniff, EachFormatByItsSignatureInOrder) {
    // Builds 18 bytes, the least that is recognised; the case cut to 17 gives nothing. The
    // smallest accepted file size is 26, the 14-byte file header and a 12-byte picture header. The
    // letters BM alone prove little, so the pixel offset must lie between 14 and the size, and the
    // header length between 12 and the size.
    auto bmp = [](std::uint32_t file, std::uint32_t pixels, std::uint32_t header) {
        return bytes("BM") + le32(file) + le32(0) + le32(pixels) + le32(header);
    };
    // The size is given separately from the brands so that it can be wrong on purpose. The main
    // brand stands at offset 8, the minor version at 12, and compatible brands from 16 on. With
    // size 16 a heic at offset 16 lies outside the box, and in isomheic it fills the version
    // field; neither counts.
    auto ftyp = [](std::uint32_t size, std::string_view brands) {
        return be32(size) + bytes("ftyp") + bytes(brands);
    };
    using namespace std::string_view_literals;
    struct Case {
        std::string label;
        Bytes head;
        std::optional<std::string_view> name;
    };
    // Accepted heads stand next to the same head with one thing changed, so each limit is tried
    // from both sides. For a new signature, add its shortest form and one that is a byte short or
    // slightly off.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"text", bytes("hello, world"), std::nullopt},
        {"JPEG", {0xFF, 0xD8, 0xFF}, "JPEG"},
        {"JPEG cut", {0xFF, 0xD8}, std::nullopt},
        {"PNG", bytes("\x89PNG\r\n\x1A\n"), "PNG"},
        {"PNG cut", bytes("\x89PNG\r\n\x1A"), std::nullopt},
        {"WebP", bytes("RIFF\0\0\0\0WEBP"sv), "WebP"},
        {"RIFF of sound", bytes("RIFF\0\0\0\0WAVE"sv), std::nullopt},
        {"GIF87a", bytes("GIF87a"), "GIF"},
        {"GIF89a", bytes("GIF89a"), "GIF"},
        {"GIF88a", bytes("GIF88a"), std::nullopt},
        {"BMP", bmp(26, 14, 12), "BMP"},
        {"BMP offsets up to the size", bmp(40, 40, 40), "BMP"},
        {"BMP too small", bmp(25, 14, 12), std::nullopt},
        {"BMP pixels inside the header", bmp(26, 13, 12), std::nullopt},
        {"BMP pixels past the size", bmp(26, 27, 12), std::nullopt},
        {"BMP header too small", bmp(26, 14, 11), std::nullopt},
        {"BMP header past the size", bmp(26, 14, 27), std::nullopt},
        {"BMP of 17 bytes", first(bmp(26, 14, 12), 17), std::nullopt},
        {"ICO", bytes("\0\0\1\0"sv), "ICO"},
        {"CUR", bytes("\0\0\2\0"sv), "CUR"},
        {"PSD", bytes("8BPS"), "PSD"},
        {"JPEG XL codestream", {0xFF, 0x0A}, "JPEG XL"},
        {"JPEG XL container", bytes("\0\0\0\x0CJXL \r\n\x87\n"sv), "JPEG XL"},
        {"JPEG 2000 codestream", {0xFF, 0x4F, 0xFF, 0x51}, "JPEG 2000"},
        {"JP2", bytes("\0\0\0\x0CjP  \r\n\x87\n"sv), "JPEG 2000"},
        {"HEIC", ftyp(24, "heic\0\0\0\0mif1heic"sv), "HEIC"},
        {"HEIF by mif1", ftyp(20, "mif1\0\0\0\0miaf"sv), "HEIC"},
        {"AVIF", ftyp(28, "avif\0\0\0\0mif1miafMA1B"sv), "AVIF"},
        {"AVIF in a compatible brand", ftyp(24, "abcd\0\0\0\0avifmif1"sv), "AVIF"},
        {"the first known brand decides", ftyp(24, "isom\0\0\0\0avisheic"sv), "AVIF"},
        {"the minor version is no brand", ftyp(16, "isomheic"sv), std::nullopt},
        {"a brand past the box", ftyp(16, "isom\0\0\0\0heic"sv), std::nullopt},
        {"box size 0 is the input", ftyp(0, "isom\0\0\0\0heic"sv), "HEIC"},
        {"box past the input is the input", ftyp(99, "isom\0\0\0\0avif"sv), "AVIF"},
        {"a box of 8 has no brands", ftyp(8, "heic"sv), std::nullopt},
        {"ftyp of 11 bytes", first(ftyp(12, "heic"sv), 11), std::nullopt},
        {"MP4 video", ftyp(24, "isom\0\0\0\0isomavc1"sv), std::nullopt},
        {"TIFF little-endian", bytes("II*\0"sv), "TIFF"},
        {"TIFF big-endian", bytes("MM\0*"sv), "TIFF"},
        {"TIFF with the wrong order mark", bytes("II\0*"sv), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(photo::sniff(c.head), c.name) << c.label;
    // Two brands that are easily misjudged: avic belongs to the HEIC family despite its first
    // letters, and heif is not a brand of either family.
    EXPECT_EQ(photo::iso_bmff_brand_family("avic"), "HEIC");
    EXPECT_EQ(photo::iso_bmff_brand_family("heif"), std::nullopt);
}

TEST(PhotoClean, OtherFormatsAndNonPicturesAreRefusedByName) {
    using namespace std::string_view_literals;
    struct Case {
        Bytes file;
        photo::PhotoError::Kind kind;
        std::string text;
    };
    using K = photo::PhotoError::Kind;
    // Most of these files are little more than a signature. The refusal has to come from the
    // recognised name, before anything tries to parse the rest, or the kind would be Damaged
    // instead.
    const std::vector<Case> cases = {
        {{}, K::NotAPicture, "this is not a picture quendal can clean"},
        {bytes("just words"), K::NotAPicture, "this is not a picture quendal can clean"},
        {bytes("BM") + le32(26) + le32(0) + le32(14) + le32(12), K::CannotClean,
         "quendal cannot clean BMP pictures yet"},
        {bytes("\0\0\1\0"sv), K::CannotClean, "quendal cannot clean ICO pictures yet"},
        {bytes("\0\0\2\0"sv), K::CannotClean, "quendal cannot clean CUR pictures yet"},
        {bytes("8BPS"), K::CannotClean, "quendal cannot clean PSD pictures yet"},
        {{0xFF, 0x0A}, K::CannotClean, "quendal cannot clean JPEG XL pictures yet"},
        {{0xFF, 0x4F, 0xFF, 0x51}, K::CannotClean, "quendal cannot clean JPEG 2000 pictures yet"},
        {be32(20) + bytes("ftypheic\0\0\0\0mif1"sv), K::CannotClean,
         "quendal cannot clean HEIC pictures yet"},
        {be32(20) + bytes("ftypavif\0\0\0\0mif1"sv), K::CannotClean,
         "quendal cannot clean AVIF pictures yet"},
        {bytes("MM\0*\0\0\0\x08"sv), K::CannotClean, "quendal cannot clean TIFF pictures yet"},
    };
    for (const auto &c : cases) {
        auto got = photo::clean(c.file);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind(), c.kind) << c.text;
        EXPECT_EQ(got.error().text(), c.text);
    }
}

TEST(PhotoClean, EachWayAFileIsDamagedHasItsReason) {
    using namespace std::string_view_literals;
    const Bytes png_sig = bytes("\x89PNG\r\n\x1A\n");
    // A whole IHDR chunk with zeros for its CRC. The case without IEND gets past this chunk, which
    // shows that the CRC of a chunk is not checked.
    const Bytes ihdr = be32(13) + bytes("IHDR") + Bytes(13, 1) + Bytes(4, 0);
    // A screen of 16 by 12 with a zero in the packed byte, so no colour table follows. The cases
    // that need one set 0x80: size code 0 then means 2 colours or 6 bytes, of which only 3 are
    // given.
    const Bytes gif = bytes("GIF89a") + Bytes{16, 0, 12, 0, 0, 0, 0};
    // An image descriptor of 10 bytes without a local colour table; the code size and the data
    // blocks would come next. With the packed byte 0x81 a table of 4 colours, 12 bytes, would have
    // to follow.
    const Bytes image = Bytes{0x2C, 0, 0, 0, 0, 16, 0, 12, 0, 0};
    struct Case {
        std::string label;
        Bytes file;
        std::string reason;
    };
    // The huge lengths test the 64-bit arithmetic: in 32 bits, 0xFFFFFFF8 plus an 8-byte header is
    // 0 and would seem to fit. In the last case the RIFF size is 4 + 12 + 5, which leaves 5 bytes
    // for a chunk header of 8. The file itself goes on, so the refusal shows that the RIFF end is
    // the limit and not the file's.
    const std::vector<Case> cases = {
        // JPEG
        {"a byte where a marker should be", soi + app0 + Bytes{0x00}, "expected a marker"},
        {"cut in a marker", Bytes{0xFF, 0xD8, 0xFF}, "the file ends in the middle of a marker"},
        {"fill bytes then nothing", Bytes{0xFF, 0xD8, 0xFF, 0xFF},
         "the file ends in the middle of a marker"},
        {"a second start of image", soi + soi, "no start of scan"},
        {"an end before any scan", soi + app0 + eoi, "no start of scan"},
        {"only headers", soi + app0 + sof_frame, "no start of scan"},
        {"no length", soi + Bytes{0xFF, 0xE0, 0x00}, "a segment has no length"},
        {"length 1", soi + Bytes{0xFF, 0xE0, 0x00, 0x01}, "a segment length is smaller than 2"},
        {"cut in a segment", soi + Bytes(app0.begin(), app0.end() - 1),
         "a segment runs past the end of the file"},
        {"cut in the scan data", soi + sof_frame + scan, "the picture data has no end marker"},
        {"cut after an FF of the scan data", soi + sof_frame + scan + Bytes{0xFF},
         "the picture data has no end marker"},
        {"cut after a segment following the scan", soi + sof_frame + scan + seg(0xDD, {0, 4}),
         "the picture data has no end marker"},
        // PNG
        {"a signature only", png_sig, "no IHDR chunk"},
        {"cut in a chunk header", png_sig + Bytes{0, 0, 0, 13, 'I'}, "a chunk header is cut off"},
        {"cut in a chunk", png_sig + Bytes(ihdr.begin(), ihdr.end() - 1),
         "a chunk runs past the end of the file"},
        {"a chunk length that would wrap",
         png_sig + be32(0xFFFFFFFF) + bytes("IHDR") + Bytes(20, 0),
         "a chunk runs past the end of the file"},
        {"text before IHDR", png_sig + be32(0) + bytes("tEXt") + Bytes(4, 0) + ihdr,
         "the first chunk is not IHDR"},
        {"no IEND", png_sig + ihdr + be32(0) + bytes("IDAT") + Bytes(4, 0), "no IEND chunk"},
        // GIF
        {"cut in the screen descriptor", bytes("GIF89a") + Bytes{16, 0, 12},
         "the screen descriptor is cut off"},
        {"cut in the colour table", bytes("GIF89a") + Bytes{16, 0, 12, 0, 0x80, 0, 0, 1, 2, 3},
         "the colour table is cut off"},
        {"no trailer", gif, "the GIF has no end"},
        {"cut after an extension's introducer", gif + Bytes{0x21}, "an extension is cut off"},
        {"cut before a size byte", gif + Bytes{0x21, 0xF9}, "a block is cut off"},
        {"cut in a sub-block", gif + Bytes{0x21, 0xF9, 4, 0, 0}, "a sub-block is cut off"},
        {"cut in an image descriptor", gif + Bytes(image.begin(), image.end() - 1),
         "an image block is cut off"},
        {"cut in a local colour table", gif + Bytes{0x2C, 0, 0, 0, 0, 16, 0, 12, 0, 0x81, 1, 2, 3},
         "a local colour table is cut off"},
        {"no code size", gif + image, "the image data is cut off"},
        {"cut in the image data", gif + image + Bytes{2}, "a block is cut off"},
        {"cut in an image sub-block", gif + image + Bytes{2, 5, 1}, "a sub-block is cut off"},
        {"a stray byte", gif + Bytes{0x00}, "the GIF has a stray byte"},
        {"a stray byte after an image", gif + image + Bytes{2, 1, 0, 0, 0x3C},
         "the GIF has a stray byte"},
        // WebP
        {"RIFF size 3", bytes("RIFF") + le32(3) + bytes("WEBP"), "the WebP size is too small"},
        {"RIFF size past the end", bytes("RIFF") + le32(5) + bytes("WEBP"),
         "the WebP size runs past the end of the file"},
        {"a RIFF size that would wrap",
         bytes("RIFF") + le32(0xFFFFFFFF) + bytes("WEBP") + Bytes(8, 0),
         "the WebP size runs past the end of the file"},
        {"cut in a chunk header", riff(bytes("VP8 ") + Bytes{1, 0}),
         "a WebP chunk header is cut off"},
        {"a chunk past the RIFF end", riff(bytes("VP8 ") + le32(5) + Bytes{1, 2, 3}),
         "a WebP chunk runs past the end of the file"},
        {"a chunk size that would wrap", riff(bytes("VP8 ") + le32(0xFFFFFFF8) + Bytes{1, 2, 3}),
         "a WebP chunk runs past the end of the file"},
        {"no room for the padding", riff(bytes("VP8 ") + le32(3) + Bytes{1, 2, 3}),
         "a WebP chunk padding runs past the end"},
        {"the RIFF ends inside the file's data",
         bytes("RIFF") + le32(4 + 12 + 5) + bytes("WEBP") + chunk("VP8 ", {1, 2, 3, 4}) +
             Bytes(8, 0),
         "a WebP chunk header is cut off"},
    };
    for (const auto &c : cases) {
        auto got = photo::clean(c.file);
        ASSERT_FALSE(got) << c.label;
        EXPECT_EQ(got.error().kind(), photo::PhotoError::Kind::Damaged) << c.label;
        // The whole text is compared, so rewording a reason in the cleaner means changing it here
        // too.
        EXPECT_EQ(got.error().text(), "the picture is damaged: " + c.reason) << c.label;
    }
}

TEST(PhotoClean, JpegSegmentsAreKeptOrDroppedByKind) {
    // An APP2 segment is kept for this identifier including its closing zero. The same letters
    // without the zero, as in icc_unended, are dropped as a plain APP2.
    const Bytes icc = seg(0xE2, bytes(std::string_view("ICC_PROFILE\0\1\1abcd", 16)));
    // The Adobe segment tells a decoder how the colours are coded; without it some pictures would
    // show wrong colours.
    const Bytes app14 = seg(0xEE, bytes(std::string_view("Adobe\0\x64\0\0\0\0\1", 12)));
    const Bytes tables = seg(0xDB, Bytes(65, 1)) + seg(0xC4, Bytes(20, 2)) + seg(0xDD, {0, 4});
    const Bytes xmp = seg(0xE1, bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0<x/>", 33)));
    const Bytes xmp_ext =
        seg(0xE1, bytes(std::string_view("http://ns.adobe.com/xmp/extension/\0guid", 39)));
    // Without the zero after the name this is not recognised as XMP. It is still dropped, under
    // the general name APP1, like the Exif header that lacks its second zero.
    const Bytes xmp_no_zero = seg(0xE1, bytes("http://ns.adobe.com/xap/1.0/<x/>"));
    const Bytes exif_short = seg(0xE1, bytes(std::string_view("Exif\0", 5)));
    const Bytes other_app2 = seg(0xE2, bytes("MPF\0 some data"));
    const Bytes icc_unended = seg(0xE2, bytes("ICC_PROFILE"));
    Bytes file = soi + app0 + icc + app14 + xmp + xmp_ext + xmp_no_zero + exif_short + other_app2 +
                 icc_unended;
    Names want = {"XMP", "XMP", "APP1", "APP1", "APP2", "APP2"};
    // The remaining application segments from APP3 to APP15. 0xED is reported as IPTC and 0xEE is
    // kept in its Adobe form, so both are left out here. The name comes from the marker: 0xE4 -
    // 0xE0 gives APP4.
    for (std::uint8_t code = 0xE3; code <= 0xEF; ++code) {
        if (code == 0xED || code == 0xEE)
            continue;
        file = file + seg(code, bytes("data"));
        want.push_back("APP" + std::to_string(code - 0xE0));
    }
    // Goes on past the first scan: the marker FF 01 has no length and is copied, a comment between
    // two scans is dropped, and the second scan is copied with the restart marker in its data.
    file = file + seg(0xED, bytes("Photoshop 3.0")) + seg(0xFE, bytes("hi")) + tables + sof_frame +
           Bytes{0xFF, 0xFF} /* fill bytes, not copied */ + scan + Bytes{0xFF, 0x01} +
           seg(0xFE, bytes("after")) + seg(0xDA, {1, 1, 0, 0, 0x3F, 0}) + Bytes{9, 0xFF, 0xD7, 8} +
           eoi;
    want.insert(want.end(), {"IPTC", "comment", "comment"});
    auto got = photo::clean(file);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->removed, want);
    // The two fill bytes before the scan's marker are gone, while those inside the scan data
    // remain, since that data is copied as it stands.
    const Bytes kept = soi + app0 + icc + app14 + tables + sof_frame + scan + Bytes{0xFF, 0x01} +
                       seg(0xDA, {1, 1, 0, 0, 0x3F, 0}) + Bytes{9, 0xFF, 0xD7, 8} + eoi;
    EXPECT_EQ(got->bytes, kept);
}

TEST(PhotoClean, TheJpegOrientationIsTheLastFoundBeforeTheFirstScan) {
    const Bytes six = exif_segment(tiff_with(true, {{0x0112, 3, 1, 6}}));
    // Big-endian and with another tag in front, so the reader has to follow the byte order and
    // step over an entry to reach the 8.
    const Bytes eight = exif_segment(tiff_with(false, {{0x0110, 2, 4, 0}, {0x0112, 3, 1, 8}}));
    const Bytes one = exif_segment(tiff_with(true, {{0x0112, 3, 1, 1}}));
    const Bytes none = exif_segment(tiff_with(true, {{0x010F, 2, 4, 0}}));
    const Bytes picture = sof_frame + scan + eoi;
    auto with = [](std::uint16_t v) { return bytes(photo::exif_orientation_segment(v)); };
    struct Case {
        std::string label;
        Bytes file, cleaned;
        Names removed;
    };
    // The block goes behind APP0 only when APP0 is the first segment, otherwise right behind the
    // start marker. A later value replaces an earlier one, but a later block without the tag does
    // not erase it: 6 then 8 gives 8, 6 then none gives 6. A block after the first scan is dropped
    // and reported, and its value is ignored.
    const std::vector<Case> cases = {
        {"after APP0", soi + app0 + six + picture, soi + app0 + with(6) + picture, {"EXIF"}},
        {"no APP0: after the start", soi + six + picture, soi + with(6) + picture, {"EXIF"}},
        {"APP0 not first: after the start",
         soi + six + app0 + picture,
         soi + with(6) + app0 + picture,
         {"EXIF"}},
        {"orientation 1 is not written",
         soi + app0 + one + picture,
         soi + app0 + picture,
         {"EXIF"}},
        {"no orientation", soi + none + picture, soi + picture, {"EXIF"}},
        {"a later one replaces",
         soi + six + eight + picture,
         soi + with(8) + picture,
         {"EXIF", "EXIF"}},
        {"one without keeps the one before",
         soi + six + none + picture,
         soi + with(6) + picture,
         {"EXIF", "EXIF"}},
        {"after the first scan it does not count",
         soi + sof_frame + scan + six + picture,
         soi + sof_frame + scan + picture,
         {"EXIF"}},
        {"any value but 1 goes back as read",
         soi + exif_segment(tiff_with(true, {{0x0112, 3, 1, 42}})) + picture,
         soi + with(42) + picture,
         {"EXIF"}},
    };
    for (const auto &c : cases) {
        auto got = photo::clean(c.file);
        ASSERT_TRUE(got) << c.label << ": " << got.error().text();
        EXPECT_EQ(got->bytes, c.cleaned) << c.label;
        EXPECT_EQ(got->removed, c.removed) << c.label;
    }
}

TEST(PhotoClean, PngChunksAndWebPChunksAndGifExtensionsByKind) {
    auto png_chunk = [](std::string_view type, const Bytes &data) {
        // The last four bytes stand in the CRC's place but are no real checksum. Kept chunks come
        // out with the same bytes, so they are copied and not computed anew.
        return be32(static_cast<std::uint32_t>(data.size())) + bytes(type) + data + Bytes(4, 7);
    };
    const Bytes sig = bytes("\x89PNG\r\n\x1A\n");
    const Bytes ihdr = png_chunk("IHDR", Bytes(13, 1));
    const Bytes idat = png_chunk("IDAT", {1, 2, 3});
    const Bytes iend = png_chunk("IEND", {});
    const Bytes exif8 = png_chunk("eXIf", tiff_with(false, {{0x0112, 3, 1, 8}}));
    auto png = photo::clean(sig + ihdr + png_chunk("tEXt", bytes("k\0v")) + png_chunk("iCCP", {5}) +
                            png_chunk("tIME", Bytes(7, 0)) + exif8 + png_chunk("zTXt", {1}) + idat +
                            png_chunk("iTXt", {2}) + iend + bytes("after"));
    ASSERT_TRUE(png) << png.error().text();
    EXPECT_EQ(png->removed, (Names{"text chunk", "timestamp", "EXIF", "text chunk", "text chunk"}));
    // The new eXIf chunk comes right behind IHDR although the old one stood after several others,
    // and it is little-endian although the old one was big-endian.
    EXPECT_EQ(png->bytes,
              sig + ihdr + bytes(photo::png_exif_chunk(8)) + png_chunk("iCCP", {5}) + idat + iend);

    // WebP: an extended file without any orientation keeps its VP8X with both flags cleared.
    const Bytes vp8x = chunk("VP8X", {0x3C, 0, 0, 0, 1, 0, 0, 1, 0, 0});
    const Bytes image = chunk("VP8L", {1, 2, 3}) + chunk("ALPH", {4, 4});
    auto ext = photo::clean(riff(vp8x + chunk("ICCP", {9}) + image + chunk("XMP ", {1}) +
                                 chunk("EXIF", tiff_with(true, {{0x0112, 3, 1, 1}}))) +
                            bytes("after"));
    ASSERT_TRUE(ext) << ext.error().text();
    // First the two flags, in the fixed order EXIF and XMP, then the two chunks in the order they
    // have in the file, here XMP first.
    EXPECT_EQ(ext->removed, (Names{"EXIF", "XMP", "XMP", "EXIF"}));
    // 0x3C less the Exif flag 0x08 and the XMP flag 0x04 is 0x30, so the flags for the colour
    // profile and transparency stay. The orientation was 1 and is not written back, so the Exif
    // flag stays off.
    EXPECT_EQ(ext->bytes,
              riff(chunk("VP8X", {0x30, 0, 0, 0, 1, 0, 0, 1, 0, 0}) + chunk("ICCP", {9}) + image));
    // An EXIF chunk with the Exif header before its TIFF structure; an odd-sized VP8X.
    auto odd = photo::clean(riff(chunk("VP8X", {0x08, 0, 0}) + image +
                                 chunk("EXIF", bytes(std::string_view("Exif\0\0", 6)) +
                                                   tiff_with(true, {{0x0112, 3, 1, 3}}))));
    ASSERT_TRUE(odd) << odd.error().text();
    EXPECT_EQ(odd->removed, (Names{"EXIF", "EXIF"}));
    // The Exif flag is cleared and then set again for the new chunk, so the VP8X chunk looks
    // untouched. Its three data bytes keep their padding byte.
    EXPECT_EQ(odd->bytes,
              riff(chunk("VP8X", {0x08, 0, 0}) + image + bytes(photo::webp_exif_chunk(3))));
    // A VP8X without data is copied and does not make the file extended.
    auto empty_vp8x = photo::clean(
        riff(chunk("VP8X", {}) + image + chunk("EXIF", tiff_with(true, {{0x0112, 3, 1, 6}}))));
    ASSERT_TRUE(empty_vp8x);
    // There is no flag byte to set in an empty VP8X, so the orientation is lost and reported as in
    // a simple file.
    EXPECT_EQ(empty_vp8x->removed, (Names{"EXIF", "orientation (simple WebP)"}));
    EXPECT_EQ(empty_vp8x->bytes, riff(chunk("VP8X", {}) + image));

    // GIF: looping kept, comments, XMP and other application extensions dropped.
    const Bytes head = bytes("GIF89a") + Bytes{2, 0, 2, 0, 0x80, 0, 0} + Bytes(6, 0xAB);
    // The rest has to bring its own sub-blocks and the zero that ends them. The identifier's
    // length is taken from its text, so SHORT makes one of 5 bytes instead of the usual 11.
    auto app = [](std::string_view id, const Bytes &rest) {
        return Bytes{0x21, 0xFF, static_cast<std::uint8_t>(id.size())} + bytes(id) + rest;
    };
    const Bytes looping = app("NETSCAPE2.0", {3, 1, 0, 0, 0});
    const Bytes anim = app("ANIMEXTS1.0", {3, 1, 0, 0, 0});
    // The graphic control extension holds the frame's delay, here 10 hundredths of a second, so
    // dropping it would change the animation.
    const Bytes control = Bytes{0x21, 0xF9, 4, 0, 10, 0, 0, 0};
    const Bytes text = Bytes{0x21, 0x01, 2, 'h', 'i', 0};
    const Bytes picture =
        Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x80, 1, 2, 3, 4, 5, 6, 2, 2, 0x44, 0x01, 0};
    // The comment consists of two sub-blocks but counts as one removed block. The extension 21 FF
    // 00 has an empty identifier: its zero is both the length and the end, and reading must go on
    // right behind it.
    auto gif = photo::clean(head + looping + Bytes{0x21, 0xFE, 2, 'a', 'b', 1, 'c', 0} +
                            app("XMP DataXMP", {2, '<', '>', 0}) + anim + app("ICCRGBG1012", {0}) +
                            app("SHORT", {0}) + Bytes{0x21, 0xFF, 0} + control + text + picture +
                            Bytes{0x3B} + bytes("after"));
    ASSERT_TRUE(gif) << gif.error().text();
    EXPECT_EQ(gif->removed, (Names{"comment", "XMP", "application extension",
                                   "application extension", "application extension"}));
    EXPECT_EQ(gif->bytes, head + looping + anim + control + text + picture + Bytes{0x3B});
}

TEST(PhotoClean, TiffOrientationReadsTheFirstDirectoryOnly) {
    struct Case {
        std::string label;
        Bytes tiff;
        std::optional<std::uint16_t> want;
    };
    // The directory's offset fills bytes 4 to 7, lowest first. The whole structure has only 26
    // bytes, so the changed offset 0xF0, or 240, lies far outside.
    Bytes pointing_past = tiff_with(true, {{0x0112, 3, 1, 6}});
    pointing_past[4] = 0xF0; // the directory's offset past the end
    Bytes huge_offset = tiff_with(true, {{0x0112, 3, 1, 6}});
    // Sets the highest byte, which makes the offset 0xFF000008. It must be compared with the size
    // without wrapping round.
    huge_offset[7] = 0xFF;
    Bytes many = tiff_with(true, {{0x0100, 3, 1, 9}});
    many[8] = 0xFF; // 255 entries announced, one there
    Bytes cut_value = tiff_with(true, {{0x0112, 3, 1, 6}});
    // The entry starts at 10 and its value at 18, after tag, type and count. Nineteen bytes leave
    // one of the value's two.
    cut_value.resize(8 + 2 + 9);
    Bytes cut_tag = tiff_with(true, {{0x0100, 3, 1, 9}, {0x0112, 3, 1, 6}});
    // Leaves the first entry whole and one byte of the second tag, so the loop has to check its
    // bounds for each entry and not just once.
    cut_tag.resize(8 + 2 + 12 + 1);
    // A matching tag ends the search even when its type is wrong: LONG followed by a valid SHORT
    // gives nothing, not 3.
    const std::vector<Case> cases = {
        {"little-endian", tiff_with(true, {{0x0100, 3, 1, 9}, {0x0112, 3, 1, 6}}), 6},
        {"big-endian", tiff_with(false, {{0x0112, 3, 1, 8}}), 8},
        {"the first entry with the tag decides",
         tiff_with(true, {{0x0112, 4, 1, 6}, {0x0112, 3, 1, 3}}), std::nullopt},
        {"a count of 0", tiff_with(true, {{0x0112, 3, 0, 6}}), std::nullopt},
        {"a count above 1 reads the first", tiff_with(true, {{0x0112, 3, 2, 5}}), 5},
        {"type LONG", tiff_with(true, {{0x0112, 4, 1, 6}}), std::nullopt},
        {"no such tag", tiff_with(true, {{0x0100, 3, 1, 6}}), std::nullopt},
        {"no entries", tiff_with(true, {}), std::nullopt},
        {"a directory past the end", pointing_past, std::nullopt},
        {"a directory offset near 4 GB", huge_offset, std::nullopt},
        {"more entries announced than there are", many, std::nullopt},
        {"the value cut off", cut_value, std::nullopt},
        {"cut inside the next tag", cut_tag, std::nullopt},
        {"7 bytes", Bytes{'I', 'I', 0x2A, 0, 8, 0, 0}, std::nullopt},
        {"a wrong byte order", Bytes{'I', 'M', 0x2A, 0, 8, 0, 0, 0, 0, 0}, std::nullopt},
        {"II with the big-endian 42", Bytes{'I', 'I', 0, 0x2A, 8, 0, 0, 0, 0, 0}, std::nullopt},
        {"the written-back block", bytes(photo::exif_orientation_tiff(7)), 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(photo::tiff_orientation(c.tiff), c.want) << c.label;
}

TEST(PhotoClean, TheOrientationBlocksAreTheirExactBytes) {
    // The two bytes of 0x0206 differ, so the dump shows their order: 06 before 02. A real
    // orientation such as 6 would show it less plainly, as its high byte is zero.
    EXPECT_EQ(bytes(photo::exif_orientation_tiff(0x0206)),
              (Bytes{0x49, 0x49, 0x2A, 0, 8, 0,    0,    0, 1, 0, 0x12, 0x01, 3,
                     0,    1,    0,    0, 0, 0x06, 0x02, 0, 0, 0, 0,    0,    0}));
    const Bytes tiff6 = bytes(photo::exif_orientation_tiff(6));
    // The length 0x22 is 34: its own 2 bytes, the 6 of the Exif header and the 26 of the
    // structure. With the marker the segment has 36.
    EXPECT_EQ(bytes(photo::exif_orientation_segment(6)),
              (Bytes{0xFF, 0xE1, 0, 0x22} + bytes(std::string_view("Exif\0\0", 6)) + tiff6));
    EXPECT_EQ(bytes(photo::webp_exif_chunk(6)), bytes("EXIF") + le32(26) + tiff6);
    const Bytes png = bytes(photo::png_exif_chunk(6));
    // Compares the 34 bytes before the CRC; the CRC itself is checked by exiftool on the cleaned
    // PNG picture above.
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 34), be32(26) + bytes("eXIf") + tiff6);
    for (auto [kind, text] :
         std::vector<std::pair<photo::Format, std::string>>{{Format::Jpeg, "image/jpeg"},
                                                            {Format::Png, "image/png"},
                                                            {Format::WebP, "image/webp"},
                                                            {Format::Gif, "image/gif"}})
        EXPECT_EQ(photo::media_type(kind), text);
}

} // namespace
