/*
 * Does nothing with the application handle, so start-up continues unchanged.
 */
#include "app/system_notifications.hpp"

namespace velmor::app::system_notifications {

void install(const platform::AppHandle&) {}

}  // namespace velmor::app::system_notifications
