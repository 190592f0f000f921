// Runs blocking work (disk, child processes, database clients) on the process-wide blocking
// pool and resumes the calling coroutine on its own executor. Safe from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmor {
namespace asio = boost::asio;
}

namespace velmor::http {

namespace detail {
asio::awaitable<void> run_blocking(std::function<void()> job);
}

// Waits (blocking the calling thread, up to `timeout`) until no blocking job is running or
// about to resume its coroutine. A shutdown calls it before destroying an io_context, since a
// job finishing later would resume a coroutine on a destroyed executor. True when drained.
bool wait_for_blocking_jobs(std::chrono::milliseconds timeout);

template <class F> asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
    using R = std::invoke_result_t<F>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_blocking([&] {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        co_await detail::run_blocking([&] {
            try {
                result.emplace(f());
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
        co_return std::move(*result);
    }
}

}  // namespace velmor::http
