/*
 * Checks how a stored ComfyUI configuration is repaired against real files and the COMFYUI_DIR and
 * COMFYUI_PATH environment variables. One table drives the main test: each row gets its own
 * temporary folder, has its placeholders filled in, sets or unsets both variables, runs
 * repair_comfy_config once and compares the config fields as well as the returned flag. A second
 * test pins the ranking used to pick a script when the configured one cannot be found.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/routes/config_store.hpp"
#include "support/files.hpp"

namespace velmor::server::routes::config {
namespace {

using velmor::testing::TempDir;
using velmor::testing::ScopedEnv;

using state::Config;

// Sets or unsets one environment variable for the test's lifetime and restores it after.
TEST(RepairComfyConfig, Cases) {
    // In settings and environment values, {dir} stands for a ComfyUI folder holding `files`,
    // {file} for an existing regular file and {missing} for a path that does not exist.
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::string comfyui_url, comfyui_dir, startup_script;
        std::optional<std::string> env_dir, env_path;
        std::string want_dir, want_script;
        // Expected return value. Rows whose fields stay as written expect false, even when the
        // folder or script they name is missing.
        bool changed;
    };
    // A folder candidate counts if its path exists, even as a plain file: the `COMFYUI_DIR is a
    // file` row takes {file} and keeps keep.sh because no replacement is found. In `fallback by
    // priority`, setup.sh sorts before Start.BAT by name, yet Start.BAT wins by rank.
    const std::vector<Case> cases{
        {"blank url, nothing else", {}, "  ", "", "", {}, {}, "", "", true},
        {"missing folder, COMFYUI_PATH exists", {"run.bat"}, "u", "{missing}", "", {}, " {dir} ", "{dir}", "run.bat", true},
        {"COMFYUI_DIR before COMFYUI_PATH", {"launch.bat"}, "u", "", "", "{dir}", "{file}", "{dir}", "launch.bat", true},
        {"blank COMFYUI_DIR is skipped", {"launch.bat"}, "u", "", "", " ", "{dir}", "{dir}", "launch.bat", true},
        {"COMFYUI_DIR is a file", {}, "u", "", "keep.sh", "{file}", {}, "{file}", "keep.sh", true},
        {"configured script exists", {"run.bat", "4.1-Velmor-studio.bat"}, "u", "{dir}", "run.bat", {}, {}, "{dir}", "run.bat", false},
        {"absolute script exists", {"run.bat"}, "u", "{dir}", "{file}", {}, {}, "{dir}", "{file}", false},
        {"earlier candidate wins", {"main.py", "run.bat"}, "u", "{dir}", "gone.bat", {}, {}, "{dir}", "run.bat", true},
        {"fallback by priority", {"setup.sh", "Start.BAT", "notes.txt"}, "u", "{dir}", "", {}, {}, "{dir}", "Start.BAT", true},
        {"fallback by name", {"b_tool.sh", "A_tool.CMD", ".sh", "x.txt"}, "u", "{dir}", "", {}, {}, "{dir}", "A_tool.CMD", true},
        {"no script at all", {"notes.txt", ".sh"}, "u", "{dir}", "old.bat", {}, {}, "{dir}", "old.bat", false},
        {"folder with blanks stays as written", {"run.bat"}, "u", " {dir}\t", "run.bat", {}, {}, " {dir}\t", "run.bat", false},
        {"missing folder and no environment", {"run.bat"}, "u", "{missing}", "x", {}, {}, "{missing}", "x", false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto dir = tmp.path() / "comfy";
        fs::create_directory(dir);
        // The temporary stream closes at the end of the statement, so each file is written out
        // before the repair looks for it.
        for (const auto& f : c.files) std::ofstream(dir / f) << "x";
        auto file = tmp.path() / "start.sh";
        std::ofstream(file) << "x";
        auto fill = [&](std::string s) {
            for (auto [key, value] : {std::pair{"{dir}", dir.string()}, std::pair{"{file}", file.string()},
                                      std::pair{"{missing}", (tmp.path() / "nope").string()}}) {
                // Replaces the first occurrence of each key and leaves the text around it, so `
                // {dir}\t` keeps its blanks.
                if (auto pos = s.find(key); pos != std::string::npos) s.replace(pos, std::string(key).size(), value);
            }
            return s;
        };
        auto opt = [&](const std::optional<std::string>& v) { return v ? std::optional(fill(*v)) : std::nullopt; };
        // An empty optional unsets the variable, which keeps the settings of the machine running
        // the tests out of the result.
        ScopedEnv env_dir("COMFYUI_DIR", opt(c.env_dir));
        ScopedEnv env_path("COMFYUI_PATH", opt(c.env_path));

        Config config;
        config.comfyui_url = c.comfyui_url;
        config.comfyui_dir = fill(c.comfyui_dir);
        config.startup_script = fill(c.startup_script);
        config.workspace_dir = "w";
        EXPECT_EQ(repair_comfy_config(config), c.changed) << c.what;
        EXPECT_EQ(config.comfyui_url, c.comfyui_url == "  " ? "http://127.0.0.1:8188" : c.comfyui_url) << c.what;
        EXPECT_EQ(config.comfyui_dir, fill(c.want_dir)) << c.what;
        EXPECT_EQ(config.startup_script, fill(c.want_script)) << c.what;
        EXPECT_EQ(config.workspace_dir, "w") << c.what;
    }
}

TEST(RepairComfyConfig, ScriptPriority) {
    // Lower ranks win and letter case is ignored: LAUNCH.ps1 gets 1 like restart_comfy.cmd, ahead
    // of update.sh with 2.
    EXPECT_EQ(calculate_script_priority("Velmor-GPU.bat"), 0);
    EXPECT_EQ(calculate_script_priority("restart_comfy.cmd"), 1);
    EXPECT_EQ(calculate_script_priority("LAUNCH.ps1"), 1);
    EXPECT_EQ(calculate_script_priority("update.sh"), 2);
    // A folder that does not exist gives no script instead of an exception.
    EXPECT_FALSE(find_fallback_script("/nonexistent/velmor/comfy"));
}

}  // namespace
}  // namespace velmor::server::routes::config
