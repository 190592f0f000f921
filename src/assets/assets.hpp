// Texts compiled into the program from src/assets (prompt templates, contracts, presets),
// found by their path below src/assets, e.g. "contracts/storyboard_card.json". Immutable;
// safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velmor::assets {

std::optional<std::string_view> find(std::string_view name);
// The asset; a missing one is a build fault and throws std::logic_error naming it.
std::string_view get(std::string_view name);
std::vector<std::string_view> names();

namespace detail {
struct Entry {
    const char* name;
    const char* begin;
    const char* end;
};
extern const Entry ENTRIES[];
}  // namespace detail

}  // namespace velmor::assets
