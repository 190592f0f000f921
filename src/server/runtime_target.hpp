// The run target: which API family the router assembles and how a few handlers behave.
// Read from VELMOR_RUNTIME_TARGET; safe to call from any thread.
#pragma once

#include <string_view>

namespace velmor::server::runtime_target {

enum class ServerRuntimeTarget { DesktopLegacy, DesktopTauriAuth, ServerApi };

// Reads the environment anew on every call; unset, blank or unknown values give the default.
ServerRuntimeTarget from_env();
// Parses a raw value by the same rule (surrounding white space removed, exact comparison).
ServerRuntimeTarget from_text(std::string_view raw);
std::string_view as_str(ServerRuntimeTarget target);
inline bool is_server_api(ServerRuntimeTarget t) { return t == ServerRuntimeTarget::ServerApi; }

}  // namespace velmor::server::runtime_target

namespace velmor::server {
using runtime_target::ServerRuntimeTarget;
}
