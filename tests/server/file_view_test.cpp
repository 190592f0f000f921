/*
 * Exercises the /view route in its two modes: serving a file from the output folder, and
 * forwarding to an upstream server when the file is not there. The local tests write fixtures
 * first and compare status, headers and body slices from tables. The proxy test points the running
 * backend's configuration at a fake upstream, then checks both what the client receives and what
 * the upstream was asked.
 */
#include <gtest/gtest.h>

#include "support/fake_upstream.hpp"
#include "file_test_support.hpp"

using namespace velmor;
using namespace velmor::testing;
using namespace velmor::testing::files;

namespace {
// A null range sends no Range header at all, which differs from sending an empty one.
HttpResult get_range(TestBackend& b, const std::string& path, const char* range) {
    http::Headers h;
    if (range) h.set("Range", range);
    return b.get(path, h);
}
std::string header(const HttpResult& r, const char* name) { return std::string(r.headers.get(name).value_or("<none>")); }
}  // namespace

TEST(FileView, RangeTable) {
    TestBackend backend;
    std::string content;
    // The letters repeat with period 26, so a slice taken a few bytes off does not match. Offset
    // 500, for example, must start with 'g', as 500 % 26 is 6.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    write_file(app_output(backend) / "clip.mp4", content);
    write_file(app_output(backend) / "empty.mp4", "");
    struct Case {
        const char* file;
        const char* range;
        unsigned status;
        const char* content_range;
        // Not read for 416 rows, whose body must be empty.
        std::size_t first, length;  // expected body slice
    };
    // Ends are inclusive and cut to the file: 500-2000 of 1000 bytes becomes 500-999, and the
    // suffix -200 starts at 1000 - 200 = 800. Outer whitespace and plus signs are accepted, but
    // the unit is case-sensitive and a space after "=" is not allowed. Malformed ranges get 416
    // just like unsatisfiable ones, while a list of ranges is ignored and the whole file is sent
    // with 200. An empty file has no satisfiable range, so even "0-" fails there.
    for (const auto& c : std::initializer_list<Case>{
             {"clip.mp4", nullptr, 200, "<none>", 0, 1000},
             {"clip.mp4", "bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
             {"clip.mp4", "bytes=500-2000", 206, "bytes 500-999/1000", 500, 500},
             {"clip.mp4", "bytes=-200", 206, "bytes 800-999/1000", 800, 200},
             {"clip.mp4", "bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
             {"clip.mp4", "bytes=+3-+4", 206, "bytes 3-4/1000", 3, 2},
             {"clip.mp4", "  bytes=1-1\t", 206, "bytes 1-1/1000", 1, 1},
             {"clip.mp4", "bytes=-0", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "bytes=1000-", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "bytes=5-3", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "Bytes=0-1", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "items=0-1", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "bytes= 0-5", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "bytes=5", 416, "bytes */1000", 0, 0},
             {"clip.mp4", "bytes=0-1,5-6", 200, "<none>", 0, 1000},
             {"empty.mp4", "bytes=0-", 416, "bytes */0", 0, 0},
             {"empty.mp4", nullptr, 200, "<none>", 0, 0},
         }) {
        // The extra parameter t must be ignored, not refused.
        auto r = get_range(backend, std::string("/view?filename=") + c.file + "&t=123", c.range);
        SCOPED_TRACE(c.range ? c.range : "(no range)");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "content-range"), c.content_range);
        EXPECT_EQ(header(r, "accept-ranges"), "bytes");
        if (c.status != 416) {
            EXPECT_EQ(r.body, content.substr(c.first, c.length));
            EXPECT_EQ(header(r, "content-length"), std::to_string(r.body.size()));
            EXPECT_EQ(header(r, "cache-control"), "max-age=3600");
            EXPECT_EQ(header(r, "content-type"), "video/mp4");
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(FileView, ContentTypesSafetyHeadersAndMethods) {
    TestBackend backend;
    for (const char* name : {"a.PNG", ".png", "page.html", "x.svg", "song.mp3"}) write_file(app_output(backend) / name, "x");
    struct Case {
        const char* name;
        const char* type;
        const char* csp;
    };
    // The extension is matched without regard to case. ".png" is a bare dot name with no
    // extension, so it falls back to the generic binary type. HTML, SVG and that fallback carry
    // the sandbox policy; the raster image and the audio file do not.
    for (auto [name, type, csp] : std::initializer_list<Case>{{"a.PNG", "image/png", "<none>"},
                                                              {".png", "application/octet-stream", "sandbox"},
                                                              {"page.html", "text/html", "sandbox"},
                                                              {"x.svg", "image/svg+xml", "sandbox"},
                                                              {"song.mp3", "audio/mpeg", "<none>"}}) {
        auto r = backend.get(std::string("/view?filename=") + name);
        EXPECT_EQ(r.status, 200u) << name;
        EXPECT_EQ(header(r, "content-type"), type) << name;
        EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << name;
        EXPECT_EQ(header(r, "content-security-policy"), csp) << name;
    }
    // HEAD reports the length GET would send, here the one byte "x", but has no body.
    auto head = request("HEAD", backend.url("/view?filename=a.PNG"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(header(head, "content-length"), "1");
    EXPECT_EQ(head.body, "");
    auto post = request("POST", backend.url("/view?filename=a.PNG"));
    EXPECT_EQ(post.status, 405u);
    EXPECT_NE(header(post, "allow").find("GET"), std::string::npos);

    struct Refusal {
        const char* query;
        unsigned status;
        const char* body_part;
    };
    // An empty query lacks the required filename and a repeated one is ambiguous; both fail while
    // the query is parsed. The later rows parse and are refused by the checks on their values,
    // which answer with their own messages.
    for (auto [query, status, part] : std::initializer_list<Refusal>{
             {"", 400, "Failed to deserialize query string: "},
             {"filename=a.png&filename=b.png", 400, "Failed to deserialize query string: "},
             {"filename=", 400, "文件名不能为空"},
             {"filename=..%2Fx", 400, "文件名不安全"},
             {"filename=a.png&subfolder=..", 400, "Path unsafe: contains '..'"},
         }) {
        auto r = backend.get(std::string("/view?") + query);
        EXPECT_EQ(r.status, status) << query;
        EXPECT_NE(r.body.find(part), std::string::npos) << query << ": " << r.body;
    }
}

TEST(FileView, ProxiesToComfyUIWithRangeAndErrors) {
    TestBackend backend;
    FakeUpstream comfy;
    configure(backend, [&](server::Config& c) { c.comfyui_url = comfy.base_url(); });
    Reply partial = Reply::text(206, "lo w", "video/mp4");
    partial.headers.emplace_back("Content-Range", "bytes 3-6/11");
    partial.headers.emplace_back("Accept-Ranges", "bytes");
    // The handler holds partial by reference, so partial has to outlive the requests below.
    comfy.on("GET", "/view", [&](const RecordedRequest& rq) {
        if (rq.target.find("missing") != std::string::npos) return Reply::text(404, "nope");
        if (rq.target.find("broken") != std::string::npos) return Reply::text(500, "boom");
        return partial;
    });
    // No such file was written to the output folder, so the request goes upstream. The range has
    // outer spaces to show that they are trimmed before forwarding.
    auto r = get_range(backend, "/view?filename=a%20b.mp4&subfolder=s", " bytes=3-6 ");
    EXPECT_EQ(r.status, 206u);
    EXPECT_EQ(r.body, "lo w");
    EXPECT_EQ(header(r, "content-range"), "bytes 3-6/11");
    EXPECT_EQ(header(r, "content-length"), "4");
    EXPECT_EQ(header(r, "cache-control"), "max-age=300");
    EXPECT_EQ(header(r, "content-type"), "video/mp4");
    auto seen = comfy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The target is rebuilt: the space stays %20 and the default type=output is added.
    EXPECT_EQ(seen[0].target, "/view?filename=a%20b.mp4&subfolder=s&type=output");
    EXPECT_EQ(seen[0].header("range").value_or(""), "bytes=3-6");

    // Upstream failures reach the client as 404, even a 500; the real upstream status is found
    // only in the message.
    auto missing = backend.get("/view?filename=missing.png");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.body.find("ComfyUI 返回状态 404 Not Found"), std::string::npos) << missing.body;
    auto broken = backend.get("/view?filename=broken.png");
    EXPECT_EQ(broken.status, 404u);
    EXPECT_NE(broken.body.find("ComfyUI 返回状态 500 Internal Server Error"), std::string::npos) << broken.body;
    auto bad_type = backend.get("/view?filename=x.png&type=other");
    EXPECT_EQ(bad_type.status, 400u);

    // Nothing is expected to listen on port 1, so the connection itself fails. That gives 500,
    // unlike an error status sent by a reachable upstream.
    configure(backend, [&](server::Config& c) { c.comfyui_url = "http://127.0.0.1:1"; });
    auto down = backend.get("/view?filename=x.png");
    EXPECT_EQ(down.status, 500u);
    EXPECT_NE(down.body.find("无法连接 ComfyUI: "), std::string::npos) << down.body;
}
