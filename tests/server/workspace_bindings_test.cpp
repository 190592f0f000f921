/*
 * Checks the media binding store both through its functions and over HTTP. A binding links a media
 * project to a script project and lives in its own JSON file under media-bindings, named after the
 * trimmed media project id from the request path. A save first needs an entry of the script
 * project's name under script-projects, so the HTTP tests create one before posting. Loading skips
 * files it cannot use, and deleting a binding that is already gone still succeeds over HTTP.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/routes/workspace/media_bindings.hpp"
#include "support/backend.hpp"

using namespace velmor::server::routes::workspace;
using velmor::testing::BackendOptions;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::TestBackend;
using velmor::testing::write_file;

namespace {

// Both arguments are pasted in unescaped, so extra must start with a comma and script may carry
// JSON escapes. The media project id is fixed at "other", which lets tests prove that the id in
// the path wins.
std::string binding_body(const std::string& script, const std::string& extra = "") {
    return R"({"mediaProjectId":"other","scriptProjectId":")" + script + R"(","sourceDocument":"shots")" + extra + "}";
}

std::string error_of(const velmor::testing::HttpResult& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
}

velmor::testing::HttpResult del(const TestBackend& b, const std::string& path) {
    return velmor::testing::request("DELETE", b.url(path));
}

}  // namespace

TEST(WorkspaceMediaBindings, LoadSkipsUnusableFilesAndSortsByBytes) {
    TempDir root;
    EXPECT_TRUE(load_media_bindings(root.path()).empty());  // no folder
    auto dir = root / "media-bindings";
    // File names and ids are chosen apart: B2.json holds the id "B", so the result shows that ids
    // come from the content.
    auto good = [](const char* id) {
        return std::string(R"({"mediaProjectId":")") + id + R"(","scriptProjectId":"s","sourceDocument":"d"})";
    };
    write_file(dir / "a.json", good("a"));
    write_file(dir / "b.json", good("b"));
    write_file(dir / "B2.json", good("B"));
    write_file(dir / "broken.json", "{");
    write_file(dir / "c.txt", good("c"));
    write_file(dir / "D.JSON", good("D"));
    write_file(dir / "x.json.1.tmp", good("tmp"));
    write_file(dir / "nosource.json", R"({"mediaProjectId":"n","scriptProjectId":"s"})");
    std::filesystem::create_directories(dir / "folder.json");
    std::vector<std::string> ids;
    for (const auto& b : load_media_bindings(root.path())) ids.push_back(b.media_project_id);
    // Byte order puts "B" (0x42) before "a" (0x61). Left out are the broken text, the .txt, .JSON
    // and .tmp names, the record without sourceDocument and the folder named like a file.
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(WorkspaceMediaBindings, SaveStoresUnderThePathIdWithTheSaveTime) {
    TestBackend backend;
    std::filesystem::create_directories(backend.workspace() / "script-projects" / "s1");
    // Taken before the request, so a stored time below it would mean the server kept the 5 sent in
    // the body.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = backend.post_json("/velmor/workspace/media_binding/p1",
                               binding_body(" s1 ", R"(,"episodeId":null,"updatedAt":5)"));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":true})");
    auto stored = boost::json::parse(read_file(backend.workspace() / "media-bindings" / "p1.json")).as_object();
    EXPECT_EQ(stored.at("mediaProjectId"), "p1");
    // The padded id finds the folder s1, yet the record keeps the text as sent.
    EXPECT_EQ(stored.at("scriptProjectId"), " s1 ");
    // A null episodeId is left out of the file, while the empty string in the second save below is
    // kept.
    EXPECT_FALSE(stored.contains("episodeId"));
    EXPECT_GE(stored.at("updatedAt").as_int64(), before);

    // A second binding of the same media project replaces the first.
    std::filesystem::create_directories(backend.workspace() / "script-projects" / "s2");
    ASSERT_EQ(backend.post_json("/velmor/workspace/media_binding/p1", binding_body("s2", R"(,"episodeId":"")")).status, 200u);
    stored = boost::json::parse(read_file(backend.workspace() / "media-bindings" / "p1.json")).as_object();
    EXPECT_EQ(stored.at("scriptProjectId"), "s2");
    EXPECT_EQ(stored.at("episodeId"), "");
}

TEST(WorkspaceMediaBindings, PaddedIdIsStoredTrimmedAndDeletedTheSameWay) {
    TestBackend backend;
    std::filesystem::create_directories(backend.workspace() / "script-projects" / "s1");
    // %20p1%20 decodes to " p1 ". The file name uses the trimmed form, but the member inside keeps
    // the spaces, so a reader cannot assume the two are equal.
    ASSERT_EQ(backend.post_json("/velmor/workspace/media_binding/%20p1%20", binding_body("s1")).status, 200u);
    auto file = backend.workspace() / "media-bindings" / "p1.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(boost::json::parse(read_file(file)).at("mediaProjectId"), " p1 ");
    auto r = del(backend, "/velmor/workspace/media_binding/%20p1%20");
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(del(backend, "/velmor/workspace/media_binding/p1").body, R"({"success":true})");  // nothing left
}

TEST(WorkspaceMediaBindings, SaveRefusalsWriteNothing) {
    TestBackend backend;
    std::filesystem::create_directories(backend.workspace() / "script-projects" / "s1");
    write_file(backend.workspace() / "script-projects" / "plain-file", "x");
    struct Case {
        const char* path;
        std::string body;
        unsigned status;
        const char* error;
    };
    const Case cases[] = {
        {"p1", binding_body("   "), 400, "剧本项目 ID 不能为空。"},
        {"p1", binding_body("missing"), 400, "关联的剧本项目不存在。"},
        {"p1", binding_body(".."), 400, "关联的剧本项目不存在。"},
        {"p1", binding_body("s1/x"), 400, "关联的剧本项目不存在。"},
        {"p1", binding_body("s1\\u0000"), 400, "关联的剧本项目不存在。"},
        {"a%2Fb", binding_body("s1"), 400, "媒体项目 ID 无效。"},
        {"a%5Cb", binding_body("s1"), 400, "媒体项目 ID 无效。"},
        {"a%01b", binding_body("s1"), 400, "媒体项目 ID 无效。"},
        {"%20%20", binding_body("s1"), 500, "media project id is required"},
    };
    for (const auto& c : cases) {
        auto r = backend.post_json(std::string("/velmor/workspace/media_binding/") + c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(error_of(r), c.error) << c.path << " " << c.body;
    }
    // Not even the folder may appear, so the checks have to run before anything is created.
    EXPECT_FALSE(std::filesystem::exists(backend.workspace() / "media-bindings"));
    // Any entry of that name passes the existence check, not only a folder.
    EXPECT_EQ(backend.post_json("/velmor/workspace/media_binding/p2", binding_body("plain-file")).status, 200u);
    // sourceDocument is missing, so the body is refused as a record with 422, although the script
    // project exists.
    EXPECT_EQ(backend.post_json("/velmor/workspace/media_binding/p1",
                                R"({"mediaProjectId":"p1","scriptProjectId":"s1"})").status, 422u);
    EXPECT_EQ(del(backend, "/velmor/workspace/media_binding/a%2Fb").status, 400u);
}

TEST(WorkspaceMediaBindings, NoWorkspace) {
    BackendOptions o;
    o.config = velmor::server::Config{};
    TestBackend backend(o);
    auto r = backend.post_json("/velmor/workspace/media_binding/p1", binding_body("s1"));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), "工作目录未配置，请先在设置中选择统一工作目录。");
    // Without a workspace there is nothing to remove, so the delete reports success where the save
    // was refused.
    auto d = del(backend, "/velmor/workspace/media_binding/p1");
    EXPECT_EQ(d.status, 200u);
    EXPECT_EQ(d.body, R"({"success":true})");
}

TEST(WorkspaceMediaBindings, DeleteReportsWhetherAFileWent) {
    TempDir root;
    WorkspaceMediaBinding b{"m1", "s", std::nullopt, "d", 0};
    upsert_media_binding(root.path(), b);
    // The function returns false both for an unusable id and for an absent file. The route tells
    // them apart: 400 for "a/b", success for a file already gone.
    EXPECT_FALSE(delete_media_binding(root.path(), "a/b"));
    EXPECT_TRUE(delete_media_binding(root.path(), " m1"));
    EXPECT_FALSE(delete_media_binding(root.path(), "m1"));
}
