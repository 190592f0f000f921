#include <gtest/gtest.h>

#include "reindex_support.hpp"
#include "server/routes/file/reindex_rename.hpp"
#include "server/routes/file/reindex_sweep.hpp"
#include "support/backend.hpp"

using namespace velmor::server::routes::file;
using namespace reindex_test;
using velmor::testing::TempDir;

TEST(ReindexSweep, RemovesOnlyStagingCopiesAndRestoresMovedFiles) {
    TempDir dir;
    const fs::path out = dir / "output";
    write(out / "a" / "b" / "_REINDEX_17000_0f3c.tmp", "copy");
    write(out / "_REINDEX_old" / "_REINDEX_-5_ab.tmp", "copy");
    write(out / "x_REINDEX_.png", "keep");
    write(out / "_reindex_x.png", "keep");
    write(out / "_REINDEX_other", "keep");
    // A holding file without a journal may be the only copy: it stays.
    write(out / "_REINDEX_TEMP_1_0123456789abcdef0123456789abcdef.tmp", "held");
    // A temporary file of the two-phase route goes back under the old name it carries.
    write(out / "ep1" / "_REINDEX_TEMP_99_a_3_00001.png", "moved");
    // Its old name taken by other bytes: it takes a free name instead.
    write(out / "ep1" / "_REINDEX_TEMP_99_b_3_00001.png", "moved b");
    write(out / "ep1" / "b_3_00001.png", "other b");
    // A link to a folder outside is never followed.
    write(dir / "outside" / "_REINDEX_1_ab.tmp", "outside");
    fs::create_directory_symlink(dir / "outside", out / "link");

    cleanup_orphaned_temp_files(out);

    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{
                             {"_REINDEX_TEMP_1_0123456789abcdef0123456789abcdef.tmp", "held"},
                             {"_REINDEX_other", "keep"},
                             {"_reindex_x.png", "keep"},
                             {"ep1/a_3_00001.png", "moved"},
                             {"ep1/b_3_00001.png", "other b"},
                             {"ep1/b_3_00002.png", "moved b"},
                             {"x_REINDEX_.png", "keep"},
                         }));
    EXPECT_TRUE(fs::is_directory(out / "_REINDEX_old"));
    EXPECT_EQ(read(dir / "outside" / "_REINDEX_1_ab.tmp"), "outside");
    cleanup_orphaned_temp_files(dir / "missing");  // ends quietly
}

TEST(ReindexSweep, JournalPutsHeldFilesInPlaceAndRetires) {
    TempDir dir;
    const fs::path out = dir / "output", ep = out / "ep1";
    const fs::path h1 = ep / "_REINDEX_TEMP_1_11111111111111111111111111111111.tmp";
    const fs::path h2 = ep / "_REINDEX_TEMP_2_22222222222222222222222222222222.tmp";
    write(h1, "was 3");
    write(h2, "was 4");
    write(ep / "a_4_00001.png", "bystander");
    auto journal = write_reindex_journal(out, {{h1.string(), (ep / "a_3_00001.png").string(), (ep / "a_5_00001.png").string()},
                                               {h2.string(), (ep / "a_4_00001.png").string(), (ep / "a_4_00001.png").string()}});
    // The second entry's target and old name are both held by another file: a free name.
    cleanup_orphaned_temp_files(out);
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{
                             {"ep1/a_4_00001.png", "bystander"}, {"ep1/a_4_00002.png", "was 4"}, {"ep1/a_5_00001.png", "was 3"}}));
    EXPECT_FALSE(fs::exists(journal));
}

TEST(VerifiedRename, CopiesVerifiesAndNeverOverwrites) {
    TempDir dir;
    write(dir / "a_3_00001.png", "A");
    auto same = rename_single_file_v2(dir / "a_3_00001.png", dir / "." / "a_3_00001.png", dir.path());
    EXPECT_EQ(same.final_name, "a_3_00001.png");

    write(dir / "a_4_00001.png", "other");
    auto moved = rename_single_file_v2(dir / "a_3_00001.png", dir / "a_4_00001.png", dir.path());
    EXPECT_EQ(moved.final_name, "a_4_00002.png");
    EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"a_4_00001.png", "other"}, {"a_4_00002.png", "A"}}));

    ASSERT_EQ(rename_single_file_v2(dir / "a_4_00002.png", dir / "b.png", dir.path()).final_name, "b.png");
    write(dir / "c.png", "A");
    auto dropped = rename_single_file_v2(dir / "b.png", dir / "c.png", dir.path());
    EXPECT_EQ(dropped.final_name, "c.png");
    EXPECT_FALSE(fs::exists(dir / "b.png"));

    // A source that cannot be read: the copy is refused and nothing moves.
    auto refused = rename_single_file_v2(dir / "missing.png", dir / "z.png", dir.path());
    EXPECT_FALSE(refused.final_name);
    EXPECT_EQ(refused.error.rfind("Copy to temp failed: ", 0), 0u) << refused.error;
    EXPECT_TRUE(reindex_leftovers(dir.path()).empty());
}
