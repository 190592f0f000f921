/*
 * Drives the configuration and server-log routes over HTTP against a test backend with its own
 * data folder. Configuration tests post a body, then compare the response, a following GET and
 * config.json on disk, which must agree after success. Log tests add lines straight to the
 * backend's state and read them back through the since position.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "json/json.hpp"
#include "server/routes/config_store.hpp"
#include "support/backend.hpp"

using namespace velmor;
using velmor::testing::TestBackend;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are for exact comparison. A missing file reads as an empty
// string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the configuration out of a POST response, where it sits under "config"; a body without
// that key throws.
server::Config config_of(const std::string& response_body) {
    return json::from_value<server::Config>(json::parse(response_body).at("config"));
}

velmor::testing::BackendOptions with_config(server::Config c) {
    velmor::testing::BackendOptions o;
    o.config = std::move(c);
    return o;
}

// Polls up to 200 times with 10 ms pauses, so about two seconds at most before giving up. The
// copied folders may appear after the response has been sent.
bool wait_for(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(ConfigRoutes, GetAnswersAllSixKeysInOrder) {
    TestBackend backend(with_config(server::Config{}));
    auto r = backend.get("/velmor/config");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"comfyui_url":"http://127.0.0.1:8188","comfyui_dir":"","workspace_dir":"","project_dir":"","output_dir":"","startup_script":""})");
}

TEST(ConfigRoutes, PostTakesStringFieldsAsSentAndWritesTheFile) {
    TestBackend backend(with_config(server::Config{}));
    struct Case {
        const char* body;
        const char* comfyui_url;
    };
    // Null, numbers, unknown keys and a top-level array are accepted but change nothing. Of
    // duplicate keys the last wins, and a string is taken untrimmed, even when empty. The cases
    // share one backend, so their order matters: the final one leaves the empty URL that the
    // checks after the loop look for.
    for (auto [body, url] : std::initializer_list<Case>{
             {"{}", "http://127.0.0.1:8188"},
             {R"({"comfyui_url":null,"extra":1})", "http://127.0.0.1:8188"},
             {R"({"comfyui_url":5})", "http://127.0.0.1:8188"},
             {R"([1,2,3])", "http://127.0.0.1:8188"},
             {R"({"comfyui_url":"a","comfyui_url":" http://h:1 "})", " http://h:1 "},
             {R"({"comfyui_url":""})", ""},
         }) {
        auto r = backend.post_json("/velmor/config", body);
        ASSERT_EQ(r.status, 200u) << body << " " << r.body;
        EXPECT_EQ(json::parse(r.body).at("success"), true);
        EXPECT_EQ(config_of(r.body).comfyui_url, url) << body;
        // GET answers with the bare configuration in compact form, so it must equal the posted
        // result written again.
        EXPECT_EQ(backend.get("/velmor/config").body, json::write(config_of(r.body)));
        auto file = read_file(backend.data_dir() / "config.json");
        EXPECT_EQ(file, json::write_pretty(config_of(r.body))) << body;
    }
    auto file = read_file(backend.data_dir() / "config.json");
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(file.rfind("{\n  \"comfyui_url\": \"\",\n  \"comfyui_dir\": \"\",", 0), 0u) << file;
    EXPECT_EQ(file.back(), '}');
}

TEST(ConfigRoutes, PostRefusesBodiesThatAreNotJson) {
    TestBackend backend(with_config(server::Config{}));
    // The body is valid JSON, so the content type is the sole reason for the 415.
    auto no_type = velmor::testing::post(backend.url("/velmor/config"), "{}", "text/plain");
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    auto broken = backend.post_json("/velmor/config", "{\"comfyui_url\":");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_EQ(broken.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << broken.body;
    // Neither refused request may have reached the write.
    EXPECT_FALSE(fs::exists(backend.data_dir() / "config.json"));
}

TEST(ConfigRoutes, NewWorkspaceIsNormalisedAndOldFoldersAreCopiedIntoIt) {
    TestBackend backend(with_config(server::Config{}));
    // The configuration names no folders, so projects and output under the data folder serve as
    // the old locations.
    fs::create_directories(backend.data_dir() / "projects" / "p1");
    std::ofstream(backend.data_dir() / "projects" / "p1" / "meta.json") << "{}";
    fs::create_directories(backend.data_dir() / "output");
    std::ofstream(backend.data_dir() / "output" / "shot_00001.png") << "png";

    auto workspace = backend.workspace() / "studio";
    // The sent value has outer spaces and a pair of quotes around the path, as in (  "/x/studio"
    // ); the checks below expect the bare path in all three folder fields.
    auto body = json::write(boost::json::object{{"workspace_dir", "  \"" + workspace.string() + "\" "}});
    auto r = backend.post_json("/velmor/config", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto c = config_of(r.body);
    EXPECT_EQ(c.workspace_dir, workspace.string());
    EXPECT_EQ(c.project_dir, workspace.string());
    EXPECT_EQ(c.output_dir, workspace.string());

    // The nested file is awaited rather than its folder, since a folder can exist before its
    // contents are copied.
    EXPECT_TRUE(wait_for(workspace / "projects" / "p1" / "meta.json"));
    EXPECT_TRUE(wait_for(workspace / "output" / "shot_00001.png"));
    EXPECT_TRUE(fs::exists(backend.data_dir() / "projects" / "p1" / "meta.json")) << "the old folder is kept";
}

TEST(ConfigRoutes, FailedWriteIsReportedAndLeavesTheRunningConfiguration) {
    TestBackend backend(with_config(server::Config{}));
    // With a plain file in the data folder's place, config.json can't be created beneath it.
    fs::remove_all(backend.data_dir());
    std::ofstream(backend.data_dir()) << "a file where the data folder should be";
    auto r = backend.post_json("/velmor/config", R"({"comfyui_url":"http://127.0.0.1:9999"})");
    EXPECT_EQ(r.status, 500u);
    auto error = json::parse(r.body);
    EXPECT_TRUE(error.at("error").is_string());
    EXPECT_TRUE(error.at("code").is_null());
    // GET returns the configuration unwrapped, so it is put under "config" to suit config_of. The
    // old URL shows that the new one was not adopted before the write failed.
    EXPECT_EQ(config_of(R"({"config":)" + backend.get("/velmor/config").body + "}").comfyui_url,
              "http://127.0.0.1:8188");
}

TEST(ConfigRoutes, ServerLogsFromAPosition) {
    TestBackend backend;
    auto& state = backend.state();
    auto before = json::parse(backend.get("/velmor/server_logs").body);
    // Lines logged before the test are skipped by starting from the current total instead of 0.
    auto start = before.at("total").to_number<std::uint64_t>();
    for (int i = 0; i < 3; ++i) state.add_server_log("line " + std::to_string(i));

    auto all = json::parse(backend.get("/velmor/server_logs?since=" + std::to_string(start)).body);
    ASSERT_EQ(all.at("logs").as_array().size(), 3u);
    // Stored lines carry a prefix ending in "] ", so the test looks for the text after it.
    EXPECT_NE(std::string(all.at("logs").at(2).as_string()).find("] line 2"), std::string::npos);
    auto total = all.at("total").to_number<std::uint64_t>();
    EXPECT_GE(total, start + 3);
    // A position equal to the total is valid and means that nothing is new.
    auto none = json::parse(backend.get("/velmor/server_logs?since=" + std::to_string(total)).body);
    EXPECT_TRUE(none.at("logs").as_array().empty());

    struct Case {
        const char* query;
        const char* text;
    };
    for (auto [query, text] : std::initializer_list<Case>{
             {"since=-1", "Failed to deserialize query string: invalid digit found in string"},
             {"since=abc", "Failed to deserialize query string: invalid digit found in string"},
             {"since=1&since=2", "Failed to deserialize query string: duplicate field `since`"},
         }) {
        auto r = backend.get(std::string("/velmor/server_logs?") + query);
        EXPECT_EQ(r.status, 400u) << query;
        EXPECT_EQ(r.body, text) << query;
    }
}

// Adds 2100 lines to a ring that keeps 2000. The total goes on counting dropped lines, so a
// position stays tied to the same line after old ones leave.
TEST(ConfigRoutes, PositionsStayMeaningfulOnceTheRingIsFull) {
    TestBackend backend;
    auto& state = backend.state();
    for (int i = 0; i < 2100; ++i) state.add_server_log("n" + std::to_string(i));
    auto r = json::parse(backend.get("/velmor/server_logs").body);
    auto total = r.at("total").to_number<std::uint64_t>();
    EXPECT_EQ(r.at("logs").as_array().size(), 2000u);
    // Starting two before the total must give the last two lines, n2098 and n2099, although the
    // array holds just 2000 entries.
    auto tail = json::parse(backend.get("/velmor/server_logs?since=" + std::to_string(total - 2)).body);
    ASSERT_EQ(tail.at("logs").as_array().size(), 2u);
    EXPECT_NE(std::string(tail.at("logs").at(1).as_string()).find("] n2099"), std::string::npos);
}
