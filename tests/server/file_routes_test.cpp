/*
 * Sends uploads, searches, deletions, copies and exports to a running backend and checks both the
 * answer text and the files left on disk. Each test starts its own backend and reads paths from
 * its workspace, so tests do not share files. Within a test the order matters: earlier files
 * decide the next number or the newest match, and configure switches the ComfyUI directory on only
 * after the unconfigured answers were checked. Many bodies are compared as exact text, so key
 * order and spacing count as part of the contract.
 */
#include <gtest/gtest.h>

#include "support/fake_program.hpp"
#include "support/fake_upstream.hpp"
#include "file_test_support.hpp"

using namespace velmor;
using namespace velmor::testing;
using namespace velmor::testing::files;

namespace {
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
// Cuts the changing value between &t= and the closing quote, so &t=17" becomes &t=" and the rest
// can be compared exactly. A body without &t= is returned unchanged.
std::string strip_time(std::string body) {
    auto t = body.find("&t=");
    if (t != std::string::npos) body.erase(t + 3, body.find('"', t) - t - 3);
    return body;
}
}  // namespace

TEST(FileUploads, ShotMediaCountedNamesAndRefusals) {
    TestBackend backend;
    const auto dir = app_output(backend) / "demo" / "ep01" / "images";
    // The counter ignores both the extension and the case of names: the highest number is 12, from
    // the .jpg in capitals, so the upload becomes 00013. The 3 in the name is shot_index 2 counted
    // from one.
    write_file(dir / "demo_ep01_3_00007.png", "a");
    write_file(dir / "DEMO_EP01_3_00012.jpg", "b");
    // "+2" is accepted as a number and the project name is trimmed. Only the last extension of
    // photo.tar.gz is kept.
    auto r = post_form(backend, "/velmor/upload_shot_media",
                       {{"project_name", " demo "}, {"episode_title", "ep01"}, {"shot_index", "+2"},
                        {"media_type", "image"}, {"file", "PIXELS", "photo.tar.gz"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(strip_time(r.body),
              R"({"filename":"demo_ep01_3_00013.gz","subfolder":"demo/ep01/images","success":true,"url":"/view?filename=demo_ep01_3_00013.gz&subfolder=demo/ep01/images&type=output&t="})");
    EXPECT_EQ(read_file(dir / "demo_ep01_3_00013.gz"), "PIXELS");

    struct Case {
        std::vector<FormField> fields;
        const char* error;
    };
    const FormField file{"file", "x", "a.png"};
    // Each row spoils one field. The index is not trimmed, so " 1" is no number, and 2147483648 is
    // one above the largest 32-bit signed value; -1 does parse and gets the range message instead.
    // C:demo has no slash or dots and passes the name check, but the path check then refuses it as
    // a drive path. The shotId spelling is read too and is reported as shot_id.
    for (const auto& c : std::vector<Case>{
             {{{"episode_title", "e"}, {"shot_index", "0"}, {"media_type", "image"}, file}, "缺少 project_name"},
             {{{"project_name", "p"}, {"episode_title", "e"}, {"shot_index", " 1"}, {"media_type", "image"}, file},
              "shot_index 必须是数字"},
             {{{"project_name", "p"}, {"episode_title", "e"}, {"shot_index", "2147483648"}, {"media_type", "image"}, file},
              "shot_index 必须是数字"},
             {{{"project_name", "p"}, {"episode_title", "e"}, {"shot_index", "-1"}, {"media_type", "image"}, file},
              "shot_index 必须大于等于 0"},
             {{{"project_name", "a..b"}, {"episode_title", "e"}, {"shot_index", "1"}, {"media_type", "image"}, file},
              "project_name 不安全"},
             {{{"project_name", "C:demo"}, {"episode_title", "e"}, {"shot_index", "1"}, {"media_type", "image"}, file},
              "Path unsafe: absolute path not allowed"},
             {{{"project_name", "p"}, {"episode_title", "e"}, {"shotId", "a/b"}, {"shot_index", "1"}, {"media_type", "x"}, file},
              "shot_id 不安全"},
             {{{"project_name", "p"}, {"episode_title", "e"}, {"shot_index", "1"}, {"media_type", "image"}}, "缺少文件"},
         }) {
        auto res = post_form(backend, "/velmor/upload_shot_media", c.fields);
        EXPECT_EQ(res.status, 400u);
        EXPECT_TRUE(contains(res.body, std::string("\"error\":\"") + c.error + "\"")) << c.error << " / " << res.body;
    }
    // A blank shot_id counts as not given. Media types are matched with case, so Image is not
    // refused but lands in the general files folder. An upload without a file name gets .png, and
    // an empty file is accepted on this route.
    auto other = post_form(backend, "/velmor/upload_shot_media",
                           {{"project_name", "p"}, {"episode_title", "e"}, {"shot_id", "  "}, {"shot_index", "0"},
                            {"media_type", "Image"}, {"file", "", std::nullopt}});
    EXPECT_TRUE(contains(other.body, R"("filename":"p_e_1_00001.png","subfolder":"p/e/files")")) << other.body;
    // A multipart type without a boundary cannot be split into fields and is answered with 400.
    EXPECT_EQ(post(backend.url("/velmor/upload_shot_media"), "x", "multipart/form-data").status, 400u);
}

TEST(FileUploads, NumberedNamesNeverOverwrite) {
    TestBackend backend;
    const auto dir = app_output(backend) / "scope" / "assets" / "characters" / "hero";
    // A name the counter would pick but held by a file the counter does not see (other case rules).
    write_file(dir / "setting_00001.png", "old");
    // The singular type character maps to the characters folder, and a slot upload without slot_id
    // uses the setting name. The old file must keep its content while the new one takes number 2.
    auto r = post_form(backend, "/velmor/upload_asset_media",
                       {{"storage_scope_id", "scope"}, {"asset_type", "character"}, {"asset_id", "hero"},
                        {"media_role", "slot"}, {"file", "new", "x.png"}});
    EXPECT_TRUE(contains(r.body, R"("filename":"setting_00002.png")")) << r.body;
    EXPECT_EQ(read_file(dir / "setting_00001.png"), "old");
    // The missing file is reported first even though other fields are absent too. The type must be
    // the singular word, so the folder name characters is refused, and roles are matched with
    // case. An empty slot_id is an error, unlike one that is left out, which the upload above
    // relies on.
    for (auto [fields, error] : std::initializer_list<std::pair<std::vector<FormField>, const char*>>{
             {{{"storage_scope_id", "s"}}, "缺少文件"},
             {{{"storage_scope_id", "s"}, {"asset_type", "characters"}, {"asset_id", "h"}, {"media_role", "slot"},
               {"file", "x", "a.png"}},
              "asset_type 无效: characters"},
             {{{"storage_scope_id", "s"}, {"asset_type", "prop"}, {"asset_id", "h"}, {"media_role", "History"},
               {"file", "x", "a.png"}},
              "media_role 无效: History"},
             {{{"storage_scope_id", "s"}, {"asset_type", "prop"}, {"asset_id", "h"}, {"media_role", "slot"},
               {"slot_id", ""}, {"file", "x", "a.png"}},
              "slot_id 不安全"},
         }) {
        auto res = post_form(backend, "/velmor/upload_asset_media", fields);
        EXPECT_TRUE(contains(res.body, error)) << res.body;
    }
    // No .part file may stay beside the finished upload.
    for (const auto& n : names_in(dir)) EXPECT_FALSE(n.ends_with(".part")) << n;
}

TEST(FileUploads, PlaygroundAndComfyInput) {
    TestBackend backend;
    // Playground names carry extra text after the number. The counter has to read 4 from the
    // middle of this name for the upload to get 5, and the new name is compared only up to the
    // underscore because its ending is not fixed.
    write_file(app_output(backend) / "playground" / "images" / "playground_image_00004_ab12cd.png", "x");
    // The camel-case field name works as well, and its value is trimmed before it is matched with
    // case.
    auto r = post_form(backend, "/velmor/upload_playground_media", {{"mediaKind", " image "}, {"file", "img", "a.png"}});
    EXPECT_TRUE(contains(r.body, R"("filename":"playground_image_00005_)")) << r.body;
    EXPECT_TRUE(contains(post_form(backend, "/velmor/upload_playground_media", {{"media_kind", "Image"}, {"file", "x", "a"}}).body,
                         "media_kind 无效: Image"));
    EXPECT_TRUE(contains(post_form(backend, "/velmor/upload_playground_media", {}).body, "缺少 media_kind"));

    auto& comfy_root = backend.workspace();
    // The empty upload is reported while no ComfyUI directory is set, so the content check comes
    // before the configuration check. Swapping the two would change this message.
    EXPECT_TRUE(contains(post_form(backend, "/velmor/upload_to_comfyui_input", {{"file", "", "a.png"}}).body, "上传文件为空"));
    EXPECT_TRUE(contains(post_form(backend, "/velmor/upload_to_comfyui_input", {{"file", "x", "a.png"}}).body,
                         "未配置 ComfyUI 目录"));
    configure(backend, [&](server::Config& c) { c.comfyui_dir = (comfy_root / "comfy").string(); });
    // A blank target name falls back to the upload's own name, and with neither present the
    // request is refused.
    EXPECT_TRUE(contains(post_form(backend, "/velmor/upload_to_comfyui_input",
                                   {{"target_filename", "  "}, {"file", "x", std::nullopt}}).body,
                         "缺少目标文件名"));
    EXPECT_TRUE(contains(post_form(backend, "/velmor/upload_to_comfyui_input",
                                   {{"target_filename", "sub/x.png"}, {"file", "x", "a.png"}}).body,
                         "目标文件名不安全"));
    // Spaces around the uploaded name are removed both in the answer and in the target path.
    auto ok = post_form(backend, "/velmor/upload_to_comfyui_input", {{"file", "data", " photo.png "}});
    EXPECT_EQ(ok.body, R"({"success":true,"input_filename":"photo.png","target_path":")" +
                           (comfy_root / "comfy" / "input" / "photo.png").string() + "\"}");
}

TEST(FileOutputs, DiscoveryDepthOrderAndLatest) {
    TestBackend backend;
    const auto out = app_output(backend);
    using namespace std::chrono_literals;
    // Files get fixed times instead of those of writing, which may be too close to sort. Each is
    // dated base plus (100 - age) seconds, so age 5 lies about five seconds in the past and age 0
    // is the newest.
    auto base = fs::file_time_type::clock::now() - 100s;
    struct F {
        const char* path;
        int age;
    };
    for (auto [path, age] : std::initializer_list<F>{{"Shot_01.PNG", 5}, {"a/b/c.png", 1}, {"a/b/c/deep.png", 0},
                                                     {"clip.gif", 3}, {"movie.mov", 2}, {".reference-cache/r.png", 0},
                                                     {"a/x.jpg", 4}}) {
        write_file(out / path, "x");
        fs::last_write_time(out / path, base + std::chrono::seconds(100 - age));
    }
    // The default search takes images, newest first: c.png at age 1, x.jpg at 4, Shot_01.PNG at 5.
    // The newest two files are absent on purpose: deep.png lies three folders down, beyond the
    // search depth of two, and .reference-cache is skipped. Extensions are matched without case.
    auto all = backend.post_json("/velmor/find_all_outputs", "{}");
    EXPECT_EQ(all.body,
              R"({"files":[{"filename":"c.png","subfolder":"a/b"},{"filename":"x.jpg","subfolder":"a"},{"filename":"Shot_01.PNG","subfolder":""}],"count":3})");
    EXPECT_EQ(backend.post_json("/velmor/find_all_outputs", R"({"subfolder":"a","type":"video","limit":5})").body,
              R"({"files":[],"count":0})");
    // A limit of 0 means no results, not an unlimited search.
    EXPECT_EQ(backend.post_json("/velmor/find_all_outputs", R"({"prefix":"shot_","limit":0})").body,
              R"({"files":[],"count":0})");
    // A .gif counts as video and is therefore missing from the image list; .mov is not among the
    // accepted extensions.
    EXPECT_EQ(backend.post_json("/velmor/find_all_outputs", R"({"type":"video"})").body,
              R"({"files":[{"filename":"clip.gif","subfolder":""}],"count":1})");
    // The two refusals differ: an unsafe path is answered with 400, while a limit that does not
    // fit the field's type gives 422.
    EXPECT_EQ(backend.post_json("/velmor/find_all_outputs", R"({"subfolder":"../x"})").status, 400u);
    EXPECT_EQ(backend.post_json("/velmor/find_all_outputs", R"({"limit":-1})").status, 422u);

    // This prefix is matched with case, so shot_ does not find Shot_01.PNG.
    EXPECT_EQ(backend.post_json("/velmor/find_latest_output", R"({"prefix":"shot_"})").body, R"({"found":false})");
    EXPECT_EQ(backend.post_json("/velmor/find_latest_output", R"({"prefix":"Shot_"})").body,
              R"({"found":true,"filename":"Shot_01.PNG","subfolder":"","source":"app"})");
    configure(backend, [&](server::Config& c) { c.comfyui_dir = (backend.workspace() / "comfy").string(); });
    // Written just now, this file is newer than Shot_01.PNG, which is dated about five seconds
    // back; the answer must also name the other source.
    write_file(backend.workspace() / "comfy" / "output" / "Shot_02.png", "x");
    EXPECT_EQ(backend.post_json("/velmor/find_latest_output", R"({"prefix":"Shot_"})").body,
              R"({"found":true,"filename":"Shot_02.png","subfolder":"","source":"comfyui"})");
}

TEST(FileOutputs, Deletion) {
    TestBackend backend;
    const auto app = app_output(backend), comfy = backend.workspace() / "comfy" / "output";
    configure(backend, [&](server::Config& c) { c.comfyui_dir = (backend.workspace() / "comfy").string(); });
    write_file(app / "both.png", "x");
    write_file(comfy / "both.png", "x");
    write_file(comfy / "s" / "only.png", "x");
    // A directory with a file-like name does not count as a file: the request below reports it as
    // missing and must leave it in place.
    fs::create_directories(app / "folder.png");
    // One request removes the name from both directories and lists them, app first. When just one
    // holds the file, as with only.png, that is still a success.
    EXPECT_EQ(backend.post_json("/velmor/delete_output_file", R"({"filename":"both.png"})").body,
              R"({"success":true,"deleted_from":["App","ComfyUI"]})");
    EXPECT_EQ(backend.post_json("/velmor/delete_output_file", R"({"filename":"only.png","subfolder":"s"})").body,
              R"({"success":true,"deleted_from":["ComfyUI"]})");
    EXPECT_EQ(backend.post_json("/velmor/delete_output_file", R"({"filename":"folder.png"})").body,
              R"({"success":false,"error":"文件在 App 和 ComfyUI 目录中都不存在"})");
    EXPECT_TRUE(fs::is_directory(app / "folder.png"));
    EXPECT_EQ(backend.post_json("/velmor/delete_output_file", R"({"filename":"a/b.png"})").status, 400u);

    // A file that exists but cannot be removed says so.
    write_file(app / "locked" / "keep.png", "x");
    // Removing a file needs write permission on its directory. With read and execute left, the
    // file can still be found but not unlinked, which gives "exists but cannot be deleted" and not
    // "missing".
    fs::permissions(app / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = backend.post_json("/velmor/delete_output_file", R"({"filename":"keep.png","subfolder":"locked"})");
    // Permissions come back before the checks, so the workspace can be removed afterwards even if
    // one of them fails.
    fs::permissions(app / "locked", fs::perms::owner_all);
    // The root user is not held by these permission bits, so the refusal can only be expected for
    // other users.
    if (::geteuid() != 0) {
        EXPECT_TRUE(contains(locked.body, R"("errors":["App directory: Permission denied"],"error":"文件存在但无法删除")"))
            << locked.body;
    }

    write_file(app / "one.png", "x");
    write_file(app / "two.png", "x");
    // One bad entry does not stop the batch: the blank name fails and two.png after it is still
    // deleted. Results keep the order of the request and names are trimmed, with a null subfolder
    // read as "". Overall success is false as soon as one entry fails, here 2 deleted and 1 failed
    // of 3.
    EXPECT_EQ(backend.post_json("/velmor/delete_output_files",
                                R"({"files":[{"filename":" one.png "},{"filename":""},{"filename":"two.png","subfolder":null}]})")
                  .body,
              R"({"success":false,"total":3,"deleted":2,"failed":1,"results":[{"filename":"one.png","subfolder":"","success":true,"deleted_from":["App"]},{"filename":"","subfolder":"","success":false,"error":"文件名不能为空"},{"filename":"two.png","subfolder":"","success":true,"deleted_from":["App"]}]})");
    EXPECT_TRUE(contains(backend.post_json("/velmor/delete_output_files", R"({"files":[]})").body, "files 不能为空"));
}

TEST(FileCopies, OutputToAppAndToComfyInput) {
    TestBackend backend;
    // Plays the ComfyUI server, for files that are not found in its directory on disk.
    FakeUpstream server;
    const auto app = app_output(backend), comfy = backend.workspace() / "comfy";
    EXPECT_TRUE(contains(backend.post_json("/velmor/copy_output_to_app", R"({"filename":"a.png"})").body,
                         "ComfyUI directory not configured"));
    configure(backend, [&](server::Config& c) {
        c.comfyui_dir = comfy.string();
        c.comfyui_url = server.base_url();
    });
    write_file(comfy / "output" / "ComfyUI_00001_.png", "gen");
    // The underscore before the extension is dropped, so ComfyUI_00001_.png is stored as
    // ComfyUI_00001.png. original_filename holds this tidied name, not the one that was requested.
    auto first = backend.post_json("/velmor/copy_output_to_app", R"({"filename":"ComfyUI_00001_.png"})");
    EXPECT_EQ(strip_time(first.body),
              R"({"success":true,"url":"/view?filename=ComfyUI_00001.png&subfolder=&type=output&t=","filename":"ComfyUI_00001.png","original_filename":"ComfyUI_00001.png","subfolder":"","app_path":")" +
                  (app / "ComfyUI_00001.png").string() + "\"}");
    // The name is now taken, so the number moves on to 2 and the first copy stays.
    // original_filename still says 00001, which lets a caller notice the change.
    auto second = backend.post_json("/velmor/copy_output_to_app", R"({"filename":"ComfyUI_00001_.png"})");
    EXPECT_TRUE(contains(second.body, R"("filename":"ComfyUI_00002.png","original_filename":"ComfyUI_00001.png")")) << second.body;
    // With a prefix and the automatic counter the source name no longer matters. Numbering starts
    // at 1 because the target folder t holds no frame_ files.
    auto prefixed = backend.post_json("/velmor/copy_output_to_app",
                                      R"({"filename":"ComfyUI_00001_.png","auto_counter":true,"prefix":"frame_","target_subfolder":"t"})");
    EXPECT_TRUE(contains(prefixed.body, R"("filename":"frame_00001.png")")) << prefixed.body;
    EXPECT_TRUE(contains(backend.post_json("/velmor/copy_output_to_app", R"({"filename":"../x.png"})").body, "文件名不安全"));
    EXPECT_TRUE(contains(backend.post_json("/velmor/copy_output_to_app", R"({"filename":"x.png","auto_counter":true,"prefix":"a/b"})").body,
                         "前缀不安全"));

    // Answers by the text of the request target, so the same route can serve a hit and a miss.
    server.on("GET", "/view", [](const RecordedRequest& rq) {
        return rq.target.find("remote") != std::string::npos ? Reply::text(200, "REMOTE") : Reply::text(404, "no");
    });
    // The file is not on disk, so it is fetched over HTTP and stored in the app output. The space
    // is encoded as %20 in the request, but the stored name keeps it.
    auto remote = backend.post_json("/velmor/copy_output_to_app", R"({"filename":"remote shot.png","subfolder":"s"})");
    EXPECT_TRUE(contains(remote.body, R"("filename":"remote shot.png")")) << remote.body;
    EXPECT_EQ(read_file(app / "remote shot.png"), "REMOTE");
    EXPECT_EQ(server.requests().back().target, "/view?filename=remote%20shot.png&subfolder=s&type=output");
    auto missing = backend.post_json("/velmor/copy_output_to_app", R"({"filename":"gone.png"})");
    // The upstream 404 is passed on as the status, and its text goes into the message.
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(contains(missing.body, "ComfyUI 返回状态 404 Not Found"));

    write_file(app / "shots" / "ep1" / "src.png", "SRC");
    // The JSON escape stands for one backslash, which is turned into a slash before the lookup in
    // shots/ep1. An empty target name means that the source name is kept.
    auto copied = backend.post_json("/velmor/copy_to_comfyui_input",
                                    R"({"source_filename":"src.png","source_subfolder":"shots\\ep1","target_filename":""})");
    EXPECT_TRUE(contains(copied.body, R"({"success":true,"input_filename":"src.png")")) << copied.body;
    EXPECT_EQ(read_file(comfy / "input" / "src.png"), "SRC");
    auto absent = backend.post_json("/velmor/copy_to_comfyui_input", R"({"source_filename":"nope.png","source_subfolder":"s"})");
    // A missing source is 404, and the message includes the path that was tried; an unsafe name is
    // refused before any lookup.
    EXPECT_EQ(absent.status, 404u);
    EXPECT_TRUE(contains(absent.body, "找不到源文件: nope.png (路径: ")) << absent.body;
    EXPECT_TRUE(contains(backend.post_json("/velmor/copy_to_comfyui_input", R"({"source_filename":"a..b.png"})").body, "源文件名不安全"));
}

TEST(FileMisc, BoardCaptionsExportCacheAndOpen) {
    TestBackend backend;
    const auto app = app_output(backend);
    // Without a saved board the request still succeeds, with data set to null.
    EXPECT_EQ(backend.get("/velmor/playground/board").body, R"({"data":null,"success":true})");
    EXPECT_EQ(backend.post_json("/velmor/playground/board", R"({"version":"2","board":{},"cards":[]})").status, 400u);
    // The version must be a number, so "2" was refused above while 1.5 is accepted. Unknown
    // members such as z are stored too. Reading back gives the keys sorted at each level, so b
    // before a comes back as a before b.
    EXPECT_EQ(backend.post_json("/velmor/playground/board", R"({"z":1,"version":1.5,"cards":[],"board":{"b":1,"a":2}})").body,
              R"({"success":true})");
    EXPECT_EQ(backend.get("/velmor/playground/board").body,
              R"({"data":{"board":{"a":2,"b":1},"cards":[],"version":1.5,"z":1},"success":true})");

    struct Caption {
        const char* filename;
        const char* stored;  // empty: refused as unsafe
    };
    // Only the last extension is replaced, so archive.tar.gz becomes archive.tar.txt, while a name
    // already ending in .txt, in either case, is used unchanged. That explains the frames rows:
    // for the .png the folder part is dropped along with the extension, but the .txt name keeps
    // its slash and is refused.
    for (auto [filename, stored] : std::initializer_list<Caption>{{"img_01.PNG", "img_01.txt"}, {"Notes.TXT", "Notes.TXT"},
                                                                  {"archive.tar.gz", "archive.tar.txt"},
                                                                  {"frames/img_01.png", "img_01.txt"},
                                                                  {"frames/img_01.txt", ""}, {"..png", ""}, {".", ""}}) {
        auto r = backend.post_json("/velmor/dataset/save_caption",
                                   std::string(R"({"filename":")") + filename + R"(","subfolder":"ds/a","content":"cap"})");
        if (*stored) {
            EXPECT_EQ(r.body, std::string(R"({"success":true,"path":")") + (app / "ds" / "a" / stored).string() + "\"}");
            EXPECT_EQ(read_file(app / "ds" / "a" / stored), "cap");
        } else {
            EXPECT_TRUE(contains(r.body, "Filename is not safe")) << filename << r.body;
        }
    }

    write_file(app / "batch_01" / "shot_1.png", "one");
    auto dest = backend.workspace() / "pack.zip";
    // The empty list is reported even though save_path is relative too, so the list is checked
    // first.
    EXPECT_TRUE(contains(backend.post_json("/velmor/export_pack", R"({"files":[],"save_path":"rel"})").body, "未指定文件"));
    EXPECT_TRUE(contains(backend.post_json("/velmor/export_pack", R"({"files":[{"filename":"a/b.png"}]})").body, "文件名不安全"));
    // Without save_path the archive itself is the answer. The repeated entry and the missing
    // nope.png do not make the export fail. Entry names are stored as plain text in a zip, so they
    // can be searched for in the raw body.
    auto download = backend.post_json("/velmor/export_pack",
                                      R"({"files":[{"filename":"shot_1.png","subfolder":"batch_01"},{"filename":"shot_1.png","subfolder":"batch_01"},{"filename":"nope.png"}]})");
    EXPECT_EQ(download.headers.get("content-type").value_or(""), "application/zip");
    EXPECT_TRUE(contains(download.body, "batch_01/shot_1.png"));
    // With a path the archive goes to disk and the answer is JSON, which can list the skipped
    // files. The spaces around the path are trimmed.
    auto saved = backend.post_json("/velmor/export_pack", R"({"files":[{"filename":"shot_1.png","subfolder":"batch_01"},{"filename":"nope.png"}],"save_path":"  )" +
                                                              dest.string() + R"(  "})");
    EXPECT_EQ(saved.body, R"({"success":true,"message":"Export successful","skipped":["nope.png"]})");
    EXPECT_TRUE(fs::is_regular_file(dest));
    // An existing target is never replaced: the second export to the same path is refused, and
    // that reason is given although the listed file does not exist either.
    EXPECT_TRUE(contains(backend.post_json("/velmor/export_pack", R"({"files":[{"filename":"x"}],"save_path":")" + dest.string() + "\"}").body,
                         "目标文件已存在"));

    // A loose file and a filled subfolder show that clearing goes below the top level. The temp
    // directory itself has to remain.
    write_file(backend.data_dir() / "temp" / "a.txt", "x");
    write_file(backend.data_dir() / "temp" / "thumb_cache" / "k.jpg", "x");
    EXPECT_EQ(request("POST", backend.url("/velmor/clean_app_cache")).body, R"({"success":true})");
    EXPECT_TRUE(names_in(backend.data_dir() / "temp").empty());
    EXPECT_TRUE(fs::is_directory(backend.data_dir() / "temp"));

    ProgramScript script;
    script.read_stdin = false;
    // Takes the place of xdg-open, so no file manager starts and the arguments can be read back.
    FakeProgram opener("xdg-open", script);
    auto opened = backend.post_json("/velmor/open_output_folder", R"({"subfolder":"a/b"})");
    EXPECT_EQ(opened.body, R"({"success":true,"path":")" + (app / "a" / "b").string() + "\"}");
    // Waits for the recorded call, since the program runs as a separate process and need not be
    // done when the answer arrives. The full folder path must reach it as a single argument.
    EXPECT_EQ(opener.wait_for_calls(1)[0].args, std::vector<std::string>{(app / "a" / "b").string()});
    EXPECT_EQ(backend.post_json("/velmor/open_output_folder", R"({"subfolder":"../x"})").status, 400u);
}
