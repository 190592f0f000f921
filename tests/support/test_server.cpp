/*
 * Serves an app to tests over a loopback socket, or runs one request directly as a coroutine. The
 * server listens before the worker threads start on the shared io_context. Each worker counts
 * itself out under the mutex when run() returns, and the destructor waits on that count before
 * joining.
 */
#include "support/test_server.hpp"

#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::testing {

struct TestServer::Impl {
    asio::io_context ioc;
    std::unique_ptr<http::Server> server;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
};

TestServer::TestServer(http::App app, http::ServerOptions options, int threads) : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<http::Server>(impl_->ioc, std::move(app), options);
    impl_->server->listen("127.0.0.1", 0);
    impl_->server->run();
    // Set before any thread starts, since a worker that finished first would have its decrement
    // overwritten and the count would never reach 0.
    impl_->running = threads;
    for (int i = 0; i < threads; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] {
            impl->ioc.run();
            std::lock_guard lock(impl->mutex);
            --impl->running;
            impl->cv.notify_all();
        });
}

TestServer::~TestServer() {
    impl_->server->stop();
    {
        // With two workers the count goes 2, 1, 0 and ends the wait early.
        std::unique_lock lock(impl_->mutex);
        // Graceful stop first; whatever is still running after that is cut off.
        if (!impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->running == 0; }))
            impl_->ioc.stop();
    }
    for (auto& t : impl_->threads) t.join();
    // Destroyed after the joins, when no worker can still be running its handlers.
    impl_->server.reset();
}

unsigned short TestServer::port() const { return impl_->server->local_port(); }

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

asio::io_context& TestServer::io_context() { return impl_->ioc; }

http::Response call(const http::App& app, http::Request& req) {
    asio::io_context ioc;
    std::optional<http::Response> out;
    std::exception_ptr error;
    asio::co_spawn(ioc, app.handle(req), [&](std::exception_ptr e, http::Response r) {
        if (e) error = e;
        else out = std::move(r);
    });
    ioc.run();
    // A handler that threw leaves out empty, so rethrow before dereferencing it.
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

http::Response call(const http::App& app, std::string method, std::string target, http::Headers headers,
                    std::string body) {
    http::Request req(std::move(method), std::move(target), std::move(headers), std::move(body));
    return call(app, req);
}

}  // namespace velmor::testing
