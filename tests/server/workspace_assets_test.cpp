/*
 * Drives the public assets route over HTTP and checks both the replies and the public-assets.json
 * file left in the workspace folder. A read answers with four empty lists when the file is missing
 * or unusable, and leaves its bytes alone. A save writes the whole collection afresh, so lists the
 * body omits become empty. If the file being replaced could not be read, its bytes first go to a
 * copy beside it, which damaged_copies finds.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/routes/workspace/public_assets.hpp"
#include "support/backend.hpp"

using velmor::testing::BackendOptions;
using velmor::testing::read_file;
using velmor::testing::TestBackend;
using velmor::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Compared as raw text, so the member order character, scene, prop, audio is part of what the
// tests demand.
constexpr const char* EMPTY = R"({"character":[],"scene":[],"prop":[],"audio":[]})";
constexpr const char* NO_WORKSPACE =
    R"({"code":null,"details":null,"error":"工作目录未配置，请先在设置中选择统一工作目录。","hint":null,"user_message":null})";

// The config is set but left at its defaults, so it names no workspace folder. Tests that leave
// o.config alone do get a workspace.
BackendOptions without_workspace() {
    BackendOptions o;
    o.config = velmor::server::Config{};
    return o;
}

// Matches on the prefix, so the suffix after "damaged-" may vary, and looks in root itself without
// entering subfolders.
std::vector<fs::path> damaged_copies(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().starts_with("public-assets.json.damaged-")) out.push_back(e.path());
    }
    return out;
}

}  // namespace

TEST(WorkspacePublicAssets, NoWorkspaceReadsEmptyAndRefusesSave) {
    TestBackend backend(without_workspace());
    auto got = backend.get("/velmor/workspace/public_assets");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, EMPTY);
    // "{}" is a valid body, as later tests show, so the 400 comes from the missing workspace and
    // not from the body.
    auto saved = backend.post_json("/velmor/workspace/public_assets", "{}");
    EXPECT_EQ(saved.status, 400u);
    EXPECT_EQ(saved.body, NO_WORKSPACE);
}

TEST(WorkspacePublicAssets, UnusableFileReadsEmptyAndStaysOnDisk) {
    TestBackend backend;
    const auto file = backend.workspace() / "public-assets.json";
    EXPECT_EQ(backend.get("/velmor/workspace/public_assets").body, EMPTY);  // no file yet
    // In turn: broken syntax, null for a list, an entry without a name, a repeated member and an
    // array at the top. One bad entry empties the whole reply; the readable parts are not
    // salvaged.
    for (const char* text : {"{broken", R"({"character":null})", R"({"prop":[{"description":"no name"}]})",
                             R"({"scene":[],"scene":[]})", "[1]"}) {
        write_file(file, text);
        EXPECT_EQ(backend.get("/velmor/workspace/public_assets").body, EMPTY) << text;
        EXPECT_EQ(read_file(file), text);
    }
    // An unknown member does not make the file unusable. It is dropped and the three absent lists
    // are filled in, which gives the size of 4.
    write_file(file, R"({"prop":[{"name":"lamp"}],"other":1})");
    auto body = boost::json::parse(backend.get("/velmor/workspace/public_assets").body).as_object();
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body.begin()->key(), "character");
    EXPECT_EQ(body.at("prop").as_array().size(), 1u);
    EXPECT_EQ(body.at("prop").as_array()[0].at("name"), "lamp");
}

TEST(WorkspacePublicAssets, SaveReplacesTheWholeCollection) {
    TestBackend backend;
    const auto file = backend.workspace() / "public-assets.json";
    auto r = backend.post_json("/velmor/workspace/public_assets", R"({"scene":[{"name":"street"}],"extra":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":true})");
    auto text = read_file(file);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_LT(text.find("\"character\""), text.find("\"scene\""));
    EXPECT_LT(text.find("\"prop\""), text.find("\"audio\""));
    EXPECT_NE(text.find("\n  \"character\": []"), std::string::npos);  // pretty, two spaces

    // The previous save stored a scene. An empty body must clear it, which proves that a save does
    // not merge with what is on disk.
    ASSERT_EQ(backend.post_json("/velmor/workspace/public_assets", "{}").status, 200u);
    EXPECT_EQ(backend.get("/velmor/workspace/public_assets").body, EMPTY);
    EXPECT_TRUE(damaged_copies(backend.workspace()).empty());  // a usable file is simply replaced
}

TEST(WorkspacePublicAssets, SaveOverADamagedFileKeepsItsBytes) {
    TestBackend backend;
    const auto file = backend.workspace() / "public-assets.json";
    write_file(file, "{\"character\": [ broken");
    ASSERT_EQ(backend.post_json("/velmor/workspace/public_assets", "{}").status, 200u);
    auto copies = damaged_copies(backend.workspace());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), "{\"character\": [ broken");
    EXPECT_EQ(backend.get("/velmor/workspace/public_assets").body, EMPTY);
}

TEST(WorkspacePublicAssets, SaveCreatesAMissingWorkspaceFolder) {
    velmor::testing::TempDir tmp;
    BackendOptions o;
    o.config = velmor::server::Config{};
    // Two levels, not-yet and ws, are absent, so the save has to create the whole chain of
    // folders.
    o.config->workspace_dir = (tmp / "not-yet" / "ws").string();
    TestBackend backend(o);
    ASSERT_EQ(backend.post_json("/velmor/workspace/public_assets", "{}").status, 200u);
    EXPECT_TRUE(fs::exists(tmp / "not-yet" / "ws" / "public-assets.json"));
}

TEST(WorkspacePublicAssets, BodyRefusals) {
    TestBackend backend;
    EXPECT_EQ(velmor::testing::post(backend.url("/velmor/workspace/public_assets"), "{}", "text/plain").status, 415u);
    // Text that is not JSON gives 400, while JSON of the wrong shape, such as the null list below,
    // gives 422.
    EXPECT_EQ(backend.post_json("/velmor/workspace/public_assets", "{").status, 400u);
    EXPECT_EQ(backend.post_json("/velmor/workspace/public_assets", R"({"audio":null})").status, 422u);
    EXPECT_FALSE(fs::exists(backend.workspace() / "public-assets.json"));
}
