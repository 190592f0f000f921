// Helpers shared by the LLM stream and fal queue tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/json.hpp"
#include "server/utils/error.hpp"

namespace velmor::testing {

namespace asio = boost::asio;
namespace bj = boost::json;

// Runs a coroutine to its end on a fresh io_context in this thread and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

inline bj::value J(std::string_view text) { return velmor::json::parse(text); }

// The AppError `fn` throws; fails the test when it throws nothing.
inline server::AppError app_error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const server::AppError& e) {
        return e;
    }
    ADD_FAILURE() << "no AppError thrown";
    return server::AppError("none", 0);
}

}  // namespace velmor::testing
