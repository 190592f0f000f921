/*
 * Reads whole-number settings from the environment and runs an endless timer loop that counts its
 * ticks in an atomic, which reclaim_ticks() may read from other threads.
 */
#include "server/billing_store_reclaim.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>

#include "server/persistence.hpp"

namespace velmor::server::billing_store {
namespace {
std::atomic<std::uint64_t> g_ticks{0};
}

std::uint64_t read_u64_env(std::string_view name, std::uint64_t default_value) {
    auto raw = persistence::read_env(name);
    if (!raw) return default_value;
    std::string_view text = *raw;
    // std::from_chars accepts no plus sign, so it is dropped first. "+30" gives 30, while "+",
    // "-5", "30s" and a number beyond 64 bits give the default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return default_value;
    return value;
}

boost::asio::awaitable<void> ensure_reservation_reclaim_running(std::chrono::seconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // The timer is set again after each tick, so the first tick comes one full interval after
        // the start.
        timer.expires_after(interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        g_ticks.fetch_add(1);
    }
}

std::uint64_t reclaim_ticks() { return g_ticks.load(); }

}  // namespace velmor::server::billing_store
