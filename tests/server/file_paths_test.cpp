/*
 * Checks which path texts are refused, how a view request is taken apart, and where the requested
 * file is then looked up. The first two groups call plain functions and compare messages, using
 * refusal to turn a thrown AppError into text. The lookups go through run, which drives a
 * coroutine to its end on a private io_context. They depend on what exists on disk, so each of
 * those tests builds temporary directories and an AppState first and resolves afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/routes/file/paths.hpp"
#include "server/utils/error.hpp"
#include "support/backend.hpp"

using namespace velmor;
using namespace velmor::server::routes::file;
namespace fs = std::filesystem;

namespace {
// Gives the error message, or "" when fn returns normally, so an empty string means accepted. The
// status is checked on the way, and other exception types pass through and fail the test.
std::string refusal(auto&& fn) {
    try {
        fn();
    } catch (const server::AppError& e) {
        EXPECT_EQ(e.status(), 400);
        return e.message();
    }
    return "";
}

// io.run() returns once the coroutine has finished, so get() finds the result ready. An exception
// from the coroutine is rethrown by get(), which is how refusal can wrap a lookup.
template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    return fut.get();
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // test reads or resolves the file.
    std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(FilePathRules, SafetyTable) {
    struct Case {
        const char* path;
        const char* validate;   // validate_path_safety's refusal, "" when it passes
        const char* normalize;  // normalize_and_validate_rel_path's refusal or result
    };
    const std::string absolute = "Path unsafe: absolute path not allowed";
    // The two functions differ on backslashes. Validation refuses C:\x for its backslash, while
    // normalising first turns it into C:/x and then refuses the drive prefix; shots\ep1 becomes
    // shots/ep1 and passes. A leading backslash counts as absolute in both. The two-byte letter
    // before :x shows that the drive test counts characters and not bytes. Inner "./", "//" and a
    // trailing slash are left in the result.
    for (auto [path, validate, normalize] : std::initializer_list<Case>{
             {"", "", ""},
             {".", "Path unsafe: current directory reference not allowed",
              "Path unsafe: current directory reference not allowed"},
             {"a..b/c.png", "Path unsafe: contains '..'", "Path unsafe: contains '..'"},
             {"/etc", "Path unsafe: absolute path not allowed", "Path unsafe: absolute path not allowed"},
             {"\\x", "Path unsafe: absolute path not allowed", "Path unsafe: absolute path not allowed"},
             {"C:\\x", "Path unsafe: backslash not allowed", "Path unsafe: absolute path not allowed"},
             {"C:x", "Path unsafe: absolute path not allowed", "Path unsafe: absolute path not allowed"},
             {"\xC3\xA9:x", "Path unsafe: absolute path not allowed", "Path unsafe: absolute path not allowed"},
             {"shots\\ep1", "Path unsafe: backslash not allowed", "=shots/ep1"},
             {"./c.png", "", "=./c.png"},
             {"a//b/", "", "=a//b/"},
             {"a/./b", "", "=a/./b"},
         }) {
        EXPECT_EQ(refusal([&] { validate_path_safety(path); }), validate) << path;
        std::string result;
        std::string refused = refusal([&] { result = normalize_and_validate_rel_path(path); });
        // Results carry a leading = so that they cannot be mistaken for a refusal; an empty
        // expectation stands for an empty result.
        EXPECT_EQ(refused.empty() ? "=" + result : refused, std::string(normalize).empty() ? "=" : normalize)
            << path;
    }
    // Empty and "." pass this check, so callers that need a real file name must refuse them on
    // their own, as parse_view_request does.
    EXPECT_TRUE(is_safe_path_component(""));
    EXPECT_TRUE(is_safe_path_component("."));
    EXPECT_FALSE(is_safe_path_component("a..b"));
    EXPECT_FALSE(is_safe_path_component("a/b"));
    EXPECT_FALSE(is_safe_path_component("a\\b"));
}

TEST(FilePathRules, ParseViewRequest) {
    EXPECT_EQ(refusal([] { parse_view_request("", std::nullopt, std::nullopt, "output"); }), "文件名不能为空");
    for (const char* name : {".", "..", "a/b.png", "a\\b.png", "x..png"})
        EXPECT_EQ(refusal([&] { parse_view_request(name, std::nullopt, std::nullopt, "output"); }), "文件名不安全")
            << name;
    EXPECT_EQ(refusal([] { parse_view_request("a.png", std::string("."), std::nullopt, "output"); }),
              "Path unsafe: current directory reference not allowed");
    // The subfolder goes through the same normalising, and a missing type takes the default. The
    // type itself is not checked at this stage, so "anything" passes.
    auto r = parse_view_request("a.png", std::string("x\\y"), std::nullopt, "output");
    EXPECT_EQ(r.subfolder, "x/y");
    EXPECT_EQ(r.type, "output");
    EXPECT_EQ(parse_view_request("a.png", std::nullopt, std::string("anything"), "output").type, "anything");
}

TEST(FileViewSource, SearchOrderAndRemoteAddress) {
    velmor::testing::TempDir comfy;
    server::Config config;
    config.workspace_dir = (comfy / "ws").string();
    config.comfyui_dir = (comfy / "comfy").string();
    config.comfyui_url = "http://127.0.0.1:8188/";
    server::AppState state(config, comfy / "data");
    const fs::path app = comfy / "ws" / "output";
    // The same name exists in two places with different contents, so the returned path shows which
    // directory was searched first.
    write_file(comfy / "comfy" / "input" / "both.png", "input");
    write_file(app / "both.png", "app");
    write_file(comfy / "comfy" / "output" / "sub" / "c.png", "comfy");

    auto source = [&](const char* name, std::optional<std::string> sub, std::optional<std::string> type) {
        return run(resolve_view_source(state, parse_view_request(name, sub, type, "output")));
    };
    EXPECT_EQ(source("both.png", std::nullopt, "input").path, comfy / "comfy" / "input" / "both.png");
    // The type is compared with case: INPUT is not input and goes through the output lookup, where
    // the app directory comes before the ComfyUI one.
    EXPECT_EQ(source("both.png", std::nullopt, "INPUT").path, app / "both.png");
    EXPECT_EQ(source("both.png", std::nullopt, std::nullopt).path, app / "both.png");
    EXPECT_EQ(source("c.png", "sub", std::nullopt).path, comfy / "comfy" / "output" / "sub" / "c.png");

    // With no local file the answer is an address. Name and subfolder are percent-encoded, so the
    // & becomes %26 and cannot split the query; an absent subfolder is left out altogether. The
    // double slash comes from the trailing slash in comfyui_url.
    auto remote = source("a b&c.png", "x y", std::nullopt);
    EXPECT_EQ(remote.kind, ViewSource::Kind::Remote);
    EXPECT_EQ(remote.url, "http://127.0.0.1:8188//view?filename=a%20b%26c.png&subfolder=x%20y&type=output");
    EXPECT_EQ(source("z.png", std::nullopt, "temp").url, "http://127.0.0.1:8188//view?filename=z.png&type=temp");
    // The type is checked before it is put into the address, where its & would begin a second
    // parameter.
    EXPECT_EQ(refusal([&] { source("z.png", std::nullopt, "x&type=input"); }), "type 无效: x&type=input");
    EXPECT_TRUE(fs::is_directory(app));
}

TEST(FileViewSource, ComfyOutputFallsBackToAppOutput) {
    velmor::testing::TempDir dir;
    server::Config config;
    config.workspace_dir = (dir / "ws").string();
    config.comfyui_dir = (dir / "no-comfy").string();
    server::AppState state(config, dir / "data");
    EXPECT_EQ(run(get_comfy_output_dir(state)), dir / "ws" / "output");
    // Creating the directory changes the next answer from the same state, so whether it exists is
    // looked up again and not remembered from the first call.
    fs::create_directories(dir / "no-comfy" / "output");
    EXPECT_EQ(run(get_comfy_output_dir(state)), dir / "no-comfy" / "output");
}
