// The files of message cards, the picture overlay and the Markdown viewer on the real program:
// the user signs up through the browser; a peer, a core client, posts real sealed files through
// the stand-in relay. The save dialog answers through the program's test answers, and the X
// clipboard is read back with xclip.
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/files/keep.h"
#include "core/records/message.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using page_peers::Peers;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using page_peers::png;

Bytes bytes_of(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// Occurrences of `needle` in `text`, compared in lower case, none overlapping.
std::size_t occurrences(std::string text, const std::string &needle) {
    for (auto &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Paragraphs "{word} 1." to "{word} {n}.", to make a section tall.
std::string filler(const std::string &word, int n) {
    std::string out;
    for (int i = 1; i <= n; ++i)
        out += word + " " + std::to_string(i) + ".\n\n";
    return out;
}

const std::string kNotes = "# Notes for the trip\n\n"
                           "The plan is in [the plan](plan.md). Read it before the call.\n\n"
                           "## Packing\n\nTake the map, a torch and the other boots.\n\n" +
                           filler("Bag", 30) +
                           "## Travel\n\nWe leave at nine; the bus is at ten.\n\n" +
                           filler("Stop", 30);
const std::string kPlan = "# The plan\n\nBack to [the notes](notes.md).\n";

// photo_data calls the page makes, by "{message}/{index}", from the bridge's DOM events.
const char *kWatchFiles = R"(
  if (window.watching) return true;
  window.watching = true;
  window.photoCalls = [];
  document.addEventListener('quendal:invoke', (e) => {
    const c = JSON.parse(e.detail);
    if (c.cmd === 'photo_data') window.photoCalls.push(c.args.message + '/' + c.args.index);
  });
  return true;
)";

struct Out {
    std::string name, type;
    Bytes bytes;
    std::uint64_t fake_size = 0; // announced without an upload
};

class FileViewing : public page_peers::PeerSuite<FileViewing> {
protected:
    void SetUp() override {
        PageSuite<FileViewing>::SetUp();
        sign_up_ada();
        ASSERT_EQ(js(kWatchFiles), true);
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
    }

    // Bob makes the room with Ada.
    std::string shared_room(const std::string &name) {
        const std::string room = peers->room_with("bob", name, "ada.123");
        wait("!!document.getElementById(" + json("room-" + room).dump() + ")", 60s);
        return room;
    }
    // Waits until the program keeps the message's files (it fetches them as they arrive).
    void wait_kept(const std::string &room, const std::string &message,
                   const std::vector<int> &files = {0}) {
        std::size_t kept = 0;
        for (int i = 0; i < 240 && kept < files.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(250ms);
            kept = 0;
            for (int f : files)
                kept += state_of(room, message, f) == "kept";
        }
        ASSERT_EQ(kept, files.size()) << "the files of " << message << " were not kept";
    }
    // Removes the program's kept copy of the file from its folder; the program then counts the
    // file as missing.
    void forget_kept(const std::string &room, const message::FileRef &file) {
        const std::string name = keep::kept_name(file.ref);
        std::size_t removed = 0;
        for (const auto &e : fs::recursive_directory_iterator(app->root()))
            if (e.is_regular_file() && e.path().filename() == name &&
                e.path().parent_path().filename() == room)
                removed += fs::remove(e.path());
        ASSERT_EQ(removed, 1u) << file.name;
    }
    // Bob posts one message with the files; its id and the references.
    std::pair<std::string, std::vector<message::FileRef>>
    post(const std::string &room, const std::string &text, const std::vector<Out> &files) {
        auto &bob = peers->dev("bob");
        std::vector<message::FileRef> refs;
        for (const auto &f : files) {
            if (f.fake_size) {
                refs.push_back({f.name, f.type, f.fake_size, message::new_id(),
                                encoding::hex(Bytes(32, 1)), encoding::hex(Bytes(32, 2))});
                continue;
            }
            auto up = bob.upload_bytes(room, f.name, f.type, f.bytes);
            EXPECT_TRUE(up) << up.error().message();
            if (up)
                refs.push_back(*up);
        }
        const std::string id = message::new_id();
        auto posted = bob.post_full(id, room, text, std::nullopt, refs, {}, std::nullopt);
        EXPECT_TRUE(posted) << posted.error().message();
        return {id, refs};
    }
    void open_room(const std::string &room) {
        const std::string row = "#room-" + room;
        click(row);
        wait("document.querySelector(" + json(row).dump() + ").classList.contains('on')");
    }
    // Waits until the room's reads are in: the newest card is drawn and the composer takes
    // text, so nothing moves under the pointer any more.
    void settled_room(const std::string &newest) {
        wait("!!document.querySelector(" + json("#message-" + newest).dump() +
             ") && !!document.getElementById('composer') && "
             "!document.getElementById('composer').disabled");
        settle(200);
    }
    // The block of a file in the list.
    static std::string block(const std::string &room, const std::string &message, int index = 0) {
        return "[data-file=" + json(room + "/" + message + "/" + std::to_string(index)).dump() +
               "]";
    }
    std::string q(const std::string &css) {
        return "document.querySelector(" + json(css).dump() + ")";
    }
    void wait_text(const std::string &css, const std::string &want) {
        wait(q(css) + "?.textContent.replace(/\\s+/g, ' ').trim() === " + json(want).dump());
    }
    // The names of the buttons inside the element.
    json buttons(const std::string &css) {
        return js("return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => "
                  "b.textContent.trim());",
                  json::array({css}));
    }
    std::string state_of(const std::string &room, const std::string &message, int index = 0) {
        const json list = invoke("messages", {{"room", room}});
        for (const auto &row : list)
            if (row.value("id", std::string()) == message)
                return row["files"][index]["state"];
        return "(no such message)";
    }
    void scroll_to(const std::string &css) {
        js("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return 1;",
           json::array({css}));
    }
    // A save dialog answer choosing `path`.
    void save_to(const fs::path &path) {
        ASSERT_TRUE(app->answer_dialog("save", "chosen file://" + path.string()));
    }

    static inline std::string docs;
    static inline std::string notes_message, files_message;
    static inline std::vector<message::FileRef> files_refs;
    // The room of Markdown files, a plain file, a lost one and a picture over 20 MB.
    void make_docs() {
        if (!docs.empty())
            return;
        docs = shared_room("Docs");
        notes_message = post(docs, "the notes",
                             {{"notes.md", "text/markdown", bytes_of(kNotes)},
                              {"plan.md", "text/markdown", bytes_of(kPlan)}})
                            .first;
        // A picture one byte over 20 MB: sealed and kept, but never shown here.
        Bytes huge = png(80, 40, {40, 40, 200});
        huge.resize(20 * 1024 * 1024 + 1);
        auto [id, refs] = post(docs, "more files",
                               {{"report.txt", "text/plain", bytes_of("the report\n")},
                                {"lost.txt", "text/plain", bytes_of("gone soon\n")},
                                {"huge.png", "image/png", huge},
                                {"pic.png", "image/png", png(80, 40, {200, 40, 40})}});
        files_message = id;
        files_refs = refs;
        open_room(docs);
        wait_kept(docs, notes_message, {0, 1});
        wait_kept(docs, files_message, {0, 1, 2, 3});
        // Not kept here any more: the report can be fetched again, the lost file not.
        forget_kept(docs, refs[0]);
        forget_kept(docs, refs[1]);
        peers->test_op("bob", "testLoseFile", {{"room", docs}, {"ref", refs[1].ref}});
        open_room(docs);
        wait_text(block(docs, files_message, 0) + " button", "Get it");
        settled_room(files_message);
    }
};

TEST_F(FileViewing, PicturesLoadWhenSeenAndFortyStayInThePage) {
    const std::string elsewhere = shared_room("Elsewhere");
    const std::string room = shared_room("Pictures");
    // Posted while another room is in view: no picture is drawn, and so none asked for, before
    // the room opens.
    open_room(elsewhere);
    js("window.photoCalls = []; return 1;");
    std::vector<std::string> ids;
    std::vector<message::FileRef> refs;
    for (int i = 0; i < 45; ++i) {
        auto [id, files] = post(room, "picture " + std::to_string(i),
                                {{"p" + std::to_string(i) + ".png", "image/png",
                                  png(160, 90, {static_cast<std::uint8_t>(i * 5), 120, 200})}});
        ids.push_back(id);
        refs.push_back(files.at(0));
    }
    // None of them kept here once the program has fetched them all: each comes from the relay
    // when it is shown.
    for (const auto &id : ids)
        wait_kept(room, id);
    for (const auto &ref : refs)
        forget_kept(room, ref);
    EXPECT_EQ(state_of(room, ids[44]), "missing");
    open_room(room);
    wait("document.querySelectorAll('#messages .photo').length === 45", 60s);
    settled_room(ids[44]);

    // The room opens at its newest message: that picture shows, from the missing file, with
    // "Save" and no "Get it".
    const std::string last = block(room, ids[44]);
    wait("!!" + q(last + " img"));
    EXPECT_EQ(js("return [...document.querySelectorAll(arguments[0])].map((b) => "
                 "b.textContent.trim()).filter((t) => t.startsWith('Get it'));",
                 json::array({"#message-" + ids[44] + " button"})),
              json::array());
    EXPECT_EQ(js("const b = " + q(last + " .photo-open") +
                 "; return [b.title, b.getAttribute('aria-label'), b.querySelector('img').alt];"),
              json::array({"p44.png — open larger", "Open p44.png larger", "p44.png"}));
    const std::size_t kb = (png(160, 90, {0, 0, 0}).size() + 512) / 1024;
    EXPECT_EQ(text(last + " .photo-line"), "p44.png · " + std::to_string(kb) + " KB Save");
    shoot("files-pictures");

    // The first picture is far above: not asked for, waiting in its place.
    settle(300);
    EXPECT_EQ(state_of(room, ids[0]), "missing");
    const std::string first = block(room, ids[0]);
    EXPECT_EQ(js("return window.photoCalls.includes(arguments[0]);", json::array({ids[0] + "/0"})),
              false);
    EXPECT_EQ(text(first + " .photo-wait"), "p0.png · loading…");

    // Seen one after the other, every picture loads once; the page then keeps forty, the first
    // seen gone first.
    for (const auto &id : ids) {
        scroll_to(block(room, id));
        wait("!!" + q(block(room, id) + " img"));
    }
    wait("document.querySelectorAll('#messages .photo img').length === 40");
    EXPECT_TRUE(has(first + " .photo-wait"));
    EXPECT_EQ(js("return window.photoCalls.filter((c) => c === arguments[0]).length;",
                 json::array({ids[0] + "/0"})),
              1);
    // Back at the first: "loading…", then the picture again.
    EXPECT_EQ(text(first + " .photo-wait"), "p0.png · loading…");
    scroll_to(first);
    wait("!!" + q(first + " img"));
    EXPECT_EQ(js("return window.photoCalls.filter((c) => c === arguments[0]).length;",
                 json::array({ids[0] + "/0"})),
              2);
    EXPECT_EQ(js("return document.querySelectorAll('#messages .photo img').length;"), 40);

    // The overlay shows the picture larger; Escape closes it.
    click(first + " .photo-open");
    wait("!!document.querySelector('#picture-overlay img.picture')");
    EXPECT_EQ(js("return document.querySelector('#picture-overlay [role=dialog]')"
                 ".getAttribute('aria-label');"),
              "Picture");
    EXPECT_EQ(text("#picture-overlay .overlay-head b"), "p0.png");
    shoot("files-picture-overlay");
    type("#picture-save", page_harness::kEscape);
    wait("!document.getElementById('picture-overlay')");
}

TEST_F(FileViewing, GetItAskOtherDevicesAndAPictureTooBig) {
    make_docs();
    shoot("files-docs");
    // The picture over 20 MB shows the program's text in its place.
    const std::string huge = block(docs, files_message, 2);
    wait("!!" + q(huge + " .error"));
    EXPECT_EQ(text(huge + " .error"), "huge.png: file larger than 20 MB");

    // "Get it" keeps a missing file: its row then offers "Save".
    const std::string report = block(docs, files_message, 0);
    EXPECT_EQ(text(report), "report.txt 11 B Get it");
    EXPECT_EQ(state_of(docs, files_message, 0), "missing");
    click(report + " button");
    wait_text(report + " button", "Save");
    EXPECT_EQ(state_of(docs, files_message, 0), "kept");

    // The lost file cannot be had: its error shows under it, and once the list is read again
    // it can be asked of the other devices.
    const std::string lost = block(docs, files_message, 1);
    click(lost + " button");
    wait("!!" + q(lost + " .error"));
    EXPECT_NE(text(lost + " .error").find("the server no longer has it"), std::string::npos)
        << text(lost);
    open_room(docs);
    wait_text(lost + " button", "Get it from my other devices");
    settled_room(files_message);
    EXPECT_FALSE(has(lost + " .error"));
    click(lost + " button");
    wait_text(lost + " .file-state", "asked your other devices");
    EXPECT_EQ(state_of(docs, files_message, 1), "asked");
    shoot("files-rows");
}

TEST_F(FileViewing, SavingWritesTheExactBytesAndACancelledDialogKeepsTheError) {
    make_docs();
    const std::string report = block(docs, files_message, 0);
    if (state_of(docs, files_message, 0) != "kept") {
        click(report + " button");
        wait_text(report + " button", "Save");
    }
    const fs::path out = app->root() / "saved";
    fs::create_directories(out);

    // A place that cannot be written shows the failure under the file.
    save_to(out / "no-such-folder" / "report.txt");
    click(report + " button");
    wait("!!" + q(report + " .error"));
    const std::string error = text(report + " .error");
    // A cancelled dialog leaves it as it was.
    ASSERT_TRUE(app->answer_dialog("save", "cancelled"));
    click(report + " button");
    settle(500);
    EXPECT_EQ(text(report + " .error"), error);
    // A saved file clears it, holds the file's bytes, and says for a few seconds where it went.
    save_to(out / "report.txt");
    click(report + " button");
    wait("!" + q(report + " .error"));
    EXPECT_EQ(read_file(out / "report.txt"), "the report\n");
    wait("document.querySelector('.link-notice')?.textContent === " +
         json("Saved to " + out.string()).dump());
    shoot("files-saved");
    wait("!document.querySelector('.link-notice')", std::chrono::seconds(10));
}

TEST_F(FileViewing, TheViewerFindsFollowsLinksCopiesAndSaves) {
    make_docs();
    const std::string notes = block(docs, notes_message, 0);
    const std::string plan = block(docs, notes_message, 1);
    for (const auto &card : {notes, plan})
        if (buttons(card).at(0) == "Get it") {
            click(card + " button");
            wait_text(card + " button", "Open");
        }
    EXPECT_EQ(buttons(notes), json::array({"Open", "Save"}));

    click(notes + " button");
    wait("!!document.querySelector('#viewer-content h1')");
    EXPECT_EQ(js("return document.querySelector('#viewer [role=dialog]').getAttribute("
                 "'aria-label');"),
              "notes.md, markdown viewer");
    EXPECT_EQ(
        js("return [...document.querySelectorAll('#viewer-outline button')].map((b) => "
           "[b.textContent, b.style.paddingLeft]);"),
        json::parse(R"([["Notes for the trip","4px"],["Packing","14px"],["Travel","14px"]])"));
    EXPECT_TRUE(js("return document.getElementById('viewer-back').disabled;").get<bool>());

    // An outline entry brings its heading to the top of the content.
    click("#viewer-outline button:nth-of-type(3)");
    wait("Math.abs(document.getElementById('md-h-2').getBoundingClientRect().top - "
         "document.getElementById('viewer-content').getBoundingClientRect().top) < 2");

    // Find: in other letter case too, counted, Next wrapping from the last to the first.
    const std::string rendered =
        js("return document.getElementById('viewer-content').textContent;").get<std::string>();
    const std::size_t n = occurrences(rendered, "the");
    ASSERT_GT(n, 2u);
    type("#viewer-find", "THE");
    wait_text("#viewer-count", "1 of " + std::to_string(n));
    EXPECT_EQ(js("return document.querySelectorAll('#viewer-content mark.md-find').length;"), n);
    for (std::size_t i = 1; i < n; ++i)
        click("#viewer-next");
    wait_text("#viewer-count", std::to_string(n) + " of " + std::to_string(n));
    EXPECT_EQ(js("const m = document.querySelectorAll('#viewer-content mark'); return "
                 "m[m.length - 1].classList.contains('md-find-active');"),
              true);
    type("#viewer-find", page_harness::kEnter);
    wait_text("#viewer-count", "1 of " + std::to_string(n));
    shoot("files-viewer-find");

    // The source view shows the raw text; the count follows it.
    click("#viewer-view");
    wait("!!document.querySelector('#viewer-content pre.viewer-source')");
    EXPECT_EQ(js("return document.querySelector('#viewer-content pre').textContent;"), kNotes);
    wait_text("#viewer-count", "1 of " + std::to_string(occurrences(kNotes, "the")));
    EXPECT_EQ(text("#outline-empty"), "The outline is for the rendered view.");
    EXPECT_EQ(text("#viewer-view"), "Rendered");
    shoot("files-viewer-source");
    click("#viewer-view");
    wait("!!document.querySelector('#viewer-content a[data-relative]')");

    // A relative link opens the other file; Back returns.
    click("#viewer-content a[data-relative]");
    wait_text("#viewer-name", "plan.md");
    wait("!!document.querySelector('#viewer-content h1')");
    EXPECT_EQ(text("#viewer-content h1"), "The plan");
    EXPECT_EQ(js("return document.getElementById('viewer-find').value;"), "");
    click("#viewer-back");
    wait_text("#viewer-name", "notes.md");
    wait("!!document.querySelector('#viewer-content h1')");
    EXPECT_TRUE(
        js("return document.getElementById('viewer-forward').disabled === false;").get<bool>());

    // Copy puts the raw Markdown on the clipboard.
    click("#viewer-copy");
    wait_text("#viewer-copy", "Copied");
    EXPECT_EQ(page_harness::clipboard(), kNotes);

    // Save writes the file's bytes.
    const fs::path out = app->root() / "viewer-saved.md";
    save_to(out);
    click("#viewer-save");
    for (int i = 0; i < 200 && read_file(out) != kNotes; ++i)
        settle(50);
    EXPECT_EQ(read_file(out), kNotes);
    EXPECT_FALSE(has("#viewer-error"));

    // Escape closes the picture overlay first, then the viewer, then the search view.
    const std::string pic = block(docs, files_message, 3) + " .photo-open";
    wait("!!" + q(pic));
    // The viewer keeps the focus, so the search behind it is typed into by its input event.
    js("const s = document.getElementById('search'); s.value = 'notes';"
       "s.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
    wait("!!document.querySelector('.search-view')");
    js("document.querySelector(arguments[0]).click(); return 1;", json::array({pic}));
    wait("!!document.getElementById('picture-overlay')");
    EXPECT_TRUE(has("#viewer"));
    type("#viewer-find", page_harness::kEscape);
    wait("!document.getElementById('picture-overlay')");
    EXPECT_TRUE(has("#viewer"));
    type("#viewer-find", page_harness::kEscape);
    wait("!document.getElementById('viewer')");
    EXPECT_TRUE(has(".search-view"));
    type("#search", page_harness::kEscape);
    wait("!document.querySelector('.search-view')");
}

} // namespace
