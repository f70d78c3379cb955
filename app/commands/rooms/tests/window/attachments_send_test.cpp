// Files sent from the app's window (device A): picked through the files dialog's test answer or
// dragged onto the window from another program under the test's X display, then sent from the
// page; device B, a core client in the room, downloads what arrived. The stand-in relay stores
// the sealed files and fails or slows one upload on the test's word.
#include "app/commands/rooms/attachments.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "app/state/state.h"
#include "desktop/bridge.h"
#include "desktop/dialogs.h"
#include "desktop/tests/services/support/services_env.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace room_world;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads two bytes low byte first, so 0x25 0x88 gives 0x8825. The at() calls throw when the
// position is past the end, so a broken offset in a picture ends the test with an exception
// instead of reading stray memory.
std::uint16_t le16(const Bytes &b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::uint32_t le32(const Bytes &b, std::size_t at) {
    return le16(b, at) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
void put16(Bytes &b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, and put16 puts the low byte first, so 26 becomes 1A 00 00 00, the order le32
// reads back.
void put32(Bytes &b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// An Exif block (little-endian TIFF) whose only entry points at a GPS directory with the
// position 59° 20' 12.34" N, 18° 3' 56.78" E.
Bytes gps_exif() {
    // Offsets inside the block count from this first byte, not from the start of the JPEG. The
    // eight header bytes end with the offset of IFD0, which follows at once, at 8.
    Bytes t{'I', 'I', 0x2A, 0};
    put32(t, 8);
    put16(t, 1); // IFD0: the GPS directory's place
    put16(t, 0x8825);
    put16(t, 4);
    put32(t, 1);
    // IFD0 takes 2 bytes of count, 12 for its one entry and 4 for the next directory's offset;
    // starting at 8 it ends at 26, where the GPS directory begins.
    put32(t, 26);
    put32(t, 0);
    // The numbers too large for an entry come after the GPS directory: 26 + 2 (count) + 60 (five
    // entries) + 4 (next offset) = 92. Adding or removing an entry changes this sum, the count
    // written below and each offset derived from it.
    const std::uint32_t data = 26 + 2 + 5 * 12 + 4;
    put16(t, 5); // the GPS directory
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
        put16(t, tag);
        put16(t, type);
        put32(t, count);
        put32(t, v);
    };
    entry(0, 1, 4, 0x00000302);
    // The letter and its closing zero are two bytes, which fit in the entry's own four-byte value
    // field, so no offset is needed here.
    entry(1, 2, 2, 'N');
    // Three rationals of eight bytes each don't fit in the entry, so it holds their offset, 92.
    // The longitude's three follow 24 bytes later, at 116.
    entry(2, 5, 3, data);
    entry(3, 2, 2, 'E');
    entry(4, 5, 3, data + 24);
    put32(t, 0);
    // Numerator and denominator in turn, latitude first: 59/1, 20/1, 1234/100 for 12.34 seconds,
    // then the longitude. These 48 bytes make the block 140 bytes long.
    for (std::uint32_t v : {59u, 1u, 20u, 1u, 1234u, 100u, 18u, 1u, 3u, 1u, 5678u, 100u})
        put32(t, v);
    return t;
}

// A real 24x16 JPEG made by gdk-pixbuf, with the GPS Exif block as an APP1 segment after SOI.
Bytes jpeg_with_gps() {
    GdkPixbuf *pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 24, 16);
    gdk_pixbuf_fill(pixels, 0x3366ccff);
    gchar *buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixels, &buffer, &size, "jpeg", nullptr, "quality", "90",
                                          nullptr));
    g_object_unref(pixels);
    // gdk-pixbuf allocates the buffer and leaves it to the caller, so the bytes are copied out
    // before g_free.
    Bytes jpeg(buffer, buffer + size);
    g_free(buffer);
    Bytes segment{0xFF, 0xE1};
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    auto exif = gps_exif();
    payload.insert(payload.end(), exif.begin(), exif.end());
    // A segment's length is stored high byte first, unlike the TIFF inside it, and counts its own
    // two bytes but not the marker. Here 6 + 140 bytes of payload give 148, written 00 94.
    segment.push_back(static_cast<std::uint8_t>((payload.size() + 2) >> 8));
    segment.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    segment.insert(segment.end(), payload.begin(), payload.end());
    // The first two bytes are the SOI marker, which has to stay in front; the new segment becomes
    // the first one after it.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// The segments of a JPEG before its scan: (marker, payload).
std::vector<std::pair<std::uint8_t, Bytes>> jpeg_segments(const Bytes &jpeg) {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    // Starts after SOI and stops at the scan marker 0xDA, because what follows it is compressed
    // data and not a chain of lengths. Anything that isn't a marker also ends the walk, with the
    // segments found so far.
    for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
        const std::size_t length = static_cast<std::size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
        // A length below 2 can't even cover its own field, and one past the end would make the
        // copy below read outside the vector. Both end the walk quietly, so a cut picture gives a
        // shorter list and no error.
        if (length < 2 || i + 2 + length > jpeg.size())
            break;
        out.emplace_back(jpeg[i + 1],
                         Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4),
                               jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length)));
        // The marker's two bytes plus the length lead to the next marker: the 148-byte segment at
        // 2 has its payload at 6 to 152, and the next segment starts at 152.
        i += 2 + length;
    }
    return out;
}

// The GPS latitude's numbers (degrees, minutes, hundredths of seconds as rationals) of a JPEG's
// Exif block; none without one.
std::optional<std::vector<std::uint32_t>> gps_latitude(const Bytes &jpeg) {
    for (const auto &[marker, payload] : jpeg_segments(jpeg)) {
        // Other data can sit in an APP1 segment too, hence the check of the "Exif" name. Fourteen
        // bytes are the name with its two zeros plus the TIFF header, the least that the reads of
        // the header need.
        if (marker != 0xE1 || payload.size() < 14 ||
            !std::equal(payload.begin(), payload.begin() + 4, "Exif"))
            continue;
        // Drops the six bytes of the name, so that the offsets stored in the block can be used as
        // indexes directly. The reader takes the block as little-endian, as gps_exif writes it,
        // and doesn't look at the byte order mark.
        const Bytes tiff(payload.begin() + 6, payload.end());
        // Gives the position of the entry with that tag in the directory at `dir`: a two-byte
        // count, then twelve bytes per entry. An entry's value field is 8 bytes into it, which is
        // why the callers read at + 8.
        auto entry_of = [&](std::uint32_t dir, std::uint16_t tag) -> std::optional<std::size_t> {
            for (std::uint16_t n = le16(tiff, dir), k = 0; k < n; ++k)
                if (le16(tiff, dir + 2 + 12u * k) == tag)
                    return dir + 2 + 12u * k;
            return std::nullopt;
        };
        // Follows the same path as gps_exif lays out: header to IFD0, its 0x8825 entry to the GPS
        // directory, tag 2 there to the six numbers. A missing step gives nullopt, so that answer
        // means "no latitude", not "no Exif".
        auto gps = entry_of(le32(tiff, 4), 0x8825);
        if (!gps)
            return std::nullopt;
        auto lat = entry_of(le32(tiff, *gps + 8), 2);
        if (!lat)
            return std::nullopt;
        std::vector<std::uint32_t> v;
        for (std::uint32_t k = 0, at = le32(tiff, *lat + 8); k < 6; ++k)
            v.push_back(le32(tiff, at + 4 * k));
        return v;
    }
    return std::nullopt;
}

// Only the first four bytes look like a TIFF; the rest is filler. The explicit length keeps the
// zero byte, at which a plain C string would end.
const std::string tiff = std::string("II*\0", 4) + std::string(300, 't');

// Fixture in which every test shares one World and one room but starts with no pending files and
// an empty event list. A test usually picks files, sends them through the page's commands, then
// compares what A's page was told, what A keeps and what B receives. Messages from earlier tests
// stay in the room, so checks compare the newest message's id or count differences, not totals.
class Attachments : public ::testing::Test {
protected:
    // Made by the first SetUp that runs and kept for the process, so Drops uses the same room as
    // Attachments.
    static inline std::string room;

    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
        if (room.empty())
            room = w->room_with("Files", {"b.db"});
        // Set again for each test, since a test may have left another room, or none, in view.
        in_view(room);
        // The listeners are added once per page load, with the array as the mark; adding them
        // twice would record each event twice. They look the array up at every event, so replacing
        // it empties the record and keeps them working. After a reload the mark is gone and they
        // are added anew.
        auto r = w->app().script(R"(
            if (!window.__fileEvents) {
              window.__fileEvents = [];
              for (const name of ['attachments', 'error'])
                await window.__QUENDAL__.listen(name, (e) => window.__fileEvents.push([name, e.payload]));
            }
            window.__fileEvents = [];
            return true;)");
        ASSERT_TRUE(r) << r.error();
    }
    void TearDown() override {
        // Tests that end in a refusal leave their files pending; without this they would be
        // counted and sent by the next test. The loop runs over a fetched copy of the list, so
        // removing entries doesn't disturb it.
        for (const auto &entry : pending())
            w->call("remove_attachment", {{"room", room}, {"id", entry["id"]}});
        // The page shows an "error" event until its next action; later suites start clean.
        if (saw_error) {
            EXPECT_TRUE(w->app().reload());
            settle();
            // The page's first reads answer before the next test (or the process's end).
            desktop_test::pump_for(std::chrono::seconds(2));
        }
    }
    // Waits until the page has opened a room (and so said which room is in view).
    void settle() {
        // 400 tries of 50 ms are about 20 seconds, less than the script's own limit of 40, so a
        // page that opens no room answers "false" here instead of ending in a script timeout.
        auto r = w->app().script("for (let i = 0; i < 400; i++) { if "
                                 "(document.getElementById('composer')) return true; await new "
                                 "Promise((r) => setTimeout(r, 50)); } return false;",
                                 std::chrono::seconds(40));
        EXPECT_EQ(r.value_or(""), "true");
    }
    World *w = nullptr;
    // Set by events() alone: an error event that a test doesn't read through it causes no reload
    // in TearDown.
    bool saw_error = false;

    // The window as it is now, under page-screenshots/ in the build folder.
    void shoot(const std::string &name) {
        // The first callback runs before a frame is painted, the second before the one after it,
        // so by then the page's latest changes have been through a paint and can be in the
        // picture.
        auto drawn = w->app().script(
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            "return 1;");
        ASSERT_TRUE(drawn);
        // Takes the whole top-level window, not just the web view. The picture is for people to
        // look at; nothing compares it.
        GdkWindow *gw = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(w->app().view())));
        GdkPixbuf *shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                     gdk_window_get_height(gw));
        ASSERT_NE(shot, nullptr);
        const fs::path dir = fs::path(QUENDAL_BINARY_DIR) / "page-screenshots";
        fs::create_directories(dir);
        gdk_pixbuf_save(shot, (dir / (name + ".png")).c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }

    state::AppState &app() { return *w->app().shell().state; }
    void in_view(const std::optional<std::string> &r) {
        w->call("set_room_in_view", {{"room", r ? json(*r) : json(nullptr)}});
    }
    fs::path file(const std::string &name, const std::string &bytes) {
        fs::path p = w->app().temp() / name;
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // out before the path is handed on. A second file of the same name replaces the first.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path file(const std::string &name, const Bytes &bytes) {
        return file(name, std::string(bytes.begin(), bytes.end()));
    }
    // The files, chosen in the files dialog that pick_attachments opens; its answer.
    app_fixture::Answer pick(const std::vector<fs::path> &paths) {
        std::vector<std::string> urls;
        for (const auto &p : paths)
            urls.push_back(desktop::file_url(p));
        w->app().shell().dialogs->set_test_answer(desktop::DialogKind::files,
                                                  desktop::DialogAnswer::chosen(urls));
        return w->call("pick_attachments", {{"room", room}});
    }
    json pending() { return w->call("pending_attachments", {{"room", room}}).value; }
    // Goes through the page like a user's send and waits for its end, uploads included, hence the
    // long limit. For a send that must still be running while the test acts, the test starts the
    // command from its own script.
    app_fixture::Answer send(const std::string &text) {
        return w->app()
            .call("send_with_attachments",
                  json{{"room", room}, {"text", text}, {"mentions", json::array()}}.dump(),
                  std::chrono::seconds(120))
            .value_or(app_fixture::Answer{});
    }
    // The "attachments" and "error" events since the last call, as "name payload".
    std::vector<std::string> events() {
        // The short wait lets events already emitted reach the page. Reading and emptying happen
        // with no await between them, so no event can slip in and be lost. An empty answer means
        // that none had come by then.
        auto r = w->app().script(R"(
            await new Promise((res) => setTimeout(res, 200));
            const out = window.__fileEvents.map(([n, p]) => n + ' ' + JSON.stringify(p));
            window.__fileEvents = [];
            return out;)");
        EXPECT_TRUE(r) << r.error();
        auto out = r ? json::parse(*r).get<std::vector<std::string>>() : std::vector<std::string>{};
        // The flag adds up over all calls in a test, since TearDown needs to know of any error,
        // not just of one in the last batch.
        for (const auto &e : out)
            saw_error = saw_error || e.starts_with("error ");
        return out;
    }

    struct Received {
        std::string id;
        std::string text;
        std::vector<message::FileRef> files;
    };
    // The newest message of the room at B, after B synced.
    Received newest_at_b() {
        auto &b = w->dev("b.db");
        // B's store holds only what B has fetched, so without this sync a check that nothing
        // arrived would pass for the wrong reason.
        EXPECT_TRUE(b.sync_room(room));
        Received got;
        // The row order is the order in which B stored the messages. The outer value_or covers a
        // failed query and the inner one a missing row, so a room with no message gives an empty
        // id, which still serves as a "before" to compare with.
        got.id = b.store()
                     .conn()
                     .query_text("SELECT id FROM messages WHERE room = ?1 ORDER BY rowid DESC "
                                 "LIMIT 1",
                                 room)
                     .value_or(std::nullopt)
                     .value_or("");
        got.text = b.store()
                       .conn()
                       .query_text("SELECT text FROM messages WHERE id = ?1", got.id)
                       .value_or(std::nullopt)
                       .value_or("");
        got.files = b.store().files(room, got.id).value_or(std::vector<message::FileRef>{});
        return got;
    }
    // B downloads a file of a message; its bytes.
    Bytes download_at_b(const message::FileRef &f) {
        auto &b = w->dev("b.db");
        // Named by the file's reference and not its display name, so files of the same name from
        // different messages don't meet in the shared temp folder.
        fs::path target = w->app().temp() / ("b-" + f.ref);
        auto got = b.download_file(room, f, target);
        EXPECT_TRUE(got) << got.error().message();
        std::ifstream in(target, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The files A keeps (what uploads left in its store's folder).
    std::size_t kept_at_a() {
        // Counts regular files at any depth. The error code makes a folder that doesn't exist yet
        // count as 0 instead of throwing.
        std::size_t n = 0;
        w->with_a([&](net::Client &a) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(a.store().files_dir(), ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                n += it->is_regular_file() ? 1 : 0;
        });
        return n;
    }
    // The relay's count of requests on /files/ (0 before the first).
    std::uint64_t file_requests() {
        // Asked over B's connection, but the count covers every client. B's own downloads are
        // requests on /files/ too, so a test has to compare counts before it calls download_at_b.
        auto reply = w->dev("b.db").request("testFileLast", ::json::Sorted::object());
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply || reply->err || !reply->ok_value.is_object())
            return 0;
        return reply->ok_value["count"].get<std::uint64_t>();
    }
    // The "attachments" payload of the room with that list, keys in the event's order.
    static std::string event(const json &pending) {
        // The result is compared as text with the page's JSON.stringify, which keeps the payload's
        // key order, while plain nlohmann::json would sort the keys by name. Only the four keys
        // below are copied; a warning in the list is left out.
        nlohmann::ordered_json e;
        e["room"] = room;
        e["pending"] = nlohmann::ordered_json::array();
        for (const auto &p : pending)
            e["pending"].push_back(nlohmann::ordered_json{
                {"id", p["id"]}, {"name", p["name"]}, {"size", p["size"]}, {"kind", p["kind"]}});
        return e.dump();
    }
    // A string comes back without its JSON quotes; any other value as its JSON text, so a failed
    // check still shows what was there.
    static std::string text_of(const json &rejected) {
        return rejected.is_string() ? rejected.get<std::string>() : rejected.dump();
    }
};

TEST_F(Attachments, APhotoGoesCleanedAndOtherFilesByTheirBytes) {
    const Bytes jpeg = jpeg_with_gps();
    // Checks the sample and the reader together. Without this, finding no position in the received
    // photo could just mean that the reader finds none anywhere.
    ASSERT_EQ(gps_latitude(jpeg), (std::vector<std::uint32_t>{59, 1, 20, 1, 1234, 100}));
    // Goes into a file named notes.jpg: a picture's name without a picture's bytes, which must be
    // taken as a plain file.
    const std::string words = "no picture here";
    const std::string pdf = "%PDF-1.4 a report";
    auto picked = pick({file("shore.jpg", jpeg), file("scan.tiff", tiff), file("notes.jpg", words),
                        file("Report.PDF", pdf)});
    ASSERT_TRUE(picked.ok) << picked.value;
    ASSERT_EQ(picked.value.size(), 4u);
    EXPECT_EQ(picked.value[0]["kind"], "photo");
    EXPECT_FALSE(picked.value[0].contains("warning"));
    EXPECT_EQ(picked.value[1]["kind"], "file");
    EXPECT_NE(text_of(picked.value[1]["warning"]).find("(TIFF)"), std::string::npos);
    EXPECT_EQ(picked.value[2]["kind"], "file");
    EXPECT_EQ(events(), std::vector<std::string>{}) << "picking emits no attachments event";

    // Taken before the refused send, as the marks against which "nothing happened" is measured on
    // both devices.
    const std::string before = newest_at_b().id;
    const auto kept = kept_at_a();
    auto refused = send("with files");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(text_of(refused.value),
              "scan.tiff is a TIFF picture quendal cannot clean yet; send it as a file first");
    // A refusal is all or nothing: the one TIFF holds back the three files that could have gone,
    // and all four stay listed so that the user can settle it and send again.
    EXPECT_EQ(pending().size(), 4u);
    EXPECT_EQ(newest_at_b().id, before);
    EXPECT_EQ(kept_at_a(), kept) << "the photo uploaded before the refusal is not kept";

    // Confirming is by id and for one file; the answer is the whole list again, so the TIFF is
    // still at index 1, now without its warning.
    auto confirmed =
        w->call("confirm_attachment_as_file", {{"room", room}, {"id", picked.value[1]["id"]}});
    EXPECT_FALSE(confirmed.value[1].contains("warning"));
    EXPECT_EQ(confirmed.value[1]["kind"], "file");
    // Throws away what was recorded so far, because the check after the send expects exactly one
    // event.
    events();
    // The spaces around the text are there to be trimmed: B has to receive "with files".
    auto sent = send("  with files  ");
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_EQ(pending(), json::array());
    EXPECT_EQ(events(), (std::vector<std::string>{"attachments " + event(json::array())}));

    auto got = newest_at_b();
    EXPECT_EQ(got.text, "with files");
    ASSERT_EQ(got.files.size(), 4u);
    struct Want {
        std::string name, type;
    };
    // In the order of picking, which the message has to keep. The confirmed TIFF travels as plain
    // bytes, not as a picture type, and so does notes.jpg in spite of its name.
    const std::vector<Want> want = {{"shore.jpg", "image/jpeg"},
                                    {"scan.tiff", "application/octet-stream"},
                                    {"notes.jpg", "application/octet-stream"},
                                    {"Report.PDF", "application/pdf"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.files[i].name, want[i].name);
        EXPECT_EQ(got.files[i].type, want[i].type) << want[i].name;
    }
    const Bytes photo = download_at_b(got.files[0]);
    EXPECT_EQ(gps_latitude(photo), std::nullopt);
    // Stricter than the line above, which would also accept an Exif block that merely lacks a
    // latitude. It fits this sample, which has no orientation; a photo that has one still carries
    // that tag on arrival, as the harbour test checks.
    for (const auto &[marker, payload] : jpeg_segments(photo))
        EXPECT_NE(marker, 0xE1) << "an APP1 segment is left";
    // The inserted segment alone is 150 bytes: marker, length and 146 bytes of payload.
    EXPECT_LT(photo.size(), jpeg.size());
    // Decoding shows that the cleaned photo is still a whole picture. The loader must be closed
    // before its result is used, as that finishes the decoding, and it owns the pixbuf, so only
    // the loader is released.
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, photo.data(), photo.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    EXPECT_EQ(gdk_pixbuf_get_width(gdk_pixbuf_loader_get_pixbuf(loader)), 24);
    g_object_unref(loader);
    EXPECT_EQ(download_at_b(got.files[1]), Bytes(tiff.begin(), tiff.end()));
    EXPECT_EQ(download_at_b(got.files[2]), Bytes(words.begin(), words.end()));
    EXPECT_EQ(download_at_b(got.files[3]), Bytes(pdf.begin(), pdf.end()));
}

TEST_F(Attachments, APictureThatCannotBeCleanedWaitsAndGoesOnlyAsAFile) {
    // The length, 12, is needed because the string begins with zero bytes. The literal is split
    // after \x18 because the "f" of "ftyp" is a hex digit and would otherwise be read as part of
    // the escape.
    const std::string heic = std::string("\0\0\0\x18"
                                         "ftypheic",
                                         12) +
                             std::string(400, 'h');
    auto picked = pick({file("dune.heic", heic)});
    ASSERT_EQ(picked.value.size(), 1u);
    EXPECT_EQ(picked.value[0]["kind"], "file");
    EXPECT_EQ(picked.value[0]["warning"],
              "This picture is in a format (HEIC) quendal cannot clean of its location and camera "
              "data yet. It can only be sent as a file, with that data.");
    const std::string before = newest_at_b().id;
    auto refused = send("");
    EXPECT_EQ(text_of(refused.value),
              "dune.heic is a HEIC picture quendal cannot clean yet; send it as a file first");
    EXPECT_EQ(newest_at_b().id, before);

    // "Send as file anyway": it goes unchanged, as a plain file, with the data it carries.
    w->call("confirm_attachment_as_file", {{"room", room}, {"id", picked.value[0]["id"]}});
    ASSERT_TRUE(send("").ok);
    auto got = newest_at_b();
    EXPECT_EQ(got.text, "");
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].type, "application/octet-stream");
    EXPECT_EQ(download_at_b(got.files[0]), Bytes(heic.begin(), heic.end()));
}

TEST_F(Attachments, ADamagedPictureStopsTheSendWithItsReason) {
    Bytes cut = jpeg_with_gps();
    // Half the file still begins like a JPEG, so picking lists it as a photo; the damage shows
    // only when the send tries to clean it.
    cut.resize(cut.size() / 2);
    // The sound file comes first on purpose: it is uploaded before the damaged one stops the send,
    // so the test can see that its kept copy is removed again.
    auto picked = pick({file("text.txt", "first"), file("cut.jpg", cut)});
    ASSERT_EQ(picked.value.size(), 2u);
    EXPECT_EQ(picked.value[1]["kind"], "photo");
    const std::string before = newest_at_b().id;
    const auto kept = kept_at_a();
    auto refused = send("broken");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(text_of(refused.value),
              "cut.jpg could not be cleaned: the picture is damaged: a segment runs past the end "
              "of the file");
    EXPECT_EQ(newest_at_b().id, before);
    EXPECT_EQ(kept_at_a(), kept) << "the file uploaded before it is not kept";
    EXPECT_EQ(pending().size(), 2u);
}

TEST_F(Attachments, TwentyMegabytesGoAndOneByteMoreIsRefusedBeforeUploading) {
    ASSERT_TRUE(pick({file("exact.bin", std::string(commands::max_file_bytes, 'x'))}).ok);
    ASSERT_TRUE(send("").ok);
    auto got = newest_at_b();
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].size, commands::max_file_bytes);
    EXPECT_EQ(got.files[0].type, "application/octet-stream");

    // Picking takes the file although it is a byte too long; the limit is applied when sending.
    ASSERT_TRUE(pick({file("over.bin", std::string(commands::max_file_bytes + 1, 'x'))}).ok);
    const auto requests = file_requests();
    auto refused = send("too big");
    EXPECT_EQ(text_of(refused.value), "over.bin: file larger than 20 MB");
    EXPECT_EQ(file_requests(), requests) << "nothing was put";
    // The newest message at B is still the one with exact.bin.
    EXPECT_EQ(newest_at_b().id, got.id);
    EXPECT_EQ(pending().size(), 1u);
}

TEST_F(Attachments, ThirtyThreeFilesAreRefusedBeforeAnyIsRead) {
    std::vector<fs::path> many;
    // One more than a message may carry. The pending list itself takes all 33; only the send
    // refuses them.
    for (int i = 0; i < 33; ++i)
        many.push_back(file("many-" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
    ASSERT_EQ(pick(many).value.size(), 33u);
    // With the file gone, a send that read before counting would fail with another reason than the
    // one expected below.
    fs::remove(many[0]); // a read would fail on it
    const auto requests = file_requests();
    auto refused = send("many");
    EXPECT_EQ(text_of(refused.value), "at most 32 files can be sent in one message");
    EXPECT_EQ(file_requests(), requests);
    EXPECT_EQ(pending().size(), 33u);
}

// A broken transfer loses nothing: the post waits with its five files sealed on A, the reason
// shows as an error, and the next sync sends only what is left, the post once.
TEST_F(Attachments, TheThirdOfFiveUploadsFailingKeepsThePostWaitingAndTheNextSyncSendsTheRest) {
    std::vector<fs::path> five;
    for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        five.push_back(file(name, std::string("file ") + name));
    ASSERT_EQ(pick(five).value.size(), 5u);
    events();
    const std::string before = newest_at_b().id;
    const auto kept = kept_at_a();
    const auto requests = file_requests();
    // Lets two uploads through and answers the third with a 500, so a.txt and b.txt arrive and
    // c.txt is the one that fails.
    ASSERT_TRUE(w->test_op("testTransfer", {{"method", "PUT"},
                                            {"after", 2},
                                            {"status", 500},
                                            {"body", "{\"error\": \"the disk is full\"}"}})
                    .is_boolean());
    auto waiting = send("five files");
    // The send succeeds although an upload failed: the post has been accepted and waits on A.
    ASSERT_TRUE(waiting.ok) << waiting.value;
    // Two uploads and the failed one. The send stops there, without trying d.txt and e.txt.
    EXPECT_EQ(file_requests(), requests + 3);
    bool told = false;
    for (const auto &e : events())
        told = told || (e.starts_with("error ") && e.find("the disk is full") != std::string::npos);
    EXPECT_TRUE(told) << "the reason the post waits is shown";
    EXPECT_EQ(kept_at_a(), kept + 5) << "two files kept, three sealed and waiting";
    EXPECT_EQ(newest_at_b().id, before);
    EXPECT_TRUE(pending().empty()) << "the files went with the waiting post";
    auto shown = w->call("messages", {{"room", room}});
    ASSERT_TRUE(shown.ok) << shown.value;
    ASSERT_FALSE(shown.value.empty());
    EXPECT_EQ(shown.value.back().value("delivery", ""), "waiting");
    EXPECT_EQ(shown.value.back()["files"].size(), 5u) << shown.value.back();
    // In the room's page the post's files show as waiting to be sent.
    desktop::emit("changed", "null");
    // Opens the room as a user would, by a click, once its entry exists, then waits for five file
    // states. The last five are taken because older messages in this shared room could show states
    // as well. Both loops together last about 40 seconds at most, within the limit of 60.
    auto opened = w->app().script(
        "const id = 'room-' + " + json(room).dump() +
            ";"
            "for (let i = 0; i < 400 && !document.getElementById(id); i++)"
            " await new Promise((r) => setTimeout(r, 50));"
            "document.getElementById(id).click();"
            "for (let i = 0; i < 400 && document.querySelectorAll('.file-state').length < 5; i++)"
            " await new Promise((r) => setTimeout(r, 50));"
            "return [...document.querySelectorAll('.file-state')].slice(-5).map((e) => "
            "e.textContent);",
        std::chrono::seconds(60));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(json::parse(*opened), json(std::vector<std::string>(5, "waiting to be sent")));
    shoot("attachments-waiting-files");

    ASSERT_TRUE(w->call("sync", json::object()).ok);
    // Three requests from the send plus three from the sync, for c.txt, d.txt and e.txt. Sending
    // all five again would have made it 8.
    EXPECT_EQ(file_requests(), requests + 6) << "a.txt and b.txt went up once";
    auto got = newest_at_b();
    EXPECT_EQ(got.text, "five files");
    ASSERT_EQ(got.files.size(), 5u);
    EXPECT_EQ(got.files[4].name, "e.txt");
    // c.txt is the file whose first upload failed, so it is the one worth checking byte for byte.
    EXPECT_EQ(download_at_b(got.files[2]),
              (Bytes{'f', 'i', 'l', 'e', ' ', 'c', '.', 't', 'x', 't'}));
    // Unchanged by the sync: each waiting file counts once, before and after it has gone up.
    EXPECT_EQ(kept_at_a(), kept + 5);
    shown = w->call("messages", {{"room", room}});
    ASSERT_TRUE(shown.ok) << shown.value;
    EXPECT_EQ(shown.value.back().value("delivery", ""), "sent");
}

TEST_F(Attachments, WhileASlowSendIsOnItsWayTheListAnswersAndKeepsWhatIsAddedMeanwhile) {
    // 256 KiB is sixteen steps of 16384 bytes; at 150 ms a step the upload lasts about 2.4
    // seconds, time enough for the calls made below while it runs.
    ASSERT_TRUE(pick({file("slow.bin", std::string(256 * 1024, 's'))}).ok);
    const auto requests = file_requests();
    ASSERT_TRUE(
        w->test_op("testTransfer", {{"method", "PUT"}, {"slow", {{"bytes", 16384}, {"ms", 150}}}})
            .is_boolean());
    // Starts the command without awaiting it and leaves the outcome in window.__send, which stays
    // null until then. The fixture's send() would return only after the upload, too late for this
    // test.
    auto started = w->app().script(
        "window.__send = null; window.__QUENDAL__.invoke('send_with_attachments', " +
        json{{"room", room}, {"text", "slowly"}, {"mentions", json::array()}}.dump() +
        ").then((v) => { window.__send = {ok: true, v}; }, (e) => { window.__send = {ok: false, "
        "e}; }); return true;");
    ASSERT_TRUE(started) << started.error();
    // The upload is on its way once the relay has seen its PUT.
    for (int i = 0; i < 200 && file_requests() == requests; ++i)
        desktop_test::pump_for(std::chrono::milliseconds(50));
    ASSERT_EQ(file_requests(), requests + 1);

    auto listed = w->call("pending_attachments", {{"room", room}});
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value.size(), 1u);
    auto late = pick({file("late.txt", "added while sending")});
    EXPECT_EQ(late.value.size(), 2u);
    // Shows that the send was still running after the list had answered and the pick was done; had
    // it ended earlier, the checks above would prove nothing.
    EXPECT_EQ(w->app().script("return window.__send").value_or(""), "null");

    auto done = w->app().script("while (!window.__send) await new Promise((r) => setTimeout(r, "
                                "50)); return window.__send;",
                                std::chrono::seconds(120));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(json::parse(*done)["ok"], true) << *done;
    // The send takes away only the files it started with, so the one added during it stays for the
    // next message.
    auto left = pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "late.txt");
    // Just one event, and it comes from the send, since picking emits none. It carries the list
    // with late.txt still in it, not an empty one.
    EXPECT_EQ(events(), (std::vector<std::string>{"attachments " + event(left)}));
    auto got = newest_at_b();
    EXPECT_EQ(got.text, "slowly");
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].name, "slow.bin");
}

TEST_F(Attachments, PickingAnswersCancelledClosedOrWithFilesThatCannotBeAdded) {
    auto &dialogs = *w->app().shell().dialogs;
    fs::create_directories(w->app().temp() / "photos");
    // A folder between two files: it is left out with an error event, while the files on both
    // sides of it are still added and the command succeeds.
    auto picked = pick({file("one.txt", "1"), w->app().temp() / "photos", file("two.txt", "2")});
    ASSERT_TRUE(picked.ok) << picked.value;
    ASSERT_EQ(picked.value.size(), 2u);
    EXPECT_EQ(picked.value[1]["name"], "two.txt");
    // The message has quotes around the name, and the event's payload is JSON text, which escapes
    // them; the C++ literal then escapes both again.
    EXPECT_EQ(events(), std::vector<std::string>{"error \"\\\"photos\\\" is not a file\""});

    dialogs.set_test_answer(desktop::DialogKind::files, desktop::DialogAnswer::cancelled());
    // Cancelling is an ordinary answer: the command succeeds with the list as it was. A dialog
    // that closes by itself is reported as a failure instead.
    EXPECT_EQ(w->call("pick_attachments", {{"room", room}}).value, picked.value);
    dialogs.set_test_answer(desktop::DialogKind::files, desktop::DialogAnswer::closed());
    auto closed = w->call("pick_attachments", {{"room", room}});
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(text_of(closed.value), "the file picker closed unexpectedly");
    dialogs.set_test_answer(desktop::DialogKind::files,
                            desktop::DialogAnswer::chosen({"https://example.com/x.txt"}));
    auto remote = w->call("pick_attachments", {{"room", room}});
    EXPECT_FALSE(remote.ok);
    // rfind from position 0 matches only at the start, so this tests the beginning of the message
    // and leaves the reason after it open.
    EXPECT_EQ(text_of(remote.value).rfind("a chosen file could not be used: ", 0), 0u)
        << text_of(remote.value);
    EXPECT_EQ(pending(), picked.value);
}

// A real drag from another program onto window "main", as a user drops files from a file manager.
class Drops : public Attachments {
protected:
    // Starts a helper program that offers the files, then moves the real pointer from it onto the
    // window. It returns once the button is released; what the drop led to has to be awaited with
    // events_after_drop.
    void drag(const std::vector<fs::path> &paths) {
        GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(w->app().view()));
        gint x = 0, y = 0;
        // The window's place on the screen, needed because xdotool works in screen coordinates.
        gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
        const int right = x + gtk_widget_get_allocated_width(top);
        const int bottom = y + gtk_widget_get_allocated_height(top);
        // The source's 120-pixel square overlaps the window's corner; the press is outside it.
        const int sx = right - 60, sy = bottom - 60;
        std::vector<std::string> argv{QUENDAL_DRAG_SOURCE,
                                      (w->app().temp() / "drag-ready").string(), std::to_string(sx),
                                      std::to_string(sy)};
        for (const auto &p : paths)
            argv.push_back(desktop::file_url(p));
        // A test may drag more than once; a mark left by the earlier drag would end the wait below
        // before the new source is ready.
        fs::remove(w->app().temp() / "drag-ready");
        desktop_test::Child source(argv);
        ASSERT_TRUE(
            desktop_test::pump_until([&] { return fs::exists(w->app().temp() / "drag-ready"); }));
        desktop_test::pump_for(std::chrono::milliseconds(300));
        // With the window's corner at (1000, 700) the square starts at (940, 640) and the press
        // lands at (1030, 730), on the source but 30 pixels outside the window. The next move, to
        // (1010, 710), is still outside and begins the drag; the pointer then goes to the window's
        // middle.
        const std::string px = std::to_string(sx + 90), py = std::to_string(sy + 90);
        const std::string mx = std::to_string((x + right) / 2),
                          my = std::to_string((y + bottom) / 2);
        // One xdotool call does the whole gesture, with pauses so that each step can be handled
        // before the next. The extra 20 pixels inside the window give it a further motion before
        // the release.
        EXPECT_EQ(desktop_test::xdotool({"mousemove",
                                         px,
                                         py,
                                         "mousedown",
                                         "1",
                                         "sleep",
                                         "0.2",
                                         "mousemove",
                                         std::to_string(sx + 70),
                                         std::to_string(sy + 70),
                                         "sleep",
                                         "0.2",
                                         "mousemove",
                                         mx,
                                         my,
                                         "sleep",
                                         "0.3",
                                         "mousemove",
                                         std::to_string((x + right) / 2 + 20),
                                         my,
                                         "sleep",
                                         "0.3",
                                         "mouseup",
                                         "1",
                                         "sleep",
                                         "0.3"}),
                  0);
    }
    // Waits until the page has seen `n` events; gives them.
    std::vector<std::string> events_after_drop(std::size_t n) {
        // Only looks at the count, leaving the events in place for events() to take. More than `n`
        // may come back, so an unexpected event shows in the comparison, and after about ten
        // seconds whatever came is returned.
        for (int i = 0; i < 100; ++i) {
            auto r = w->app().script("return window.__fileEvents.length");
            if (r && json::parse(*r).get<std::size_t>() >= n)
                break;
            desktop_test::pump_for(std::chrono::milliseconds(100));
        }
        return events();
    }
};

TEST_F(Drops, FilesDroppedJoinTheRoomInViewAndWithNoRoomNothingIsAdded) {
    const auto a = file("dropped.txt", "dropped words");
    // The page reports the room it opens by itself. Waiting for that first keeps a late report
    // from overwriting the "no room" set on the next line.
    settle();
    in_view(std::nullopt);
    drag({a});
    EXPECT_EQ(events_after_drop(1),
              std::vector<std::string>{"error \"open a room first, then drop the files there\""});
    EXPECT_EQ(pending(), json::array());

    in_view(room);
    fs::create_directories(w->app().temp() / "holiday");
    // dropped.png is nothing but the eight-byte PNG signature, enough to be listed as a photo. The
    // folder between the files must not keep the second file from being added.
    drag(
        {a, w->app().temp() / "holiday", file("dropped.png", std::string("\x89PNG\r\n\x1A\n", 8))});
    auto seen = events_after_drop(2);
    auto now = pending();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0]["name"], "dropped.txt");
    EXPECT_EQ(now[1]["name"], "dropped.png");
    EXPECT_EQ(now[1]["kind"], "photo");
    // One event for both added files, and before the error about the folder.
    EXPECT_EQ(seen, (std::vector<std::string>{"attachments " + event(now),
                                              "error \"\\\"holiday\\\" is not a file\""}));
}

// A photo with its location, camera and orientation, and a TIFF scan with a location, made by
// ImageMagick and exiftool, dropped on the window together.
TEST_F(Drops, APhotoReachesThePeerWithoutItsLocationAndWithItsOrientation) {
    // Runs an outside tool. A failure is recorded and gives an empty string, so the test goes on
    // to its next check.
    auto must = [](const std::vector<std::string> &argv) {
        auto out = desktop_test::run_output(argv);
        EXPECT_TRUE(out) << out.error();
        return out.value_or("");
    };
    const fs::path jpeg = w->app().temp() / "harbour.jpg", tif = w->app().temp() / "map.tiff";
    must({"convert", "-size", "48x32", "gradient:orange-navy", "-quality", "92", jpeg.string()});
    must({"convert", "-size", "20x10", "gradient:white-black", tif.string()});
    for (const auto &p : {jpeg, tif})
        must({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=59.3293", "-GPSLatitudeRef=N",
              "-GPSLongitude=18.0686", "-GPSLongitudeRef=E", "-Make=Quendal", "-Model=Tester 9",
              "-Orientation#=6", p.string()});
    // Numeric values (-n), with the group in front of each name (-G1), hence keys such as
    // "IFD0:Orientation". Output that can't be parsed gives an empty object instead of an
    // exception.
    auto read = [&](const fs::path &p) {
        auto all = json::parse(must({"exiftool", "-j", "-n", "-G1", p.string()}), nullptr, false);
        return all.is_array() && !all.empty() ? all[0] : json::object();
    };
    // Makes sure that the location is in the photo before it is dropped; otherwise its absence at
    // B would say nothing.
    ASSERT_NEAR(read(jpeg).value("GPS:GPSLatitude", 0.0), 59.3293, 1e-6);
    // Read after exiftool has rewritten the file, so these are the bytes as dropped, tags
    // included.
    const Bytes tiff_bytes = test_support::read_file(tif);

    settle();
    drag({jpeg, tif});
    auto seen = events_after_drop(1);
    auto now = pending();
    ASSERT_EQ(now.size(), 2u) << now.dump();
    EXPECT_EQ(now[0]["kind"], "photo");
    EXPECT_FALSE(now[0].contains("warning"));
    EXPECT_EQ(now[1]["kind"], "file");
    EXPECT_EQ(now[1]["warning"],
              "This picture is in a format (TIFF) quendal cannot clean of its location and camera "
              "data yet. It can only be sent as a file, with that data.");
    // Asks the page itself, not the command: each listed file is marked by whether a warning is
    // drawn in it, which must be so for the TIFF alone.
    auto shown = w->app().script(
        "for (let i = 0; i < 200 && document.querySelectorAll('.pending-file').length < 2; i++)"
        " await new Promise((r) => setTimeout(r, 50));"
        "return [...document.querySelectorAll('.pending-file')].map((f) =>"
        " f.querySelector('.pending-warning') ? 'warned' : 'clean');");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(json::parse(*shown), json({"clean", "warned"}));
    shoot("attachments-dropped-photo");

    const std::string before = newest_at_b().id;
    auto refused = send("from the harbour");
    EXPECT_EQ(text_of(refused.value),
              "map.tiff is a TIFF picture quendal cannot clean yet; send it as a file first");
    EXPECT_EQ(newest_at_b().id, before);
    w->call("confirm_attachment_as_file", {{"room", room}, {"id", now[1]["id"]}});
    auto sent = send("from the harbour");
    ASSERT_TRUE(sent.ok) << sent.value;

    auto got = newest_at_b();
    EXPECT_EQ(got.text, "from the harbour");
    ASSERT_EQ(got.files.size(), 2u);
    EXPECT_EQ(got.files[0].name, "harbour.jpg");
    EXPECT_EQ(got.files[0].type, "image/jpeg");
    const fs::path arrived = w->app().temp() / "arrived.jpg";
    const Bytes photo = download_at_b(got.files[0]);
    std::ofstream(arrived, std::ios::binary)
        .write(reinterpret_cast<const char *>(photo.data()),
               static_cast<std::streamsize>(photo.size()));
    // If the metadata couldn't be read, the loop below would have nothing to check; the
    // orientation check after it fails in that case, as it would find 0 and not 6.
    const json after = read(arrived);
    for (const auto &[key, value] : after.items())
        EXPECT_TRUE(key.find("GPS") == std::string::npos && key.find("Make") == std::string::npos &&
                    key.find("Model") == std::string::npos)
            << key << " arrived";
    EXPECT_EQ(after.value("IFD0:Orientation", 0), 6);
    // Compares decoded pixels, since the files themselves differ by the removed tags. Equal pixels
    // mean that cleaning didn't cost any picture quality.
    auto pixels = [&](const fs::path &p) { return must({"convert", p.string(), "rgb:-"}); };
    EXPECT_EQ(pixels(arrived), pixels(jpeg));

    // The TIFF, confirmed, went as it was, location and all.
    EXPECT_EQ(got.files[1].name, "map.tiff");
    EXPECT_EQ(got.files[1].type, "application/octet-stream");
    EXPECT_EQ(download_at_b(got.files[1]), tiff_bytes);
}

} // namespace
