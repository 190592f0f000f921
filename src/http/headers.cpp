/*
 * Keeps header fields in one flat vector and finds them by linear scans that compare names through
 * iequals. Views returned by get and get_all point into the stored strings, so don't use them
 * after the fields change.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace velmor::http {

namespace {
// Shifts only A to Z, so 'A' (65) becomes 'a' (97) in whatever locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) out.emplace_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const Field& f) { return iequals(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    // The stored name keeps its earlier spelling.
    it->second = std::move(value);
    auto first = it - fields_.begin();
    // Starting one past the first match spares the updated field: with matches at 1 and 3, only 3
    // goes.
    fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
}

void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    // Remaining fields keep their order; without a match nothing changes.
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
}

}  // namespace velmor::http
