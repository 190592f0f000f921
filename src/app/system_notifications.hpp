// System notifications: the delegate that lets the application post desktop notifications.
// Linux has no notification delegate to install for a headless process; install() reports
// quietly and returns. Called once at start-up on the main thread.
#pragma once

#include "platform/window_shell.hpp"

namespace velmor::app::system_notifications {

void install(const platform::AppHandle& app);

}  // namespace velmor::app::system_notifications
