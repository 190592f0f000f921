/*
 * Checks how a list of shot renumberings becomes an ordered rename plan. Requests built by op() go
 * through planned(), which chains the planning steps, and names() turns the result into short
 * strings to compare. No file is renamed here: the tests look at which items survive, which are
 * marked for a temporary name, and in what order they stand.
 */
#include <gtest/gtest.h>

#include "reindex_support.hpp"
#include "server/routes/file/reindex_plan.hpp"
#include "support/backend.hpp"

using namespace velmor::server::routes::file;
using namespace reindex_test;
using velmor::testing::TempDir;

namespace {

// The struct takes the subfolder before the index; callers give the index first so that the ep1
// folder and the absent counter can stay defaults.
ValidOperation op(std::string name, std::int32_t index, std::optional<std::string> sub = "ep1",
                  std::optional<std::string> counter = std::nullopt) {
    return {std::move(name), std::move(sub), index, std::move(counter)};
}

// An item reads as old>new, with a trailing * when it needs a temporary name, so one comparison
// covers names, marks and order.
std::vector<std::string> names(const std::vector<RenameItem>& plan) {
    std::vector<std::string> out;
    for (const auto& i : plan) out.push_back(i.old_filename + ">" + i.new_filename + (i.needs_temp ? "*" : ""));
    return out;
}

// The marks must be set before sorting, because the sort puts marked items first.
std::vector<RenameItem> planned(const std::vector<ValidOperation>& ops, const fs::path& app, const fs::path& comfy,
                                const CleanupMap& map = {}) {
    auto plan = resolve_circular_dependencies(build_rename_plan_v2(ops, app, comfy, map));
    sort_rename_plan(plan);
    return plan;
}

}  // namespace

TEST(ReindexPlan, MarksExchangesAndChainsAndOrdersMarkedFirst) {
    TempDir dir;
    for (auto n : {"a_3_00001.png", "a_4_00001.png", "b_3_00001.png", "b_4_00001.png"}) write(dir / "ep1" / n, n);
    auto exchange = planned({op("a_3_00001.png", 4), op("a_4_00001.png", 3)}, dir.path(), dir.path());
    EXPECT_EQ(names(exchange), (std::vector<std::string>{"a_3_00001.png>a_4_00001.png*", "a_4_00001.png>a_3_00001.png*"}));
    // b_3 wants the name that b_4 still holds, so b_4 is marked and goes first.
    auto chain = planned({op("b_3_00001.png", 4), op("b_4_00001.png", 5)}, dir.path(), dir.path());
    EXPECT_EQ(names(chain), (std::vector<std::string>{"b_4_00001.png>b_5_00001.png*", "b_3_00001.png>b_4_00001.png"}));
    EXPECT_EQ(chain[1].source_path, dir / "ep1" / "b_3_00001.png");
    EXPECT_EQ(chain[1].target_path, dir / "ep1" / "b_4_00001.png");
}

TEST(ReindexPlan, DropsWhatNeedsNoRenameOrClaimsATakenTarget) {
    TempDir app, comfy;
    write(app / "ep1" / "a_3_00001.png", "x");
    write(app / "ep1" / "c_3_00001.png", "x");
    write(app / "ep1" / "a..b_3_00001.png", "x");
    write(app / "ep1" / "d_3_00001.png", "app");
    write(comfy / "ep1" / "d_3_00001.png", "comfy");
    struct Case {
        std::vector<ValidOperation> ops;
        std::vector<std::string> expected;
    };
    // With the index unchanged, only a new counter makes a rename: 00007 replaces 00001, and an
    // empty string removes the counter. A repeated request collapses into one item. The fifth case
    // yields nothing for an empty name, a double dot (though that file exists), a name without a
    // shot number, and a file not on disk.
    for (const auto& c : std::vector<Case>{
             {{op("a_3_00001.png", 3)}, {}},
             {{op("a_3_00001.png", 3, "ep1", "00007")}, {"a_3_00001.png>a_3_00007.png"}},
             {{op("a_3_00001.png", 3, "ep1", "")}, {"a_3_00001.png>a_3.png"}},
             {{op("c_3_00001.png", 5), op("c_3_00001.png", 5)}, {"c_3_00001.png>c_5_00001.png"}},
             {{op("", 5), op("a..b_3_00001.png", 5), op("nothing.png", 5), op("m_3_00001.png", 5)}, {}},
             {{op("d_3_00001.png", 4)}, {"d_3_00001.png>d_4_00001.png", "d_3_00001.png>d_4_00001.png"}},
         }) {
        auto plan = planned(c.ops, app.path(), comfy.path());
        EXPECT_EQ(names(plan), c.expected) << (c.ops.empty() ? "" : c.ops[0].old_filename);
    }
    auto both = planned({op("d_3_00001.png", 4)}, app.path(), comfy.path());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].source_path, app / "ep1" / "d_3_00001.png");
    EXPECT_EQ(both[1].source_path, comfy / "ep1" / "d_3_00001.png");
    // Same folder twice: looked for once.
    EXPECT_EQ(planned({op("d_3_00001.png", 4)}, app.path(), app.path()).size(), 1u);
}

TEST(ReindexPlan, CaseOnlyTargetClashKeepsTheFirstAndCleanupMapRenamesTheSource) {
    TempDir dir;
    write(dir / "ep1" / "e_3_00001.png", "1");
    write(dir / "ep1" / "E_4_00001.png", "2");
    // e_3 -> e_5 and E_4 -> E_5 differ only in case: the later one is dropped.
    auto plan = planned({op("e_3_00001.png", 5), op("E_4_00001.png", 5)}, dir.path(), dir.path());
    EXPECT_EQ(names(plan), (std::vector<std::string>{"e_3_00001.png>e_5_00001.png"}));
    write(dir / "ep1" / "x_3_00001.png", "tidied");
    // The request uses the name with the trailing underscore; the map leads to the tidied file,
    // whose name the plan then carries.
    auto mapped = planned({op("x_3_00001_.png", 4)}, dir.path(), dir.path(), {{"x_3_00001_.png", "x_3_00001.png"}});
    EXPECT_EQ(names(mapped), (std::vector<std::string>{"x_3_00001.png>x_4_00001.png"}));
}

TEST(ReindexPlan, SortsByteWiseWithinEachKind) {
    std::vector<RenameItem> plan = {
        {{}, {}, "a_3_00001.png", "", "ep1", 0, false},
        {{}, {}, "A_3_00001.png", "", "ep1", 0, false},
        {{}, {}, "z_3_00001.png", "", "ep1/sub", 0, false},
        {{}, {}, "q_3_00001.png", "", "zz", 0, true},
    };
    // The marked item comes first despite its folder zz, then the deeper ep1/sub before ep1, and
    // within ep1 the capital A (65) before a (97).
    sort_rename_plan(plan);
    std::vector<std::string> order;
    for (const auto& i : plan) order.push_back(i.subfolder + "|" + i.old_filename);
    EXPECT_EQ(order, (std::vector<std::string>{"zz|q_3_00001.png", "ep1/sub|z_3_00001.png", "ep1|A_3_00001.png",
                                               "ep1|a_3_00001.png"}));
}
