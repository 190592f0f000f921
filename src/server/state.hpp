// AppState: the backend's shared state, cloned into every handler. A copy shares the same
// configuration, ComfyUI process slot, log rings and exclusive section lock; only the data
// directory path is copied. All members are safe to use from any thread of the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/async_lock.hpp"
#include "server/config.hpp"

namespace velmor::server::state {

// The process id of the ComfyUI process this application started, 0 when there is none. The
// ComfyUI routes set and clear it; the exit order reads and clears it.
inline std::atomic<std::uint32_t> COMFYUI_PID{0};

// A ComfyUI server this backend started; the ComfyUI control fills it in.
struct ChildProcess {
    int pid = 0;
};

// The last lines of a log, oldest first, at most CAPACITY of them. `total_filed` counts every
// line ever filed, so a reader's position stays meaningful after the oldest lines drop out.
class LogRing {
public:
    static constexpr std::size_t CAPACITY = 2000;
    LogRing();
    void push(std::string line);
    struct Slice {
        std::vector<std::string> lines;
        std::uint64_t total = 0;
    };
    // Lines from absolute position `since` (counted from the first line ever filed) to the newest.
    Slice since(std::uint64_t since) const;
    std::vector<std::string> snapshot() const;
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::deque<std::string> lines_;
    std::uint64_t total_filed_ = 0;
};

class AppState {
public:
    AppState(Config config, std::filesystem::path data_dir);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // Files a line in the server log ring, prefixed with the local time of day: "[HH:MM:SS] ".
    void add_server_log(std::string_view text) const;

    std::shared_ptr<AsyncRwLock<Config>> config;
    std::shared_ptr<AsyncMutex<std::optional<ChildProcess>>> comfy_process;
    std::shared_ptr<LogRing> comfy_logs;
    std::shared_ptr<LogRing> server_logs;
    // Guards sections that must not overlap across handlers; protects no data of its own.
    std::shared_ptr<AsyncMutex<bool>> exclusive;

private:
    std::filesystem::path data_dir_;
};

}  // namespace velmor::server::state

namespace velmor::server {
using state::AppState;
}
