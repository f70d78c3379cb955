// The snapshot fixture's history made ready for a data export: the own names in synced settings,
// a room description, a room group with people, an agent and a person known only by nickname,
// mention markup, and files kept on this device as real sealed copies, beside files of deleted,
// hidden and withheld messages and files this device never kept.
#pragma once

#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/rooms/group.h"
#include "core/snapshot/snapshot.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/snapshot_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace export_fixture {

using snapshot_fixture::me;
using snapshot_fixture::quinn;
using snapshot_fixture::rana;
using snapshot_fixture::sol;
// Known only by the nickname this account recorded.
inline const std::string uma(32, 'f');
inline constexpr std::uint8_t uma_key = 4;

// Seals `plain` as the kept copy of (room, ref) in the store's folder of kept files and gives the
// file reference a message records for it.
inline message::FileRef seal_kept(store::Store &st, const std::string &room, const std::string &ref,
                                  const std::string &name, const std::string &plain,
                                  const std::string &mime = "application/octet-stream") {
    auto path = keep::kept_path(st, room, ref);
    EXPECT_TRUE(path) << path.error().message();
    std::filesystem::create_directories(path->parent_path());
    auto out = files::File::create(*path);
    EXPECT_TRUE(out);
    auto key = crypto::random_bytes(files::key_size);
    auto sealer = files::Sealer::with_key(std::move(*out), key);
    EXPECT_TRUE(sealer) << sealer.error().message();
    auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size());
    EXPECT_TRUE(sealer->write_all(bytes));
    auto sealed = std::move(*sealer).finish();
    EXPECT_TRUE(sealed) << sealed.error().message();
    return {name, mime, plain.size(), ref, snapshot::hex(key), snapshot::hex(sealed->sha256)};
}

// A message's files: each kept one sealed and marked kept, the others recorded only.
struct FileSpec {
    std::string name;
    std::string ref;
    std::string plain;
    bool kept = true;
};

inline void add_files(store::Store &st, const std::string &room, const std::string &message,
                      std::int64_t sent_at, const std::vector<FileSpec> &specs) {
    std::vector<message::FileRef> refs;
    for (const auto &s : specs)
        refs.push_back(s.kept ? seal_kept(st, room, s.ref, s.name, s.plain)
                              : snapshot_fixture::file(s.name, s.ref, 3));
    SNAPSHOT_FIXTURE_OK(store::insert_files(st.conn(), room, message, refs));
    for (const auto &s : specs)
        if (s.kept)
            SNAPSHOT_FIXTURE_OK(st.mark_file_kept(room, s.ref, sent_at + 1));
}

// The group of a room whose row exists: this store's device alone.
inline void make_group(store::Store &s, const std::string &room) {
    auto mine = rooms::me(s.conn());
    ASSERT_TRUE(mine) << mine.error().message();
    auto p = s.provider();
    auto g = mls::Group::create(p, p.suite(), rooms_fixture::Bytes(room.begin(), room.end()),
                                mine->credential, mine->signature_key,
                                rooms::room_leaf_options(std::time(nullptr)),
                                rooms::room_group_config());
    ASSERT_TRUE(g) << g.error().message();
}

// The big kept file: more than one sealed piece.
inline std::string big_plain() {
    std::string s;
    for (int i = 0; s.size() < 150'000; ++i)
        s += "line " + std::to_string(i) + " of the big file\n";
    return s;
}

// What filling a store leaves beside it: the member devices' stores and the plain texts of the
// kept files, by reference.
struct Extras {
    std::vector<std::unique_ptr<store::Store>> peers;
    std::map<std::string, std::string> plain;
};

// Fills a store holding this account's key and the identity me/desk (as
// snapshot_fixture::open_store makes it) with the snapshot fixture's history, then with what the
// export needs beyond it; the peers' stores go into `dir`.
inline void fill(store::Store &st, const test_support::TempDir &dir, Extras &x) {
    snapshot_fixture::fill(st);
    auto &c = st.conn();
    using snapshot_fixture::a_message;
    using snapshot_fixture::named_room;
    using snapshot_fixture::unnamed_room;

    SNAPSHOT_FIXTURE_OK(st.pin_person_key(uma, snapshot_fixture::key(uma_key), std::string("uma")));
    SNAPSHOT_FIXTURE_OK(st.seal_setting("profile.name", "Pat Account"));
    SNAPSHOT_FIXTURE_OK(
        st.seal_setting("profile.rooms", ::json::Sorted{{named_room, "Pat in Alpha"}}));
    auto described = c.run("UPDATE room_names SET description = ?1 WHERE room = ?2",
                           std::string("Where we plan.\n  Second line kept."), named_room);
    EXPECT_TRUE(described);

    // The named room's group: this device, Quinn's tablet and agent, Rana's desk, Uma's laptop.
    make_group(st, named_room);
    std::vector<store::Store *> newcomers;
    for (const auto &identity :
         {quinn + "/tablet", snapshot_fixture::quinn_agent, rana + "/desk", uma + "/laptop"}) {
        x.peers.push_back(std::make_unique<store::Store>(
            rooms_fixture::device(dir, "peer" + std::to_string(x.peers.size()) + ".db", identity)));
        newcomers.push_back(x.peers.back().get());
    }
    rooms_fixture::add_members(st, named_room, newcomers);

    auto mention = a_message("m-mention", named_room, rana + "/desk", 6000,
                             "ask [@Ann](mention:12) and [@helper](mention:0) now\n"
                             "kept: [@x](mention:1a) [@a]b](mention:2) [@open](mention:3");
    SNAPSHOT_FIXTURE_OK(store::insert_message(c, mention, {}));
    auto mine = a_message("m-mine", unnamed_room, me + "/desk", 4500, "mine in beta");
    SNAPSHOT_FIXTURE_OK(store::insert_message(c, mine, {}));
    auto by_uma = a_message("m-uma", named_room, uma + "/laptop", 7000, "");
    SNAPSHOT_FIXTURE_OK(store::insert_message(c, by_uma, {}));
    // A file-only message, sent on 29 February 2024.
    const std::int64_t leap = 1'709'212'455'000;
    auto files_only = a_message("m-files-1", named_room, quinn + "/tablet", leap, "");
    SNAPSHOT_FIXTURE_OK(store::insert_message(c, files_only, {}));
    x.plain = {{"ref-big", big_plain()},
               {"ref-twin-a", "first twin"},
               {"ref-twin-b", "second twin"},
               {"ref-trail", "trailing"},
               {"ref-empty", "no name"}};
    add_files(st, named_room, "m-files-1", leap,
              {{"report.txt", "ref-twin-a", x.plain["ref-twin-a"]},
               {"report.txt", "ref-twin-b", x.plain["ref-twin-b"]},
               {"notes. ", "ref-trail", x.plain["ref-trail"]},
               {"...", "ref-empty", x.plain["ref-empty"]},
               {"big: file?.bin", "ref-big", x.plain["ref-big"]}});
    // Files of a deleted, a hidden and a withheld message, kept or not: they appear nowhere.
    add_files(st, named_room, "m-deleted", 4000, {{"gone.txt", "ref-gone", "was deleted"}});
    add_files(st, unnamed_room, "m-hidden", 2500,
              {{"bait.txt", "ref-bait", "planted"}, {"bait2.txt", "ref-bait2", "", false}});
    add_files(st, unnamed_room, "m-sol", 3500, {{"phone.txt", "ref-phone", "from the phone"}});
}

// The filled store with its peers and plain texts, in a folder of its own.
struct World {
    test_support::TempDir dir;
    std::optional<store::Store> own;
    Extras extras;
    store::Store &st() { return *own; }
    std::vector<std::unique_ptr<store::Store>> &peers() { return extras.peers; }
    std::map<std::string, std::string> &plain() { return extras.plain; }
};

inline std::unique_ptr<World> make() {
    auto w = std::make_unique<World>();
    w->own.emplace(snapshot_fixture::open_store(w->dir / "own.db"));
    fill(w->st(), w->dir, w->extras);
    return w;
}

// A file's whole content.
inline std::string file_text(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` in a child process whose files may grow to `limit` bytes at most; gives the text
// the body returned.
inline std::string with_file_size_limit(rlim_t limit, const std::function<std::string()> &body) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const std::string text = body();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return got;
}

} // namespace export_fixture
