/*
 * Checks that asking for a video cover takes a frame from a shot's video, stores it under the
 * project's output and reports its URL, and that a failed extraction is a normal answer, not an
 * HTTP error. One test runs the installed ffmpeg on a generated clip; the other puts fake programs
 * in its place to fix the outcome and inspect the arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/models.hpp"
#include "server/routes/ffmpeg/tools.hpp"
#include "support/backend.hpp"
#include "support/fake_program.hpp"
#include "support/files.hpp"

using namespace velmor;
namespace fs = std::filesystem;
namespace vt = velmor::testing;

namespace {

// The shot has no preview, so saving it sets no cover and the later request has to use the video.
// An ASSERT failing here leaves only this helper, not the calling test.
void make_project_with_video(vt::TestBackend& b, const std::string& video_url) {
    ASSERT_EQ(b.post_json("/velmor/projects", R"({"name":"p1","producer":"P"})").status, 200u);
    auto body = R"({"index":1,"title":"t","script":"","shots":[{"description":"d","video_url":")" + video_url + R"("}]})";
    ASSERT_EQ(b.post_json("/velmor/project/p1/storyboard", body).status, 200u);
}

}  // namespace

TEST(ProjectVideoCover, TakesAFrameWithTheRealFfmpeg) {
    if (!server::routes::ffmpeg::find_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    vt::TestBackend b;
    auto out = b.workspace() / "output" / "clips";
    fs::create_directories(out);
    auto clip = out / "c.mp4";
    // ffmpeg's testsrc generates two seconds of pictures at 10 frames a second, so no sample video
    // is needed.
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=2:size=320x240:rate=10 " + clip.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    make_project_with_video(b, "/view?filename=c.mp4&subfolder=clips&type=output");
    auto r = b.post_json("/velmor/project/p1/video_cover", "");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"cover_image":"/view?filename=video-cover.jpg&subfolder=p1%2F_cover&type=output"})");
    auto cover_dir = b.workspace() / "output" / "p1" / "_cover";
    EXPECT_TRUE(fs::exists(cover_dir / "video-cover.jpg"));
    // Work files with this prefix must be gone once the cover is in place.
    for (const auto& e : fs::directory_iterator(cover_dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".video-cover-"));
    }
    // A second call finds the cover.
    EXPECT_EQ(b.post_json("/velmor/project/p1/video_cover", "").body, r.body);
}

TEST(ProjectVideoCover, FailingOrRemoteVideosAnswerFalse) {
    vt::TestBackend b;
    auto out = b.workspace() / "output";
    vt::write_file(out / "v.mp4", "not a video");
    make_project_with_video(b, "/view?filename=v.mp4&type=output");
    vt::FakeProgram ffprobe("ffprobe", vt::ProgramScript{.stdout_text = "12.5\n"});
    vt::FakeProgram ffmpeg("ffmpeg", {});
    // FFmpeg answers -version but fails the extraction.
    ffmpeg.set_script({.shell = R"(case "$1" in -version) exit 0;; esac; exit 1)"});
    auto r = b.post_json("/velmor/project/p1/video_cover", "");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":false})");
    auto calls = ffmpeg.calls();
    ASSERT_GE(calls.size(), 2u);
    // The last call is the extraction, following at least one probe. -ss stands before -i, which
    // makes ffmpeg seek in the input instead of decoding up to that point; argument 6 between them
    // is the time.
    const auto& args = calls.back().args;
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[5], "-ss");
    EXPECT_EQ(args[7], "-i");
    auto meta = json::read<server::models::ProjectMeta>(vt::read_file(b.workspace() / "projects" / "p1" / "meta.json"));
    // The failure must not leave a cover URL in the metadata that points at no file.
    EXPECT_EQ(meta.cover_image, "");
}
