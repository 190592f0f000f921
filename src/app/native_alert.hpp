// A modal native alert that needs no window and no running event loop, so start-up can use it
// before the window shell exists. On Linux there is no desktop alert to raise from a headless
// process: the alert is printed to standard error. Safe from any thread.
#pragma once

#include <string_view>

namespace velmor::app::native_alert {

// Levels: 0 information, 1 warning, 2 error.
void show_native_alert(std::string_view title, std::string_view text, int level);

}  // namespace velmor::app::native_alert
