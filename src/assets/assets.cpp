/*
 * Looks up embedded texts by exact name with a linear scan over a table.
 */
#include "assets/assets.hpp"

#include <stdexcept>
#include <string>

namespace velmor::assets {

std::optional<std::string_view> find(std::string_view name) {
    // The table carries no length: an entry with a null name ends it, and without one the loop
    // would run past the array.
    for (const auto* e = detail::ENTRIES; e->name; ++e)
        if (name == e->name) return std::string_view(e->begin, static_cast<std::size_t>(e->end - e->begin));
    return std::nullopt;
}

std::string_view get(std::string_view name) {
    if (auto a = find(name)) return *a;
    throw std::logic_error("embedded asset missing: " + std::string(name));
}

std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (const auto* e = detail::ENTRIES; e->name; ++e) out.emplace_back(e->name);
    return out;
}

}  // namespace velmor::assets
