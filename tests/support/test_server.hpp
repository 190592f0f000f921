// Serves an http::App on 127.0.0.1 with an ephemeral port, on its own io_context and threads,
// for tests. Stops cleanly in the destructor (bounded wait; a test never hangs here).
#pragma once

#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"

namespace velmor::testing {

class TestServer {
public:
    explicit TestServer(http::App app, http::ServerOptions options = {}, int threads = 2);
    explicit TestServer(http::Router router) : TestServer(http::App(std::move(router))) {}
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    asio::io_context& io_context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs app.handle(req) to completion on a private io_context (no sockets), for table tests.
http::Response call(const http::App& app, http::Request& req);
http::Response call(const http::App& app, std::string method, std::string target, http::Headers headers = {},
                    std::string body = {});

}  // namespace velmor::testing
