/*
 * Posts renumbering requests to both reindex routes and compares the JSON answer with what then
 * stands on disk. Each test makes its own temporary workspace, writes files whose content tells
 * them apart, sends a body built by op() and ops(), and reads the folder back, so a lost or
 * overwritten file shows up as missing content. Where both routes should agree, the test loops
 * over V1 and V2; elsewhere it pins the points where they differ, such as the manifest and
 * verification that V2 adds. In the later tests the requests build on each other, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "reindex_routes_support.hpp"
#include "reindex_support.hpp"
#include "support/backend.hpp"

using namespace reindex_test;
using velmor::testing::TempDir;
namespace json = velmor::json;

namespace {

// The answer must carry a text body, since the result is dereferenced unchecked.
std::string body_of(const velmor::http::Response& r) { return *r.text_body(); }

boost::json::value parsed(const velmor::http::Response& r) { return json::parse(body_of(r)); }

// Joins ready-made JSON objects into a request body; the comma goes before every item but the
// first, so an empty list also gives valid JSON.
std::string ops(std::initializer_list<std::string> items) {
    std::string out = R"({"operations":[)";
    bool first = true;
    for (const auto& i : items) {
        out += (first ? "" : ",") + i;
        first = false;
    }
    return out + "]}";
}

// The strings go into the JSON unescaped, so a caller must pass them already escaped. `extra` is
// added after the index and has to start with its own comma.
std::string op(const std::string& name, int index, const std::string& sub = "ep1", const std::string& extra = "") {
    return R"({"old_filename":")" + name + R"(","subfolder":")" + sub + R"(","new_index":)" + std::to_string(index) +
           extra + "}";
}

const char* const V1 = "/velmor/reindex_shots";
const char* const V2 = "/velmor/reindex_shots_v2";

}  // namespace

TEST(ReindexRoutes, EarlyAnswersAndRefusals) {
    TempDir root;
    ReindexRoutes routes(root.path());
    for (const char* path : {V1, V2}) {
        SCOPED_TRACE(path);
        auto empty = routes.post(path, R"({"operations":[]})");
        EXPECT_EQ(body_of(empty), R"({"success":true,"renamed":[],"errors":[],"message":"No operations"})");
        auto invalid = routes.post(path, ops({op("a/b_3_00001.png", 4), op("x_3_00001.png", 4, "/abs"),
                                              op("y_3_00001.png", 4, "..\\\\up")}));
        EXPECT_EQ(body_of(invalid),
                  R"({"success":false,"renamed":[],"errors":[{"old":"a/b_3_00001.png","error":"Invalid filename"},)"
                  R"({"old":"x_3_00001.png","error":"Invalid subfolder"},{"old":"y_3_00001.png","error":"Invalid subfolder"}],)"
                  R"("message":"No valid operations"})");
        // The content type is refused with 415 although the body is valid; a well-formed body that
        // lacks required fields gets 422 instead.
        EXPECT_EQ(routes.post(path, R"({"operations":[]})", "text/plain").status, 415u);
        EXPECT_EQ(routes.post(path, R"({"operations":[{"old_filename":"a"}]})").status, 422u);
    }
    // The error text names the type that failed to parse, which is part of what clients see.
    EXPECT_NE(body_of(routes.post(V2, R"({"operations":[5]})")).find("struct ReindexOperationV2"),
              std::string::npos);
}

TEST(ReindexRoutes, ExchangeChainAndCycleKeepEveryContent) {
    struct Case {
        const char* path;
        std::vector<std::pair<std::string, int>> moves;  // file (content = its old name) -> new shot
    };
    // Two exchanges and two chains run on both routes. The last case is a cycle of three (1 to 2,
    // 2 to 3, 3 to 1), where no file can move straight to its target because each target is still
    // occupied.
    for (const auto& c : std::vector<Case>{
             {V1, {{"a_3_00001.png", 4}, {"a_4_00001.png", 3}}},
             {V2, {{"a_3_00001.png", 4}, {"a_4_00001.png", 3}}},
             {V1, {{"a_3_00001.png", 4}, {"a_4_00001.png", 5}}},
             {V2, {{"a_3_00001.png", 4}, {"a_4_00001.png", 5}}},
             {V2, {{"a_1_00001.png", 2}, {"a_2_00001.png", 3}, {"a_3_00001.png", 1}}},
         }) {
        TempDir root;
        ReindexRoutes routes(root.path());
        const fs::path dir = root / "ws" / "output" / "ep1";
        std::vector<std::string> items;
        std::map<std::string, std::string> expected;
        for (const auto& [name, index] : c.moves) {
            write(dir / name, "content of " + name);
            items.push_back(op(name, index));
            // The first two characters are kept as the prefix, so a_3_00001.png with index 4 is
            // expected as a_4_00001.png. New cases need a one-letter prefix and the counter 00001.
            expected[name.substr(0, 2) + std::to_string(index) + "_00001.png"] = "content of " + name;
        }
        std::string body = R"({"operations":[)";
        // Joined by hand because ops() takes an initializer list, which cannot be made from a
        // vector filled at run time.
        for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
        body += "]}";
        auto r = routes.post(c.path, body);
        SCOPED_TRACE(std::string(c.path) + " " + body);
        ASSERT_EQ(r.status, 200u) << body_of(r);
        auto answer = parsed(r);
        EXPECT_EQ(answer.at("success"), true) << body_of(r);
        EXPECT_EQ(answer.at("renamed").as_array().size(), c.moves.size());
        // Comparing the whole tree catches a lost file, a swapped content and a stray extra file
        // at once.
        EXPECT_EQ(tree(dir), expected);
        // Searched from the workspace root, so a temporary file left outside ep1 is found too.
        EXPECT_TRUE(reindex_leftovers(root / "ws").empty());
        if (std::string(c.path) == V2) {
            EXPECT_EQ(answer.at("manifest").at("files").as_array().size(), c.moves.size());
            EXPECT_EQ(answer.at("verification").at("total_found"), c.moves.size());
        }
    }
}

TEST(ReindexRoutes, TargetWithOtherBytesIsNeverOverwritten) {
    for (const char* path : {V1, V2}) {
        TempDir root;
        ReindexRoutes routes(root.path());
        const fs::path dir = root / "ws" / "output" / "ep1";
        write(dir / "a_3_00001.png", "moving");
        write(dir / "a_4_00001.png", "unrelated");
        // Only a_3 is renumbered: a_4 is a bystander that holds the target name.
        auto r = routes.post(path, ops({op("a_3_00001.png", 4)}));
        auto answer = parsed(r);
        SCOPED_TRACE(path);
        EXPECT_EQ(answer.at("success"), true) << body_of(r);
        // Name 00001 of shot 4 is taken by other bytes, so the moving file gets the next counter,
        // and the answer must report the name really used.
        EXPECT_EQ(answer.at("renamed").at(0).at("new_filename"), "a_4_00002.png");
        EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{{"a_4_00001.png", "unrelated"}, {"a_4_00002.png", "moving"}}));
    }
}

TEST(ReindexRoutes, SameBytesAtTheTargetMakeTheSourceADuplicate) {
    for (const char* path : {V1, V2}) {
        TempDir root;
        ReindexRoutes routes(root.path());
        const fs::path dir = root / "ws" / "output" / "ep1";
        write(dir / "a_3_00001.png", "same");
        write(dir / "a_4_00001.png", "same");
        auto answer = parsed(routes.post(path, ops({op("a_3_00001.png", 4)})));
        SCOPED_TRACE(path);
        // With equal bytes no new counter is needed: the answer names the existing target, and the
        // source is gone from the folder.
        EXPECT_EQ(answer.at("renamed").at(0).at("new_filename"), "a_4_00001.png");
        EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{{"a_4_00001.png", "same"}}));
    }
}

TEST(ReindexRoutes, TwoPhaseRouteReportsAlreadyRightNamesAndErrors) {
    TempDir root;
    ReindexRoutes routes(root.path());
    const fs::path out = root / "ws" / "output";
    write(out / "a_05_00001.png", "five");
    // a_3 is not on disk, yet it is reported because its name already matches index 3. a_05 loses
    // its leading zero and is really renamed to a_5. The empty name gives an error, while b_3 with
    // index -2 appears in neither list.
    auto answer = parsed(routes.post(V1, ops({op("a_3_00001.png", 3, ""), op("a_05_00001.png", 5, ""),
                                              op("", 2, ""), op("b_3_00001.png", -2, "")})));
    // Comparing the written JSON pins the order of the entries as well as their fields.
    EXPECT_EQ(json::write(answer.at("renamed")),
              R"([{"new_filename":"a_3_00001.png","new_index":3,"old_filename":"a_3_00001.png","subfolder":""},)"
              R"({"new_filename":"a_5_00001.png","new_index":5,"old_filename":"a_05_00001.png","subfolder":""}])");
    EXPECT_EQ(json::write(answer.at("errors")), R"([{"error":"Cannot parse filename","old":""}])");
    // An error in the report means the request did not fully succeed.
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_EQ(read(out / "a_5_00001.png"), "five");
}

TEST(ReindexRoutes, TidiesTrailingUnderscoresFirst) {
    for (const char* path : {V1, V2}) {
        TempDir root;
        ReindexRoutes routes(root.path());
        const fs::path dir = root / "ws" / "output" / "ep1";
        write(dir / "x_3_00001_.png", "x");
        auto answer = parsed(routes.post(path, ops({op("x_3_00001_.png", 4)})));
        SCOPED_TRACE(path);
        // The tidying happens before the rename, so the old name reported is the tidied one and
        // not the one in the request.
        EXPECT_EQ(answer.at("renamed").at(0).at("old_filename"), "x_3_00001.png");
        EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{{"x_4_00001.png", "x"}}));
        // The manifest still names the file as requested, which the verification cannot find.
        if (std::string(path) == V2) {
            EXPECT_EQ(answer.at("success"), false);
            EXPECT_EQ(json::write(answer.at("verification").at("missing_files")), R"(["ep1/x_3_00001_.png"])");
        }
    }
}

TEST(ReindexRoutes, BothOutputFolders) {
    TempDir root;
    const fs::path comfy = root / "comfy";
    // The second argument is the folder above the output folder; the files are written to its
    // output subfolder.
    ReindexRoutes routes(root.path(), comfy.string());
    const fs::path app = root / "ws" / "output" / "ep1";
    write(app / "a_3_00001.png", "app");
    write(comfy / "output" / "ep1" / "a_3_00001.png", "comfy");
    write(comfy / "output" / "ep1" / "c_3_00001.png", "comfy only");

    auto v1 = parsed(routes.post(V1, ops({op("a_3_00001.png", 4)})));
    EXPECT_EQ(v1.at("renamed").as_array().size(), 1u);  // renamed in both, reported once
    EXPECT_EQ(read(app / "a_4_00001.png"), "app");
    EXPECT_EQ(read(comfy / "output" / "ep1" / "a_4_00001.png"), "comfy");

    // The verification looks where the rename happened.
    auto v2 = parsed(routes.post(V2, ops({op("c_3_00001.png", 7)})));
    EXPECT_EQ(v2.at("success"), true) << json::write(v2);
    EXPECT_EQ(read(comfy / "output" / "ep1" / "c_7_00001.png"), "comfy only");

    // The same file in both folders: only the application folder's file is renamed by v2.
    auto both = parsed(routes.post(V2, ops({op("a_4_00001.png", 9)})));
    EXPECT_EQ(both.at("renamed").as_array().size(), 1u);
    EXPECT_EQ(read(app / "a_9_00001.png"), "app");
    EXPECT_EQ(read(comfy / "output" / "ep1" / "a_4_00001.png"), "comfy");
}

TEST(ReindexRoutes, PlanRouteNewCounterAndBusyLock) {
    TempDir root;
    ReindexRoutes routes(root.path());
    const fs::path dir = root / "ws" / "output" / "ep1";
    write(dir / "a_3_00001.png", "a");
    // Index 3 is already right and no counter is given, so the plan is empty; that counts as
    // success.
    auto same = parsed(routes.post(V2, ops({op("a_3_00001.png", 3)})));
    EXPECT_TRUE(same.at("renamed").as_array().empty());
    EXPECT_EQ(same.at("success"), true);
    // The extra fields shot_index and field must not make the request fail. The answer itself is
    // not needed, but parsing it still checks that it is JSON.
    parsed(routes.post(V2, ops({op("a_3_00001.png", 3, "ep1", R"(,"new_counter":"00007","shot_index":1,"field":"x")")})));
    EXPECT_EQ(read(dir / "a_3_00007.png"), "a");
    // An empty counter is different from an absent one: it removes the 00007 left by the previous
    // request.
    parsed(routes.post(V2, ops({op("a_3_00007.png", 3, "ep1", R"(,"new_counter":"")")})));
    EXPECT_EQ(read(dir / "a_3.png"), "a");

    // The lock must stay held until the request has been answered. Even an empty operation list,
    // which otherwise gets a quick success, is refused with 409, so the lock is tried before the
    // list is looked at.
    auto held = routes.state.exclusive->try_lock();
    ASSERT_TRUE(held);
    auto busy = routes.post(V2, R"({"operations":[]})");
    EXPECT_EQ(busy.status, 409u);
    EXPECT_NE(body_of(busy).find("另一个重命名操作正在进行中，请稍后再试"), std::string::npos);
}
