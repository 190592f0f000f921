// Lets a WebKit web view render at the display's own refresh rate instead of near 60 frames per
// second, by switching off WebKit's "PreferPageRenderingUpdatesNear60FPSEnabled" feature where
// the system offers it. Runs on the window shell's main thread.
#pragma once

#include "platform/window_shell.hpp"

namespace velmor::app::webkit_frame_rate {

inline constexpr const char* PREFER_60FPS_FEATURE = "PreferPageRenderingUpdatesNear60FPSEnabled";

// Takes the native WebKit web view, or nullptr. Returns quietly when the system lacks WebKit's
// feature list or the feature.
void prefer_display_rate(void* native_webview);

// Runs prefer_display_rate on the window's native web view; a failure to reach it is ignored.
void render_at_display_rate(const platform::Window& window);

}  // namespace velmor::app::webkit_frame_rate
