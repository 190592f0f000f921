// The logging pipeline: one process-wide spdlog logger whose lines go to standard output and,
// through the live broadcast channel LOG_CHANNEL, into the backend's server log ring.
// Log with SPDLOG_INFO / SPDLOG_WARN / SPDLOG_ERROR (they carry the source location the line
// shows). Everything here is safe to call from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::server::state {
class AppState;
}

namespace velmor::server::logger {

// Broadcast channel of log lines. A subscriber sees only lines sent after it subscribed; one
// that falls more than CAPACITY lines behind loses the oldest and learns how many on its next
// receive.
class LogChannel {
public:
    static constexpr std::size_t CAPACITY = 100;
    class Receiver;
    void send(std::string line);
    Receiver subscribe();
    std::size_t subscriber_count() const;

    struct Received {
        std::optional<std::string> line;  // empty when `lagged` reports dropped lines
        std::uint64_t lagged = 0;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept;
        ~Receiver();
        // Waits on the calling coroutine's executor for the next line.
        boost::asio::awaitable<Received> recv();
        // Non-blocking: a line, a lag report, or nothing when none is waiting.
        std::optional<Received> try_recv();

    private:
        friend class LogChannel;
        struct Slot;
        Receiver(LogChannel* channel, std::shared_ptr<Slot> slot);
        LogChannel* channel_;
        std::shared_ptr<Slot> slot_;
    };

private:
    friend class Receiver;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Receiver::Slot>> slots_;
};

// Creates the channel on first use.
LogChannel& get_log_sender();
// The channel if it exists; never creates it.
LogChannel* log_channel_if_created();

// Installs the process-wide logger (info level, no colours, UTC RFC 3339 time with
// microseconds, level, module path, file:line, message). A second call stops the process with
// "Unable to install global subscriber".
void init_logging();

// Writes one formatted line: to standard output as bytes, and to the channel (when it exists)
// with invalid UTF-8 replaced.
struct DualWriter {
    static void write(std::string_view bytes);
};

// Formats `message` followed by ` key=value` pairs; values have control characters escaped so a
// field can never forge a log line.
std::string with_fields(std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
std::string escape_control(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Files every line from the channel into the state's server log ring until cancelled; when it
// falls behind, it files a note of how many lines were dropped and goes on.
boost::asio::awaitable<void> forward_logs(LogChannel::Receiver receiver, state::AppState state);

}  // namespace velmor::server::logger
