/*
 * Checks agent notes kept as plain files in the workspace's "agent-files" folder, at three levels:
 * text helpers, functions that take a root folder, and the HTTP routes of a test backend. Titles
 * and previews are derived from a note's content, and its time from the number leading its file
 * name, so files placed there by hand are listed like saved ones. The route tests also fix the
 * status codes and messages a client sees.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/routes/workspace/agent_files.hpp"
#include "support/backend.hpp"

using namespace velmor::server::routes::workspace;
using velmor::testing::BackendOptions;
using velmor::testing::TempDir;
using velmor::testing::TestBackend;
using velmor::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Throws, and so fails the test, when the body is not JSON or has no "error" string.
std::string error_of(const velmor::testing::HttpResult& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
}

}  // namespace

TEST(WorkspaceAgentFiles, DerivedNamesTitlesAndPreviews) {
    // An ID is a bare file name ending in .md or .txt, in any case, with something before the
    // extension. Outer spaces are tolerated, but separators, ".." and control characters are
    // refused.
    for (auto [id, ok] : std::initializer_list<std::pair<const char*, bool>>{
             {"notes.md", true}, {"NOTES.TXT", true}, {" notes.md ", true}, {".md", false}, {"notes.markdown", false},
             {"notes", false}, {"a..md", false}, {"a/b.md", false}, {"a\\b.md", false}, {"a\nb.md", false},
             {"x.pdf", false}, {"", false}}) {
        EXPECT_EQ(validate_agent_file_id(id), ok) << id;
    }
    // Each unsuitable character becomes its own underscore, so the colon and the space give two.
    // Punctuation alone leaves an empty slug, the length stops at 48, and Chinese characters are
    // kept.
    EXPECT_EQ(sanitize_agent_file_slug("Plan: draft/final"), "Plan__draft_final");
    EXPECT_EQ(sanitize_agent_file_slug("?!..."), "");
    EXPECT_EQ(sanitize_agent_file_slug(std::string(60, 'a')), std::string(48, 'a'));
    EXPECT_EQ(sanitize_agent_file_slug("  第一集 开端 "), "第一集_开端");

    // Only the leading hashes are removed. A heading is preferred to ordinary text before it, and
    // a "#" with nothing after it is no heading, so it is returned as the first line that is not
    // blank.
    EXPECT_EQ(extract_agent_file_title("## Plan A ##\nbody"), "Plan A ##");
    EXPECT_EQ(extract_agent_file_title("Intro\n# Title\n"), "Title");
    EXPECT_EQ(extract_agent_file_title("#\nHello"), "#");
    EXPECT_EQ(extract_agent_file_title(" \n\t\n"), std::nullopt);

    // When no line besides the title is left, the title itself serves as preview.
    EXPECT_EQ(extract_agent_file_preview("# Only\n", "Only"), "Only");
    // Both "T" lines are skipped as repeats of the title, then the next three lines are joined and
    // the tab becomes a space. "e" would be a fourth line and is left out. The result is cut at
    // 220 characters.
    EXPECT_EQ(extract_agent_file_preview("T\na\tb\nT\nc\nd\ne", "T"), "a b c d");
    EXPECT_EQ(extract_agent_file_preview("T\n" + std::string(300, 'x'), "T"), std::string(220, 'x'));

    // The number is what stands before the first hyphen. A plus sign is accepted, but a value too
    // large for 64 bits gives no time instead of a wrapped one.
    EXPECT_EQ(updated_at_from_agent_file_name("1700000000000-plan.md"), 1700000000000);
    EXPECT_EQ(updated_at_from_agent_file_name("+12-x.md"), 12);
    EXPECT_EQ(updated_at_from_agent_file_name("notes.md"), std::nullopt);
    EXPECT_EQ(updated_at_from_agent_file_name("draft-notes.md"), std::nullopt);
    EXPECT_EQ(updated_at_from_agent_file_name("99999999999999999999-x.md"), std::nullopt);
}

TEST(WorkspaceAgentFiles, SaveNamesTheFileAndDerivesItsSummary) {
    TestBackend backend;
    auto r = backend.post_json("/velmor/workspace/agent_files/save",
                               R"({"content":"# 第一集 开端\n第二行文字\n","format":"md","title":"","projectId":null})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto file = boost::json::parse(r.body).at("file").as_object();
    std::string name(file.at("fileName").as_string());
    auto ms = file.at("updatedAt").as_int64();
    // The name and the reported time must come from one clock reading. With an empty title in the
    // request, the slug is taken from the content's heading.
    EXPECT_EQ(name, std::to_string(ms) + "-第一集_开端.md");
    EXPECT_EQ(file.at("id").as_string(), name);
    EXPECT_EQ(file.at("title"), "第一集 开端");
    EXPECT_EQ(file.at("preview"), "第二行文字");
    EXPECT_EQ(file.at("format"), "md");
    // Boost.JSON keeps members in the order they were parsed, so this checks the order in the
    // response.
    EXPECT_EQ(file.begin()->key(), "id");
    EXPECT_TRUE(fs::exists(backend.workspace() / "agent-files" / name));

    // The requested title shapes only the file name; the title returned is still the first line of
    // text in the content.
    r = backend.post_json("/velmor/workspace/agent_files/save",
                          R"({"content":"\nfirst\nsecond\n\n","format":"txt","title":"Plan: draft/final"})");
    file = boost::json::parse(r.body).at("file").as_object();
    EXPECT_TRUE(std::string(file.at("fileName").as_string()).ends_with("-Plan__draft_final.txt"));
    EXPECT_EQ(file.at("title"), "first");
    EXPECT_EQ(file.at("preview"), "second");
    // 1 + 6 + 7 + 1 bytes: the blank lines at both ends are stored, not trimmed.
    EXPECT_EQ(file.at("sizeBytes").to_number<std::uint64_t>(), 15u);
}

TEST(WorkspaceAgentFiles, SavesInOneMillisecondNeverReplaceEachOther) {
    TempDir root;
    std::set<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // With one shared title, names built from time and slug alone would clash whenever two
        // saves fall in the same millisecond.
        SaveAgentWorkspaceFileRequest req{"note " + std::to_string(i), AgentWorkspaceFileFormat::Markdown, "same", {}, {}};
        names.insert(save_agent_workspace_file_to_root(root.path(), req).file_name);
    }
    ASSERT_EQ(names.size(), 40u);
    auto listed = list_agent_workspace_files_from_root(root.path());
    ASSERT_EQ(listed.size(), 40u);
    std::set<std::string> previews;
    // Each note is a single line that serves as both title and preview, so 40 different previews
    // mean that no content was overwritten.
    for (const auto& f : listed) previews.insert(f.preview);
    EXPECT_EQ(previews.size(), 40u);  // every note kept its own content
}

TEST(WorkspaceAgentFiles, ListingOrderAndWhatCounts) {
    TempDir root;
    auto dir = root / "agent-files";
    write_file(dir / "200-b.md", "b");
    write_file(dir / "200-a.md", "a");
    write_file(dir / "300-c.txt", "c");
    // Has no leading number, so its time comes from the file itself. Being empty, it also needs a
    // generated title, which doubles as its preview.
    write_file(dir / "NOTES.MD", "");
    for (const char* skipped : {".md", "a.markdown", "a..md", "readme"}) write_file(dir / skipped, "x");
    write_file(dir / "plans" / "x.md", "inside a folder");
    write_file(dir / "bad.md", std::string("\xff\xfe", 2));  // not UTF-8: skipped, not fatal
    write_file(root / "outside.md", "secret");
    // The link has an acceptable name but leads out of the folder, so it must not be listed.
    fs::create_symlink(root / "outside.md", dir / "link.md");
    // An hour ago is still far later than 200 or 300 milliseconds after the epoch, which puts this
    // file first.
    fs::last_write_time(dir / "NOTES.MD", fs::file_time_type::clock::now() - std::chrono::hours(1));

    auto files = list_agent_workspace_files_from_root(root.path());
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.file_name);
    // Newest first; the two files numbered 200 are ordered by name.
    EXPECT_EQ(names, (std::vector<std::string>{"NOTES.MD", "300-c.txt", "200-a.md", "200-b.md"}));
    EXPECT_EQ(files[0].format, AgentWorkspaceFileFormat::Markdown);
    EXPECT_TRUE(files[0].title.starts_with("Agent Note "));
    EXPECT_EQ(files[0].preview, files[0].title);
    EXPECT_EQ(files[2].updated_at, 200);
    EXPECT_TRUE(list_agent_workspace_files_from_root(root / "nowhere").empty());
}

TEST(WorkspaceAgentFiles, GetRoute) {
    TestBackend backend;
    auto dir = backend.workspace() / "agent-files";
    write_file(dir / "100-x.md", "# X\nbody");
    write_file(backend.workspace() / "secret.md", "secret");
    fs::create_symlink(backend.workspace() / "secret.md", dir / "link.md");

    auto r = backend.get("/velmor/workspace/agent_files/100-x.md");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto file = boost::json::parse(r.body).at("file").as_object();
    EXPECT_EQ(file.at("content"), "# X\nbody");
    EXPECT_EQ(file.at("title"), "X");
    struct Case { const char* id; unsigned status; std::string error; };
    // The escapes are decoded before the ID is checked, so "%2F" and "%00" are refused as a
    // separator and a control character. A well-formed ID without a file gives 404, and the link
    // gets that same answer instead of the text it points to.
    for (const auto& c : std::initializer_list<Case>{{"x.pdf", 400, "智能体文档 ID 无效。"},
                                                     {"a%2Fb.md", 400, "智能体文档 ID 无效。"},
                                                     {"a%00.md", 400, "智能体文档 ID 无效。"},
                                                     {"x.md", 404, "未找到智能体文档：x.md"},
                                                     {"link.md", 404, "未找到智能体文档：link.md"}}) {
        auto got = backend.get(std::string("/velmor/workspace/agent_files/") + c.id);
        EXPECT_EQ(got.status, c.status) << c.id;
        EXPECT_EQ(error_of(got), c.error) << c.id;
    }
    auto list = boost::json::parse(backend.get("/velmor/workspace/agent_files").body).as_object();
    EXPECT_EQ(list.at("success"), true);
    // Only the regular note is counted; the link is left out here as well.
    EXPECT_EQ(list.at("files").as_array().size(), 1u);
}

TEST(WorkspaceAgentFiles, SaveRefusals) {
    TestBackend backend;
    // White space alone parses as a valid request and is refused for its content with 400. The
    // next two bodies do not fit the request's shape, "MD" because format names are case-sensitive
    // and the other for lack of content, and get 422.
    auto blank = backend.post_json("/velmor/workspace/agent_files/save", R"({"content":" \t\n ","format":"md"})");
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(error_of(blank), "智能体文档内容不能为空。");
    EXPECT_EQ(backend.post_json("/velmor/workspace/agent_files/save", R"({"content":"x","format":"MD"})").status, 422u);
    EXPECT_EQ(backend.post_json("/velmor/workspace/agent_files/save", R"({"format":"md"})").status, 422u);

    BackendOptions o;
    // An empty configuration leaves the backend without any workspace folder.
    o.config = velmor::server::Config{};
    TestBackend none(o);
    // Listing fails here too: a missing "agent-files" folder gives an empty list, but a missing
    // workspace setting is an error on every one of these routes.
    for (auto r : {none.get("/velmor/workspace/agent_files"), none.get("/velmor/workspace/agent_files/x.md"),
                   none.post_json("/velmor/workspace/agent_files/save", R"({"content":"x","format":"md"})")}) {
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(error_of(r), "尚未配置统一工作区，请先选择工作区目录。");
    }
}
