// The billing reservation reclaim task that server-api assembly starts once per process.
// Reservations arrive with the billing store; until then each tick finds nothing to reclaim.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmor::server::billing_store {

// Set once by the first server-api assembly, so a restarted backend never starts a second task.
inline std::atomic<bool> RECLAIM_TASK_STARTED{false};

// A whole number from the environment (trimmed, optional '+'), or the default when unset or
// unparsable.
std::uint64_t read_u64_env(std::string_view name, std::uint64_t default_value);

// Ticks every interval, reclaiming expired reservations, until its executor stops.
boost::asio::awaitable<void> ensure_reservation_reclaim_running(std::chrono::seconds interval);

// Number of ticks run in this process (for diagnostics and tests).
std::uint64_t reclaim_ticks();

}  // namespace velmor::server::billing_store
