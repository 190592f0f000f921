/*
 * Sets up the shared application state and keeps the bounded logs. Writers take the ring's lock
 * exclusively, readers share it and get copies, so a returned slice is unaffected by later pushes.
 */
#include "server/state.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace velmor::server::state {

LogRing::LogRing() {}

void LogRing::push(std::string line) {
    std::unique_lock lock(mutex_);
    lines_.push_back(std::move(line));
    ++total_filed_;
    while (lines_.size() > CAPACITY) lines_.pop_front();
}

LogRing::Slice LogRing::since(std::uint64_t since) const {
    std::shared_lock lock(mutex_);
    Slice out;
    out.total = total_filed_;
    // Absolute position of the oldest line still held. After 2500 pushes the ring holds 2000
    // lines, so first is 500: since 600 skips 100 held lines, while since 10 is raised to 500.
    const std::uint64_t first = total_filed_ - lines_.size();
    const std::uint64_t start = since > first ? since : first;
    // A reader that is up to date gets no lines but still receives the total.
    if (start >= total_filed_) return out;
    out.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(start - first), lines_.end());
    return out;
}

std::vector<std::string> LogRing::snapshot() const {
    std::shared_lock lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::size_t LogRing::size() const {
    std::shared_lock lock(mutex_);
    return lines_.size();
}

AppState::AppState(Config cfg, std::filesystem::path data_dir)
    : config(std::make_shared<AsyncRwLock<Config>>(std::move(cfg))),
      comfy_process(std::make_shared<AsyncMutex<std::optional<ChildProcess>>>()),
      comfy_logs(std::make_shared<LogRing>()),
      server_logs(std::make_shared<LogRing>()),
      exclusive(std::make_shared<AsyncMutex<bool>>()),
      data_dir_(std::move(data_dir)) {}

void AppState::add_server_log(std::string_view text) const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own buffer, so threads logging at once do not share a result.
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    server_logs->push(fmt::format("[{}] {}", stamp, text));
}

}  // namespace velmor::server::state
