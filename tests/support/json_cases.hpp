// Helpers for tables of JSON cases: what a record writes back, and how a read is refused.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velmor::testing {

// The text read into T and written back compactly.
template <class T>
std::string round_trip(std::string_view text) {
    return json::write(json::read<T>(text));
}

// The refusal as the HTTP layer shows it (path, message, position), or "<read>" when it reads.
template <class T>
std::string refusal(std::string_view text) {
    try {
        json::read<T>(text);
    } catch (const json::Error& e) {
        return e.with_path();
    }
    return "<read>";
}

}  // namespace velmor::testing
