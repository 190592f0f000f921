// Export collection of asset media, the media reference rewrite and export entries, and the
// managed FFmpeg copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/routes/ffmpeg/tools.hpp"
#include "server/routes/project/export_media.hpp"
#include "server/routes/project/media_files.hpp"
#include "server/routes/project/media_urls.hpp"
#include "server/utils/error.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = velmor::testing;
namespace P = velmor::server::routes::project;
namespace mf = P::media_files;
using velmor::server::AppError;
using velmor::server::models::Asset;
using Kind = P::MediaReferenceOutcome::Kind;

// Gives each test its own output folder with three media files, and one file beside that folder
// which must never be packed. tmp has to be declared before out, because out is built from it and
// members are initialised in that order.
struct ExportFixture : ::testing::Test {
    vt::TempDir tmp;
    fs::path out = tmp.path() / "output";
    void SetUp() override {
        vt::write_file(out / "p1" / "a.png", "x");
        vt::write_file(out / "p2" / "b.png", "x");
        vt::write_file(out / "voice" / "a.mp3", "x");
        vt::write_file(tmp.path() / "elsewhere.png", "x");
    }
    // The fixed label "L" stands where callers name the asset, so the messages can be compared in
    // full.
    P::MediaReferenceOutcome resolve(std::optional<std::string> url, std::optional<std::string> name = {},
                                     std::optional<std::string> sub = {}) {
        return P::resolve_referenced_output_relative_path(url, name, sub, out, "L");
    }
    // Returns the message of the expected AppError, and a marker text when nothing is thrown, so
    // that a missing error shows up as a readable mismatch.
    std::string error_of(std::optional<std::string> url, std::optional<std::string> name = {}) {
        try {
            resolve(url, name);
        } catch (const AppError& e) {
            EXPECT_EQ(e.status(), 400);
            return e.message();
        }
        return "(no error)";
    }
};

TEST_F(ExportFixture, ResolvesEachReferenceForm) {
    struct Case {
        std::optional<std::string> url, name, sub;
        Kind kind;
        std::string path;
    };
    std::string local = "/velmor/local_file?path=" + P::percent_encode_component((out / "p1" / "a.png").string());
    // A file name, when given, is used with its subfolder and the URL is not looked at. Otherwise
    // the URL decides: remote, data and blank ones name nothing to pack, local forms are reduced
    // to a path relative to output, and a file that is not there is skipped. "/p1/a.png" is not
    // under output as an absolute path, so it is tried again relative to it.
    Case cases[] = {
        {"https://x/y.png", "a.png", "p1", Kind::Path, "p1/a.png"},  // the name decides, not the URL
        {"/view?filename=b.png&subfolder=p2&type=output", {}, {}, Kind::Path, "p2/b.png"},
        {"https://x/y.png", {}, {}, Kind::Nothing, ""},
        {"data:image/png;base64,AA", {}, {}, Kind::Nothing, ""},
        {"   ", {}, {}, Kind::Nothing, ""},
        {"/view?filename=%20&type=output", {}, {}, Kind::Nothing, ""},  // ends, names no file
        {"output/voice/a.mp3", {}, {}, Kind::Path, "voice/a.mp3"},
        {local, {}, {}, Kind::Path, "p1/a.png"},
        {"file://" + (out / "p2" / "b.png").string(), {}, {}, Kind::Path, "p2/b.png"},
        {(out / "p1" / "a.png").string(), {}, {}, Kind::Path, "p1/a.png"},
        {"/p1/a.png", {}, {}, Kind::Path, "p1/a.png"},  // older text with a leading "/"
        {"p1/missing.png", {}, {}, Kind::Skip, ""},
        {(out / "p1" / "gone.png").string(), {}, {}, Kind::Skip, ""},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.url, c.name, c.sub);
        EXPECT_EQ(r.kind, c.kind) << c.url.value_or("");
        // The path has meaning for Kind::Path alone, so it is not compared for the other outcomes.
        if (c.kind == Kind::Path) {
            EXPECT_EQ(r.path.generic_string(), c.path) << c.url.value_or("");
        }
    }
    auto miss = resolve({}, "a.png", "nowhere");
    ASSERT_EQ(miss.kind, Kind::Skip);
    EXPECT_EQ(miss.warning, "导出时跳过缺失的本地媒体（L）: nowhere/a.png");
}

TEST_F(ExportFixture, RefusesReferencesThatCannotBePacked) {
    EXPECT_EQ(error_of({}, "../x.png"), "导出失败，L 引用了越界媒体路径。");
    // Unlike a missing file, which is skipped with a warning, a reference that leaves output stops
    // the export. The file elsewhere.png does exist, so its location is the reason for the
    // refusal.
    EXPECT_EQ(error_of("/"), "导出失败，L 引用的本地媒体不在 output 目录内: /");
    EXPECT_EQ(error_of((tmp.path() / "elsewhere.png").string()),
              "导出失败，L 引用的本地媒体不在 output 目录内: " + (tmp.path() / "elsewhere.png").string());
    // Nothing is left once the "output/" prefix is taken off, so there is no file to pack.
    EXPECT_EQ(error_of("output/"), "导出失败，L 使用了无法打包的本地媒体引用: output/");
}

TEST_F(ExportFixture, CollectsAssetsWithLabelsAndBoundedWarnings) {
    Asset audio;
    audio.type = "audio";
    audio.name = "v";
    audio.audio_url = "output/voice/a.mp3";
    // Would throw as an out-of-bounds path if it were read; the test passes because the audio URL
    // is used for this type.
    audio.preview_url = "../never-looked-at.png";
    Asset img;
    img.type = "character";
    img.id = "c1";
    img.preview_filename = "a.png";
    img.preview_subfolder = "p1";
    img.images = std::vector<velmor::server::models::AssetImage>(2);
    (*img.images)[0].slot = "cover";
    (*img.images)[0].url = "p1/none.png";
    (*img.images)[1].url = "p1/none.png";
    // The number under "url" is passed over in favour of image_url, the camelCase names work
    // without a URL, and the plain text entry is ignored. Both objects lead to p2/b.png.
    img.history = std::vector<boost::json::value>{
        boost::json::parse(R"({"url":5,"image_url":"/view?filename=b.png&subfolder=p2&type=output"})"),
        boost::json::parse(R"({"imageFilename":"b.png","imageSubfolder":"p2"})"), boost::json::value("text")};
    velmor::server::routes::workspace::WorkspaceAssetCollection all;
    // The same asset twice must add neither a second path nor a second copy of its warnings.
    all.character = {img, img};
    all.audio = {audio};
    mf::ReferenceSet paths;
    std::vector<std::string> warnings;
    P::collect_asset_media_paths("工作区", all, out, paths, warnings);
    std::vector<std::string> got;
    for (const auto& p : paths) got.push_back(p.generic_string());
    EXPECT_EQ(got, (std::vector<std::string>{"p1/a.png", "p2/b.png", "voice/a.mp3"}));
    // The label uses the slot name where there is one and otherwise the position counted from 1,
    // hence "cover" and 2.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "导出时跳过缺失的本地媒体（工作区 资产 character:c1 的图片槽位 cover）: p1/none.png",
                            "导出时跳过缺失的本地媒体（工作区 资产 character:c1 的图片槽位 2）: p1/none.png"}));

    std::vector<std::string> many;
    // The 25 assets have different names, so their warnings are not merged as duplicates; the list
    // stops growing at 20.
    for (int i = 0; i < 25; ++i) {
        Asset a;
        a.type = "prop";
        a.name = "n" + std::to_string(i);
        a.preview_url = "gone.png";
        P::collect_asset_media_paths_for_asset("X", a, out, paths, many);
    }
    EXPECT_EQ(many.size(), 20u);
}

TEST_F(ExportFixture, RewritesMappedReferences) {
    auto value = boost::json::parse(R"({
        "a": {"imageFilename": "a.png"},
        "b": {"image_filename": "x.png", "image_subfolder": "p1"},
        "localPath": ")" + (out / "p1" / "a.png").string() + R"(",
        "imageUrl": "/view?filename=a.png&subfolder=p1&type=output",
        "other": "/view?filename=keep.png&type=output"
    })");
    // Keys are paths relative to output, with the subfolder joined in front: "b" is looked up as
    // p1/x.png, while "a" has no subfolder and is looked up as a.png. The rewrite works on text,
    // and p1/x.png need not exist.
    mf::MediaMapping mapping{{"a.png", "p2/a.png"}, {"p1/x.png", "p3/x.png"}, {"p1/a.png", "p2/a.png"}};
    EXPECT_TRUE(mf::rewrite_media_json(value, out, mapping));
    auto& o = value.as_object();
    // The object had no subfolder, so one is added, spelled in the same style as its file name
    // key.
    EXPECT_EQ(o["a"].as_object()["imageSubfolder"], "p2");
    EXPECT_EQ(o["a"].as_object()["imageFilename"], "a.png");
    EXPECT_EQ(o["b"].as_object()["image_subfolder"], "p3");
    // An absolute path stays absolute and moves below the same output folder.
    EXPECT_EQ(o["localPath"], boost::json::value((out / "p2" / "a.png").string()));
    EXPECT_EQ(o["imageUrl"], "/view?filename=a.png&subfolder=p2&type=output");
    EXPECT_EQ(o["other"], "/view?filename=keep.png&type=output");
    // The return value tells whether anything changed, and an empty mapping can change nothing.
    EXPECT_FALSE(mf::rewrite_media_json(value, out, {}));
}

TEST_F(ExportFixture, RewritesProjectFilesAndListsExportEntries) {
    fs::path project = tmp.path() / "projects" / "p1";
    vt::write_file(project / "data.json", R"({"imageUrl":"/view?filename=b.png&subfolder=p2&type=output"})");
    vt::write_file(project / "settings.json", R"({"imageUrl":"/view?filename=b.png&subfolder=p2&type=output"})");
    fs::create_directories(tmp.path() / "linked");
    vt::write_file(tmp.path() / "linked" / "x.png", "x");
    // The link sits inside output/p1 but its target is outside output, so packing the folder alone
    // would not bring x.png along.
    fs::create_directory_symlink(tmp.path() / "linked", out / "p1" / "sub");
    vt::write_file(project / "episodes" / "1.json",
                   R"({"videoUrls":["/view?filename=a.png&subfolder=p1&type=output","/view?filename=x.png&subfolder=p1/sub&type=output"]})");

    auto entries = mf::project_output_entries(out, project, "p1");
    ASSERT_EQ(entries.size(), 3u);
    // The project's own folder is one entry and covers a.png, so that file is not listed again.
    EXPECT_EQ(entries[0], out / "p1");
    EXPECT_EQ(entries[1], out / "p1" / "sub" / "x.png");  // behind a link: listed by itself
    EXPECT_EQ(entries[2], out / "p2" / "b.png");
    // For the shared "assets" name the whole folder must not be taken, since it may hold media of
    // other projects. The three referenced files are listed one by one.
    EXPECT_EQ(mf::project_output_entries(out, project, "assets").size(), 3u);  // shared: no folder, the files

    // Written after the successful calls above, because from here on the missing file makes
    // listing fail. This is stricter than collecting asset media, which skips a missing file with
    // a warning.
    vt::write_file(project / "lab.json", R"({"imageUrl":"/view?filename=gone.png&type=output"})");
    try {
        mf::project_output_entries(out, project, "p1");
        ADD_FAILURE() << "missing file accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "导出引用的媒体文件缺失: gone.png");
    }
    EXPECT_THROW(mf::project_output_entries(out, project, "a/b"), AppError);

    boost::asio::io_context io;
    mf::MediaMapping mapping{{"p2/b.png", "p9/b.png"}};
    // io.run() returns when no work is left, which alone does not prove that the coroutine
    // finished; the flag set in its completion handler does. The project path, out and mapping
    // outlive the run, so references to them stay valid.
    bool done = false;
    boost::asio::co_spawn(io, mf::rewrite_project_media(project, out, mapping), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    io.run();
    ASSERT_TRUE(done);
    EXPECT_NE(vt::read_file(project / "data.json").find("subfolder=p9"), std::string::npos);
    // The same reference in settings.json is left alone: that file is not among those rewritten.
    EXPECT_EQ(vt::read_file(project / "settings.json").find("p9"), std::string::npos);
}

TEST(ManagedFfmpeg, ManagedCopyComesFirstWhenItRuns) {
    vt::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // The managed copy is looked for below XDG_DATA_HOME, which was just pointed at the temporary
    // directory, so a copy installed on the machine can't be found there.
    auto bin = tmp.path() / "VelmorStudioPro" / "tools" / "ffmpeg" / "bin";
    EXPECT_FALSE(velmor::server::routes::ffmpeg::managed_ffmpeg_executable("ffmpeg"));
    vt::write_file(bin / "ffmpeg", "#!/bin/sh\nexit 0\n");
    // The script is tried by running it, so it needs the execute permission.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(velmor::server::routes::ffmpeg::find_ffmpeg(), (bin / "ffmpeg").string());
    // Exit code 3 makes the trial run fail. The path was accepted a moment ago, so this also shows
    // that find_ffmpeg tests the copy again on a later call.
    vt::write_file(bin / "ffmpeg", "#!/bin/sh\nexit 3\n");
    auto found = velmor::server::routes::ffmpeg::find_ffmpeg();
    // What is found instead depends on the machine, so the test says only what it must not be.
    EXPECT_NE(found, (bin / "ffmpeg").string());  // a broken copy is passed over
}

}  // namespace
