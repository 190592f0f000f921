/*
 * Drives the two thumbnail routes over HTTP against a fresh test backend and judges them by
 * status, headers, decoded image size and the number of files in the thumbnail cache folder.
 * Source images are made in memory with libvips and written to the output folder before the
 * request. The video route runs a scripted ffmpeg found through PATH, whose recorded calls show
 * when the cache answered instead. Cache counts build on the requests before them in the same
 * test, so adding or reordering a request shifts the later numbers.
 */
#include <gtest/gtest.h>

#include <vips/vips8>

#include "server/routes/file/thumb.hpp"
#include "support/fake_program.hpp"
#include "file_test_support.hpp"

using namespace velmor;
using namespace velmor::testing;
using namespace velmor::testing::files;

namespace {
std::string image_bytes(int w, int h, const char* ext, int orientation = 0) {
    if (VIPS_INIT("test")) throw std::runtime_error("vips");
    auto img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 100;
    // Adding 100 made the pixels floats; the cast brings them back to 8 bits for the encoder.
    img = img.cast(VIPS_FORMAT_UCHAR);
    if (orientation) {
        // libvips images may be shared, so the tag is set on a private copy. It is metadata only:
        // the pixels stay w by h.
        img = img.copy();
        img.set(VIPS_META_ORIENTATION, orientation);
    }
    void* buf = nullptr;
    std::size_t size = 0;
    img.write_to_buffer(ext, &buf, &size);
    // The encoded buffer is owned by the caller and comes from GLib, hence the copy and then
    // g_free.
    std::string out(static_cast<char*>(buf), size);
    g_free(buf);
    return out;
}

// No orientation tag is applied on loading, so these are the stored dimensions.
std::pair<int, int> jpeg_size(const std::string& bytes) {
    auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return {img.width(), img.height()};
}

// A cache folder that does not exist yet counts as 0, because names_in then returns an empty list.
std::size_t cached_count(TestBackend& b) { return names_in(b.data_dir() / "temp" / "thumb_cache").size(); }
}  // namespace

TEST(FileThumb, SizesClampsAndCache) {
    TestBackend backend;
    write_file(app_output(backend) / "wide.png", image_bytes(100, 50, ".png"));
    write_file(app_output(backend) / "rot.jpg", image_bytes(40, 20, ".jpg", 6));
    struct Case {
        const char* query;
        int w, h;
    };
    // The box defaults to 320 and its sides are held within 64 to 2048 while the aspect ratio
    // stays: 100x50 asked at 10x10 gives 64x32. Orientation 6 is a quarter turn, so the 40x20 JPEG
    // stands upright as 20x40 and fills the box as 160x320.
    for (auto [query, w, h] : std::initializer_list<Case>{{"filename=wide.png", 320, 160},
                                                          {"filename=wide.png&w=10&h=10", 64, 32},
                                                          {"filename=wide.png&w=5000&h=5000", 2048, 1024},
                                                          {"filename=rot.jpg", 160, 320}}) {
        auto r = backend.get(std::string("/thumb?") + query);
        ASSERT_EQ(r.status, 200u) << query << r.body;
        EXPECT_EQ(r.headers.get("content-type").value_or(""), "image/jpeg");
        EXPECT_EQ(r.headers.get("cache-control").value_or(""), "public, max-age=300");
        EXPECT_EQ(jpeg_size(r.body), std::make_pair(w, h)) << query;
    }
    EXPECT_EQ(cached_count(backend), 4u);

    // An empty v counts as no v: the q=40 request below has none and still adds no file.
    auto again = backend.get("/thumb?filename=wide.png&q=20&v=");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(cached_count(backend), 5u);  // q=20 acts as 40: a new key
    EXPECT_EQ(backend.get("/thumb?filename=wide.png&q=40").body, again.body);
    EXPECT_EQ(cached_count(backend), 5u);
    backend.get("/thumb?filename=wide.png&v=2");
    EXPECT_EQ(cached_count(backend), 6u);
    EXPECT_EQ(backend.get("/thumb?filename=wide.png&q=256").status, 400u);
    auto names = names_in(backend.data_dir() / "temp" / "thumb_cache");
    for (const auto& n : names) EXPECT_TRUE(n.size() == 68 && n.ends_with(".jpg")) << n;
}

TEST(FileThumb, CacheKeyBytes) {
    using server::routes::file::build_thumbnail_cache_key;
    EXPECT_NE(build_thumbnail_cache_key("local|x", 64, 64, 82), build_thumbnail_cache_key("local|x", 64, 64, 83));
    EXPECT_EQ(build_thumbnail_cache_key("", 0, 0, 0),
              // printf 'v2|\0\0\0\0\0\0\0\0\0' | sha256sum
              "c0771b112cba6ef0d97dce2640dc35cdafd00ff4444167d8debaf6f88c731e7c");
}

// A source that cannot be decoded is sent back unchanged, with its own type and a longer max-age
// than a thumbnail gets. bad.png starts with a valid PNG signature, so recognising the format is
// not enough to pass.
TEST(FileThumb, UndecodableSourcesAreServedThemselves) {
    TestBackend backend;
    write_file(app_output(backend) / "clip.mp4", "not an image at all");
    write_file(app_output(backend) / "bad.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage garbage");
    for (auto [name, type] : std::initializer_list<std::pair<const char*, const char*>>{{"clip.mp4", "video/mp4"},
                                                                                        {"bad.png", "image/png"}}) {
        auto r = backend.get(std::string("/thumb?filename=") + name);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.headers.get("content-type").value_or(""), type);
        EXPECT_EQ(r.headers.get("cache-control").value_or(""), "max-age=3600");
        EXPECT_EQ(r.body, read_file(app_output(backend) / name));
    }
    EXPECT_EQ(cached_count(backend), 0u);
}

TEST(FileSystemVideoThumb, StillFromGeneratorCachedAndRefusals) {
    TestBackend backend;
    write_file(app_output(backend) / "clip.mp4", "video bytes");
    write_file(backend.data_dir() / "still.png", image_bytes(1280, 720, ".png"));
    ProgramScript script;
    script.read_stdin = false;
    // The loop leaves the last argument in $last, which is where the route expects the still to be
    // written. The source path is in single quotes and so must not contain one.
    script.shell = "for last; do :; done; cp '" + (backend.data_dir() / "still.png").string() + "' \"$last\"";
    FakeProgram ffmpeg("ffmpeg", script);

    auto r = backend.get("/system-video-thumb?filename=clip.mp4");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(jpeg_size(r.body), std::make_pair(640, 360));
    auto calls = ffmpeg.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(std::find(calls[0].args.begin(), calls[0].args.end(), (app_output(backend) / "clip.mp4").string()),
              calls[0].args.end());
    EXPECT_EQ(backend.get("/system-video-thumb?filename=clip.mp4").body, r.body);
    EXPECT_EQ(ffmpeg.calls().size(), 1u);
    // /thumb of the same video answers the video itself and shares no cache file.
    EXPECT_EQ(backend.get("/thumb?filename=clip.mp4").body, "video bytes");
    EXPECT_EQ(cached_count(backend), 1u);

    auto remote = backend.get("/system-video-thumb?filename=elsewhere.mp4");
    EXPECT_EQ(remote.status, 404u);
    EXPECT_NE(remote.body.find("系统视频缩略图仅支持本地视频文件"), std::string::npos);

    // The program now leaves no file behind. The new v values here and below make new cache keys;
    // otherwise the stored still would answer and the program would not run.
    script.shell = "";
    ffmpeg.set_script(script);
    auto none = backend.get("/system-video-thumb?filename=clip.mp4&v=2");
    EXPECT_EQ(none.status, 500u);
    EXPECT_NE(none.body.find("Quick Look 未返回缩略图文件"), std::string::npos) << none.body;
    script.exit_code = 1;
    script.stderr_text = "  broken input \n";
    ffmpeg.set_script(script);
    auto failed = backend.get("/system-video-thumb?filename=clip.mp4&v=3");
    EXPECT_EQ(failed.status, 500u);
    // The closing quote in the expected text proves that the whitespace around the error output
    // was trimmed.
    EXPECT_NE(failed.body.find("Quick Look 缩略图失败: broken input\""), std::string::npos) << failed.body;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("velmor-quicklook-")) << e.path();
}

TEST(FileSystemVideoThumb, MissingGenerator) {
    TestBackend backend;
    write_file(app_output(backend) / "clip.mp4", "video bytes");
    const char* old = std::getenv("PATH");
    // Copied, because the setenv below may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    auto r = backend.get("/system-video-thumb?filename=clip.mp4");
    // PATH belongs to the whole process, so it is put back before the checks.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(r.body.find("Quick Look 启动失败: No such file or directory"), std::string::npos) << r.body;
}
