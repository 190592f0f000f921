/*
 * Keeps one process-wide log sink behind a mutex and hands messages to it; with no sink set,
 * messages are dropped.
 */
#include "http/log.hpp"

#include <memory>
#include <mutex>

namespace velmor::http {

namespace {
using Sink = std::function<void(Level, std::string_view)>;
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

std::shared_ptr<const Sink> sink() {
    std::lock_guard lock(sink_mutex);
    return current_sink;
}
}  // namespace

void set_log_sink(std::function<void(Level, std::string_view)> s) {
    auto next = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

bool log_enabled() { return sink() != nullptr; }

void log(Level level, std::string_view message) {
    // Calls the sink through its own reference after the lock is released, so the sink may itself
    // log, and one replaced meanwhile lives until the call returns.
    if (auto s = sink()) (*s)(level, message);
}

std::string escape_for_log(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so a literal \x0a in the input comes out as \x5cx0a and
        // cannot pass for an escaped newline.
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace velmor::http
