// Which browser origins count as the application's own pages (and, optionally, private-LAN
// pages). Pure functions on the text of an Origin header; safe from any thread. Callers holding
// a raw header first refuse any byte other than tab or 0x20..0x7E.
#pragma once

#include <optional>
#include <string_view>

namespace velmor::app::origin_policy {

// The custom scheme the window shell serves the embedded interface under, and its host name.
inline constexpr std::string_view WINDOW_SHELL_SCHEME = "tauri";
inline constexpr std::string_view WINDOW_SHELL_HOST = "tauri.localhost";

struct ParsedOrigin {
    std::string_view scheme;
    std::string_view host;
};

std::optional<ParsedOrigin> parse_origin(std::string_view origin);
bool is_local_app_origin(std::string_view origin);
bool is_allowed_origin(std::string_view origin, bool allow_lan);
// The byte test the cross-origin rules apply before the policy: tab or visible ASCII only.
bool is_header_text(std::string_view value);

}  // namespace velmor::app::origin_policy
