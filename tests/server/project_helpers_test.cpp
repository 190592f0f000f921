/*
 * Checks the small functions the project routes share: folder names, media URLs and output paths,
 * the episode id reader and the asset ids. They are called directly with literal input and need no
 * server or files. Expected values include exact error texts, so a change of wording fails here
 * too.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/routes/project/binding.hpp"
#include "server/routes/project/bundle_common.hpp"
#include "server/routes/project/media_urls.hpp"
#include "server/routes/project/project.hpp"
#include "server/utils/error.hpp"

using namespace velmor::server::routes::project;
namespace json = velmor::json;

TEST(ProjectHelpers, FolderNamesAndIds) {
    // Outer blanks go first; then the colon and the final dot each become "_", since a folder name
    // may not end in a dot.
    EXPECT_EQ(project_directory_name("  My Film: Part 1.  "), "My Film_ Part 1_");
    EXPECT_EQ(project_directory_name("镜头/一"), "镜头_一");
    EXPECT_EQ(project_directory_name("   "), "");
    for (const char* bad : {"..", ".", "a/b", "a:b", "a.", "a ", ""}) EXPECT_FALSE(is_plain_child_folder_name(bad)) << bad;
    for (const char* good : {"镜头_1", "a b", ".hidden"}) EXPECT_TRUE(is_plain_child_folder_name(good)) << good;
}

TEST(ProjectHelpers, MediaUrls) {
    EXPECT_EQ(decode_query_param("/view?filename=a%20b+c.png&type=output", "filename"), "a b c.png");
    // A part without "=" ahead of the wanted key ends the whole lookup with no value. That differs
    // from a present but empty parameter, which gives "".
    EXPECT_EQ(decode_query_param("/view?x&filename=a.png", "filename"), std::nullopt);
    EXPECT_EQ(decode_query_param("/view?filename=", "filename"), "");
    // The byte FF can't occur in UTF-8, so the decoded value is refused.
    EXPECT_EQ(decode_query_param("/view?filename=%FF", "filename"), std::nullopt);
    EXPECT_TRUE(is_passthrough_media_url(" HTTPS://x"));
    EXPECT_FALSE(is_passthrough_media_url("/view?filename=a.png"));
    EXPECT_EQ(build_output_view_url("images/2024/a b.png"), "/view?filename=a%20b.png&subfolder=images%2F2024&type=output");
    EXPECT_EQ(build_output_view_url("a.png"), "/view?filename=a.png&type=output");
    EXPECT_EQ(build_output_view_url(""), std::nullopt);
    EXPECT_EQ(build_local_file_url("/Users/me/a.png"), "/velmor/local_file?path=%2FUsers%2Fme%2Fa.png");
    EXPECT_EQ(normalize_relative_output_path("/output/a.png"), "a.png");
    EXPECT_EQ(normalize_relative_output_path("\\a.png"), "a.png");
    // The prefix is matched by case, so "Output/" is kept as a real folder. A path that is nothing
    // but the prefix gives no value.
    EXPECT_EQ(normalize_relative_output_path("Output/a.png"), "Output/a.png");
    EXPECT_EQ(normalize_relative_output_path("output/"), std::nullopt);
    // The blank and the repeated u2 take no place, so the limit of 3 is reached at u3 and u4 is
    // left out.
    EXPECT_EQ(merge_preview_candidates({"u1", "", "u2"}, {"u2", "u3", "u4"}, 3),
              (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_NO_THROW(ensure_safe_output_relative_path("./a.png", "L"));
    try {
        ensure_safe_output_relative_path("../a.png", "L");
        FAIL();
    } catch (const velmor::server::AppError& e) {
        EXPECT_EQ(e.message(), "导出失败，L 引用了越界媒体路径。");
    }
}

TEST(ProjectHelpers, EpisodeIdReader) {
    struct Case { const char* json; std::optional<int> value; const char* error; };
    // Numbers and strings are read by different rules with their own messages: 2147483648 is one
    // past the 32-bit maximum and fails in both forms, but with different texts. A null error
    // marks input that must be read.
    for (const auto& c : std::initializer_list<Case>{
             {"3", 3, nullptr}, {"\"3\"", 3, nullptr}, {"\"+3\"", 3, nullptr}, {"null", std::nullopt, nullptr},
             {"\" 3\"", std::nullopt, "invalid digit found in string"},
             {"\"\"", std::nullopt, "cannot parse integer from empty string"},
             {"2147483648", std::nullopt, "episode_id out of range"},
             {"-2147483649", std::nullopt, "episode_id out of range"},
             {"\"2147483648\"", std::nullopt, "number too large to fit in target type"},
             {"3.0", std::nullopt, "floating point"}}) {
        try {
            auto id = deserialize_episode_id(json::parse(c.json));
            EXPECT_EQ(c.error, nullptr) << c.json;
            EXPECT_EQ(id.value, c.value) << c.json;
        } catch (const json::Error& e) {
            // Must stop the test here, because the search below can't be given a null pointer.
            ASSERT_NE(c.error, nullptr) << c.json << ": " << e.message;
            EXPECT_NE(e.message.find(c.error), std::string::npos) << e.message;
        }
    }
}

TEST(ProjectHelpers, CanonicalisesAssetBuckets) {
    auto assets = json::read<std::vector<velmor::server::models::Asset>>(
        R"([{"name":"Hero"},{"name":"Hero"},{"name":""},{"name":"a / b"},{"name":"???"}])");
    EXPECT_EQ(canonicalize_asset_bucket(assets, "character"), 5u);
    EXPECT_EQ(assets[0].id, "character-Hero");
    EXPECT_EQ(assets[1].id, "character-Hero-2");
    EXPECT_EQ(assets[2].id, "character-角色-3");
    EXPECT_EQ(assets[2].name, "角色 3");
    EXPECT_EQ(assets[3].id, "character-a--b");
    EXPECT_EQ(assets[4].id, "character-5");
    // A second pass changes nothing, so the ids are stable once set.
    EXPECT_EQ(canonicalize_asset_bucket(assets, "character"), 0u);
}
