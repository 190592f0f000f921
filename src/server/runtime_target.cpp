/*
 * Turns the environment setting into a run target and a target back into text, so that from_text
 * applied to the output of as_str gives the same target.
 */
#include "server/runtime_target.hpp"

#include <cstdlib>

namespace velmor::server::runtime_target {
namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

ServerRuntimeTarget from_text(std::string_view raw) {
    while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
    if (raw == "server-api") return ServerRuntimeTarget::ServerApi;
    if (raw == "desktop-legacy") return ServerRuntimeTarget::DesktopLegacy;
    // "desktop-tauri-auth" has no test of its own and lands here together with blank, unknown or
    // differently cased text such as "Server-API".
    return ServerRuntimeTarget::DesktopTauriAuth;
}

ServerRuntimeTarget from_env() {
    const char* value = std::getenv("VELMOR_RUNTIME_TARGET");
    return value ? from_text(value) : ServerRuntimeTarget::DesktopTauriAuth;
}

std::string_view as_str(ServerRuntimeTarget target) {
    switch (target) {
        case ServerRuntimeTarget::DesktopLegacy: return "desktop-legacy";
        case ServerRuntimeTarget::ServerApi: return "server-api";
        case ServerRuntimeTarget::DesktopTauriAuth: break;
    }
    // Placed after the switch so that a value outside the enumerators still returns text.
    return "desktop-tauri-auth";
}

}  // namespace velmor::server::runtime_target
