/*
 * Exercises the life of a run folder on disk, from its making by new_run_dir to its removal by the
 * Prepared that holds it. The first tests call new_run_dir from several threads at once, on a path
 * whose parents are missing, and on paths that run into a plain file. The later ones hand a fresh
 * folder's path to a Prepared and then drop, move or assign over that object, looking at the disk
 * after each step. Everything is made below a fixture::TempDir local to the test.
 */
#include "agent-run/src/lib/prepared.h"
#include "agent-run/src/paths/run_dir.h"

#include "agent-run/tests/fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(NewRunDir, ManyThreadsGetDistinctFreshFolders) {
    fixture::TempDir tmp;
    const fs::path runs = tmp / "data/agent-runs";
    std::mutex mutex;
    std::vector<fs::path> made;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 125; ++i) {
                auto dir = agent_run::new_run_dir(runs);
                // Taken after new_run_dir has returned, so the calls themselves can overlap; the
                // lock guards just the two vectors.
                std::lock_guard lock(mutex);
                if (dir)
                    made.push_back(*dir);
                else
                    errors.push_back(dir.error().text());
            }
        });
    for (auto &t : threads)
        t.join();

    // The streamed part is evaluated only when the check fails, so front() is not reached on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(made.size(), 1000u);
    // The captured group is the last number of the name, collected below as the counter.
    const std::regex name("run-" + std::to_string(::getpid()) + "-[0-9]+-([0-9]+)");
    std::set<fs::path> distinct;
    std::set<std::string> counters;
    for (const auto &dir : made) {
        EXPECT_EQ(dir.parent_path(), runs);
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        std::smatch m;
        const std::string file = dir.filename().string();
        ASSERT_TRUE(std::regex_match(file, m, name)) << file;
        counters.insert(m[1]);
        distinct.insert(dir);
    }
    EXPECT_EQ(distinct.size(), 1000u);
    // The counter alone already tells the folders apart, whatever the clock says.
    EXPECT_EQ(counters.size(), 1000u);
    // Counting the entries also shows leftovers, such as a folder made but not returned.
    std::size_t on_disk = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(runs))
        ++on_disk;
    EXPECT_EQ(on_disk, 1000u);
}

TEST(NewRunDir, MakesMissingParentsAndReportsWhatCannotBeMade) {
    fixture::TempDir tmp;
    auto dir = agent_run::new_run_dir(tmp / "a/b/c");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    EXPECT_EQ(dir->parent_path(), tmp / "a/b/c");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_TRUE(fs::is_empty(*dir));

    fixture::write(tmp / "a/file", "not a folder");
    // The first path is itself a file, the second needs that file as its parent.
    for (const fs::path &runs : {tmp / "a/file", tmp / "a/file/under"}) {
        auto failed = agent_run::new_run_dir(runs);
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().text().starts_with("cannot create " + runs.string() + ": "))
            << failed.error().text();
        // Strictly longer than the prefix, so some reason follows the colon.
        EXPECT_GT(failed.error().text().size(), ("cannot create " + runs.string() + ": ").size());
    }
}

TEST(Prepared, DroppingItRemovesTheRunFolderWithItsContents) {
    fixture::TempDir tmp;
    auto dir = agent_run::new_run_dir(tmp / "runs");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    {
        agent_run::Prepared prepared(*dir);
        fixture::write(*dir / "instructions.md", "text");
        fixture::write(*dir / "start/deep/file", "x");
        fixture::link("/etc", *dir / "start/link-out");
    }
    EXPECT_FALSE(fs::exists(*dir));
    // A link inside is removed, not followed.
    EXPECT_TRUE(fs::exists("/etc"));
    EXPECT_TRUE(fs::is_directory(tmp / "runs"));
}

TEST(Prepared, MovingHandsOverTheFolder) {
    fixture::TempDir tmp;
    auto first = agent_run::new_run_dir(tmp / "runs");
    auto second = agent_run::new_run_dir(tmp / "runs");
    ASSERT_TRUE(first && second);
    std::optional<agent_run::Prepared> kept;
    {
        agent_run::Prepared prepared(*first);
        prepared.notes.push_back("a note");
        // The moved-from object is destroyed at the end of this block and must leave the folder
        // alone.
        kept.emplace(std::move(prepared));
    }
    EXPECT_TRUE(fs::is_directory(*first));
    EXPECT_EQ(kept->run_dir, *first);
    EXPECT_EQ(kept->notes, std::vector<std::string>{"a note"});

    // Assigning over a prepared run removes the folder it held.
    *kept = agent_run::Prepared(*second);
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_TRUE(fs::is_directory(*second));
    kept.reset();
    EXPECT_FALSE(fs::exists(*second));
}

} // namespace
