/*
 * Prepares folders, configuration, state and server in that order, because each step needs the one
 * before, and starts the threads that run the shared io_context last. The log forwarder is spawned
 * on that io_context and works on the same state as the routes. Requests go through the real
 * socket: the helpers build a URL from the bound port and hand it to the test client. Shutdown
 * runs the other way round and joins the threads before the server is destroyed.
 */
#include "backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/blocking.hpp"
#include "http/server.hpp"
#include "server/logger.hpp"
#include "server/mod.hpp"
#include "server/routes/config_store.hpp"

namespace velmor::testing {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Destruction runs from the last member to the first. The io_context goes before the state, so
// coroutine frames still suspended at shutdown are destroyed while the state they were given still
// exists.
struct TestBackend::Impl {
    TempDir root;
    fs::path data_dir;
    fs::path workspace;
    std::optional<server::AppState> state;
    asio::io_context ioc;
    // Keeps run() from returning whenever the io_context has nothing pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::optional<http::Server> server;
    std::vector<std::thread> threads;
};

TestBackend::TestBackend(BackendOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->data_dir = impl_->root / "data";
    impl_->workspace = impl_->root / "workspace";
    fs::create_directories(impl_->data_dir);
    fs::create_directories(impl_->workspace);
    server::Config config;
    // load_config_file wins over options.config when both are set.
    if (options.load_config_file) {
        config = server::routes::config::load_config(impl_->data_dir);
    } else if (options.config) {
        config = *options.config;
    } else {
        config.workspace_dir = config.project_dir = config.output_dir = impl_->workspace.string();
    }
    impl_->state.emplace(std::move(config), impl_->data_dir);
    asio::co_spawn(impl_->ioc,
                   server::logger::forward_logs(server::logger::get_log_sender().subscribe(), *impl_->state),
                   asio::detached);
    impl_->server.emplace(impl_->ioc,
                          server::create_server_for_target(*impl_->state, options.target, impl_->ioc.get_executor()));
    // Port 0 lets the system choose a free port, which port() reads back from the server.
    impl_->server->listen("127.0.0.1", 0);
    impl_->server->run();
    for (int i = 0; i < options.threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

TestBackend::~TestBackend() {
    impl_->server->stop();
    impl_->work.reset();
    // Blocking jobs resume their coroutines on this io_context: let them land first. Background
    // tasks (log forwarder, maintenance loops) never end by themselves, hence the stop.
    http::wait_for_blocking_jobs(std::chrono::seconds(10));
    impl_->ioc.stop();
    // No handler may still be running when the server is reset below, and destroying a joinable
    // std::thread would terminate the process.
    for (auto& t : impl_->threads) t.join();
    impl_->server.reset();
}

const fs::path& TestBackend::data_dir() const { return impl_->data_dir; }
const fs::path& TestBackend::workspace() const { return impl_->workspace; }
server::AppState& TestBackend::state() { return *impl_->state; }
unsigned short TestBackend::port() const { return impl_->server->local_port(); }
std::string TestBackend::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

HttpResult TestBackend::get(const std::string& path, const http::Headers& headers) const {
    return testing::get(url(path), headers);
}

HttpResult TestBackend::post_json(const std::string& path, const std::string& body, const http::Headers& headers) const {
    return testing::post(url(path), body, "application/json", headers);
}

}  // namespace velmor::testing
