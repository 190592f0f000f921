// The per-user base folders of the XDG base directory convention. Read from the environment on
// every call; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace velmor::platform::dirs {

// $XDG_DATA_HOME, else ~/.local/share; none when neither can be named. Relative values are
// ignored, as the convention asks.
std::optional<std::filesystem::path> data_home();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_home();

}  // namespace velmor::platform::dirs
