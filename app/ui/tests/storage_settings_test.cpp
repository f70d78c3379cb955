// Settings' "Storage on this computer" on the real program: Ada signs up through the browser on
// the stand-in relay; Bob, a core client, uploads a photo into a room they share, which Ada's
// program keeps in the background.
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/records/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using page_peers::Peers;
namespace fs = std::filesystem;

// Checks the storage figures from three sides: the program's report, the text on the settings page
// and the files on disk. The report's row for the room is taken once the photo has been kept, and
// its sizes then build the texts expected in the list, the preview and the closing note. A change
// of keep times runs in two steps, a preview that leaves the files alone and a confirmation that
// removes them, and kept_copies is read after each.
class StorageSettings : public page_peers::PeerSuite<StorageSettings> {
protected:
    // Ada signs up before Bob's client is made, and Bob only if no Peers exists yet, so one
    // already there is used again.
    void SetUp() override {
        PageSuite<StorageSettings>::SetUp();
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
    }

    // Folds each run of white space into one space, so text spread over several elements or lines
    // compares with a one-line string. A missing element gives (none).
    std::string folded_text(const std::string &css) {
        json t = js("return " + q(css) + "?.textContent.replace(/\\s+/g, ' ').trim() ?? null;");
        return t.is_string() ? t.get<std::string>() : "(none)";
    }
    // Asks the page's own formatSize, so the expected texts round just as the view does; the
    // function itself is pinned to fixed strings in the first test.
    std::string size_text(std::uint64_t bytes) {
        return run("return (await import('/storage_settings.js')).formatSize(args[0]);",
                   json::array({bytes}))
            .get<std::string>();
    }
    // The kept copies in the room's folder of Ada's kept files.
    std::size_t kept_copies(const std::string &room) {
        // The error code keeps a missing folder from throwing: the loop does not start and the
        // count is 0, which is also a valid answer once everything has gone.
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(app->data_dir() / "files" / room, ec), end; !ec && it != end;
             it.increment(ec))
            n += it->is_regular_file();
        return n;
    }
    // Waits until the program's storage report shows the room's kept photos.
    json room_row_with_photos(const std::string &room) {
        // The copy is made in the background, so the report is polled, with pauses adding up to 60
        // seconds. A null result means that no photo was counted in time, and the caller checks
        // for it.
        for (int i = 0; i < 600; ++i) {
            json report = invoke("storage_report", json::object());
            if (report.is_object() && report.contains("rooms"))
                for (const auto &row : report["rooms"])
                    if (row["room"] == room && row["photos"].get<std::uint64_t>() > 0)
                        return row;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }
};

TEST_F(StorageSettings, FormatSizeRunsInTheEngine) {
    // The unit is picked from the exact byte count before rounding: 1048575 is one byte short of a
    // megabyte and so reads 1024 KB, while 1048576 reads 1.0 MB. 1536 bytes are 1.5 KB and round
    // up to 2 KB.
    json sizes = json::array({0, 1023, 1024, 1536, 1048575, 1048576, 1073741824, 1610612736});
    EXPECT_EQ(
        run("const { formatSize } = await import('/storage_settings.js');"
            " return args[0].map(formatSize);",
            json::array({sizes})),
        json::array({"0 B", "1023 B", "1 KB", "2 KB", "1024 KB", "1.0 MB", "1.00 GB", "1.50 GB"}));
}

TEST_F(StorageSettings, PreviewKeepAndTheFilesLeaveTheDisk) {
    const std::string room = peers->room_with("bob", "Garden", "ada.123");
    auto &bob = peers->dev("bob");
    // The content is 5000 equal bytes, not an image; the name and type given to the upload are
    // what present it as a photo.
    std::vector<std::uint8_t> png(5000, 7);
    auto up = bob.upload_bytes(room, "sunset.png", "image/png", png);
    ASSERT_TRUE(up) << up.error().message();
    auto posted =
        bob.post_full(message::new_id(), room, "a photo", std::nullopt, {*up}, {}, std::nullopt);
    ASSERT_TRUE(posted) << posted.error().message();
    const json row = room_row_with_photos(room);
    ASSERT_TRUE(row.is_object()) << "the photo was not kept";
    ASSERT_EQ(kept_copies(room), 1u);

    click("#open-settings");
    wait("!!" + q("#storage-figures"));
    const json report = invoke("storage_report", json::object());
    const std::string figures = folded_text("#storage-figures");
    EXPECT_TRUE(figures.starts_with("quendal uses " + size_text(report["appBytes"]) + " here — " +
                                    size_text(report["storeBytes"]) + " history, " +
                                    size_text(report["filesBytes"]) + " kept files, " +
                                    size_text(report["agentsBytes"]) + " agents. "))
        << figures;
    // The amount of free space differs between machines, so only the words after it are checked.
    EXPECT_TRUE(figures.ends_with(" free on this disk.")) << figures;
    // dump puts the room's id in double quotes, as the attribute selector needs for an id of any
    // form.
    const std::string line = "[data-room=" + json(room).dump() + "]";
    wait("!!" + q(line));
    EXPECT_EQ(folded_text(line + " .storage-room-name"), "#Garden");
    EXPECT_EQ(folded_text(line + " .storage-room-total"), size_text(row["total"]));
    EXPECT_EQ(folded_text(line + " .storage-room-parts"),
              "text " + size_text(row["text"]) + " · photos " + size_text(row["photos"]) +
                  " · files " + size_text(row["files"]));

    // A room's own keep times offer "As the device" first, and start there.
    press(line + " .keep-times");
    wait_for("#room-keep-photos");
    EXPECT_EQ(js("return [...document.querySelectorAll('#room-keep-photos option')]"
                 ".map((o) => o.textContent);"),
              json::array({"As the device", "Forever", "365 days", "90 days", "30 days", "7 days",
                           "Do not keep"}));
    // The empty value belongs to the first option, so a room without times of its own follows the
    // device.
    EXPECT_EQ(js("return " + q("#room-keep-photos") + ".value;"), "");
    // Their labels sit at the left, over their selects, as every other label does.
    EXPECT_EQ(js("return [...document.querySelectorAll('.storage-room-keep label')].map((l) => "
                 "Math.round(l.querySelector('span').getBoundingClientRect().left - "
                 "l.querySelector('select').getBoundingClientRect().left));"),
              json::array({0, 0}));
    js(q("#room-keep-photos") + ".scrollIntoView({ block: 'center' }); return 1;");
    shoot("settings-storage-keep-editor");

    // Keeping no photos on this device: the preview names what would go.
    choose("#keep-photos", "0");
    const std::string bytes = size_text(row["photos"]);
    // Only one room loses anything, so the total and the Garden entry show the same count and
    // size.
    const std::string preview =
        "1 files (" + bytes + ") would go — Garden: 1 (" + bytes + "). Messages and text stay.";
    wait(q("#storage-plan-text") + "?.textContent.trim() === " + json(preview).dump());
    EXPECT_EQ(kept_copies(room), 1u) << "a preview removes nothing";
    js(q("#storage-plan") + ".scrollIntoView({ block: 'center' }); return 1;");
    shoot("settings-storage-preview");

    // This press carries the preview out. The note is awaited before the disk is counted, because
    // the removal has ended only when the page says so.
    press("#keep-these-times");
    wait(q("#storage-note") +
         "?.textContent === " + json("Saved. 1 files (" + bytes + ") went.").dump());
    EXPECT_EQ(kept_copies(room), 0u);
    EXPECT_FALSE(has("#storage-plan"));
    // Waits for the select to show the saved choice before the next one is made.
    wait(q("#keep-photos") + "?.value === '0'");

    // Nothing more to go.
    choose("#keep-files", "30");
    // The photo is already gone and the new choice concerns files, of which the room has none, so
    // the plan is empty.
    wait(q("#storage-plan-text") + "?.textContent.trim() === " +
         json("Nothing else would go. Messages and text stay.").dump());
    press("#keep-these-times");
    // The wording differs from the first note, so a note left over from the earlier save cannot
    // end this wait.
    wait(q("#storage-note") + "?.textContent === 'Saved. Nothing else went.'");
    shoot("settings-storage");
}

} // namespace
