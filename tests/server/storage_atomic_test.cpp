/*
 * Checks that a save writes a temporary file beside the target and renames it into place, so a
 * failed save leaves the old content whole. Most tests work in a throwaway folder and compare its
 * listing or the target's text afterwards. Some read the process-wide save counter first to
 * predict the next temporary name, which holds only while nothing else in the process saves.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/utils/storage.hpp"
#include "support/files.hpp"

namespace velmor::server::utils::storage {
namespace {

using velmor::testing::TempDir;
using velmor::testing::read_file;

// Sorted because directory iteration has no fixed order; subfolders are listed but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Has to mirror the name the save builds: "data.json" with pid 4242 and counter 7 gives
// ".data.json.4242.7.tmp".
std::string temp_name_for(std::string_view base, std::uint64_t counter) {
    return fmt::format(".{}.{}.{}.tmp", base, ::getpid(), counter);
}

// Gives 0 when nothing is thrown. Filesystem errors derive from system_error and are covered;
// other exceptions pass through and fail the test.
int error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST(SaveTextAtomic, CreatesMissingFoldersAndReplacesWhole) {
    TempDir tmp;
    auto target = tmp.path() / "a" / "b" / "file.json";
    // Longer than its replacement, so writing in place without truncating would leave a visible
    // tail.
    save_text_atomic(target, "first version, longer than the second");
    EXPECT_EQ(read_file(target), "first version, longer than the second");
    save_text_atomic(target, "second");
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.json"});
}

TEST(SaveTextAtomic, TemporaryNameCarriesTargetPidAndCounter) {
    // A folder squatting on the expected temporary name makes exactly that save fail, which
    // shows the name the save chose without racing it.
    TempDir tmp;
    auto target = tmp.path() / "data.json";
    save_text_atomic(target, "old");
    auto next = ATOMIC_SAVE_COUNTER.load();
    // The child "x" keeps the blocking folder from being removed as an empty one.
    fs::create_directories(tmp.path() / temp_name_for("data.json", next) / "x");
    fs::create_directories(tmp.path() / temp_name_for("data.json", next + 1) / "x");

    EXPECT_EQ(error_of([&] { save_text_atomic(target, "new"); }), EISDIR);
    EXPECT_EQ(error_of([&] { save_text_atomic(target, "new"); }), EISDIR);
    EXPECT_EQ(read_file(target), "old");
    // The two failed saves used up next and next + 1, so this one gets next + 2, which is free,
    // and leaves the counter at next + 3.
    save_text_atomic(target, "new");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(ATOMIC_SAVE_COUNTER.load(), next + 3);
}

TEST(SaveTextAtomic, NonUtf8FileNameUsesAtomicTextForTheTemporary) {
    TempDir tmp;
    auto target = tmp.path() / "bad\xff.txt";
    auto next = ATOMIC_SAVE_COUNTER.load();
    fs::create_directories(tmp.path() / temp_name_for("atomic-text", next) / "x");
    EXPECT_EQ(error_of([&] { save_text_atomic(target, "x"); }), EISDIR);
    EXPECT_FALSE(fs::exists(target));
    save_text_atomic(target, "x");
    EXPECT_EQ(read_file(target), "x");
}

TEST(SaveTextAtomic, FailedRenameLeavesNoTemporaryFile) {
    TempDir tmp;
    auto target = tmp.path() / "occupied";
    // A plain file cannot be renamed over a folder, so the save gets as far as its last step and
    // must then clean up its temporary file.
    fs::create_directories(target / "child");
    EXPECT_EQ(error_of([&] { save_text_atomic(target, "text"); }), EISDIR);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"occupied"});
    EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(SaveTextAtomic, ParentThatIsAFileFailsWithoutTouchingIt) {
    TempDir tmp;
    auto blocker = tmp.path() / "plain";
    save_text_atomic(blocker, "keep");
    // Any error will do here; the point is that the plain file in the way survives.
    EXPECT_NE(error_of([&] { save_text_atomic(blocker / "sub" / "f.txt", "x"); }), 0);
    EXPECT_EQ(read_file(blocker), "keep");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"plain"});
}

TEST(SaveTextAtomic, RelativeBareNameIsSavedInTheWorkingFolder) {
    TempDir tmp;
    auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    // A bare name has an empty parent path, so there is no folder to create. The working folder is
    // process-wide and is restored before the temporary one goes away.
    save_text_atomic("bare.txt", "here");
    fs::current_path(cwd);
    EXPECT_EQ(read_file(tmp.path() / "bare.txt"), "here");
}

TEST(ReadTextFile, ReportsWhyAFileCannotBeRead) {
    TempDir tmp;
    // The explicit length keeps the NUL byte, which would otherwise end the string after "a".
    save_text_atomic(tmp.path() / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_text_file(tmp.path() / "f"), std::string("a\0b", 3));
    EXPECT_EQ(error_of([&] { read_text_file(tmp.path() / "missing"); }), ENOENT);
    EXPECT_EQ(error_of([&] { read_text_file(tmp.path()); }), EISDIR);
}

}  // namespace
}  // namespace velmor::server::utils::storage
