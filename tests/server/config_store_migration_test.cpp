/*
 * Checks the two folder copiers on real temporary trees. migrate_storage_dir_contents brings an
 * old storage folder into a new one, leaves entries that already exist there and logs what it
 * skips; copy_dir_recursive replaces files and merges folders at depth. Both keep symbolic links
 * as links and refuse to copy a folder into itself. The log is captured because its exact lines,
 * or their absence, are part of what is expected.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "server/routes/config_store.hpp"
#include "support/files.hpp"

namespace velmor::server::routes::config {
namespace {

using velmor::testing::TempDir;
using velmor::testing::read_file;
using velmor::testing::write_file;

// Routes the default logger into a buffer for the test and restores the previous one after.
class LogCapture {
public:
    // The previous logger is saved before the swap. The sink holds a reference to out_, so this
    // object must outlive its use as the default logger.
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        // Leaves the bare message, without time or level, so tests can compare whole lines.
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    // Runs before the members are destroyed, so the default logger stops pointing at out_ while
    // the buffer still exists.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    // Returns everything logged so far and doesn't clear it, so a second call repeats the earlier
    // lines.
    std::vector<std::string> lines() {
        spdlog::default_logger()->flush();
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Adds quotes but escapes nothing, so it matches the log just for paths without quotes or
// backslashes.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

TEST(MigrateStorage, MissingOldFolderDoesNothing) {
    TempDir tmp;
    LogCapture log;
    migrate_storage_dir_contents(tmp.path() / "old", tmp.path() / "new", "projects");
    // The check for the old folder comes first, so the new one isn't even created.
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(MigrateStorage, SamePathSpelledWithTrailingSeparatorDoesNothing) {
    TempDir tmp;
    write_file(tmp.path() / "old" / "a.json", "x");
    LogCapture log;
    migrate_storage_dir_contents(tmp.path() / "old", tmp.path().string() + "/old/", "output");
    // The folder x doesn't exist, so the two paths are found equal only if x/.. is also resolved
    // by its text.
    migrate_storage_dir_contents(tmp.path() / "old", tmp.path() / "x" / ".." / "old", "output");
    EXPECT_TRUE(log.lines().empty());
}

// Merging stops at the top level: p1 exists on both sides and is skipped whole, even though its
// file is missing from the new folder, while p2 is new and copied in full.
TEST(MigrateStorage, MergesOneLevelDeepAndKeepsTheOldFolder) {
    TempDir tmp;
    auto old_dir = tmp.path() / "old";
    auto new_dir = tmp.path() / "deeper" / "new";
    write_file(old_dir / "a.json", "old a");
    write_file(old_dir / "p1" / "only_in_old.json", "1");
    write_file(old_dir / "p2" / "sub" / "data.json", "2");
    write_file(old_dir / "run.sh", "#!/bin/sh");
    // An execute bit and a restricted mode make it visible if the copy falls back to default
    // permissions.
    fs::permissions(old_dir / "run.sh", fs::perms(0750));
    write_file(new_dir / "a.json", "new a");
    fs::create_directories(new_dir / "p1");

    LogCapture log;
    migrate_storage_dir_contents(old_dir, new_dir, "projects");

    EXPECT_EQ(read_file(new_dir / "a.json"), "new a");
    EXPECT_FALSE(fs::exists(new_dir / "p1" / "only_in_old.json"));
    EXPECT_EQ(read_file(new_dir / "p2" / "sub" / "data.json"), "2");
    EXPECT_EQ(read_file(new_dir / "run.sh"), "#!/bin/sh");
    EXPECT_EQ(fs::status(new_dir / "run.sh").permissions(), fs::perms(0750));
    EXPECT_EQ(read_file(old_dir / "a.json"), "old a");
    EXPECT_EQ(read_file(old_dir / "p1" / "only_in_old.json"), "1");

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[Velmor] Migrating projects from " + q(old_dir) + " to " + q(new_dir));
    // The heading line is fixed, but the skip lines follow directory order, which is unspecified.
    // Sorted, "directory" comes before "file".
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines[1], "[Velmor] Skipping existing directory: " + q(new_dir / "p1"));
    EXPECT_EQ(lines[2], "[Velmor] Skipping existing file: " + q(new_dir / "a.json"));
}

TEST(MigrateStorage, LogQuotesAndEscapesPaths) {
    TempDir tmp;
    // The folder name is o"ld\x, which the log must show as o\"ld\\x; the expected line is
    // therefore built by hand instead of with q.
    auto old_dir = tmp.path() / "o\"ld\\x";
    write_file(old_dir / "f", "x");
    LogCapture log;
    migrate_storage_dir_contents(old_dir, tmp.path() / "new", "output");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[Velmor] Migrating output from \"" + tmp.path().string() + "/o\\\"ld\\\\x\" to " +
                            q(tmp.path() / "new"));
}

TEST(MigrateStorage, LinksAreCopiedAsLinksAtEveryLevel) {
    TempDir tmp;
    auto outside = tmp.path() / "outside";
    write_file(outside / "secret.txt", "secret");
    auto old_dir = tmp.path() / "old";
    fs::create_directories(old_dir / "p" / "inner");
    // Links are placed at the top level and deeper down because the two levels are handled
    // differently: entry by entry at the top, recursively below.
    fs::create_symlink(outside / "secret.txt", old_dir / "file_link");
    fs::create_directory_symlink(outside, old_dir / "dir_link");
    fs::create_directory_symlink(outside, old_dir / "p" / "inner" / "deep_link");
    // The target is relative and missing, so following the link would fail; it can be copied only
    // as a link.
    fs::create_symlink("does-not-exist", old_dir / "p" / "dangling");

    auto new_dir = tmp.path() / "new";
    migrate_storage_dir_contents(old_dir, new_dir, "projects");
    for (auto rel : {"file_link", "dir_link", "p/inner/deep_link", "p/dangling"}) {
        ASSERT_TRUE(fs::is_symlink(new_dir / rel)) << rel;
        // The stored target text must be the same, so relative targets aren't rewritten.
        EXPECT_EQ(fs::read_symlink(new_dir / rel), fs::read_symlink(old_dir / rel)) << rel;
    }

    auto copy = tmp.path() / "copy";
    copy_dir_recursive(old_dir / "p", copy);
    EXPECT_TRUE(fs::is_symlink(copy / "inner" / "deep_link"));
    EXPECT_TRUE(fs::is_symlink(copy / "dangling"));
}

TEST(MigrateStorage, NestedFoldersAreRefusedBeforeAnythingHappens) {
    TempDir tmp;
    auto a = tmp.path() / "a";
    write_file(a / "f.json", "x");
    fs::create_directory_symlink(a, tmp.path() / "alias");
    struct Case {
        fs::path old_dir, new_dir;
    };
    LogCapture log;
    // Covers the new folder inside the old, the old inside the new, and nesting hidden behind a
    // link or a .. step. The last two need resolved paths, since comparing text would miss them.
    for (const auto& [old_dir, new_dir] : std::initializer_list<Case>{
             {a, a / "sub"},
             {a / "sub2", a},
             {a, tmp.path() / "alias" / "inside"},
             {a, tmp.path() / "x" / ".." / "a" / "b"},
         }) {
        // A missing old folder returns early without an error, so sub2 is created here to make its
        // case reach the nesting check.
        if (!fs::exists(old_dir)) write_file(old_dir / "g.json", "y");
        EXPECT_THROW(migrate_storage_dir_contents(old_dir, new_dir, "projects"), std::system_error)
            << old_dir << " -> " << new_dir;
    }
    EXPECT_FALSE(fs::exists(a / "sub"));
    // alias points to a, so a folder created through it would show up here.
    EXPECT_FALSE(fs::exists(a / "inside"));
    EXPECT_FALSE(fs::exists(a / "b"));
    // The refusal precedes the "Migrating" line, so the log stays empty.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_THROW(copy_dir_recursive(a, a / "copy"), std::system_error);
    // Copying a folder onto itself is an error here, while the migration treats equal paths as
    // nothing to do.
    EXPECT_THROW(copy_dir_recursive(a, a), std::system_error);
    EXPECT_FALSE(fs::exists(a / "copy"));
}

TEST(MigrateStorage, FailureToCreateTheNewFolderIsReturned) {
    TempDir tmp;
    write_file(tmp.path() / "old" / "f", "x");
    // A plain file where a parent folder is needed makes creating the new folder fail; the file
    // itself must survive.
    write_file(tmp.path() / "blocker", "file");
    EXPECT_THROW(migrate_storage_dir_contents(tmp.path() / "old", tmp.path() / "blocker" / "new", "output"),
                 std::system_error);
    EXPECT_EQ(read_file(tmp.path() / "blocker"), "file");
}

TEST(CopyDirRecursive, ReplacesFilesAndMergesFolders) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "new");
    write_file(tmp.path() / "src" / "d" / "b.txt", "b");
    // The old text is longer than "new", so leftover bytes would show if the file were overwritten
    // without being cut.
    write_file(tmp.path() / "dst" / "a.txt", "old and longer");
    write_file(tmp.path() / "dst" / "d" / "keep.txt", "k");
    // A link planted at the destination is replaced, not written through.
    write_file(tmp.path() / "victim.txt", "untouched");
    fs::create_symlink(tmp.path() / "victim.txt", tmp.path() / "dst" / "d" / "b.txt");

    copy_dir_recursive(tmp.path() / "src", tmp.path() / "dst");
    EXPECT_EQ(read_file(tmp.path() / "dst" / "a.txt"), "new");
    EXPECT_EQ(read_file(tmp.path() / "dst" / "d" / "b.txt"), "b");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "dst" / "d" / "b.txt"));
    // A file that exists only at the destination stays: folders are merged, not mirrored.
    EXPECT_EQ(read_file(tmp.path() / "dst" / "d" / "keep.txt"), "k");
    EXPECT_EQ(read_file(tmp.path() / "victim.txt"), "untouched");
}

}  // namespace
}  // namespace velmor::server::routes::config
