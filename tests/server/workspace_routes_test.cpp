// The workspace routes over HTTP: the catalogue and its summary, script project create, get,
// save and delete, the document edit's compare-and-swap, and every refusal with its text.
#include <gtest/gtest.h>

#include <thread>

#include "json/json.hpp"
#include "server/routes/workspace/script_bundle.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/test_client.hpp"

using namespace velmor;
using namespace velmor::server::routes::workspace;
using velmor::testing::HttpResult;
using velmor::testing::read_file;
using velmor::testing::TestBackend;
using velmor::testing::write_file;

namespace {

// The content type is set when there is a body, so GET and DELETE calls go out without one.
HttpResult send(const TestBackend& b, const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Headers h;
    if (!body.empty()) h.set("Content-Type", "application/json");
    return velmor::testing::request(method, b.url(path), body, h);
}

boost::json::value body_of(const HttpResult& r) { return json::parse(r.body); }

// The AppError body: the message, every other member null.
void expect_error(const HttpResult& r, unsigned status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    // Compares the whole text, so member order counts as well: alphabetical, as json::write gives
    // it.
    EXPECT_EQ(r.body, json::write(boost::json::value{{"code", nullptr}, {"details", nullptr}, {"error", message},
                                                     {"hint", nullptr}, {"user_message", nullptr}}));
}

// The config is present but names no folder, which is different from leaving it unset as the other
// tests do.
velmor::testing::BackendOptions without_workspace() {
    velmor::testing::BackendOptions o;
    o.config = server::Config{};
    return o;
}

fs::path projects(const TestBackend& b) { return b.workspace() / "script-projects"; }

// Returns the id from the reply, because the server derives it from the name and may add a suffix.
std::string create(const TestBackend& b, const std::string& body = "{}") {
    auto r = send(b, "POST", "/velmor/workspace/script_projects", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(body_of(r).at("bundle").at("meta").at("id").as_string());
}

// An edit body for the first document of the first episode, from `before` to a new content.
std::string edit_body(const WorkspaceScriptDocument& before, const std::string& content,
                      const std::string& episode = "episode-node-1") {
    // Copies before and changes the content alone, so id and key still match and the edit is not
    // refused as a change of identity.
    auto after = before;
    after.content = content;
    return R"({"episodeId":)" + json::write(std::string(episode)) + R"(,"before":)" + json::write(before) +
           R"(,"after":)" + json::write(after) + "}";
}

}  // namespace

TEST(WorkspaceCatalog, EmptyWorkspaceListsTheSampleProject) {
    TestBackend b;
    auto r = b.get("/velmor/workspace/catalog");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = body_of(r);
    EXPECT_TRUE(v.at("success").as_bool());
    ASSERT_EQ(v.at("scriptProjects").as_array().size(), 1u);
    const auto& p = v.at("scriptProjects").at(0);
    EXPECT_EQ(p.at("id"), "sample-script-project");
    EXPECT_EQ(p.at("assetProjectId"), "sample-script-project");
    EXPECT_EQ(p.at("projectDocuments").as_array().size(), 2u);
    EXPECT_EQ(p.at("sharedDocuments").as_array().size(), 5u);
    EXPECT_EQ(p.at("episodes").as_array().size(), 2u);
    EXPECT_EQ(v.at("assetLibraries").at(0).at("projectName"), "示例剧本项目");
    // json::write sorts the keys, so this order is not the order on the wire; the raw bodies
    // checked without a workspace start with character.
    EXPECT_EQ(json::write(v.at("publicAssets")), R"({"audio":[],"character":[],"prop":[],"scene":[]})");
    EXPECT_TRUE(v.at("warnings").as_array().empty());
    for (auto sub : {"media-bindings", "agent-files/plans"}) EXPECT_TRUE(fs::is_directory(b.workspace() / sub));

    auto s = b.get("/velmor/workspace/catalog/summary");
    ASSERT_EQ(s.status, 200u);
    // The first 39 characters are checked in the raw reply, since parsing and writing again would
    // hide the order of members.
    EXPECT_EQ(s.body.substr(0, 39), R"({"success":true,"scriptProjects":[{"id")");
    auto sv = body_of(s).at("scriptProjects").at(0);
    EXPECT_EQ(sv.at("episodeCount"), 2);
    EXPECT_EQ(json::write(sv.at("episodeSummaries")),
              R"([{"id":"episode-node-1","index":1,"title":"第1集"},{"id":"episode-node-2","index":2,"title":"第2集"}])");
    EXPECT_EQ(json::write(body_of(s).at("publicAssetCounts")), R"({"audio":0,"character":0,"prop":0,"scene":0})");

    // The sample is written once: removing it does not bring it back.
    fs::remove_all(projects(b) / "sample-script-project");
    EXPECT_TRUE(body_of(b.get("/velmor/workspace/catalog")).at("scriptProjects").as_array().empty());
}

TEST(WorkspaceCatalog, SortsByNameAndWarnsAboutDamagedProjects) {
    TestBackend b;
    write_file(projects(b) / "keep.txt", "a plain file is ignored");
    // The folder order p1, p2 is the reverse of the expected order by name: "B" (0x42) sorts
    // before "a" (0x61) by bytes.
    for (auto [id, name] : std::initializer_list<std::pair<const char*, const char*>>{{"p1", "a"}, {"p2", "B"}}) {
        write_file(projects(b) / id / "meta.json", std::string(R"({"id":")") + id + R"(","name":")" + name + "\"}");
    }
    // Everything here but the character count is unusable in some way. The entry without an id
    // spoils the summaries as a whole, while -1, 1.5 and "3" each fall back to 0 without touching
    // the valid 2.
    write_file(projects(b) / "p1" / "manifest.json",
               R"({"episodes":[{"id":"x"},{"title":"no id"}],"asset_counts":{"character":2,"scene":-1,"prop":1.5,"audio":"3"}})");
    write_file(projects(b) / "p2" / "assets.json", R"({"prop":[]})");
    write_file(projects(b) / "broken" / "meta.json", "{");
    // The byte 0xFF is not valid UTF-8, so this folder name cannot become an id. It must end as a
    // warning and not fail the whole catalogue.
    write_file(projects(b) / "\xff" / "meta.json", "{}");

    auto v = body_of(b.get("/velmor/workspace/catalog"));
    std::vector<std::string> names;
    for (const auto& p : v.at("scriptProjects").as_array()) names.emplace_back(p.at("name").as_string());
    // script-projects existed before the first catalogue, so no sample was written.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a"}));
    auto warnings = json::write(v.at("warnings"));
    EXPECT_NE(warnings.find("broken: failed to parse script project bundle"), std::string::npos);
    EXPECT_NE(warnings.find("Skipped script project with unreadable id"), std::string::npos);

    auto s = body_of(b.get("/velmor/workspace/catalog/summary"));
    // Index 1 is project p1, because its name "a" sorts second.
    const auto& a = s.at("scriptProjects").at(1);
    EXPECT_EQ(a.at("name"), "a");
    EXPECT_TRUE(a.at("episodeSummaries").as_array().empty());
    EXPECT_EQ(a.at("episodeCount"), 2);  // the manifest's array length, though its entries did not parse
    EXPECT_EQ(json::write(a.at("assetCounts")), R"({"audio":0,"character":2,"prop":0,"scene":0})");
    // The summary complains about the meta where the full catalogue complains about the bundle, so
    // the two warnings differ in wording.
    EXPECT_NE(json::write(s.at("warnings")).find("broken: failed to parse script project meta"), std::string::npos);
}

TEST(WorkspaceCatalog, AnswersEmptyWithoutAWorkspaceAndFailsOnABadScaffold) {
    TestBackend none(without_workspace());
    // No workspace is an empty success here, not an error. Raw text is compared, which pins the
    // member order too.
    EXPECT_EQ(none.get("/velmor/workspace/catalog").body,
              R"({"success":true,"scriptProjects":[],"assetLibraries":[],"mediaBindings":[],)"
              R"("publicAssets":{"character":[],"scene":[],"prop":[],"audio":[]},"warnings":[]})");
    EXPECT_EQ(none.get("/velmor/workspace/catalog/summary").body,
              R"({"success":true,"scriptProjects":[],"mediaBindings":[],)"
              R"("publicAssetCounts":{"character":0,"scene":0,"prop":0,"audio":0},"warnings":[]})");

    TestBackend b;
    // The scaffold needs a folder at this path. With a plain file in its place both catalogue
    // routes answer 500 and not an empty list.
    write_file(projects(b), "not a folder");
    EXPECT_EQ(b.get("/velmor/workspace/catalog").status, 500u);
    EXPECT_EQ(b.get("/velmor/workspace/catalog/summary").status, 500u);
    EXPECT_EQ(send(b, "DELETE", "/velmor/workspace/catalog").status, 405u);
    EXPECT_EQ(send(b, "PUT", "/velmor/workspace/script_project/x", "{}").status, 405u);
}

TEST(WorkspaceScriptProjects, CreateGetSaveDelete) {
    TestBackend b;
    EXPECT_EQ(create(b), "剧本项目");
    // The blank name falls back to the default. Its folder is already taken by the first create,
    // so a suffix after "-" keeps the two apart.
    auto second = create(b, R"({"name":" \t "})");
    EXPECT_EQ(second.rfind("剧本项目-", 0), 0u) << second;
    // The folder id is trimmed and made folder-safe, while the name read back below keeps its
    // inner space.
    EXPECT_EQ(create(b, R"({"name":"  My Show  "})"), "My_Show");
    EXPECT_FALSE(fs::exists(b.workspace() / "media-bindings"));  // create lays out no scaffold

    auto got = send(b, "GET", "/velmor/workspace/script_project/My_Show");
    ASSERT_EQ(got.status, 200u);
    auto bundle = json::from_value<WorkspaceScriptProjectBundle>(body_of(got).at("bundle"));
    EXPECT_EQ(bundle.meta.name, "My Show");

    // The padded id still matches the path, because the meta id is trimmed before the comparison,
    // and the trimmed form is what gets stored.
    bundle.meta.id = "  My_Show ";
    // The save sets its own time, so this 1 must not survive.
    bundle.meta.updated_at = 1;
    bundle.project_documents[0].content = "full text";
    auto saved = send(b, "POST", "/velmor/workspace/script_project/My_Show", json::write(bundle));
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(body_of(saved).at("bundle").at("meta").at("id"), "My_Show");
    EXPECT_GT(body_of(saved).at("bundle").at("meta").at("updatedAt").as_int64(), 1);
    EXPECT_EQ(read_file(projects(b) / "My_Show" / "documents" / "screenplay.md"), "full text");

    // An empty meta id takes the path id; the first save may create the project.
    bundle.meta.id = "";
    ASSERT_EQ(send(b, "POST", "/velmor/workspace/script_project/fresh", json::write(bundle)).status, 200u);
    EXPECT_EQ(json::read<WorkspaceScriptProjectMeta>(read_file(projects(b) / "fresh" / "meta.json")).id, "fresh");

    // m1 refers to the project with spaces around its id and must still be found. It is written
    // before m0, so the sorted reply does not just follow the order of writing. m2 belongs to
    // another project and has to stay.
    write_file(b.workspace() / "media-bindings" / "m1.json",
               R"({"mediaProjectId":"m1","scriptProjectId":" My_Show ","sourceDocument":"d"})");
    write_file(b.workspace() / "media-bindings" / "m0.json",
               R"({"mediaProjectId":"m0","scriptProjectId":"My_Show","sourceDocument":"d"})");
    write_file(b.workspace() / "media-bindings" / "m2.json",
               R"({"mediaProjectId":"m2","scriptProjectId":"fresh","sourceDocument":"d"})");
    auto del = send(b, "DELETE", "/velmor/workspace/script_project/My_Show");
    ASSERT_EQ(del.status, 200u) << del.body;
    EXPECT_EQ(del.body, R"({"success":true,"removedMediaProjectIds":["m0","m1"]})");
    EXPECT_FALSE(fs::exists(projects(b) / "My_Show"));
    EXPECT_TRUE(fs::exists(b.workspace() / "media-bindings" / "m2.json"));
    expect_error(send(b, "GET", "/velmor/workspace/script_project/My_Show"), 404, "剧本项目不存在: My_Show");
}

TEST(WorkspaceScriptProjects, CreatesInOneMillisecondNeverShareAFolder) {
    TestBackend b;
    std::vector<std::thread> threads;
    // Sized up front so that every thread fills its own slot; growing the vector while threads
    // hold its elements would be a data race.
    std::vector<std::string> ids(6);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // i is captured by value, because the loop changes it while the thread may still be
        // starting.
        threads.emplace_back([&, i] { ids[i] = create(b, R"({"name":"same"})"); });
    }
    // The ids may be read only after all threads are joined.
    for (auto& t : threads) t.join();
    std::set<std::string> unique(ids.begin(), ids.end());
    // The set drops duplicates, so equal sizes mean that no two creates were given the same id.
    EXPECT_EQ(unique.size(), ids.size());
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(projects(b) / id / "meta.json")) << id;
}

TEST(WorkspaceScriptProjects, Refusals) {
    TestBackend none(without_workspace());
    const std::string no_dir = "工作目录未配置，请先在设置中选择统一工作目录。";
    expect_error(send(none, "POST", "/velmor/workspace/script_projects", "{}"), 400, no_dir);
    // Reading differs from the other three: without a workspace it answers 404 with a shorter
    // text, while they answer 400.
    expect_error(send(none, "GET", "/velmor/workspace/script_project/x"), 404, "工作目录未配置");
    expect_error(send(none, "POST", "/velmor/workspace/script_project/x", R"({"meta":{"id":"x","name":"n"}})"), 400, no_dir);
    expect_error(send(none, "DELETE", "/velmor/workspace/script_project/x"), 400, no_dir);

    TestBackend b;
    EXPECT_EQ(send(b, "POST", "/velmor/workspace/script_projects", R"({"name":null})").status, 422u);
    EXPECT_EQ(send(b, "POST", "/velmor/workspace/script_projects", R"({"name":"a","name":"b"})").status, 422u);
    EXPECT_EQ(send(b, "POST", "/velmor/workspace/script_project/x", R"({"projectDocuments":[]})").status, 422u);
    // The path decodes to "abc " and is compared as it stands, while the meta id is trimmed to
    // "abc", so the two differ.
    expect_error(send(b, "POST", "/velmor/workspace/script_project/abc%20", R"({"meta":{"id":" abc ","name":"n"}})"), 400,
                 "请求路径和剧本项目 ID 不一致。");
    // A project whose meta cannot be read answers like one that does not exist.
    write_file(projects(b) / "damaged" / "meta.json", "nope");
    expect_error(send(b, "GET", "/velmor/workspace/script_project/damaged"), 404, "剧本项目不存在: damaged");
    expect_error(send(b, "DELETE", "/velmor/workspace/script_project/missing"), 404, "剧本项目不存在: missing");

    // Ids that are not one folder touch no file: %2E%2E, a slash, a backslash, a NUL.
    write_file(b.workspace() / "meta.json", R"({"id":"..","name":"outside"})");
    // script-projects/.. is the workspace itself, so the meta.json written above would answer a
    // GET if ".." were followed. In the POST, the empty meta id takes the path id, which carries
    // the bad id into the save, where it ends as 500.
    for (std::string raw : {"%2E%2E", "a%2Fb", "a%5Cb", "a%00b"}) {
        EXPECT_EQ(send(b, "GET", "/velmor/workspace/script_project/" + raw).status, 404u) << raw;
        EXPECT_EQ(send(b, "DELETE", "/velmor/workspace/script_project/" + raw).status, 404u) << raw;
        EXPECT_EQ(send(b, "POST", "/velmor/workspace/script_project/" + raw, R"({"meta":{"id":"","name":"n"}})").status,
                  500u)
            << raw;
    }
    EXPECT_TRUE(fs::exists(b.workspace() / "meta.json"));
    // A folder "a" would appear if "a/b" were split into a path or the NUL cut the id short.
    EXPECT_FALSE(fs::exists(projects(b) / "a"));

    // A plain file named like the id is no project folder: the delete fails and keeps bindings.
    write_file(projects(b) / "plain", "x");
    write_file(b.workspace() / "media-bindings" / "m.json",
               R"({"mediaProjectId":"m","scriptProjectId":"plain","sourceDocument":"d"})");
    EXPECT_EQ(send(b, "DELETE", "/velmor/workspace/script_project/plain").status, 500u);
    EXPECT_TRUE(fs::exists(b.workspace() / "media-bindings" / "m.json"));
}

TEST(WorkspaceDocumentEdit, CompareAndSwap) {
    TestBackend b;
    auto id = create(b);
    auto path = "/velmor/workspace/script_project/" + id + "/document_edit";
    // A new project's first episode starts with these default documents, so this copy equals what
    // is on disk and can serve as before without a read.
    auto stored = default_episode_documents(1)[0];

    auto first = send(b, "POST", path, edit_body(stored, "v1"));
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.body, R"({"success":true})");
    // Repeating the edit succeeds without change; a stale before is refused and changes nothing.
    EXPECT_EQ(send(b, "POST", path, edit_body(stored, "v1")).status, 200u);
    expect_error(send(b, "POST", path, edit_body(stored, "v2")), 400, "源剧本已有新修改，请重新核对；当前规划草稿已保留。");
    auto bundle = load_script_project_bundle(b.workspace(), id);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->episodes[0].documents[0].content, "v1");

    auto renamed = stored;
    renamed.key = "other";
    // The episode "none" does not exist, yet the reply is about identity, so that check runs ahead
    // of the episode lookup.
    std::string swap_key = R"({"episodeId":"none","before":)" + json::write(stored) + R"(,"after":)" + json::write(renamed) + "}";
    expect_error(send(b, "POST", path, swap_key), 400, "不能更换源文档身份。");
    expect_error(send(b, "POST", path, edit_body(stored, "x", "missing-episode")), 404, "源剧本文档不存在。");
    expect_error(send(b, "POST", "/velmor/workspace/script_project/nope/document_edit", edit_body(stored, "x")), 404,
                 "剧本项目不存在。");
    expect_error(send(b, "POST", "/velmor/workspace/script_project/%2E%2E/document_edit", edit_body(stored, "x")), 404,
                 "剧本项目不存在。");
    auto extra = edit_body(stored, "x");
    // Position 1 is just after the opening brace. This body refuses unknown members, so an
    // otherwise valid edit gives 422.
    extra.insert(1, R"("extra":1,)");
    EXPECT_EQ(send(b, "POST", path, extra).status, 422u);

    // A meta.json naming another project is refused: the edit never lands in another folder.
    auto meta_path = projects(b) / id / "meta.json";
    write_file(meta_path, R"({"id":"elsewhere","name":"n"})");
    // Matches the text now on disk, so the compare would pass and the wrong id in meta.json is the
    // sole reason to refuse.
    auto v1 = stored;
    v1.content = "v1";
    expect_error(send(b, "POST", path, edit_body(v1, "v3")), 400, "请求路径和剧本项目 ID 不一致。");
    EXPECT_FALSE(fs::exists(projects(b) / "elsewhere"));

    TestBackend none(without_workspace());
    expect_error(send(none, "POST", path, edit_body(stored, "x")), 400, "工作目录未配置。");
}

TEST(WorkspaceDocumentEdit, ConcurrentEditsOneWinsNothingIsLost) {
    velmor::testing::BackendOptions options;
    // More threads than the two edits sent together, so they can overlap in the backend.
    options.threads = 4;
    TestBackend b(options);
    auto id = create(b);
    auto path = "/velmor/workspace/script_project/" + id + "/document_edit";
    auto stored = default_episode_documents(1)[0];
    for (int round = 0; round < 5; ++round) {
        std::vector<HttpResult> results(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                // Both edits start from the same before but carry different text, such as "r0-0"
                // and "r0-1". The loser therefore cannot pass as a harmless repeat of the winner's
                // edit.
                results[i] = send(b, "POST", path, edit_body(stored, "r" + std::to_string(round) + "-" + std::to_string(i)));
            });
        }
        for (auto& t : threads) t.join();
        // If neither edit succeeded this picks 1, and the status check below then fails. If both
        // did, the check on the other result fails.
        int winner = results[0].status == 200 ? 0 : 1;
        EXPECT_EQ(results[winner].status, 200u);
        expect_error(results[1 - winner], 400, "源剧本已有新修改，请重新核对；当前规划草稿已保留。");
        auto bundle = load_script_project_bundle(b.workspace(), id);
        ASSERT_TRUE(bundle);
        // The winner's document becomes the next round's before. Without this step every later
        // round would send a stale before and both edits would be refused.
        stored = bundle->episodes[0].documents[0];
        EXPECT_EQ(stored.content, "r" + std::to_string(round) + "-" + std::to_string(winner));
    }
}
