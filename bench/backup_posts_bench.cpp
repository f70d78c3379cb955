// What the folder backup writes for a busy day of posts with files: a room with 5,000 messages
// of history, then 1,000 posts each with a 3,000-byte file, posted as the program posts them
// (shown waiting, the file sealed beside the store, its reference recorded, the post sealed into
// the outbox under its id, which replaces the shown row, and the file kept), with a backup run
// after every 10 posts (a run every five minutes with two posts a minute). It counts the bytes
// the runs write into the backup folder (pieces, heads and kept files copied) against the bytes
// of the posts themselves (their texts and files), and prints both after the benchmark table.
#include "core/backup/folder.h"
#include "core/backup/writing.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/rooms/upload_waits.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int history = 5'000;
constexpr int posts = 1'000;
constexpr int posts_per_run = 10;
constexpr std::size_t file_bytes = 3'000;

// The temporary folder of the day under way, removed also when a step fails.
fs::path posts_dir;

[[noreturn]] void posts_fail(const std::string &what) {
    fprintf(stderr, "%s\n", what.c_str());
    std::error_code ignored;
    if (!posts_dir.empty())
        fs::remove_all(posts_dir, ignored);
    std::abort();
}

std::uint64_t posts_size(const fs::path &p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

struct Totals {
    std::uint64_t written = 0;   // bytes the runs wrote into the backup folder
    std::uint64_t posted = 0;    // bytes of the posts: texts and files
    std::uint64_t full_runs = 0; // runs that wrote a full piece
    std::uint64_t pieces = 0;    // pieces written
};

Totals posts_day() {
    test_support::TempDir dir;
    posts_dir = dir.path();
    auto opened = store::Store::open(dir / "store.db", test_support::key(), false);
    if (!opened)
        posts_fail(opened.error().message());
    store::Store &st = *opened;
    if (auto r = st.import_account_key(account_fixture::key_text(1)); !r)
        posts_fail(r.error().message());
    const std::string me = std::string(32, 'a') + "/desk";
    if (auto r = st.create_identity(me); !r)
        posts_fail(r.error().message());
    const std::string room = "r";
    if (auto r = st.create_room(room, "Plans"); !r)
        posts_fail(r.error().message());
    {
        auto tx = db::Transaction::immediate(st.conn());
        if (!tx)
            posts_fail(tx.error().text);
        for (int i = 0; i < history; ++i) {
            store::Message m;
            m.id = "h" + std::to_string(i);
            m.room = room;
            m.author = std::string(32, 'b') + "/laptop";
            m.sent_at = 1'700'000'000'000 + i * 1000;
            m.text = "message number " + std::to_string(i) + " with a few words of chat in it";
            if (auto r = store::insert_message(st.conn(), m, {}); !r)
                posts_fail(r.error().message());
        }
        if (auto r = tx->commit(); !r)
            posts_fail(r.error().text);
    }

    std::int64_t now = 1'800'000'000'000;
    auto on = backup_folder::turn_folder_backup_on(st, dir / "chosen", now);
    if (!on)
        posts_fail(on.error().message());
    const fs::path backup = on->folder;
    // The first full piece, written when the backup is turned on, is not the day's.
    if (auto first = backup_folder::write_backup(st, now); !first || !*first)
        posts_fail(first ? "the first run wrote nothing" : first.error().message());

    Totals t;
    const store::IncomingCheck none = [](const std::vector<std::string> &) { return false; };
    const std::vector<std::uint8_t> plain(file_bytes, 'f');
    for (int i = 0; i < posts; ++i) {
        const std::string post = "p" + std::to_string(i);
        const std::string text = "post number " + std::to_string(i) + " with the plan attached";
        auto waiting = store::waiting_upload_path(st, post, 0);
        fs::create_directories(waiting.parent_path());
        auto out = files::File::create(waiting);
        if (!out)
            posts_fail(out.error().message());
        auto sealed = files::encrypt(plain, *out);
        if (!sealed)
            posts_fail(sealed.error().message());
        store::WaitingFile f{"plan.txt",
                             "text/plain",
                             sealed->plain_size,
                             sealed->sealed_size,
                             encoding::hex(sealed->key),
                             encoding::hex(sealed->sha256),
                             std::nullopt};
        now += 30'000;
        if (auto r = store::queue_upload_wait(st, room, post, text, {}, {f}, now); !r)
            posts_fail(r.error().message());
        const std::string ref = "ref-" + post;
        if (auto r = store::record_waiting_upload(st, post, 0, ref); !r)
            posts_fail(r.error().message());
        auto kept = keep::kept_path(st, room, ref);
        if (!kept)
            posts_fail(kept.error().message());
        fs::create_directories(kept->parent_path());
        fs::rename(waiting, *kept);
        if (auto r = store::seal_upload_wait(st, room, post, none); !r)
            posts_fail(r.error().message());
        if (auto r = st.mark_file_kept(room, ref, now); !r)
            posts_fail(r.error().message());
        t.posted += text.size() + file_bytes;

        if ((i + 1) % posts_per_run != 0)
            continue;
        const std::uint64_t files_before = backup_folder::backup_bytes(backup / "files");
        auto run = backup_folder::write_backup(st, now);
        if (!run)
            posts_fail(run.error().message());
        if (!*run)
            continue;
        if ((*run)->piece) {
            ++t.pieces;
            t.written += posts_size(backup_folder::piece_path(backup, *(*run)->piece)) +
                         posts_size(backup_folder::head_path(backup));
            if ((*run)->full)
                ++t.full_runs;
        }
        t.written += backup_folder::backup_bytes(backup / "files") - files_before;
    }
    return t;
}

Totals totals;

void BM_ADayOfPostsWithFiles(benchmark::State &state) {
    for (auto _ : state)
        totals = posts_day();
    state.counters["written_per_post"] = double(totals.written) / posts;
    state.counters["posted_per_post"] = double(totals.posted) / posts;
}

BENCHMARK(BM_ADayOfPostsWithFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (totals.posted > 0) {
        printf("%d posts with a %zu-byte file each, a backup run every %d posts, over %d messages "
               "of history\n",
               posts, file_bytes, posts_per_run, history);
        printf("backup bytes written: %llu (%.0f per post) in %llu pieces, %llu of them full\n",
               static_cast<unsigned long long>(totals.written), double(totals.written) / posts,
               static_cast<unsigned long long>(totals.pieces),
               static_cast<unsigned long long>(totals.full_runs));
        printf("bytes of the posts: %llu (%.0f per post)\n",
               static_cast<unsigned long long>(totals.posted), double(totals.posted) / posts);
        printf("written / posted: %.2f (at most 2)\n",
               double(totals.written) / double(totals.posted));
    }
    fflush(stdout);
    return 0;
}
