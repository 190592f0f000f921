// The desktop command dispatcher and the window shell hooks that start-up registers. Commands
// come from the web interface; the handler runs on the thread the shell calls it on and may
// block it for up to 5 s (get_runtime_service_info). The hooks run on the main thread.
//
// Commands here: get_runtime_service_info, set_remote_auth_base_url {baseUrl},
// clear_runtime_code_cache. Any other name is answered with an error.
#pragma once

#include "platform/window_shell.hpp"

namespace velmor::app::desktop_ipc {

platform::CommandReply handler(const platform::AppHandle& app, const platform::CommandRequest& request);

// Page loads of the web views; nothing needs to follow a navigation of "main" in this build.
void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load);

// Emits "velmor:mini-studio-closed" to "main" when the "mini-studio" window is destroyed.
void on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event);

}  // namespace velmor::app::desktop_ipc
