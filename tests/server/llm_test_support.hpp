// Helpers of the LLM client tests: running a coroutine to its end, capturing log lines, and
// scripting the fake upstream.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "server/logger.hpp"
#include "server/utils/error.hpp"
#include "support/fake_upstream.hpp"

namespace velmor::testing::llm {

namespace asio = boost::asio;

// Short waits for retry delays; must run before the first wait of the process.
inline void fast_waits() { setenv("VELMOR_TEST_TIME_SCALE", "0.01", 1); }

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, as_optional(std::move(task)), asio::use_future);
    io.run();
    return std::move(*result.get());
}

// The AppError a task throws (a test failure when it succeeds).
template <class T>
server::AppError error_of(asio::awaitable<T> task) {
    try {
        run(std::move(task));
    } catch (const server::AppError& e) {
        return e;
    }
    ADD_FAILURE() << "expected an AppError";
    return server::AppError("no error", 0);
}

// The AppError `fn` throws (a test failure when it throws none).
inline server::AppError error_of_fn(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const server::AppError& e) {
        return e;
    }
    ADD_FAILURE() << "expected an AppError";
    return server::AppError("no error", 0);
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() : rx_(ensure().subscribe()) {}
    std::vector<std::string> lines() {
        while (auto r = rx_.try_recv())
            if (r->line) lines_.push_back(*r->line);
        return lines_;
    }
    std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    static server::logger::LogChannel& ensure() {
        static bool done = [] {
            server::logger::init_logging();
            return true;
        }();
        (void)done;
        return server::logger::get_log_sender();
    }
    server::logger::LogChannel::Receiver rx_;
    std::vector<std::string> lines_;
};

inline boost::json::value body_json(const RecordedRequest& r) { return json::parse(r.body); }

}  // namespace velmor::testing::llm
