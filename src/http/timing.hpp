// Waits of outside-service adapters: poll intervals, back-offs and retry delays.
//
// VELMOR_TEST_TIME_SCALE (read once at first use, in (0, 1], default 1.0) shortens every such
// wait so a test runs a half-hour poll in seconds. HTTP client time-outs are deliberately not
// scaled: a test sees the same time-outs as production. Safe to use from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velmor::http::timing {

double time_scale();

// The duration to actually wait for a nominal one.
std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

// Sleeps the scaled duration on the current coroutine's executor; honours cancellation.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds nominal);

}  // namespace velmor::http::timing
