// Uploads arrive on disk as they are sent: a large multipart upload lands byte for byte while the
// backend (in this process) stays small, fields may follow the file, and whatever was spooled
// for a refused upload is gone afterwards.
#include <gtest/gtest.h>

#include "support/stream_client.hpp"
#include "file_test_support.hpp"

using namespace velmor;
using namespace velmor::testing;
using namespace velmor::testing::files;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string field_part(const std::string& name, const std::string& value) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

std::string file_part_head(const std::string& filename) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Names in the folder that an upload leaves only while it runs.
std::vector<std::string> spooled_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : names_in(dir))
        if (n.ends_with(".part")) out.push_back(n);
    return out;
}

}  // namespace

TEST(UploadStreaming, LargeUploadLandsWholeWhileMemoryStaysFlat) {
    TestBackend backend;
    TempDir scratch;
    const fs::path source = scratch.path() / "big.bin";
    constexpr std::uint64_t kSize = 200ull * 1000 * 1000;
    const std::string sha = write_random_file(source, kSize);

    // The fields come after the file, so the upload cannot know its folder until the end.
    const std::string head_of_body = field_part("storage_scope_id", "scope") + file_part_head("movie.mp4");
    const std::string tail_of_body = "\r\n" + field_part("asset_type", "character") + field_part("asset_id", "hero") +
                                     field_part("media_role", "history") + "--" + kBoundary + "--\r\n";
    const std::uint64_t length = head_of_body.size() + kSize + tail_of_body.size();
    const std::string head = "POST /velmor/upload_asset_media HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";

    const std::uint64_t before = resident_bytes();
    const bool peak_reset = reset_peak_resident();
    auto answer = stream_exchange(backend.port(), {{head, {}}, {head_of_body, {}}, {{}, source}, {tail_of_body, {}}});
    const std::uint64_t after = peak_reset ? peak_resident_bytes() : resident_bytes();

    ASSERT_EQ(answer.status, 200u) << answer.head << "\n" << answer.body;
    EXPECT_TRUE(contains(answer.body, R"({"filename":"history_00001.mp4","subfolder":"scope/assets/characters/hero")"))
        << answer.body;
    const fs::path stored = app_output(backend) / "scope" / "assets" / "characters" / "hero" / "history_00001.mp4";
    EXPECT_EQ(fs::file_size(stored), kSize);
    EXPECT_EQ(sha256_of_file(stored), sha);
    const std::uint64_t growth = after > before ? after - before : 0;
    EXPECT_LT(growth, 64ull * 1024 * 1024) << "resident memory grew by " << growth << " bytes"
                                           << (peak_reset ? " (peak)" : " (after)");
    EXPECT_EQ(spooled_in(app_output(backend)), std::vector<std::string>{});
}

TEST(UploadStreaming, LaterFilePartWinsAndRefusedUploadsLeaveNothing) {
    TestBackend backend;
    auto r = post_form(backend, "/velmor/upload_shot_media",
                       {{"file", "first", "a.png"}, {"project_name", "p"}, {"episode_title", "e"},
                        {"file", "second", "b.webp"}, {"shot_index", "0"}, {"media_type", "video"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(contains(r.body, R"("filename":"p_e_1_00001.webp","subfolder":"p/e/videos")")) << r.body;
    EXPECT_EQ(read_file(app_output(backend) / "p" / "e" / "videos" / "p_e_1_00001.webp"), "second");

    // Refused after the file was spooled: nothing stays, neither spooled nor published.
    auto missing = post_form(backend, "/velmor/upload_asset_media",
                             {{"file", "bytes", "a.png"}, {"storage_scope_id", "s"}, {"asset_type", "prop"}});
    EXPECT_TRUE(contains(missing.body, "缺少 asset_id")) << missing.body;
    EXPECT_EQ(spooled_in(app_output(backend)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(app_output(backend) / "s"));

    // The ComfyUI input folder made to spool into goes again when the upload is refused.
    const fs::path comfy = backend.workspace() / "comfy";
    configure(backend, [&](server::Config& c) { c.comfyui_dir = comfy.string(); });
    auto unsafe = post_form(backend, "/velmor/upload_to_comfyui_input", {{"file", "x", "a.png"}, {"target_filename", "../x"}});
    EXPECT_TRUE(contains(unsafe.body, "目标文件名不安全")) << unsafe.body;
    EXPECT_FALSE(fs::exists(comfy));
    // A replaced target is whole: the new bytes, no spooled names beside it.
    write_file(comfy / "input" / "photo.png", "old");
    auto ok = post_form(backend, "/velmor/upload_to_comfyui_input", {{"target_filename", "photo.png"}, {"file", "new", "x.png"}});
    EXPECT_TRUE(contains(ok.body, R"("input_filename":"photo.png")")) << ok.body;
    EXPECT_EQ(read_file(comfy / "input" / "photo.png"), "new");
    EXPECT_EQ(names_in(comfy / "input"), std::vector<std::string>{"photo.png"});
}

TEST(UploadStreaming, ReferenceImportHashesAChunkedBodyAsItArrives) {
    TestBackend backend;
    TempDir scratch;
    const fs::path source = scratch.path() / "ref.bin";
    const std::string sha = write_random_file(source, 5 * 1024 * 1024 + 3, 7);
    // Sent as one chunk of a chunked body, with a second small chunk after it.
    const auto size = fs::file_size(source);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(size));
    auto answer = stream_exchange(
        backend.port(),
        {{"POST /velmor/reference_cache/import?name=photo.png HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
          {}},
         {size_line, {}},
         {{}, source},
         {"\r\n0\r\n\r\n", {}}});
    ASSERT_EQ(answer.status, 200u) << answer.head << "\n" << answer.body;
    EXPECT_TRUE(contains(answer.body, "\"sha256\":\"" + sha + "\"")) << answer.body;
    EXPECT_TRUE(contains(answer.body, "\"size\":" + std::to_string(size))) << answer.body;
}
