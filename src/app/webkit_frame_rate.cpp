#include "app/webkit_frame_rate.hpp"

namespace velmor::app::webkit_frame_rate {

void prefer_display_rate(void* native_webview) {
    // The feature list is a private method of WebKit's Objective-C preferences class; without a
    // web view or that runtime (every platform but macOS) there is nothing to switch off.
    if (native_webview == nullptr) return;
}

void render_at_display_rate(const platform::Window& window) {
    (void)window.with_webview([](void* webview) { prefer_display_rate(webview); });
}

}  // namespace velmor::app::webkit_frame_rate
