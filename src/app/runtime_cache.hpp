// Web view cache maintenance: clears the web view's HTTP, compiled-code, GPU and service-worker
// caches once per application version (at start-up) and on demand, never its stored data
// (databases, IndexedDB, file system, local and session storage). Each clean rewrites the marker
// runtime_cache_maintenance.json in the data directory.
//
// Blocking file work; call from the main thread's set-up step or a command handler. No locks:
// the marker has no other writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/window_shell.hpp"

namespace velmor::app::runtime_cache {

inline constexpr const char* MARKER_FILE = "runtime_cache_maintenance.json";

struct RuntimeCacheMaintenanceMarker {
    std::uint8_t schema_version = 1;
    std::string last_cleaned_app_version;
    std::uint64_t updated_at_epoch_ms = 0;
};

struct RuntimeCacheMaintenanceReport {
    std::string app_version;
    std::optional<std::string> previous_version;
    bool triggered = true;
    std::vector<std::string> cache_roots;
    std::vector<std::string> deleted;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
};

// The marker in the data directory; none when it is missing, unreadable, malformed or of
// another schema version.
std::optional<RuntimeCacheMaintenanceMarker> read_marker();

// B/EBWebView, B/EBWebView/Default, B/WebView2, B/WebView2/Default, B/WebView, B/WebView/Default.
std::vector<std::filesystem::path> expand_webview_roots(const std::filesystem::path& base);

// The existing candidate roots (the shell's cache, local data and data folders, then the data
// directory), each once, in candidate order.
std::vector<std::filesystem::path> clear_runtime_cache_roots(const platform::AppHandle& app);

// Cleans unless the marker already names the running version; logs the outcome.
void maintain_runtime_cache_for_current_version(const platform::AppHandle& app);

// Always cleans and rewrites the marker. Never throws: every refusal or failure is one of the
// report's errors.
RuntimeCacheMaintenanceReport clear_runtime_code_cache_for_current_version(const platform::AppHandle& app);

}  // namespace velmor::app::runtime_cache

namespace velmor {
template <>
inline constexpr auto json::form<app::runtime_cache::RuntimeCacheMaintenanceMarker> = json::record(
    json::field("schema_version", &app::runtime_cache::RuntimeCacheMaintenanceMarker::schema_version),
    json::field("last_cleaned_app_version", &app::runtime_cache::RuntimeCacheMaintenanceMarker::last_cleaned_app_version),
    json::field("updated_at_epoch_ms", &app::runtime_cache::RuntimeCacheMaintenanceMarker::updated_at_epoch_ms));

template <>
inline constexpr auto json::form<app::runtime_cache::RuntimeCacheMaintenanceReport> = json::record(
    json::field("app_version", &app::runtime_cache::RuntimeCacheMaintenanceReport::app_version),
    json::field("previous_version", &app::runtime_cache::RuntimeCacheMaintenanceReport::previous_version),
    json::field("triggered", &app::runtime_cache::RuntimeCacheMaintenanceReport::triggered),
    json::field("cache_roots", &app::runtime_cache::RuntimeCacheMaintenanceReport::cache_roots),
    json::field("deleted", &app::runtime_cache::RuntimeCacheMaintenanceReport::deleted),
    json::field("skipped", &app::runtime_cache::RuntimeCacheMaintenanceReport::skipped),
    json::field("errors", &app::runtime_cache::RuntimeCacheMaintenanceReport::errors));
}  // namespace velmor
