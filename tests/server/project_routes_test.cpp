/*
 * Drives the project endpoints over HTTP and checks both the replies and the files left in the
 * workspace. Helpers build request bodies as raw JSON text and locate a project's directory, so
 * answers can be compared with what was stored. A project keeps its storyboard in storyboard.json,
 * a mirror of it in episodes/1.json and its counters in meta.json; saves, loads, migration and
 * recovery have to keep these in step. Each test starts its own backend, and within a test later
 * requests build on the state that earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/models.hpp"
#include "server/routes/project/project.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"

using namespace velmor;
using velmor::testing::TestBackend;
using velmor::testing::read_file;
using velmor::testing::write_file;
namespace fs = std::filesystem;
namespace vt = velmor::testing;

namespace {

// Parses the body anew on each call, so it suits JSON replies only; the plain-text extractor
// refusals must be read from r.body directly.
boost::json::value body_of(const vt::HttpResult& r) { return json::parse(r.body); }

// Returns the id the server chose, which can differ from the name: "..." comes back as "___". The
// name is spliced into the JSON unescaped, so it must not hold quotes or backslashes. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
std::string create(TestBackend& b, const std::string& name) {
    auto r = b.post_json("/velmor/projects", R"({"name":")" + name + R"(","producer":"P"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(body_of(r).at("project").at("id").as_string());
}

// Takes the id from the server's reply, not the requested name, because the directory is named
// after the id.
fs::path project_dir(TestBackend& b, const std::string& id) { return b.workspace() / "projects" / id; }

http::Headers headers(const std::string& content_type = "") {
    http::Headers h;
    h.set("Host", "127.0.0.1");
    if (!content_type.empty()) h.set("Content-Type", content_type);
    return h;
}

std::string error_of(const vt::HttpResult& r) { return std::string(body_of(r).at("error").as_string()); }

// Leaves out a URL member when its argument is empty, so shot("", "/v.mp4") gives a shot with a
// video and no preview_url at all, not one with an empty preview_url.
std::string shot(const std::string& preview, const std::string& video = "") {
    std::string s = R"({"description":"d")";
    if (!preview.empty()) s += R"(,"preview_url":")" + preview + "\"";
    if (!video.empty()) s += R"(,"video_url":")" + video + "\"";
    return s + "}";
}

// The shots are finished JSON objects joined with commas; an empty list gives "shots":[]. The
// index is fixed at 1, whatever file or route the text is later used for.
std::string episode(const std::vector<std::string>& shots, const std::string& title = "T") {
    std::string s = R"({"index":1,"title":")" + title + R"(","script":"","shots":[)";
    for (std::size_t i = 0; i < shots.size(); ++i) s += (i ? "," : "") + shots[i];
    return s + "]}";
}

}  // namespace

TEST(ProjectRoutes, CreateOpenListDelete) {
    TestBackend b;
    // The padding shows which fields are trimmed: name and producer lose their outer spaces, the
    // description keeps them. The id follows from the trimmed name.
    auto r = b.post_json("/velmor/projects", R"({"name":"  My Film  ","description":" d ","producer":" P "})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = body_of(r);
    EXPECT_EQ(v.at("success"), true);
    const auto& p = v.at("project").as_object();
    EXPECT_EQ(p.at("id"), "My Film");
    EXPECT_EQ(p.at("name"), "My Film");
    EXPECT_EQ(p.at("description"), " d ");
    EXPECT_EQ(p.at("producer"), "P");
    EXPECT_EQ(p.at("target_duration"), 30);
    EXPECT_EQ(p.at("created_at"), p.at("updated_at"));
    EXPECT_EQ(p.at("stats").at("episodes"), 1);
    auto dir = project_dir(b, "My Film");
    // Creation already writes both storyboard copies, byte for byte the same, with a default title
    // and no shots.
    EXPECT_EQ(read_file(dir / "storyboard.json"), read_file(dir / "episodes" / "1.json"));
    auto sb = json::read<server::models::Episode>(read_file(dir / "storyboard.json"));
    EXPECT_EQ(sb.title, "分镜脚本");
    EXPECT_TRUE(sb.shots.empty());

    // The same name again takes a suffix and leaves the first project alone.
    auto second = create(b, "My Film");
    EXPECT_TRUE(second.starts_with("My Film_")) << second;
    // Each of the three dots is replaced by an underscore, so the id cannot act as a relative
    // path.
    EXPECT_EQ(create(b, "..."), "___");

    auto open = b.get("/velmor/project/My%20Film");
    ASSERT_EQ(open.status, 200u) << open.body;
    auto d = body_of(open);
    EXPECT_EQ(d.at("episodes"), json::parse(R"([{"index":1,"title":"分镜脚本"}])"));
    EXPECT_EQ(d.at("binding"), json::parse(R"({"status":"unbound"})"));
    EXPECT_EQ(d.at("settings"), boost::json::object{});
    EXPECT_FALSE(d.as_object().contains("lab_cards"));

    auto list = body_of(b.get("/velmor/projects"));
    // Three projects exist by now: the first "My Film", its suffixed namesake and "___". Deleting
    // the first must leave two.
    EXPECT_EQ(list.at("projects").as_array().size(), 3u);

    auto del = vt::request("DELETE", b.url("/velmor/project/My%20Film"), "", headers());
    EXPECT_EQ(del.status, 200u) << del.body;
    EXPECT_EQ(del.body, R"({"success":true})");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(body_of(b.get("/velmor/projects")).at("projects").as_array().size(), 2u);
}

TEST(ProjectRoutes, Refusals) {
    TestBackend b;
    create(b, "p1");
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        unsigned status;
        std::string text;  // the error member, or the plain body for extractor refusals
    };
    // The rows run in order against one backend, and an empty text skips the message check. Some
    // rows pin the order of checks: with both name and producer blank the name is reported, and
    // episode 2 of the absent project "nope" answers 400 for the episode number, not 404 for the
    // project. The encoded slash in a%2Fb must be decoded before the id is checked, or it would
    // pass as an ordinary name.
    const std::vector<Case> cases = {
        {"POST", "/velmor/projects", R"({"name":"  ","producer":" "})", 400, "项目名称不能为空"},
        {"POST", "/velmor/projects", R"({"name":"a","producer":" "})", 400, "制作人不能为空"},
        {"GET", "/velmor/project/..", "", 400, "项目 ID 不合法"},
        {"GET", "/velmor/project/a.", "", 400, "项目 ID 不合法"},
        {"GET", "/velmor/project/nope", "", 404, "项目不存在: nope"},
        {"GET", "/velmor/project/nope/episode/2", "", 400, "媒体项目已切换为单一分镜模型，仅支持 episode/1（storyboard）"},
        {"POST", "/velmor/project/p1/episode/0", episode({}), 400, "媒体项目已切换为单一分镜模型，仅支持保存 episode/1（storyboard）"},
        {"DELETE", "/velmor/project/p1/episode/1", "", 400, "媒体项目已切换为单一分镜模型，不支持删除分集。"},
        {"POST", "/velmor/project/p1/episodes", "{}", 400, "媒体项目已切换为单一分镜模型，不支持新增分集。"},
        {"POST", "/velmor/project/p1/rename", R"({"name":"x"})", 400, "当前新架构已锁定媒体项目名称，不支持重命名媒体项目。"},
        {"POST", "/velmor/project/p1/set_cover", R"({"cover_image":"x"})", 200, ""},
        {"POST", "/velmor/project/nope/save_all", "{}", 404, "项目不存在: nope"},
        {"POST", "/velmor/project/p1/video_cover", "", 200, ""},
        {"POST", "/velmor/project/a%2Fb/video_cover", "", 400, "无效的项目 ID"},
    };
    for (const auto& c : cases) {
        auto r = vt::request(c.method, b.url(c.path), c.body,
                                  headers("application/json"));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        if (!c.text.empty()) {
            EXPECT_EQ(error_of(r), c.text) << c.path;
        }
    }
    // Extractor refusals are plain text and come before the handler.
    auto not_json = vt::post(b.url("/velmor/project/p1/episode/2"), "{", "application/json", headers());
    EXPECT_EQ(not_json.status, 400u);
    // Episode 2 would be refused with 400 by the handler too, so the status alone cannot tell the
    // two apart; the text shows that parsing failed first.
    EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON")) << not_json.body;
    auto wrong_type = vt::post(b.url("/velmor/project/p1/storyboard"), "{}", "text/plain", headers());
    EXPECT_EQ(wrong_type.status, 415u);
    // A repeated member is a 422, although the text is well-formed JSON; the same route answers
    // 400 from its handler once the body is accepted.
    auto dup = b.post_json("/velmor/project/p1/episodes", R"({"title":"a","title":"b"})");
    EXPECT_EQ(dup.status, 422u) << dup.body;
    auto word = b.get("/velmor/project/p1/episode/one");
    EXPECT_EQ(word.status, 400u);
    auto put = vt::request("PUT", b.url("/velmor/projects"), "", headers());
    EXPECT_EQ(put.status, 405u);
    // The episode segment is read as a number, so "01" means episode 1 and is served, while "one"
    // above is refused.
    EXPECT_EQ(b.get("/velmor/project/p1/episode/01").status, 200u);
}

TEST(ProjectRoutes, StoryboardSaveThenLoadWithFiles) {
    TestBackend b;
    auto id = create(b, "p1");
    auto dir = project_dir(b, id);
    // Covers the index rules in one shot: the id has spaces to trim, and sceneName is a number
    // beside a usable scene_name.
    std::string card_shot = R"({"description":"c","preview_url":"/a.png","id":" s1 ","storyboard_card":{},"sceneName":5,"scene_name":"x"})";
    // Three shots, of which the first and third have a picture and the second only a video: hence
    // 3 shots, 2 images and 1 video in the figures below. The blank title is there for the load to
    // repair.
    auto body = episode({card_shot, shot("", "/v.mp4"), shot("/b.png")}, "");
    auto r = b.post_json("/velmor/project/p1/storyboard", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":true})");

    auto index = json::parse(read_file(dir / "storyboard-index.json"));
    EXPECT_EQ(index.at("shot_count"), 3);
    EXPECT_EQ(index.at("title"), "");
    const auto& e0 = index.at("shots").at(0).as_object();
    EXPECT_EQ(e0.at("id"), "s1");
    EXPECT_EQ(e0.at("shotId"), "s1");
    // The stable path uses the shot's id and so survives reordering, whereas path uses its
    // position in the list.
    EXPECT_EQ(e0.at("stablePath"), "storyboard/p1/shots/by-id/s1");
    EXPECT_EQ(e0.at("path"), "storyboard/p1/shots/0");
    // The non-string sceneName yields an empty string; it does not fall through to the "x" in
    // scene_name.
    EXPECT_EQ(e0.at("sceneName"), "");
    EXPECT_EQ(e0.at("hasImage"), true);
    // A shot sent without an id gets none in the index, so readers have to cope with the member
    // being absent.
    EXPECT_FALSE(index.at("shots").at(1).as_object().contains("id"));

    auto meta = json::read<server::models::ProjectMeta>(read_file(dir / "meta.json"));
    EXPECT_EQ(meta.stats.shots, 3);
    EXPECT_EQ(meta.stats.img_done, 2);
    EXPECT_EQ(meta.stats.vid_done, 1);
    // The project had no cover, so the save takes the first shot's picture.
    EXPECT_EQ(meta.cover_image, "/a.png");
    EXPECT_EQ(meta.stats.shot_previews, (std::vector<std::string>{"/a.png", "/b.png"}));
    EXPECT_FALSE(fs::exists(dir / "dreamina_pending_tasks.json"));

    // The saved storyboard is stored as sent; the load normalises it and writes it back.
    EXPECT_EQ(json::read<server::models::Episode>(read_file(dir / "storyboard.json")).title, "");
    auto load = b.get("/velmor/project/p1/storyboard");
    ASSERT_EQ(load.status, 200u) << load.body;
    auto loaded = json::read<server::models::Episode>(load.body);
    EXPECT_EQ(loaded.index, 1);
    EXPECT_EQ(loaded.title, "分镜脚本");
    EXPECT_EQ(loaded.shots.size(), 3u);
    // Both routes serve the same storyboard, so their bodies must match exactly.
    EXPECT_EQ(load.body, b.get("/velmor/project/p1/episode/1").body);
    // The load repairs the mirror as well as the main file, otherwise the two copies would differ
    // after a read.
    EXPECT_EQ(json::read<server::models::Episode>(read_file(dir / "episodes" / "1.json")).title, "分镜脚本");

    // Second save: stats follow by difference.
    ASSERT_EQ(b.post_json("/velmor/project/p1/storyboard", episode({shot("/c.png")})).status, 200u);
    meta = json::read<server::models::ProjectMeta>(read_file(dir / "meta.json"));
    EXPECT_EQ(meta.stats.shots, 1);
    EXPECT_EQ(meta.stats.img_done, 1);
    EXPECT_EQ(meta.stats.vid_done, 0);
    // Previews accumulate across saves: /a.png and /b.png stay although their shots are gone, and
    // /c.png is appended.
    EXPECT_EQ(meta.stats.shot_previews, (std::vector<std::string>{"/a.png", "/b.png", "/c.png"}));
}

TEST(ProjectRoutes, MigratesNumberedEpisodeFiles) {
    TestBackend b;
    // The files are written by hand because creating a project through the API would already
    // produce the single-storyboard layout.
    auto dir = b.workspace() / "projects" / "old";
    write_file(dir / "meta.json", R"({"id":"old","name":"old","description":"","producer":"p","target_duration":30,"created_at":1,"updated_at":1,"cover_image":"","stats":{"assets":0,"episodes":0,"shots":0,"img_done":0,"vid_done":0}})");
    // The numbers 12 and 3 are chosen because text order would put "12" first, while numeric order
    // puts 3 first. Both files carry index 1 inside, so the choice has to come from the file name.
    write_file(dir / "episodes" / "12.json", episode({shot("/x.png")}, "twelve"));
    write_file(dir / "episodes" / "3.json", episode({shot("/y.png"), shot("/z.png")}, "three"));
    write_file(dir / "episodes" / "notes.txt", "x");

    // The listing backfills the figures from the legacy files.
    auto list = body_of(b.get("/velmor/projects"));
    ASSERT_EQ(list.at("projects").as_array().size(), 1u);
    // The reply reports one episode, while meta.json on disk records the two numbered files;
    // notes.txt is not counted. Shots are 1 + 2 = 3, each with a preview, so img_done is 3 as
    // well.
    EXPECT_EQ(list.at("projects").at(0).at("stats").at("episodes"), 1);
    auto meta = json::read<server::models::ProjectMeta>(read_file(dir / "meta.json"));
    EXPECT_EQ(meta.stats.episodes, 2);
    EXPECT_EQ(meta.stats.shots, 3);
    EXPECT_EQ(meta.stats.img_done, 3);

    auto r = b.get("/velmor/project/old/storyboard");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto e = json::read<server::models::Episode>(r.body);
    EXPECT_EQ(e.index, 1);
    // The lowest-numbered episode becomes the storyboard, with only its own two shots; the shot in
    // 12.json is not merged in, and that file stays where it was.
    EXPECT_EQ(e.title, "three");
    EXPECT_EQ(e.shots.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "storyboard.json"));
    EXPECT_TRUE(fs::exists(dir / "episodes" / "1.json"));
    EXPECT_TRUE(fs::exists(dir / "episodes" / "12.json"));
}

TEST(ProjectRoutes, DamagedNewerStoryboardFallsBackToMirrorAndIsKept) {
    TestBackend b;
    auto id = create(b, "p1");
    auto dir = project_dir(b, id);
    // This save fills both copies with the good version, so the mirror still holds it once the
    // main file is overwritten.
    ASSERT_EQ(b.post_json("/velmor/project/p1/storyboard", episode({shot("/a.png")}, "good")).status, 200u);
    write_file(dir / "storyboard.json", "{ broken");
    // An hour ahead makes the broken file the newer one beyond doubt, whatever the file system's
    // time resolution. Being newer must not let it win over a readable mirror.
    auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
    fs::last_write_time(dir / "storyboard.json", future);
    auto r = b.get("/velmor/project/p1/storyboard");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::read<server::models::Episode>(r.body).title, "good");
    // The unreadable bytes are set aside under a suffixed name before the main file is restored,
    // so nothing the user had is lost. The suffix varies, hence the search by prefix.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("storyboard.json.corrupt-")) {
            kept = read_file(entry.path()) == "{ broken";
        }
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(json::read<server::models::Episode>(read_file(dir / "storyboard.json")).title, "good");
}

TEST(ProjectRoutes, ConcurrentSavesAndLoadsLoseNothing) {
    TestBackend b;
    create(b, "p1");
    auto dir = project_dir(b, "p1");
    // Every save adds one picture and one shot; by difference the figures must add up.
    std::vector<std::future<unsigned>> saves;
    for (int i = 0; i < 8; ++i) {
        // std::launch::async forces real threads, giving eight saves and eight loads that overlap.
        // Save i sends i + 1 shots; i is copied because the loop variable changes, while b is
        // shared and outlives the futures.
        saves.push_back(std::async(std::launch::async, [&b, i] {
            std::vector<std::string> shots;
            for (int k = 0; k <= i; ++k) shots.push_back(shot("/p" + std::to_string(k) + ".png"));
            return b.post_json("/velmor/project/p1/storyboard", episode(shots)).status;
        }));
        saves.push_back(std::async(std::launch::async, [&b] { return b.get("/velmor/project/p1/storyboard").status; }));
    }
    for (auto& f : saves) EXPECT_EQ(f.get(), 200u);
    // Which save lands last is unknown, so the expected count is read from disk. A lost update
    // would show in the sums: saves of 1 and 3 shots that both counted from zero would total 4
    // instead of the final board's 1 or 3.
    auto final_board = json::read<server::models::Episode>(read_file(dir / "storyboard.json"));
    auto meta = json::read<server::models::ProjectMeta>(read_file(dir / "meta.json"));
    EXPECT_EQ(meta.stats.shots, static_cast<int>(final_board.shots.size()));
    EXPECT_EQ(meta.stats.img_done, static_cast<int>(final_board.shots.size()));
    // The two copies are written separately, so equality here shows that no other save slipped in
    // between them.
    EXPECT_EQ(read_file(dir / "storyboard.json"), read_file(dir / "episodes" / "1.json"));
}

TEST(ProjectRoutes, SaveAllWritesDataSettingsAndLab) {
    TestBackend b;
    create(b, "p1");
    auto dir = project_dir(b, "p1");
    // Long enough for the server to move this card's workflow out of lab.json into its own file,
    // while the short texts beside it stay inline.
    std::string big(102401, 'x');
    // Assets come to 2 characters + 1 scene + 0 props + 3 audios = 6. Settings may be any JSON
    // value, here a bare number, and episode_id is accepted as a string.
    std::string body = R"({"project":{"characters":[{"name":"a"},{"name":"b"}],"scenes":[{"name":"s"}],"props":[],"audios":[{"name":"v"},{"name":"w"},{"name":"z"}]},)"
                       R"("settings":5,"episode_id":"7",)"
                       R"("lab_cards":{"cards":[{"id":"c1","workflow_json":")" + big + R"("},{"id":"a/b","workflow_json":"inline"},)"
                       R"({"workflow_json":"u1"},{"workflowJson":"u2"}]}})";
    auto r = b.post_json("/velmor/project/p1/save_all", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto meta = json::read<server::models::ProjectMeta>(read_file(dir / "meta.json"));
    EXPECT_EQ(meta.stats.assets, 6);
    EXPECT_EQ(read_file(dir / "settings.json"), "5");
    // The side file holds the workflow text itself, not a quoted JSON string, and lab.json keeps
    // null in its place.
    EXPECT_EQ(read_file(dir / "lab" / "c1.json"), big);
    auto lab = json::parse(read_file(dir / "lab.json"));
    EXPECT_TRUE(lab.at("cards").at(0).at("workflow_json").is_null());
    EXPECT_EQ(lab.at("cards").at(1).at("workflow_json"), "inline");
    // Two cards without id would share unknown.json: both stay inline and no file is written.
    EXPECT_EQ(lab.at("cards").at(2).at("workflow_json"), "u1");
    EXPECT_EQ(lab.at("cards").at(3).at("workflowJson"), "u2");
    EXPECT_FALSE(fs::exists(dir / "lab" / "unknown.json"));
    auto open = body_of(b.get("/velmor/project/p1"));
    // Opening the project puts the text back from the side file, so clients do not see the split.
    EXPECT_EQ(open.at("lab_cards").at("cards").at(0).at("workflow_json"), boost::json::value(big));
    // The character was sent without an id; the opened project shows one built from its kind and
    // name.
    EXPECT_EQ(open.at("assets").at("characters").at(0).at("id"), "character-a");
    EXPECT_FALSE(body_of(b.get("/velmor/project/p1?include_lab=false")).as_object().contains("lab_cards"));

    // A fractional episode_id is refused while the body is being read, although the string "7"
    // passed above.
    auto bad_id = b.post_json("/velmor/project/p1/save_all", R"({"episode_id":3.5})");
    EXPECT_EQ(bad_id.status, 422u) << bad_id.body;
}

TEST(ProjectRoutes, DeleteKeepsOutputReferencedByOthers) {
    TestBackend b;
    create(b, "p1");
    create(b, "p2");
    auto out = b.workspace() / "output";
    // One file at the top of p1's output, one under assets and one under images; only the assets
    // file is about to be used by another project.
    write_file(out / "p1" / "a.png", "a");
    write_file(out / "p1" / "assets" / "k.png", "k");
    write_file(out / "p1" / "images" / "b.png", "b");
    // p2 refers to p1's file through a view URL whose subfolder is percent-encoded, so the
    // reference is found only if p1%2Fassets is decoded to p1/assets.
    ASSERT_EQ(b.post_json("/velmor/project/p2/storyboard",
                          episode({shot("/view?filename=k.png&subfolder=p1%2Fassets&type=output")}))
                  .status,
              200u);
    auto del = vt::request("DELETE", b.url("/velmor/project/p1"), "", headers());
    ASSERT_EQ(del.status, 200u) << del.body;
    EXPECT_FALSE(fs::exists(out / "p1" / "a.png"));
    // Unreferenced output goes together with its emptied directory, while k.png keeps its path so
    // that p2's link still works.
    EXPECT_FALSE(fs::exists(out / "p1" / "images"));
    EXPECT_TRUE(fs::exists(out / "p1" / "assets" / "k.png"));
    auto missing = vt::request("DELETE", b.url("/velmor/project/p1"), "", headers());
    EXPECT_EQ(missing.status, 404u);
}
