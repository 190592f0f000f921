/*
 * Checks the rules for shot media names: how a name is split into base, shot number, counter and
 * extension, how it is put together again, and how a free name is found when one is taken. The
 * name functions are compared with tables of examples, while hashing and free names are tried on
 * files in temporary folders.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "server/routes/file/shot_names.hpp"
#include "support/backend.hpp"

using namespace velmor::server::routes::file;
using velmor::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

TEST(ShotNames, ParsesNamesAndStripsDecorations) {
    struct Case {
        const char* name;
        std::optional<ParsedShotMediaName> expected;
    };
    const ParsedShotMediaName base{"demo_ep01", "3", "00001", ".png"};
    // Repeats of the same shot and counter collapse, but a different pair at the end wins and the
    // earlier one stays in the base. Suffixes such as _a1b2 or __7 are dropped, though not two
    // kinds together. A counter needs five digits: 1234 is dropped and leaves no counter. The shot
    // number stays text, so 05 keeps its zero.
    const std::initializer_list<Case> cases = {
        {"demo_ep01_3_00001.png", base},
        {"/some/folder/demo_ep01_3_00001.png", base},
        {"demo_ep01_3_00001_3_00001_3_00001.png", base},
        {"demo_ep01_3_00001_4_00001.png", ParsedShotMediaName{"demo_ep01_3_00001", "4", "00001", ".png"}},
        {"demo_ep01_3_00001_a1b2.png", base},
        {"demo_ep01_3_00001__reindexed_2.png", base},
        {"demo_ep01_3_00001__7.png", base},
        {"demo_ep01_3_00001_2.png", base},
        {"demo_ep01_3_00001_.png", base},
        {"demo_ep01_3_00001__.png", base},
        {"demo_ep01_3_1234.png", ParsedShotMediaName{"demo_ep01", "3", std::nullopt, ".png"}},
        {"demo_ep01_3_00001_a1b2_reindexed_1.png", std::nullopt},
        {"demo_ep01_3.png", ParsedShotMediaName{"demo_ep01", "3", std::nullopt, ".png"}},
        {"demo_ep01_12345.png", std::nullopt},
        {"___.png", std::nullopt},
        {"nodigits.png", std::nullopt},
        {"", std::nullopt},
        {"a_1_2_00003.png", ParsedShotMediaName{"a_1", "2", "00003", ".png"}},
        {"a_05_00001.mp4", ParsedShotMediaName{"a", "05", "00001", ".mp4"}},
        {"a_3_00001", ParsedShotMediaName{"a", "3", "00001", ""}},
        {"a_3_00001.", ParsedShotMediaName{"a", "3", "00001", "."}},
        // Full-width digits are decimal digits too.
        {"a_\xEF\xBC\x93_00001.png", ParsedShotMediaName{"a", "\xEF\xBC\x93", "00001", ".png"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_filename_for_reindex(c.name), c.expected) << c.name;
}

TEST(ShotNames, BuildsNewNames) {
    EXPECT_EQ(build_new_filename("demo_ep01", 12, std::string("00001"), ".png"), "demo_ep01_12_00001.png");
    EXPECT_EQ(build_new_filename("demo_ep01", 12, std::nullopt, ".png"), "demo_ep01_12.png");
    // An empty counter builds the same name as none at all, without a dangling underscore.
    EXPECT_EQ(build_new_filename("demo_ep01", 12, std::string(""), ".png"), "demo_ep01_12.png");
    EXPECT_EQ(build_new_filename("a", -2, std::string("00001"), ".png"), "a_-2_00001.png");
    // The underscore ending the counter is trimmed, while the one ending the base is kept, hence
    // the double one.
    EXPECT_EQ(build_new_filename("a_", 3, std::string("00001_"), ""), "a__3_00001");
}

TEST(ShotNames, HashesWholeFilesAndNothingElse) {
    TempDir dir;
    write(dir / "empty", "");
    write(dir / "abc", "abc");
    // Large enough that a hash reading just one small block would be wrong, though only its length
    // and difference are checked here.
    std::string big(100000, 'x');
    write(dir / "big", big);
    EXPECT_EQ(file_hash(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(file_hash(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(file_hash(dir / "big")->size(), 64u);
    EXPECT_NE(file_hash(dir / "big"), file_hash(dir / "abc"));
    // A folder and a missing file both give no hash instead of an exception.
    EXPECT_EQ(file_hash(dir.path()), std::nullopt);
    EXPECT_EQ(file_hash(dir / "missing"), std::nullopt);
}

TEST(ShotNames, UniqueNamesRaiseOrAppendACounter) {
    TempDir dir;
    struct Case {
        const char* given;
        const char* first;
    };
    // The counter is raised and padded to five digits, so 0099 becomes 00100, but 99999 grows to
    // six. Without a counter, 00001 is appended.
    for (auto [given, first] : std::initializer_list<Case>{
             {"demo_ep01_3_00001.png", "demo_ep01_3_00002.png"},
             {"demo_ep01_3_00001_2.png", "demo_ep01_3_00002.png"},
             {"demo_ep01_3_0099.png", "demo_ep01_3_00100.png"},
             {"photo.png", "photo_00001.png"},
             {"README", "README_00001"},
             {"a_3_99999.png", "a_3_100000.png"},
         }) {
        EXPECT_EQ(generate_unique_filename(dir / given), dir / first) << given;
    }
    // The given file's own existence does not matter; taken names are skipped.
    write(dir / "demo_ep01_3_00001.png", "a");
    // 00002 is now taken as well, so the search from 00001 goes on to 00003.
    write(dir / "demo_ep01_3_00002.png", "b");
    EXPECT_EQ(generate_unique_filename(dir / "demo_ep01_3_00001.png"), dir / "demo_ep01_3_00003.png");
}

TEST(ShotNames, CounterOverflowFallsBackToAUuidName) {
    TempDir dir;
    // Raising 99999 gives 100000, which is occupied, and the search then gives up counting.
    write(dir / "a_3_100000.png", "taken");
    auto p = generate_unique_filename(dir / "a_3_99999.png");
    std::string name = p.filename().string();
    // The counter is replaced by 32 characters, with 4 more for .png; the base and shot number
    // stay in front.
    ASSERT_EQ(name.size(), std::string("a_3_").size() + 32 + 4) << name;
    EXPECT_EQ(name.substr(0, 4), "a_3_");
    EXPECT_EQ(name.substr(name.size() - 4), ".png");
    EXPECT_FALSE(fs::exists(p));
}
