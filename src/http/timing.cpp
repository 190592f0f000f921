/*
 * Shortens waits by one process-wide factor read from an environment variable. The factor is
 * parsed and checked on first use and then cached, so a later change of the variable has no
 * effect; each nominal duration is multiplied by it, and the coroutine sleep runs a timer on the
 * result.
 */
#include "http/timing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmor::http::timing {

namespace {

double load_scale() {
    const char* raw = std::getenv("VELMOR_TEST_TIME_SCALE");
    if (!raw || !*raw) return 1.0;
    char* end = nullptr;
    double value = std::strtod(raw, &end);
    // A scale above 1 or a malformed one is ignored rather than stretching production waits.
    if (end == raw || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1.0) {
        std::fprintf(stderr, "[Velmor] WARNING: VELMOR_TEST_TIME_SCALE ignored (accepted: (0, 1]): %s\n", raw);
        return 1.0;
    }
    std::fprintf(stderr, "[Velmor] WARNING: test seam VELMOR_TEST_TIME_SCALE is set: %g\n", value);
    return value;
}

}  // namespace

double time_scale() {
    static const double scale = load_scale();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds nominal) {
    double scale = time_scale();
    if (scale == 1.0 || nominal.count() <= 0) return nominal;
    auto ms = static_cast<std::chrono::milliseconds::rep>(std::llround(static_cast<double>(nominal.count()) * scale));
    // Lifts the rounded result to at least 1 ms, so a positive wait never turns into a busy loop:
    // 10 ms at a scale of 0.01 is 0.1, rounds to 0 and becomes 1.
    return std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(ms, 1));
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds nominal) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, scaled(nominal));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmor::http::timing
