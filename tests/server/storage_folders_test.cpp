/*
 * Checks how workspace, project and output folders are worked out from the settings, how those
 * settings are normalised, and how the next file number is chosen. An explicit workspace setting
 * comes first, then a root inferred from the two legacy folders, then the legacy values as
 * written, then the base folder. Most cases are table rows, and only the counter test touches the
 * disk.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/utils/storage.hpp"
#include "support/files.hpp"

namespace velmor::server::utils::storage {
namespace {

using velmor::testing::TempDir;

using state::Config;

// Sets only the two legacy folders, leaving the rest of the configuration at its defaults.
Config legacy(std::string project_dir, std::string output_dir) {
    Config c;
    c.project_dir = std::move(project_dir);
    c.output_dir = std::move(output_dir);
    return c;
}

TEST(WorkspaceRoot, InferredFromLegacyFolders) {
    struct Case {
        const char* project_dir;
        const char* output_dir;
        std::optional<std::string> root;
    };
    // A project folder named "projects" in any case gives its parent and wins over the output
    // folder: "/w/PROJECTS" with "/elsewhere/output" gives "/w". Otherwise an output folder named
    // "output" gives its parent, as "/x/output" gives "/x". Two settings for the same place give
    // that place in the project setting's spelling, even if one contains "./". A lone "/m/out" is
    // itself the root, while a bare "projects" has no parent to offer and gives none.
    for (const auto& [p, o, root] : std::initializer_list<Case>{
             {"/w/projects", "/w/output", "/w"},
             {"/data/Projects", "", "/data"},
             {"", "/m/out", "/m/out"},
             {"/p", "/x/output", "/x"},
             {"/w/PROJECTS", "/elsewhere/output", "/w"},
             {"/same/place/", "/same/place/", "/same/place/"},
             {"/same/place", "/same/./place/", "/same/place"},
             {" \t", "", std::nullopt},
             {"/w/projects/", "", "/w"},
             {"projects", "", std::nullopt},
             {"\"/q/projects\"", "", "/q"},
         }) {
        auto got = infer_workspace_root_from_legacy(legacy(p, o));
        ASSERT_EQ(got.has_value(), root.has_value()) << p << " | " << o;
        if (root) {
            // Compares the raw text, so a kept or lost trailing slash shows up.
            EXPECT_EQ(got->native(), *root) << p << " | " << o;
        }
    }
}

TEST(WorkspaceRoot, WorkspaceSettingIsTrimmedOfUnicodeSpaceAndQuotes) {
    Config c;
    // Mixes an ideographic space, a no-break space and unbalanced quotes: two open and one closes,
    // and all of them are stripped.
    c.workspace_dir = "\u3000 \xC2\xA0\"\"/Users/a/Studio\"\t\n";
    c.project_dir = "/ignored/projects";
    EXPECT_EQ(get_unified_workspace_root(c)->native(), "/Users/a/Studio");
    EXPECT_EQ(get_projects_dir(c, "/base"), fs::path("/Users/a/Studio/projects"));
    EXPECT_EQ(get_app_output_dir(c, "/base"), fs::path("/Users/a/Studio/output"));
    EXPECT_EQ(get_episodes_dir(c, "/base", "p1"), fs::path("/Users/a/Studio/projects/p1/episodes"));
}

TEST(WorkspaceRoot, FallbacksWithoutRoot) {
    // With nothing set, projects and output fall back to the base folder, but the ComfyUI output
    // folder has no fallback and stays empty.
    Config c;
    EXPECT_EQ(get_projects_dir(c, "/base"), fs::path("/base/projects"));
    EXPECT_EQ(get_app_output_dir(c, "/base"), fs::path("/base/output"));
    EXPECT_EQ(get_project_dir(c, "/base", "p1"), fs::path("/base/projects/p1"));
    EXPECT_FALSE(get_comfy_output_dir(c));

    // Blank legacy settings give no root, and are then used exactly as written.
    c.project_dir = "  ";
    c.output_dir = " ";
    EXPECT_EQ(get_projects_dir(c, "/base").native(), "  ");
    EXPECT_EQ(get_app_output_dir(c, "/base").native(), " ");

    c.comfyui_dir = "/opt/comfy";
    EXPECT_EQ(*get_comfy_output_dir(c), fs::path("/opt/comfy/output"));
}

TEST(NormalizeWorkspaceConfig, Cases) {
    struct Case {
        const char* workspace_dir;
        const char* project_dir;
        const char* output_dir;
        const char* expected;  // the value of all three afterwards
        bool changed;
    };
    // The result tells whether any folder setting was altered. Three equal values or three empty
    // ones report false, while blanks reduced to "" already count as a change. In the last row the
    // workspace setting, once trimmed and unquoted, overrides the old project folder.
    for (const auto& [w, p, o, expected, changed] : std::initializer_list<Case>{
             {"/w", "/w", "/w", "/w", false},
             {"", "", "", "", false},
             {"", "/w/projects", "/w/output", "/w", true},
             {"  ", "", "", "", true},
             {" \"/s\" ", "/old/projects", "", "/s", true},
         }) {
        Config c;
        c.comfyui_url = "u";
        // The spaces must survive, since normalising may touch only the three folder settings.
        c.comfyui_dir = " d ";
        c.startup_script = "s";
        c.workspace_dir = w;
        c.project_dir = p;
        c.output_dir = o;
        EXPECT_EQ(normalize_workspace_config(c), changed) << w << "|" << p << "|" << o;
        EXPECT_EQ(c.workspace_dir, expected);
        EXPECT_EQ(c.project_dir, expected);
        EXPECT_EQ(c.output_dir, expected);
        EXPECT_EQ(c.comfyui_url, "u");
        EXPECT_EQ(c.comfyui_dir, " d ");
        EXPECT_EQ(c.startup_script, "s");
    }
}

TEST(GetNextCounter, Cases) {
    struct Case {
        std::vector<std::string> entries;  // a trailing '/' makes a folder
        const char* prefix;
        const char* expected;
    };
    // The result is the highest number found plus one, padded to five digits and wider when
    // needed. The prefix matches in any case, text after a further underscore is ignored, and
    // folders count too. "+5" parses but "-5" does not. 99999999999 does not fit in 32 bits and is
    // skipped, while 4294967295 fits and still steps to 4294967296 without wrapping. "7.tar.gz"
    // loses only ".gz", and "7.tar" is not a number.
    for (const auto& [entries, prefix, expected] : std::initializer_list<Case>{
             {{}, "shot_03_", "00001"},
             {{"shot_03_abc.png"}, "shot_03_", "00001"},
             {{"shot_03_00007.png", "SHOT_03_00012_final.mp4", "other_00099.png"}, "shot_03_", "00013"},
             {{"shot_03_+5.png"}, "shot_03_", "00006"},
             {{"shot_03_-5.png"}, "shot_03_", "00001"},
             {{"shot_03_99999999999.png"}, "shot_03_", "00001"},
             {{"shot_03_7.tar.gz"}, "shot_03_", "00001"},
             {{"shot_03_00020/"}, "Shot_03_", "00021"},
             {{"x_123456.png"}, "x_", "123457"},
             {{"x_4294967295.png"}, "x_", "4294967296"},
             {{"x_", "x_.png"}, "x_", "00001"},
             {{"\xe9\x95\x9c\xe5\xa4\xb4_3.png", "bad\xff_9.png"}, "\xe9\x95\x9c\xe5\xa4\xb4_", "00004"},
         }) {
        TempDir tmp;
        for (const auto& e : entries) {
            if (e.back() == '/')
                fs::create_directory(tmp.path() / e.substr(0, e.size() - 1));
            else
                std::ofstream(tmp.path() / e) << "x";
        }
        EXPECT_EQ(get_next_counter(tmp.path(), prefix), expected) << prefix << " " << entries.size();
    }
    // A folder that does not exist counts as an empty one.
    EXPECT_EQ(get_next_counter("/nonexistent/velmor/folder", "x_"), "00001");
}

TEST(TrimWhiteSpace, UnicodeSpaceOnlyAtTheEnds) {
    EXPECT_EQ(trim_white_space("\xE2\x80\x83 a b\xE3\x80\x80"), "a b");
    EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
    // A byte that is not valid UTF-8 is neither white space nor an error, so it stops the trimming
    // and is kept.
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
    // The cut-off two-byte sequence at the end becomes one replacement character, not two. The
    // literals are split because a following "b" would be read as part of the hex escape.
    EXPECT_EQ(utf8_lossy("a\xff" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmor::server::utils::storage
