/*
 * Picks a base folder from an absolute XDG variable first, then from a folder under HOME, and
 * gives none when both are unusable.
 */
#include "platform/dirs.hpp"

#include <cstdlib>

namespace velmor::platform::dirs {
namespace fs = std::filesystem;
namespace {

// The path is only composed, neither checked on disk nor created.
std::optional<fs::path> xdg(const char* variable, const char* fallback_under_home) {
    if (const char* value = std::getenv(variable); value && *value && fs::path(value).is_absolute()) return fs::path(value);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback_under_home;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

}  // namespace velmor::platform::dirs
