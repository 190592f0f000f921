// The framework's log hook: the server installs its logger here, the framework writes through
// it. Safe from any thread; the sink itself must be thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmor::http {

enum class Level { Trace, Debug, Info, Warn, Error };

void set_log_sink(std::function<void(Level, std::string_view)> sink);
void log(Level level, std::string_view message);
bool log_enabled();

// Control characters and non-ASCII bytes as \xNN, so a logged value cannot forge log lines.
std::string escape_for_log(std::string_view text);

}  // namespace velmor::http
