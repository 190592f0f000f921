// Serves an App over HTTP/1.1 on an io_context: keep-alive, chunked request bodies,
// Expect: 100-continue, header size limit (431), idle time-outs, graceful stop. Each connection
// runs on its own strand, so its handlers are serialised while the io_context may run on many
// threads. run() and stop() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace velmor::http {

struct ServerOptions {
    std::size_t header_limit = 64 * 1024;
    std::chrono::milliseconds idle_timeout{60000};  // waiting for a request's head
    std::chrono::milliseconds read_timeout{60000};  // between body chunks
    std::chrono::milliseconds write_timeout{60000}; // per write
    std::chrono::milliseconds grace{2000};          // in-flight work after stop()
};

class Server {
public:
    Server(asio::io_context& ioc, App app, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes an already bound and listening acceptor.
    void bind(asio::ip::tcp::acceptor acceptor);
    // Binds with SO_REUSEADDR and a backlog of 128; throws std::system_error.
    void listen(const std::string& address, unsigned short port);
    unsigned short local_port() const;
    // Starts the accept loop.
    void run();
    // Stops accepting, closes idle connections, lets requests in flight finish within the grace
    // time, then closes whatever is left.
    void stop();
    // Called once, on the server's strand, when a stop has closed the listener and the last
    // connection has ended. Set it before stop().
    void on_stopped(std::function<void()> fn);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmor::http
