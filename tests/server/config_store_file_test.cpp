/*
 * Checks how config.json is read, repaired, saved and backed up, then the general JSON file
 * helpers below it. Loading a readable file normalises its values and writes back if something
 * changed; an unreadable one gives defaults. Saving over unreadable content first sets that
 * content aside as config.json.bak. The fixture gives a fresh folder per test and hides the
 * ComfyUI environment variables, which would otherwise let loading fill in values from the
 * machine.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "server/routes/config_store.hpp"
#include "server/utils/storage.hpp"
#include "support/files.hpp"

namespace velmor::server::routes::config {
namespace {

using velmor::testing::TempDir;
using velmor::testing::ScopedEnv;
using velmor::testing::read_file;
using velmor::testing::write_file;

using state::Config;
namespace storage = utils::storage;

// Turns the strict reader's exceptions into a yes or no, for syntax errors and wrong shapes alike.
bool reads_as_config(std::string_view text) {
    try {
        json::read<Config>(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// No ComfyUI folder can be found through the environment unless a test sets one.
class ConfigFile : public ::testing::Test {
protected:
    // Both variables are unset for the fixture's lifetime. A test can set one again with a local
    // ScopedEnv, which is destroyed before these.
    ScopedEnv no_dir_{"COMFYUI_DIR", std::nullopt};
    ScopedEnv no_path_{"COMFYUI_PATH", std::nullopt};
    TempDir tmp_;
    fs::path dir() const { return tmp_.path(); }
    fs::path file() const { return tmp_.path() / "config.json"; }
};

// Exact bytes of a saved configuration whose six strings are empty, with no newline after the
// brace.
constexpr const char* EMPTY_FILE =
    "{\n"
    "  \"comfyui_url\": \"\",\n"
    "  \"comfyui_dir\": \"\",\n"
    "  \"workspace_dir\": \"\",\n"
    "  \"project_dir\": \"\",\n"
    "  \"output_dir\": \"\",\n"
    "  \"startup_script\": \"\"\n"
    "}";

TEST_F(ConfigFile, WrittenFileHasAllKeysInOrderWithoutFinalNewline) {
    Config c;
    // The default URL isn't empty, so it is cleared here. Saving keeps the empty value; it is
    // loading that replaces a blank URL.
    c.comfyui_url = "";
    save_config(dir(), c);
    EXPECT_EQ(read_file(file()), EMPTY_FILE);
    EXPECT_EQ(json::write(Config{}),
              R"({"comfyui_url":"http://127.0.0.1:8188","comfyui_dir":"","workspace_dir":"",)"
              R"("project_dir":"","output_dir":"","startup_script":""})");
}

TEST_F(ConfigFile, SavingNormalisesACopyOnly) {
    Config c;
    // Both paths end in the standard subfolder names, so their shared parent /w becomes the
    // workspace and then replaces both fields.
    c.project_dir = "/w/projects";
    c.output_dir = "/w/output";
    save_config(dir() / "new-data", c);
    // The caller's object keeps its own paths; the normalised form exists in the file alone. A
    // caller that needs it must load again.
    EXPECT_EQ(c.project_dir, "/w/projects");
    auto saved = boost::json::parse(read_file(dir() / "new-data" / "config.json")).as_object();
    EXPECT_EQ(saved.at("workspace_dir"), "/w");
    EXPECT_EQ(saved.at("project_dir"), "/w");
    EXPECT_EQ(saved.at("output_dir"), "/w");
}

TEST_F(ConfigFile, ReadingRules) {
    struct Case {
        const char* text;
        bool reads;
    };
    // As an object, workspace_dir and startup_script may be missing while the other four keys must
    // be there, spelled exactly, once, and as strings. As an array, values go by position: five
    // are enough because startup_script is last, but four fail, since workspace_dir in the middle
    // can't be skipped. Unlike the POST route, null and duplicates are refused here.
    for (auto [text, reads] : std::initializer_list<Case>{
             {R"({"comfyui_url":"u","comfyui_dir":"","project_dir":"","output_dir":""})", true},
             {R"({"comfyui_url":"u","comfyui_dir":"","project_dir":"","output_dir":"","extra":[1,{}]})", true},
             {R"(["u","d","w","p","o"])", true},
             {R"(["u","d","w","p","o","s"])", true},
             {R"(["u","d","w","p"])", false},
             {R"({"comfyui_url":"u","comfyui_dir":"","output_dir":""})", false},
             {R"({"comfyui_url":null,"comfyui_dir":"","project_dir":"","output_dir":""})", false},
             {R"({"comfyui_url":"u","comfyui_dir":"","project_dir":"","output_dir":"","startup_script":null})", false},
             {R"({"comfyui_url":"u","comfyui_url":"v","comfyui_dir":"","project_dir":"","output_dir":""})", false},
             {R"({"Comfyui_url":"u","comfyui_dir":"","project_dir":"","output_dir":""})", false},
             {R"({"comfyui_url":1,"comfyui_dir":"","project_dir":"","output_dir":""})", false},
             {"", false},
         }) {
        EXPECT_EQ(reads_as_config(text), reads) << text;
    }
}

TEST_F(ConfigFile, MissingOptionalKeysReadEmptyAndUnknownKeysLastUntilTheNextWrite) {
    const std::string text =
        R"({"comfyui_url":"http://h:1","comfyui_dir":"","project_dir":"","output_dir":"","x":1})";
    write_file(file(), text);
    auto c = load_config(dir());
    EXPECT_EQ(c.workspace_dir, "");
    EXPECT_EQ(c.startup_script, "");
    EXPECT_EQ(c.comfyui_url, "http://h:1");
    EXPECT_EQ(read_file(file()), text);  // nothing changed, so nothing written
    // Config has no place for the unknown key x, so writing it back drops the key.
    save_config(dir(), c);
    EXPECT_EQ(read_file(file()).find("\"x\""), std::string::npos);
}

TEST_F(ConfigFile, NoFileAndNoComfyFolderCreatesNothing) {
    auto c = load_config(dir());
    // Defaults alone don't cause a write; the file appears once there is something to repair or
    // save.
    EXPECT_EQ(c, Config{});
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFile, RepairedOrNormalisedValuesAreWrittenBack) {
    // Three repairs at once: a blank URL takes the default, quotes around the workspace are
    // stripped, and the workspace then overrides project_dir x and output_dir y.
    write_file(file(), R"({"comfyui_url":"   ","comfyui_dir":"","workspace_dir":"\"/s/w\"","project_dir":"x","output_dir":"y"})");
    auto c = load_config(dir());
    EXPECT_EQ(c.comfyui_url, "http://127.0.0.1:8188");
    EXPECT_EQ(c.workspace_dir, "/s/w");
    EXPECT_EQ(c.project_dir, "/s/w");
    EXPECT_EQ(c.output_dir, "/s/w");
    auto saved = boost::json::parse(read_file(file())).as_object();
    EXPECT_EQ(saved.at("comfyui_url"), "http://127.0.0.1:8188");
    EXPECT_EQ(saved.at("workspace_dir"), "/s/w");
    // A backup is for content that can't be read; this file was readable and merely changed.
    EXPECT_FALSE(fs::exists(dir() / "config.json.bak"));
}

TEST_F(ConfigFile, UnreadableFileGivesDefaultsAndStaysWithoutAComfyFolder) {
    // Valid JSON, but the required project_dir is missing, so the file as a whole counts as
    // unreadable.
    const std::string text = R"({"comfyui_url":"u","comfyui_dir":"","output_dir":""})";
    write_file(file(), text);
    EXPECT_EQ(load_config(dir()), Config{});
    // Without a ComfyUI folder the defaults need no repair, so loading writes nothing and the
    // user's text survives.
    EXPECT_EQ(read_file(file()), text);
    EXPECT_FALSE(fs::exists(dir() / "config.json.bak"));
}

TEST_F(ConfigFile, UnreadableFileIsKeptAsBakBeforeTheRepairedDefaultsReplaceIt) {
    auto comfy = dir() / "comfy";
    fs::create_directory(comfy);
    // The startup script is found by looking into the folder, so run.bat must exist before
    // loading.
    write_file(comfy / "run.bat", "x");
    ScopedEnv env("COMFYUI_DIR", comfy.string());
    // Lacks project_dir again, but now the found folder changes the defaults and so forces a
    // write.
    const std::string text = R"({"comfyui_url":"mine","comfyui_dir":"","output_dir":"/keep/me"})";
    write_file(file(), text);

    auto c = load_config(dir());
    EXPECT_EQ(c.comfyui_url, "http://127.0.0.1:8188");
    EXPECT_EQ(c.comfyui_dir, comfy.string());
    EXPECT_EQ(c.startup_script, "run.bat");
    // Values are not rescued field by field: /keep/me survives in the backup alone.
    EXPECT_EQ(c.output_dir, "");
    EXPECT_EQ(json::read<Config>(read_file(file())), c);
    EXPECT_EQ(read_file(dir() / "config.json.bak"), text);
}

TEST_F(ConfigFile, EachDamagedVersionReplacesTheSingleBak) {
    write_file(file(), "not json");
    save_config(dir(), Config{});
    EXPECT_EQ(read_file(dir() / "config.json.bak"), "not json");

    save_config(dir(), Config{});  // a readable file needs no copy; the .bak stays as it was
    EXPECT_EQ(read_file(dir() / "config.json.bak"), "not json");

    // The byte 0xff can't occur in UTF-8, so the file is damaged although its structure is right.
    // The new backup replaces the earlier "not json".
    const std::string bad_utf8 = "{\"comfyui_url\":\"\xff\",\"comfyui_dir\":\"\",\"project_dir\":\"\",\"output_dir\":\"\"}";
    write_file(file(), bad_utf8);
    save_config(dir(), Config{});
    EXPECT_EQ(read_file(dir() / "config.json.bak"), bad_utf8);
    EXPECT_TRUE(reads_as_config(read_file(file())));

    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted. The exact list also rules out
    // numbered backups and leftover temporary files.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.bak"}));
}

TEST_F(ConfigFile, UnreadableBytesAreMovedAside) {
    fs::create_directory(file());  // reading a folder fails with EISDIR, not "missing"
    // With a file inside, the folder can't be replaced as if it were empty; it has to be renamed
    // whole, contents included.
    write_file(file() / "inside", "x");
    save_config(dir(), Config{});
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(read_file(dir() / "config.json.bak" / "inside"), "x");
}

TEST(JsonFiles, SaveAndLoad) {
    TempDir tmp;
    // Neither a nor b exists, so saving has to create the parent folders too.
    auto path = tmp.path() / "a" / "b" / "free.json";
    boost::json::object o;
    o["zeta"] = 1;
    o["beta"] = boost::json::array{1, 2};
    o["alpha"] = "x";
    storage::save_json_atomic(path, boost::json::value(o));
    EXPECT_EQ(read_file(path), "{\n  \"alpha\": \"x\",\n  \"beta\": [\n    1,\n    2\n  ],\n  \"zeta\": 1\n}");
    // Object equality in Boost.JSON ignores key order, so the sorted file still equals o.
    EXPECT_EQ(storage::load_json<boost::json::value>(path), boost::json::value(o));

    // A value with no JSON form fails as invalid data and leaves the old file alone.
    try {
        storage::save_json_atomic(path, std::nan(""));
        ADD_FAILURE() << "NaN was written";
    } catch (const std::system_error& e) {
        // The writer's JSON error arrives as a system_error, so callers handle bad values and disk
        // failures through one type.
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_NE(std::string(e.what()).find("NaN"), std::string::npos) << e.what();
    }
    EXPECT_EQ(storage::load_json<boost::json::value>(path), boost::json::value(o));
    // One entry in the folder means that the failed save left no temporary file beside the old
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // Empty, wrongly shaped and missing files all give an empty result without throwing, so a
    // caller can't tell them apart.
    write_file(tmp.path() / "empty.json", "");
    write_file(tmp.path() / "shape.json", "[1]");
    EXPECT_FALSE(storage::load_json<Config>(tmp.path() / "empty.json"));
    EXPECT_FALSE(storage::load_json<Config>(tmp.path() / "shape.json"));
    EXPECT_FALSE(storage::load_json<Config>(tmp.path() / "missing.json"));
}

}  // namespace
}  // namespace velmor::server::routes::config
