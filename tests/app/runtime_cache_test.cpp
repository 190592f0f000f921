// Web view cache maintenance: which roots are examined, what is deleted, skipped or refused, and
// when the once-per-version marker lets a start-up skip the clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/runtime_cache.hpp"
#include "server/utils/storage.hpp"
#include "support/backend.hpp"

namespace velmor::app::runtime_cache {
namespace {

namespace fs = std::filesystem;

// Compares plain strings, so the expected path must be spelled exactly as the report spells it;
// two spellings of one folder do not match.
bool contains(const std::vector<std::string>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p.string()) != list.end();
}

// Gives each test its own data, share and cache folders under dir_ and a shell application with
// version 1.0.40, the version that the markers in the tests are compared with. The environment
// variables stay set after a test, and the next SetUp overwrites them.
class RuntimeCache : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMOR_STUDIO_DATA_DIR", data_dir().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        // The data folder has to exist before write_marker runs, because an ofstream does not
        // create missing folders.
        fs::create_directories(data_dir());
    }
    fs::path data_dir() const { return dir_ / "data"; }
    fs::path cache_root() const { return *shell_.handle().app_cache_dir(); }
    fs::path marker_path() const { return data_dir() / MARKER_FILE; }
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test reads it.
    void write_marker(const std::string& text) { std::ofstream(marker_path()) << text; }

    testing::TempDir dir_;
    platform::ShellApp shell_ = platform::ShellBuilder().build(platform::generate_context("1.0.40"));
};

TEST_F(RuntimeCache, CleansAllowListedCachesAndKeepsStoredData) {
    const auto root = cache_root();
    touch(root / "Code Cache" / "js" / "index");
    touch(root / "GPUCache" / "data_0");
    touch(root / "Service Worker" / "CacheStorage" / "a");
    touch(root / "Default" / "Cache" / "f_000001");
    // These entries must survive the clean. Two are spelled in unusual case, and "Service
    // Worker/Database" sits beside the "CacheStorage" folder that goes, so deleting all of
    // "Service Worker" would fail here.
    for (const char* kept : {"Local Storage/leveldb/000003.log", "IndexedDB/db/1", "databases/Databases.db",
                             "Service Worker/Database/1", "Default/local storage/x", "Default/INDEXEDDB/y"})
        touch(root / kept);
    const auto webview_root = dir_ / "share" / shell_.handle().identifier() / "WebView";
    touch(webview_root / "ShaderCache" / "s");

    auto report = clear_runtime_code_cache_for_current_version(shell_.handle());
    EXPECT_EQ(report.app_version, "1.0.40");
    // No marker was written beforehand, so there is no earlier version to report.
    EXPECT_EQ(report.previous_version, std::nullopt);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    // Roots that exist, once each; the folders that do not are in no list.
    EXPECT_EQ(report.cache_roots, (std::vector<std::string>{root.string(), (root / "Default").string(),
                                                             webview_root.string()}));
    for (const char* gone : {"Code Cache", "GPUCache", "Service Worker/CacheStorage", "Default/Cache"}) {
        EXPECT_TRUE(contains(report.deleted, root / gone)) << gone;
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    }
    EXPECT_TRUE(contains(report.deleted, webview_root / "ShaderCache"));
    // A cache folder that is absent under an existing root is listed as skipped. A root that does
    // not exist adds nothing at all, which the check on the data folder's "WebView" shows.
    EXPECT_TRUE(contains(report.skipped, root / "DawnCache"));
    EXPECT_TRUE(contains(report.skipped, root / "Default" / "Service Worker" / "ScriptCache"));
    EXPECT_FALSE(contains(report.skipped, data_dir() / "WebView" / "Cache"));
    // Each root has 14 candidate folders, and each of them must end up as deleted or skipped:
    // three roots give 42 entries in total.
    EXPECT_EQ(report.deleted.size() + report.skipped.size(), 14u * report.cache_roots.size());
    for (const char* kept : {"Local Storage/leveldb/000003.log", "IndexedDB/db/1", "databases/Databases.db",
                             "Service Worker/Database/1", "Default/local storage/x", "Default/INDEXEDDB/y"})
        EXPECT_TRUE(fs::exists(root / kept)) << kept;

    auto marker = read_marker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->schema_version, 1);
    EXPECT_EQ(marker->last_cleaned_app_version, "1.0.40");
    EXPECT_GT(marker->updated_at_epoch_ms, 0u);
    const auto text = server::utils::storage::read_text_file(marker_path());
    // rfind with position 0 tests for a prefix. The comparison stops before the time stamp, which
    // differs on each run; the next check shows that the file ends without a newline.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"last_cleaned_app_version\": \"1.0.40\",\n  \"updated_at_epoch_ms\": ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
}

// A cache entry that is a symbolic link to a folder outside the root must be neither followed nor
// removed, and the error names the link, not its destination.
TEST_F(RuntimeCache, LinkOutOfItsRootIsRefusedAndLeftInPlace) {
    const auto root = cache_root();
    fs::create_directories(root);
    touch(dir_ / "elsewhere" / "precious");
    fs::create_directory_symlink(dir_ / "elsewhere", root / "Code Cache");

    auto report = clear_runtime_code_cache_for_current_version(shell_.handle());
    // Comparing the whole list also proves that the refusal is the only error.
    EXPECT_EQ(report.errors, std::vector<std::string>{"Rejected runtime cache target outside cache root: " +
                                                      (root / "Code Cache").string()});
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "precious"));
    EXPECT_TRUE(fs::is_symlink(root / "Code Cache"));
}

// Runs start-up maintenance against a missing marker, another schema version, another application
// version, a marker without its time stamp, and a complete match. Only the last one lets the clean
// be skipped.
TEST_F(RuntimeCache, StartUpCleansOncePerVersion) {
    const auto cache = cache_root() / "Cache";
    struct Case { const char* marker; bool cleans; };
    for (auto [marker, cleans] : std::initializer_list<Case>{
             {nullptr, true},
             {R"({"schema_version":2,"last_cleaned_app_version":"1.0.40","updated_at_epoch_ms":5})", true},
             {R"({"schema_version":1,"last_cleaned_app_version":"1.0.39","updated_at_epoch_ms":5})", true},
             {R"({"schema_version":1,"last_cleaned_app_version":"1.0.40"})", true},
             {R"({"schema_version":1,"last_cleaned_app_version":"1.0.40","updated_at_epoch_ms":5})", false},
         }) {
        // The round before left a marker behind, so it is removed to make the nullptr row a real
        // first start.
        fs::remove(marker_path());
        if (marker) write_marker(marker);
        // Recreated for each row, because a clean removes the whole folder and not just its
        // content.
        touch(cache / "entry");
        maintain_runtime_cache_for_current_version(shell_.handle());
        EXPECT_EQ(!fs::exists(cache), cleans) << (marker ? marker : "no marker");
        auto after = read_marker();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->schema_version, 1);
        // The time stamp 5 works as a sentinel: a clean replaces it with the current time, while a
        // skipped clean must leave the marker as it was.
        EXPECT_EQ(after->updated_at_epoch_ms != 5, cleans);
    }
    // The on-demand command cleans even when the marker names this version.
    auto report = clear_runtime_code_cache_for_current_version(shell_.handle());
    EXPECT_EQ(report.previous_version, "1.0.40");
    // The last row skipped the clean, so its cache entry is still on disk and gives this call
    // something to delete.
    EXPECT_TRUE(contains(report.deleted, cache));
    EXPECT_NE(read_marker()->updated_at_epoch_ms, 5u);
}

TEST_F(RuntimeCache, MarkerWriteFailureIsReportedAndTheCleanStillRuns) {
    // A regular file cannot replace a folder, so the write fails whatever rights the test runs
    // with; a read-only folder would not stop root.
    fs::create_directories(marker_path());  // a folder where the marker belongs
    touch(cache_root() / "GPUCache" / "x");
    auto report = clear_runtime_code_cache_for_current_version(shell_.handle());
    // Stops the test here if the count is wrong, since the next line indexes the first element.
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].rfind("Failed to write runtime cache maintenance marker: ", 0), 0u) << report.errors[0];
    EXPECT_TRUE(contains(report.deleted, cache_root() / "GPUCache"));
}

TEST(RuntimeCacheRoots, ExpandsTheSixWebViewFolders) {
    std::vector<fs::path> expected = {"/b/EBWebView", "/b/EBWebView/Default", "/b/WebView2",
                                      "/b/WebView2/Default", "/b/WebView",   "/b/WebView/Default"};
    // Vector equality also fixes the order: each web view folder comes directly before its
    // "Default" profile folder.
    EXPECT_EQ(expand_webview_roots("/b"), expected);
}

}  // namespace
}  // namespace velmor::app::runtime_cache
