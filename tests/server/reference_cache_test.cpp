/*
 * Tests the reference cache from naming and import through listing and reference scanning to
 * cleanup. Entries are files named by content hash inside two-character shard folders, and their
 * modification time serves as the age that cleanup judges, so the helpers create files and then
 * backdate them. The removal rules are first tested on made-up entries without files, then through
 * whole cleanup runs on temporary folders. Cleanup picks candidates by age and size and spares
 * those whose hash is mentioned in project files or remembered for the session.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "json/json.hpp"
#include "server/routes/file/shot_names.hpp"
#include "server/routes/reference_cache.hpp"
#include "support/backend.hpp"
#include "support/test_client.hpp"

using namespace velmor::server::routes::reference_cache;
using velmor::testing::TempDir;
using velmor::testing::TestBackend;
namespace json = velmor::json;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// Creates missing parent folders first. The stream is a temporary that closes at the end of the
// statement, so no late flush can overwrite a modification time the caller sets next.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Sets only the modification time; UTIME_OMIT leaves the access time alone. The assertion ends
// just this helper, so after a failure the calling test is marked failed but runs on.
void set_mtime(const fs::path& p, SystemTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits the count into whole seconds and the remainder: 1500000000 ns becomes 1 s and
    // 500000000 ns. The time must not lie before 1970, as a negative remainder is no valid
    // nanosecond field.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

SystemTime mtime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Runs the server's own file hash over a temporary file, so expected names do not depend on a
// second hash implementation.
std::string hash_of(const std::string& content) {
    TempDir d;
    write(d / "f", content);
    return *velmor::server::routes::file::file_hash(d / "f");
}

// An entry stored the way a commit stores it, modified `age` before now.
fs::path stored(const fs::path& cache, const std::string& content, SystemTime::duration age, std::string ext = "png") {
    auto h = hash_of(content);
    auto p = cache / h.substr(0, 2) / (h + "." + ext);
    write(p, content);
    // Must follow the write, which sets the modification time to the present.
    set_mtime(p, std::chrono::system_clock::now() - age);
    return p;
}

// Sends the bytes with a content type that names no media format, so the name in the query alone
// decides the extension.
velmor::testing::HttpResult post_raw(const TestBackend& b, const std::string& path, const std::string& body) {
    velmor::http::Headers h;
    h.set("Host", "127.0.0.1");
    h.set("Content-Type", "application/octet-stream");
    return velmor::testing::request("POST", b.url(path), body, h);
}

// The path is just the hash and no such file exists; the selection functions work on these values
// alone, which lets a test use sizes of several GiB.
CacheEntry entry(const std::string& hash, SystemTime modified, std::uint64_t size) { return {fs::path(hash), hash, modified, size}; }

}  // namespace

TEST(ReferenceCacheStore, ChoosesTheExtensionByNameThenContentType) {
    struct Case {
        const char* name;
        std::optional<std::string> type;
        const char* expected;  // or the refusal's text
    };
    // The name's extension is tried first, trimmed and in lower case; jfif becomes jpg, while jpeg
    // stays as it is. The content type helps only when the name gives no supported extension, and
    // one with parameters such as a charset is not recognised. The refusal quotes the extension
    // with its dot, or the whole name if it has none.
    for (const auto& c : std::initializer_list<Case>{
             {"photo.JFIF", std::nullopt, "jpg"},
             {"photo.JPG", std::nullopt, "jpg"},
             {"a.jpeg", std::nullopt, "jpeg"},
             {" clip.MOV ", std::nullopt, "mov"},
             {"/x/y/z.webm", std::nullopt, "webm"},
             {"notes.txt", "image/png", "png"},
             {"clip", " Video/MP4 ", "mp4"},
             {"notes.txt", std::nullopt, "不支持的参考素材格式：.txt"},
             {"clip", std::nullopt, "不支持的参考素材格式：clip"},
             {"notes.txt", "image/png; charset=utf-8", "不支持的参考素材格式：.txt"},
         }) {
        std::string got;
        try {
            got = cache_extension_for(c.name, c.type);
        } catch (const velmor::server::AppError& e) {
            EXPECT_EQ(e.status(), 400);
            got = e.message();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(ReferenceCacheRoutes, StreamImportStoresOnceAndRefreshesOnRepeat) {
    TestBackend backend;
    const fs::path cache = backend.workspace() / "output" / ".reference-cache";
    // The escape ends after 89 because P is no hex digit. The content is 21 bytes long.
    const std::string bytes = "\x89PNG fake image bytes";
    const std::string h = hash_of(bytes);

    auto first = post_raw(backend, "/velmor/reference_cache/import?name=photo.png", bytes);
    ASSERT_EQ(first.status, 200u) << first.body;
    auto a = json::parse(first.body);
    // The whole body is compared, so key order counts too. The slash of the subfolder is encoded
    // as %2F inside the URL but stays plain in its own field.
    EXPECT_EQ(first.body, "{\"success\":true,\"url\":\"/view?filename=" + h + ".png&subfolder=.reference-cache%2F" +
                              h.substr(0, 2) + "&type=output\",\"filename\":\"" + h + ".png\",\"subfolder\":\".reference-cache/" +
                              h.substr(0, 2) + "\",\"sha256\":\"" + h + "\",\"size\":" + std::to_string(bytes.size()) +
                              ",\"deduplicated\":false}");
    const fs::path stored_at = cache / h.substr(0, 2) / (h + ".png");
    // Moves the entry two days back, so the refresh shows clearly whatever the resolution of file
    // times. Cleanup goes by this time, so a repeated import renews the entry's lease.
    set_mtime(stored_at, std::chrono::system_clock::now() - hours(48));
    const auto old = mtime(stored_at);

    auto again = json::parse(post_raw(backend, "/velmor/reference_cache/import?name=photo.png", bytes).body);
    EXPECT_EQ(again.at("deduplicated"), true);
    EXPECT_EQ(again.at("url"), a.at("url"));
    EXPECT_GT(mtime(stored_at), old);

    // The same bytes under another extension are another entry in the same shard.
    auto jpeg = json::parse(post_raw(backend, "/velmor/reference_cache/import?name=a.jpeg", bytes).body);
    EXPECT_EQ(jpeg.at("filename").as_string(), h + ".jpeg");
    EXPECT_EQ(jpeg.at("deduplicated"), false);

    auto empty = post_raw(backend, "/velmor/reference_cache/import?name=photo.png", "");
    EXPECT_EQ(empty.status, 400u);
    EXPECT_NE(empty.body.find("参考素材内容为空。"), std::string::npos);
    // A refused import must leave no partial file behind. The check also needs the folder to
    // exist, since is_empty throws for a missing path.
    EXPECT_TRUE(fs::is_empty(cache / ".tmp"));
    EXPECT_EQ(post_raw(backend, "/velmor/reference_cache/import?name=clip", bytes).status, 400u);
    EXPECT_EQ(post_raw(backend, "/velmor/reference_cache/import", bytes).status, 400u);

    auto stats = json::parse(backend.get("/velmor/reference_cache/stats").body);
    // The png and the jpeg entry count separately although their content is equal, giving 2 files
    // and 42 bytes; the repeat and the refused imports add nothing.
    EXPECT_EQ(stats.at("reference_files"), 2);
    EXPECT_EQ(stats.at("reference_bytes"), 2 * bytes.size());
}

TEST(ReferenceCacheRoutes, PathImportAndFreshStats) {
    TestBackend backend;
    auto stats = backend.get("/velmor/reference_cache/stats");
    EXPECT_EQ(stats.body, "{\"success\":true,\"reference_files\":0,\"reference_bytes\":0,\"thumbnail_files\":0,"
                          "\"thumbnail_bytes\":0,\"directory\":" +
                              json::write(std::string((backend.workspace() / "output" / ".reference-cache").string())) + "}");
    write(backend.workspace() / "in" / "ref.webp", "webp bytes");
    const std::string path = (backend.workspace() / "in" / "ref.webp").string();
    // The blanks around the path are part of the request and must be trimmed before the file is
    // looked up.
    auto ok = backend.post_json("/velmor/reference_cache/import_path", "{\"path\":\"  " + path + " \"}");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(json::parse(ok.body).at("filename").as_string(), hash_of("webp bytes") + ".webp");

    // A folder with an acceptable extension passes the format check and is then refused as not
    // being a file.
    fs::create_directories(backend.workspace() / "in" / "dir.png");
    auto folder = backend.post_json("/velmor/reference_cache/import_path",
                                    "{\"path\":" + json::write((backend.workspace() / "in" / "dir.png").string()) + "}");
    EXPECT_EQ(folder.status, 404u);
    EXPECT_NE(folder.body.find("找不到要导入的参考素材文件。"), std::string::npos);
    // Answers 400 rather than 404 although there is no such file: the extension is judged before
    // the path is looked up.
    EXPECT_EQ(backend.post_json("/velmor/reference_cache/import_path", R"({"path":"/nowhere/x.txt"})").status, 400u);
}

TEST(ReferenceCacheStore, ListsOnlyHashNamedFilesOfShards) {
    TempDir dir;
    const std::string h64(64, 'a');
    write(dir / "aa" / (h64 + ".png"), "1");
    // Upper-case hex is accepted and the hash is returned as written. The shard AB does not match
    // the hash's first characters BB, so the listing does not compare the two.
    write(dir / "AB" / (std::string(64, 'B') + ".jpg"), "22");
    // The next names each break one rule: 63 characters, 65 characters, a letter outside hex, a
    // folder that is no shard, and a file outside any shard.
    write(dir / "aa" / (std::string(63, 'a') + ".png"), "x");
    write(dir / "aa" / (std::string(65, 'a') + ".png"), "x");
    write(dir / "aa" / (std::string(63, 'a') + "g.png"), "x");
    write(dir / ".tmp" / (h64 + ".png"), "x");
    write(dir / "loose.png", "x");
    auto entries = list_cache_entries(dir.path());
    std::set<std::string> hashes;
    for (const auto& e : entries) hashes.insert(e.hash + ":" + std::to_string(e.size));
    EXPECT_EQ(hashes, (std::set<std::string>{h64 + ":1", std::string(64, 'B') + ":2"}));
    EXPECT_TRUE(list_cache_entries(dir / "missing").empty());
}

TEST(ReferenceCacheStore, ScanFindsHashesInJsonTextOnly) {
    TempDir dir;
    const std::string a = hash_of("a"), b = hash_of("b"), c = hash_of("c"), d = hash_of("d"), e = hash_of("e");
    std::string upper = c;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    write(dir / "p" / "x.json", "{\"url\":\"/view?filename=" + a + ".png\"}");
    // The run is 68 hex characters long with the hash at offset 2, so candidates must be tried at
    // each position, not only at the start of a run. The extension is matched without regard to
    // case.
    write(dir / "p" / "deep" / "y.JSON", "ff" + b + "00");  // inside a longer run of hex characters
    write(dir / "p" / "z.json", upper);
    write(dir / "p" / "not.txt", d);
    // Straddles the first read: its first ten characters are the last ten of the buffer.
    write(dir / "p" / "big.json", std::string(65599 - 10, ' ') + e);
    write(dir / "p" / "skip" / "s.json", d);
    // All five hashes are known, so c and d stay out of the result because of the scan's rules: c
    // is written in upper case, and d stands only in a text file and in the skipped folder.
    std::unordered_set<std::string> known{a, b, c, d, e}, found;
    scan_json_tree(dir / "p", {dir / "p" / "skip"}, known, found);
    EXPECT_EQ(found, (std::unordered_set<std::string>{a, b, e}));
    scan_json_tree(dir / "missing", {}, known, found);  // nothing to read is no error
}

TEST(ReferenceCacheStore, AutomaticRuleByAgeAndCapacity) {
    // One fixed time serves as the base for all entries, so ages and boundaries are exact however
    // long the test takes.
    const auto now = std::chrono::system_clock::now();
    const auto started = now - hours(1);
    const auto days = [&](int n) { return now - hours(24 * n); };
    // 4 GiB in all: only the 31-day entry goes.
    std::vector<CacheEntry> small = {entry("old", days(31), GiB), entry("ten", days(10), 3 * GiB)};
    auto r = select_automatic_removals(small, {}, started, now);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].hash, "old");
    // 6 GiB: young candidates go oldest first until the rest fits in 5 GiB.
    std::vector<CacheEntry> big = {entry("d5", days(5), 2 * GiB), entry("d9", days(9), GiB / 2), entry("d2", days(2), 2 * GiB),
                                   entry("fresh", now - hours(2), GiB + GiB / 2)};
    // The total is 2 + 0.5 + 2 + 1.5 = 6 GiB. Removing d9 leaves 5.5, still too much; removing d5
    // leaves 3.5, so d2 stays. The fresh entry counts towards the total but is too young to be
    // removed.
    r = select_automatic_removals(big, {}, started, now);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].hash, "d9");
    EXPECT_EQ(r[1].hash, "d5");
    // Protected, modified since the start, or under a day old: never.
    std::vector<CacheEntry> guarded = {entry("p", days(40), 7 * GiB), entry("late", started, GiB),
                                       entry("lastday", started - seconds(1), GiB)};
    EXPECT_TRUE(select_automatic_removals(guarded, {"p"}, started, now).empty());
    // A manual run ignores age and capacity, so the entry modified one second before the start
    // goes. The one modified exactly at the start stays, as does the protected one.
    auto manual = select_manual_removals(guarded, {"p"}, started);
    ASSERT_EQ(manual.size(), 1u);
    EXPECT_EQ(manual[0].hash, "lastday");
}

TEST(ReferenceCacheMaintenance, CleanupKeepsReferencedAndSessionEntries) {
    TempDir root;
    const fs::path out = root / "ws" / "output", projects = root / "ws" / "projects";
    auto paths = CachePaths::from_output(out, projects, root / "ws", root / "data" / "temp" / "thumb_cache");
    (void)session_started_at();
    // Past the 31 days at which the automatic rule already removes an entry, so only a reference
    // or the session can save these.
    const auto old = hours(24 * 40);
    auto in_project = stored(paths.cache_dir, "in project", old);
    auto in_playground = stored(paths.cache_dir, "in playground", old);
    auto in_workspace = stored(paths.cache_dir, "in workspace", old);
    auto only_output = stored(paths.cache_dir, "only output", old);
    auto session = stored(paths.cache_dir, "session", old);
    remember_session_hash(hash_of("session"));
    write(projects / "demo" / "storyboard.json", "\"" + hash_of("in project") + "\"");
    // A bare hash without quotes is no valid JSON, yet it protects the entry: the files are
    // searched as text, not parsed.
    write(out / "playground" / "board.json", hash_of("in playground"));
    write(root / "ws" / "notes" / "n.json", hash_of("in workspace"));
    // Lies inside the workspace but does not protect its entry: the output folder is left out of
    // the workspace scan, and only its playground folder is read.
    write(out / "other" / "x.json", hash_of("only output"));
    write(paths.thumbnail_dir / "t1.jpg", "12345");
    write(paths.cache_dir / ".tmp" / "stale.part", "x");
    write(paths.cache_dir / ".tmp" / "recent.part", "x");
    set_mtime(paths.cache_dir / ".tmp" / "stale.part", std::chrono::system_clock::now() - hours(25));
    set_mtime(paths.cache_dir / ".tmp" / "recent.part", std::chrono::system_clock::now() - hours(23));

    auto report = run_cleanup_blocking(paths, false, session_started_at(), std::chrono::system_clock::now());
    EXPECT_EQ(report.deleted_files, 1u);
    EXPECT_EQ(report.kept_files, 4u);
    EXPECT_EQ(report.thumbnail_files_deleted, 0u);
    EXPECT_FALSE(fs::exists(only_output));
    // The emptied shard folder has to go too. If another entry happens to share the first two hash
    // characters, the folder rightly remains, so only an existing empty folder fails.
    EXPECT_FALSE(fs::exists(only_output.parent_path()) && fs::is_empty(only_output.parent_path()));
    for (const auto& p : {in_project, in_playground, in_workspace, session}) EXPECT_TRUE(fs::exists(p)) << p;

    purge_stale_temp_files(paths.cache_dir, std::chrono::system_clock::now());
    EXPECT_FALSE(fs::exists(paths.cache_dir / ".tmp" / "stale.part"));
    EXPECT_TRUE(fs::exists(paths.cache_dir / ".tmp" / "recent.part"));

    // A manual run with nothing to delete still empties the thumbnail cache.
    auto manual = run_cleanup_blocking(paths, true, session_started_at(), std::chrono::system_clock::now());
    EXPECT_EQ(manual.deleted_files, 0u);
    EXPECT_EQ(manual.thumbnail_files_deleted, 1u);
    EXPECT_EQ(manual.thumbnail_bytes_freed, 5u);
    // The kept sizes are 10 + 13 + 12 + 7 = 42 bytes, the lengths of the four remaining contents.
    // Thumbnails are reported apart and do not enter freed_bytes.
    EXPECT_EQ(json::write(manual), R"({"success":true,"deleted_files":0,"freed_bytes":0,"kept_files":4,)"
                                   R"("kept_bytes":)" + std::to_string(fs::file_size(in_project) + fs::file_size(in_playground) +
                                                                      fs::file_size(in_workspace) + fs::file_size(session)) +
                                       R"(,"thumbnail_files_deleted":1,"thumbnail_bytes_freed":5})");
}

TEST(ReferenceCacheMaintenance, UnreadableReferencesStopTheRun) {
    // Root can read a file without any permission bits, so the expected error would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir root;
    const fs::path out = root / "ws" / "output", projects = root / "ws" / "projects";
    auto paths = CachePaths::from_output(out, projects, std::nullopt, root / "thumbs");
    write(projects / "locked.json", "x");
    fs::permissions(projects / "locked.json", fs::perms::none);
    // No candidate: the file is never read.
    stored(paths.cache_dir, "recent", hours(1));
    EXPECT_NO_THROW(run_cleanup_blocking(paths, false, session_started_at(), std::chrono::system_clock::now()));
    auto old = stored(paths.cache_dir, "old", hours(24 * 40));
    // The 40-day entry is a candidate, so now the references must be read, and the locked file
    // makes that fail. The error has to come before the first deletion, because an entry whose
    // references are unknown may still be in use.
    EXPECT_THROW(run_cleanup_blocking(paths, false, session_started_at(), std::chrono::system_clock::now()),
                 std::system_error);
    EXPECT_TRUE(fs::exists(old));
    fs::permissions(projects / "locked.json", fs::perms::owner_all);
}
