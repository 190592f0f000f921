/*
 * Builds the backend from the bottom up: directory, configuration, shared state, log forwarding,
 * router, then a listening port. One io_context carries the work, and its coroutines and handlers
 * progress only once threads enter run() at the end. A signal stops the server and later the loop,
 * which releases the threads for joining. If no port can be bound, the function returns 1 before
 * the loop ever runs.
 */
#include "app/headless_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "server/logger.hpp"
#include "server/mod.hpp"
#include "server/routes/config_store.hpp"

namespace velmor::app {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Empty values count as unset at each step. Nothing is created or renamed here, and without HOME
// the result is ./.local/share/VelmorStudioPro.
fs::path resolve_data_dir(std::optional<fs::path> from_argument) {
    if (from_argument && !from_argument->empty()) return *from_argument;
    if (const char* env = std::getenv("VELMOR_STUDIO_DATA_DIR"); env && *env) return env;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "VelmorStudioPro";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local" / "share" / "VelmorStudioPro";
}

int run_headless_backend(const HeadlessOptions& options) {
    const auto target = server::runtime_target::from_env();
    std::printf("[Velmor] Runtime target: %s\n", std::string(server::runtime_target::as_str(target)).c_str());
    std::printf("[Velmor] Starting HTTP server...\n");
    std::fflush(stdout);

    std::error_code ec;
    // A failure only warns, and start-up goes on with the same path.
    fs::create_directories(options.data_dir, ec);
    if (ec) std::fprintf(stderr, "[Velmor] WARNING: Failed to create base dir: %s\n", ec.message().c_str());

    auto config = server::routes::config::load_config(options.data_dir);
    server::AppState state(std::move(config), options.data_dir);

    asio::io_context ioc;
    // The subscription is made here, while the argument is built, although the coroutine itself
    // first runs with the loop.
    asio::co_spawn(ioc, server::logger::forward_logs(server::logger::get_log_sender().subscribe(), state),
                   asio::detached);
    state.add_server_log("Velmor Server starting...");

    http::Server server(ioc, server::create_server_for_target(state, target, ioc.get_executor()));
    std::optional<unsigned short> bound;
    std::string last_error;
    // Both ends are included: 8023 with 24 extra ports gives 8023 to 8047, 25 attempts at most.
    for (unsigned p = options.first_port; p <= unsigned(options.first_port) + options.extra_ports; ++p) {
        try {
            server.listen("127.0.0.1", static_cast<unsigned short>(p));
            bound = static_cast<unsigned short>(p);
            break;
        } catch (const std::system_error& e) {
            last_error = e.code().message();
            // Only a busy or forbidden port leads to the next one; other errors end the search
            // with last_error set.
            if (e.code() != std::errc::address_in_use && e.code() != std::errc::permission_denied) break;
        }
    }
    if (!bound) {
        auto line = fmt::format(
            "Unable to start backend service. Preferred port {} is unavailable and fallback ports were exhausted. Error: {}",
            options.first_port, last_error);
        std::fprintf(stderr, "[Velmor] %s\n", line.c_str());
        return 1;
    }
    std::printf("[Velmor] HTTP server started on http://127.0.0.1:%u (data directory %s)\n", server.local_port(),
                options.data_dir.c_str());
    std::fflush(stdout);
    server.run();

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        server.stop();
        // Let requests in flight finish within the server's grace time, then end the loop.
        auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(2500));
        // The callback owns the timer. Were it destroyed with the signal handler, the wait would
        // complete at once as aborted and stop the loop without the 2.5 s of grace.
        timer->async_wait([&ioc, timer](const boost::system::error_code&) { ioc.stop(); });
    });

    // hardware_concurrency() may return 0 when unknown, and the lower bound of 2 covers that. An
    // explicit value of 1 is kept.
    int threads = options.threads > 0 ? options.threads : std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread runs the loop too: 4 threads means 3 workers.
    for (int i = 1; i < threads; ++i) workers.emplace_back([&] { ioc.run(); });
    ioc.run();
    // The workers use ioc and handlers that refer to locals of this function, so they must end
    // before it returns.
    for (auto& t : workers) t.join();
    std::printf("[Velmor] HTTP server stopped\n");
    return 0;
}

}  // namespace velmor::app
