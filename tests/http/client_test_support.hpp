// Small helpers shared by the HTTP client tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/client/client.hpp"
#include "support/fake_upstream.hpp"

#include <future>

namespace velmor::testing {

namespace asio = boost::asio;
namespace hc = velmor::http::client;

// Runs a coroutine to its end on a fresh io_context in this thread and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

inline hc::Response send(const hc::Client& client, hc::Request request) { return run(client.send(std::move(request))); }

inline hc::Request get(std::string url) {
    hc::Request r;
    r.url = std::move(url);
    return r;
}

inline hc::Request request_of(std::string method, std::string url, std::string body = {}) {
    hc::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

inline hc::MultipartPart part_of(std::string name, std::variant<std::string, std::filesystem::path> content,
                                 std::optional<std::string> filename = std::nullopt,
                                 std::optional<std::string> content_type = std::nullopt) {
    hc::MultipartPart p;
    p.name = std::move(name);
    p.content = std::move(content);
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    return p;
}

// The kind of the Error a request fails with; fails the test if it succeeds.
inline std::optional<hc::Error::Kind> error_kind(const hc::Client& client, hc::Request request, std::string* message = nullptr) {
    try {
        auto r = send(client, std::move(request));
        ADD_FAILURE() << "request succeeded with status " << r.status;
    } catch (const hc::Error& e) {
        if (message) *message = e.what();
        return e.kind;
    }
    return std::nullopt;
}

}  // namespace velmor::testing
