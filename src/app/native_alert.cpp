#include "app/native_alert.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <string>

namespace velmor::app::native_alert {

void show_native_alert(std::string_view title, std::string_view text, int level) {
    const char* kind = level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO";
    // One write per alert, so two alerts from different threads never interleave.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const auto block = fmt::format("[Velmor] ALERT ({}) {}\n{}\n", kind, title, text);
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velmor::app::native_alert
