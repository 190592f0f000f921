// Script project bundles on disk: the files a save writes, the forgiving load, normalisation,
// the manifest and the scaffold.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "json/json.hpp"
#include "server/routes/workspace/io_error.hpp"
#include "server/routes/workspace/scaffold.hpp"
#include "server/routes/workspace/script_bundle.hpp"
#include "support/files.hpp"

using namespace velmor;
using namespace velmor::server::routes::workspace;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::write_file;

namespace {

// The title and description differ from the built-in ones, so a test can see normalisation
// overwrite them.
WorkspaceScriptDocument doc(std::string id, std::string key, std::string content) {
    WorkspaceScriptDocument d;
    d.id = std::move(id);
    d.key = std::move(key);
    d.title = "stored title";
    d.description = "stored";
    d.content = std::move(content);
    return d;
}

boost::json::value read_json(const fs::path& p) { return json::parse(read_file(p)); }

// Lists direct entries, so the documents folder appears by name and its contents do not.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(WorkspaceBundle, SaveSplitsTheBundleOverItsFiles) {
    TempDir tmp;
    auto b = default_script_project_bundle(" demo ", "Demo");
    // An old time the save must overwrite; the stored one is checked to be greater than 5.
    b.meta.updated_at = 5;
    // "notes" is not one of the two default keys and is dropped. "screenplay" keeps its own id,
    // and the absent "storyboard" is added with an empty file.
    b.project_documents = {doc("notes-id", "notes", "dropped"), doc("my-sp", "screenplay", "剧本")};
    b.characters = {boost::json::value{{"z", 1}, {"a", 2}}};
    b.assets.prop.resize(0);
    save_script_project_bundle(tmp.path(), b);

    const auto dir = tmp.path() / "script-projects" / "demo";
    // The set is exact, so a leftover temporary file or damaged copy would fail here too.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"assets.json", "documents", "manifest.json", "meta.json", "script.json"}));
    EXPECT_EQ(read_file(dir / "documents" / "screenplay.md"), "剧本");
    EXPECT_EQ(read_file(dir / "documents" / "storyboard.md"), "");

    auto meta = json::read<WorkspaceScriptProjectMeta>(read_file(dir / "meta.json"));
    EXPECT_EQ(meta.id, "demo");  // stored trimmed, so the id listed is the id that opens
    EXPECT_GT(meta.updated_at, 5);
    // The first 15 characters run from the brace to the end of "demo" and pin the two-space indent
    // and the id as first member.
    EXPECT_EQ(read_file(dir / "meta.json").substr(0, 15), "{\n  \"id\": \"demo");

    auto script = read_json(dir / "script.json").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : script) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"characters", "continuityCheckResult", "episodes", "projectDocuments",
                                              "sharedDocuments"}));
    // The test sets no result, and the file still carries the member as null.
    EXPECT_TRUE(script.at("continuityCheckResult").is_null());
    const auto& project = script.at("projectDocuments").as_array();
    ASSERT_EQ(project.size(), 2u);
    EXPECT_EQ(project[0].at("id"), "my-sp");
    EXPECT_EQ(project[0].at("title"), "剧本agent");
    // The text lives in documents/screenplay.md, so script.json stores the document with blank
    // content.
    EXPECT_EQ(project[0].at("content"), "");
    EXPECT_EQ(project[1].at("id"), "project-storyboard");
    // The character was built with z before a. Free objects are written with sorted keys, so a
    // comes first.
    EXPECT_NE(read_file(dir / "script.json").find("{\n      \"a\": 2,\n      \"z\": 1\n    }"), std::string::npos);

    auto manifest = read_json(dir / "manifest.json");
    EXPECT_EQ(manifest.at("project_id"), "demo");
    EXPECT_EQ(manifest.at("version"), 1);
    EXPECT_EQ(manifest.at("updated_at"), meta.updated_at);
    // Counts characters, not bytes: "剧本" is 2 characters but 6 bytes in UTF-8.
    EXPECT_EQ(manifest.at("project_documents").at(0).at("char_count"), 2);
    EXPECT_EQ(manifest.at("episodes").at(0).at("documents").as_array().size(), 3u);
    EXPECT_EQ(json::write(manifest.at("asset_counts")), R"({"audio":0,"character":0,"prop":0,"scene":0})");
}

TEST(WorkspaceBundle, SaveRefusesIdsThatNameNoSingleFolder) {
    TempDir tmp;
    // The last id needs an explicit length, because a plain literal would end at the NUL and turn
    // into the valid id "a".
    for (const std::string& id : std::vector<std::string>{"", "  ", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
        auto b = default_script_project_bundle(id, "x");
        try {
            save_script_project_bundle(tmp.path(), b);
            ADD_FAILURE() << "saved " << id;
        } catch (const IoError& e) {
            EXPECT_TRUE(e.is_invalid_input());
            // True for "" and "  ", the two ids that are blank after trimming. They get their own
            // message; the others need only be invalid input.
            if (id.find_first_not_of(' ') == std::string::npos) {
                EXPECT_STREQ(e.what(), "script project id is required");
            }
        }
    }
    // The id must be checked before any folder is made, otherwise a refused save would leave
    // script-projects behind.
    EXPECT_FALSE(fs::exists(tmp.path() / "script-projects"));
}

TEST(WorkspaceBundle, LoadIsForgivingExceptForMeta) {
    TempDir tmp;
    const auto dir = tmp.path() / "script-projects" / "p";
    // updatedAt is missing and reads as 0; the null source id reads as absent.
    write_file(dir / "meta.json", R"({"id":"p","name":"P","sourceProjectId":null})");
    write_file(dir / "documents" / "screenplay.md", "text");
    // Several faults at once: a blank document id, an episode without index and title, and text
    // where the characters list belongs. Each is replaced by its default on its own, without
    // losing the rest of the file.
    write_file(dir / "script.json",
               R"({"projectDocuments":[{"id":"  ","key":"screenplay","title":"x","description":"y","content":"ignored"}],
                   "continuityCheckResult":null,"sharedDocuments":[],"episodes":[{"id":"e"}],"characters":"no"})");
    auto b = load_script_project_bundle(tmp.path(), "p");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->meta.updated_at, 0);
    EXPECT_FALSE(b->meta.source_project_id);
    ASSERT_EQ(b->project_documents.size(), 2u);
    EXPECT_EQ(b->project_documents[0].id, "project-screenplay");
    // The text comes from screenplay.md; the "ignored" content in script.json loses.
    EXPECT_EQ(b->project_documents[0].content, "text");
    EXPECT_EQ(b->project_documents[0].title, "剧本agent");
    // A list that is present but empty stays empty. The five default shared documents appear
    // further down, when script.json as a whole cannot be read.
    EXPECT_TRUE(b->shared_documents.empty());
    ASSERT_EQ(b->episodes.size(), 1u);  // the unreadable list falls back alone
    EXPECT_EQ(b->episodes[0].id, "episode-node-1");
    EXPECT_TRUE(b->characters.empty());
    // Two states must stay apart: a stored null gives a filled optional holding null and is
    // written back as null, while an unreadable script.json gives an empty optional and the member
    // is left out.
    ASSERT_TRUE(b->continuity_check_result);
    EXPECT_TRUE(b->continuity_check_result->is_null());
    EXPECT_NE(json::write(*b).find(R"("continuityCheckResult":null)"), std::string::npos);

    write_file(dir / "script.json", "not json");
    b = load_script_project_bundle(tmp.path(), "p");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->shared_documents.size(), 5u);
    EXPECT_FALSE(b->continuity_check_result);
    EXPECT_EQ(json::write(*b).find("continuityCheckResult"), std::string::npos);

    // meta.json is the one file that load cannot do without. Damage there makes the whole project
    // unloadable.
    write_file(dir / "meta.json", "{");
    EXPECT_FALSE(load_script_project_bundle(tmp.path(), "p"));
    EXPECT_FALSE(load_script_project_bundle(tmp.path(), ".."));
}

TEST(WorkspaceBundle, NormalizeKeepsTheTwoDefaultKeysInOrder) {
    std::vector<WorkspaceScriptDocument> in{doc("s", "storyboard", "b"), doc("n", "notes", "x"),
                                            doc("p", "screenplay", "a"), doc("p2", "screenplay", "dup")};
    // Index 2 is the first screenplay, the one that survives. Its 51 entries are one over the
    // limit of 50.
    in[2].history.resize(51);
    auto out = normalize_project_documents(in);
    ASSERT_EQ(out.size(), 2u);
    // The input has storyboard first and two screenplays. The output has screenplay first, and of
    // the two the earlier, "p", wins.
    EXPECT_EQ(out[0].id, "p");
    EXPECT_EQ(out[0].content, "a");
    EXPECT_EQ(out[0].history.size(), 50u);
    EXPECT_EQ(out[1].id, "s");
    EXPECT_EQ(out[1].description, "项目级独立分镜稿，可手动写入指定分集的分镜剧本。");
}

TEST(WorkspaceBundle, EpisodeSummariesNeedEveryId) {
    auto parse = [](const char* text) { return parse_episode_summaries(json::parse(text).as_array()); };
    auto ok = parse(R"([{"id":"a","index":2.5,"title":3},{"id":"b","index":7,"title":"T"}])");
    ASSERT_TRUE(ok);
    // A wrong index or title falls back alone: 2.5 is no integer and becomes 0, the number 3 is no
    // text and becomes "". A missing id, as in the next check, refuses the whole list.
    EXPECT_EQ(json::write(*ok), R"([{"id":"a","index":0,"title":""},{"id":"b","index":7,"title":"T"}])");
    EXPECT_FALSE(parse(R"([{"id":"a"},{"title":"no id"}])"));
}

TEST(WorkspaceBundle, DamagedFilesAreKeptBeforeASaveReplacesThem) {
    TempDir tmp;
    const auto dir = tmp.path() / "script-projects" / "p";
    write_file(dir / "meta.json", "{broken");
    write_file(dir / "assets.json", R"({"character":null})");
    // 0xFF and 0xFE cannot occur in UTF-8, so this document counts as damaged too, not just broken
    // JSON.
    write_file(dir / "documents" / "screenplay.md", "\xff\xfe old text");
    save_script_project_bundle(tmp.path(), default_script_project_bundle("p", "P"));
    std::map<std::string, std::string> kept;
    // Recursive, because the copy of screenplay.md sits in documents, beside its original.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // Cuts the name at ".damaged-", so meta.json.damaged-… is filed under meta.json and the
        // changing suffix drops out of the comparison.
        if (name.find(".damaged-") != std::string::npos) kept[name.substr(0, name.find(".damaged-"))] = read_file(e.path());
    }
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"assets.json", R"({"character":null})"},
                                                        {"meta.json", "{broken"},
                                                        {"screenplay.md", "\xff\xfe old text"}}));
    ASSERT_TRUE(load_script_project_bundle(tmp.path(), "p"));
}

TEST(WorkspaceScaffold, LaysOutFoldersAndTheSampleOnce) {
    TempDir tmp;
    const auto root = tmp.path() / "new-root";
    ensure_workspace_scaffold(root);
    for (auto sub : {"script-projects", "media-bindings", "agent-files", "agent-files/plans"}) {
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    }
    auto sample = load_script_project_bundle(root, "sample-script-project");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->meta.name, "示例剧本项目");
    ASSERT_EQ(sample->episodes.size(), 2u);
    // Indexes start at 0, so this is the third document of the second episode.
    EXPECT_EQ(sample->episodes[1].documents[2].id, "episode-2-analysis");

    // Emptying script-projects while keeping the folder itself is the point: the sample is tied to
    // that folder being absent, whereas a missing media-bindings is simply made again.
    fs::remove_all(root / "script-projects" / "sample-script-project");
    fs::remove_all(root / "media-bindings");
    ensure_workspace_scaffold(root);  // script-projects exists: no new sample
    EXPECT_TRUE(fs::is_directory(root / "media-bindings"));
    EXPECT_TRUE(fs::is_empty(root / "script-projects"));

    TempDir other;
    // A plain file stands where a folder must go, so the scaffold has to throw and not carry on
    // half laid out.
    write_file(other.path() / "script-projects", "a file");
    EXPECT_THROW(ensure_workspace_scaffold(other.path()), std::system_error);
}
