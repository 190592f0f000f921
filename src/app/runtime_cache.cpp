/*
 * Deletes a fixed set of web view cache folders and records in a marker file which application
 * version was last cleaned. Start-up calls maintain_runtime_cache_for_current_version, which
 * compares the marker with the running version and hands over to the clearing function when they
 * differ. That function gathers the existing roots, tries each allowlisted target under each root
 * and writes the marker last. Refusals and failures are collected in the report, so one bad target
 * does not stop the others.
 */
#include "app/runtime_cache.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <system_error>

#include "app/app_utils.hpp"
#include "server/mod.hpp"
#include "server/utils/storage.hpp"

namespace velmor::app::runtime_cache {
namespace fs = std::filesystem;
namespace storage = server::utils::storage;

namespace {

using Target = std::vector<std::string>;

const std::vector<Target>& allowlist() {
    static const std::vector<Target> targets = [] {
        const std::vector<Target> top = {{"Cache"},       {"Code Cache"},   {"GPUCache"},
                                         {"DawnCache"},   {"ShaderCache"},  {"Service Worker", "CacheStorage"},
                                         {"Service Worker", "ScriptCache"}};
        std::vector<Target> all = top;
        // Seven targets, then the same seven under Default, make fourteen. The loop walks top, not
        // all, because all grows while it runs.
        for (const auto& t : top) {
            Target under{"Default"};
            under.insert(under.end(), t.begin(), t.end());
            all.push_back(std::move(under));
        }
        return all;
    }();
    return targets;
}

bool is_protected_component(std::string_view name) {
    static constexpr std::string_view PROTECTED[] = {"databases", "indexeddb", "file system", "local storage",
                                                     "session storage"};
    // Only the candidate name is lowered, so the entries in PROTECTED must be lower case:
    // IndexedDB matches indexeddb, while a longer name such as IndexedDB2 does not.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::any_of(std::begin(PROTECTED), std::end(PROTECTED), [&](std::string_view p) {
        return p.size() == name.size() && std::equal(p.begin(), p.end(), name.begin(),
                                                     [&](char a, char b) { return a == lower(b); });
    });
}

std::string joined(const Target& t) {
    std::string out;
    for (const auto& c : t) out += (out.empty() ? "" : "/") + c;
    return out;
}

std::string text_of(const fs::path& p) { return storage::utf8_lossy(p.string()); }

// The canonical path lies inside the canonical root, compared component by component.
bool lies_within(const fs::path& path, const fs::path& root) {
    // With root /a/b, the path /a/bc fails at its last name, where a plain text prefix test would
    // accept it. The root itself counts as inside.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// Each call that returns adds one entry to one of deleted, skipped or errors. The checks run from
// the table to the disk, and removal comes after all of them.
void clean_target(const fs::path& root, const Target& target, RuntimeCacheMaintenanceReport& report) {
    // Checked again right before anything is touched: a change to the table must not widen what
    // a clean may delete.
    if (std::find(allowlist().begin(), allowlist().end(), target) == allowlist().end()) {
        report.errors.push_back("Rejected non-allowlisted runtime cache target: " + joined(target));
        return;
    }
    if (std::any_of(target.begin(), target.end(), [](const std::string& c) { return is_protected_component(c); })) {
        report.errors.push_back("Rejected protected runtime cache target: " + joined(target));
        return;
    }
    fs::path path = root;
    for (const auto& c : target) path /= c;

    std::error_code ec;
    const auto status = fs::status(path, ec);  // links followed: a dangling link counts as missing
    if (ec || !fs::exists(status)) {
        report.skipped.push_back(text_of(path));
        return;
    }
    // Both sides are resolved, since the root may itself be reached through a link and would then
    // not match the resolved target. If resolving the root fails, the second call is skipped and
    // ec keeps the first error.
    auto canonical_root = fs::canonical(root, ec);
    fs::path canonical_path;
    if (!ec) canonical_path = fs::canonical(path, ec);
    if (ec) {
        report.errors.push_back(fmt::format("Failed to validate runtime cache target {}: {}", text_of(path), ec.message()));
        return;
    }
    // This catches a cache name that is a link to a folder elsewhere: its resolved path leaves the
    // root and nothing is deleted.
    if (!lies_within(canonical_path, canonical_root)) {
        report.errors.push_back("Rejected runtime cache target outside cache root: " + text_of(path));
        return;
    }
    // path is used here, not canonical_path: for a link that stays inside the root, the link
    // itself is removed and its destination is left alone.
    if (fs::is_directory(path, ec)) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) {
        report.errors.push_back(fmt::format("Failed to remove runtime cache target {}: {}", text_of(path), ec.message()));
        return;
    }
    report.deleted.push_back(text_of(path));
}

std::uint64_t now_epoch_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<std::string> write_marker() {
    try {
        const auto dir = app_utils::app_data_dir();
        fs::create_directories(dir);
        // The schema number must equal the one read_marker accepts; otherwise the marker is
        // ignored and every start cleans again.
        RuntimeCacheMaintenanceMarker marker{1, std::string(server::APP_VERSION), now_epoch_ms()};
        storage::save_text_atomic(dir / MARKER_FILE, json::write_pretty(marker));
        return std::nullopt;
    } catch (const std::exception& e) {
        return fmt::format("Failed to write runtime cache maintenance marker: {}", e.what());
    }
}

}  // namespace

std::optional<RuntimeCacheMaintenanceMarker> read_marker() {
    try {
        auto marker = json::read<RuntimeCacheMaintenanceMarker>(
            storage::read_text_file(app_utils::app_data_dir() / MARKER_FILE));
        if (marker.schema_version != 1) return std::nullopt;
        return marker;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<fs::path> expand_webview_roots(const fs::path& base) {
    std::vector<fs::path> out;
    for (const char* name : {"EBWebView", "WebView2", "WebView"}) {
        out.push_back(base / name);
        out.push_back(base / name / "Default");
    }
    return out;
}

std::vector<fs::path> clear_runtime_cache_roots(const platform::AppHandle& app) {
    std::vector<fs::path> candidates;
    auto add_expanded = [&](const std::optional<fs::path>& base) {
        if (!base) return;
        auto roots = expand_webview_roots(*base);
        candidates.insert(candidates.end(), roots.begin(), roots.end());
    };
    // Only the shell's cache folder is a root in its own right. The data folders are searched
    // solely through their web view subfolders, so they do not make a Cache folder directly inside
    // them a target.
    if (auto cache = app.app_cache_dir()) {
        candidates.push_back(*cache);
        candidates.push_back(*cache / "Default");
        add_expanded(cache);
    }
    add_expanded(app.app_local_data_dir());
    add_expanded(app.app_data_dir());
    add_expanded(app_utils::app_data_dir());

    std::vector<fs::path> roots;
    for (auto& c : candidates) {
        std::error_code ec;
        if (!fs::is_directory(c, ec)) continue;
        if (std::find(roots.begin(), roots.end(), c) != roots.end()) continue;  // same text, once
        roots.push_back(std::move(c));
    }
    return roots;
}

RuntimeCacheMaintenanceReport clear_runtime_code_cache_for_current_version(const platform::AppHandle& app) {
    RuntimeCacheMaintenanceReport report;
    report.app_version = std::string(server::APP_VERSION);
    // Read before write_marker replaces it, or the report would name the current version as the
    // previous one.
    if (auto marker = read_marker()) report.previous_version = marker->last_cleaned_app_version;
    try {
        for (const auto& root : clear_runtime_cache_roots(app)) {
            report.cache_roots.push_back(text_of(root));
            for (const auto& target : allowlist()) clean_target(root, target, report);
        }
    } catch (const std::exception& e) {
        // Only allocation can throw here; the report still goes out.
        report.errors.push_back(e.what());
    }
    // The marker is written even when targets failed, so start-up does not try again until the
    // version changes; a clean on demand still can.
    if (auto error = write_marker()) report.errors.push_back(std::move(*error));
    return report;
}

void maintain_runtime_cache_for_current_version(const platform::AppHandle& app) {
    // Equality, not order: going back to an older version cleans as well.
    if (auto marker = read_marker(); marker && marker->last_cleaned_app_version == server::APP_VERSION) return;
    auto report = clear_runtime_code_cache_for_current_version(app);
    if (!report.errors.empty())
        SPDLOG_WARN("[RuntimeCache] runtime cache maintenance finished with {} errors for app version {}",
                    report.errors.size(), report.app_version);
    else
        SPDLOG_INFO("[RuntimeCache] cleaned {} runtime cache entries for app version {}", report.deleted.size(),
                    report.app_version);
}

}  // namespace velmor::app::runtime_cache
