/*
 * Keeps an HTTP server for the team routes running, on all IPv4 interfaces or on loopback only,
 * and replaces it when a mode command arrives. A manager coroutine on its own strand owns the
 * command queue and the current instance; other threads reach it through queue_team_service_mode.
 * Until the manager has registered its channel, a requested mode waits in a pending store that the
 * manager reads once at start. A replacement waits for the old server to finish before the next
 * one binds. Start results and server failures are recorded in the runtime state first and then
 * emitted to the window shell.
 */
#include "app/team_service_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <mutex>

#include "app/app_utils.hpp"
#include "app/origin_policy.hpp"
#include "app/runtime_services.hpp"
#include "http/blocking.hpp"
#include "http/layers.hpp"
#include "http/server.hpp"
#include "server/mod.hpp"
#include "server/team/admin.hpp"
#include "server/team/team_routes.hpp"
#include "server/team/transfer.hpp"

namespace velmor::app::team_service_runtime::detail {
// The "team-local-ip" payload; members in this order, `message` null when absent.
struct EventPayload {
    std::string bind_scope;
    // True means LAN mode, not that the service is running: a healthy localhost instance reports
    // false.
    bool enabled = false;
    std::string ip;
    std::optional<std::string> message;
    // The bound port, or the preferred one when the start failed and nothing was bound.
    std::uint16_t port = 0;
    std::string status;
};
}  // namespace velmor::app::team_service_runtime::detail

namespace velmor {
// The specialization has to be visible before json::write is used on the payload further down, and
// it has to sit in a namespace that encloses the primary template.
template <>
inline constexpr auto json::form<app::team_service_runtime::detail::EventPayload> = json::record(
    json::field("bindScope", &app::team_service_runtime::detail::EventPayload::bind_scope),
    json::field("enabled", &app::team_service_runtime::detail::EventPayload::enabled),
    json::field("ip", &app::team_service_runtime::detail::EventPayload::ip),
    json::field("message", &app::team_service_runtime::detail::EventPayload::message),
    json::field("port", &app::team_service_runtime::detail::EventPayload::port),
    json::field("status", &app::team_service_runtime::detail::EventPayload::status));
}  // namespace velmor

namespace velmor::app::team_service_runtime {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using server::team::TeamState;

namespace {

constexpr std::string_view UNAVAILABLE = "Team service manager is unavailable";

std::string scope_of(bool lan_enabled) { return lan_enabled ? "lan" : "localhost"; }

// The manager's unbounded command queue. Senders push from any thread and wake the manager
// through its strand, where the only waiter sits; after the manager ends the queue is closed.
struct CommandChannel {
    // `s` is the manager's strand.
    explicit CommandChannel(asio::any_io_executor s) : strand(s), waker(s) {}

    // True means the command was queued, not that the mode change has happened.
    bool send(TeamServiceCommand command) {
        {
            // The closed check and the push share one lock, so a command is either queued before
            // close() or refused.
            std::lock_guard lock(mutex);
            if (closed) return false;
            queue.push_back(command);
        }
        // A timer must not be touched from several threads at once, so the cancel runs on the
        // strand. The handler holds a strong reference, which keeps the channel alive until it has
        // run. With no waiter the cancel has no effect, and the next receive() finds the command
        // in the queue.
        asio::post(strand, [this, keep = self.lock()] { waker.cancel(); });
        return true;
    }

    // Wakes no waiter; the manager calls it after its loop, when no receive() is pending.
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
    }

    // On the strand. None once the channel is closed.
    asio::awaitable<std::optional<TeamServiceCommand>> receive() {
        for (;;) {
            {
                // The lock ends with this block, so the mutex is never held across the suspension
                // below.
                std::lock_guard lock(mutex);
                if (!queue.empty()) {
                    auto c = queue.front();
                    queue.pop_front();
                    co_return c;
                }
                // Tested after the queue, so commands queued before the close are still handed out
                // first.
                if (closed) co_return std::nullopt;
            }
            // The check and the start of the wait happen in one turn of the strand, so a sender's
            // wake-up, posted to the same strand, cannot slip in between.
            waker.expires_at(asio::steady_timer::time_point::max());
            // A wake-up arrives as operation_aborted; redirecting it into ec keeps it from being
            // thrown as an exception.
            boost::system::error_code ec;
            co_await waker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec && ec != asio::error::operation_aborted) co_return std::nullopt;
            // Both a sender's wake-up and cancellation of this coroutine end the wait with
            // operation_aborted. The cancellation state tells them apart: a wake-up loops back to
            // the queue, while losing the race against the shutdown token ends here.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        }
    }

    asio::any_io_executor strand;
    // Used as a signal rather than a clock: its expiry is set to the maximum, and cancelling it is
    // what wakes the receiver.
    asio::steady_timer waker;
    // Weak because the channel would otherwise own itself and never be freed. Must be set right
    // after construction, since send() locks it.
    std::weak_ptr<CommandChannel> self;
    std::mutex mutex;
    std::deque<TeamServiceCommand> queue;
    bool closed = false;
};

// TEAM_SERVICE_COMMANDS: set at most once per process. The manager owns the channel; should its
// runtime go away without the manager's own end, the channel goes with it and sends fail.
struct CommandSlot {
    std::mutex mutex;
    // Stays true after the manager ends, which lets queue_team_service_mode tell "not started yet"
    // from "gone".
    bool registered = false;
    std::weak_ptr<CommandChannel> channel;
};
CommandSlot& team_service_commands() {
    static CommandSlot slot;
    return slot;
}

// Holds only the latest request: storing true and then false leaves false.
struct PendingMode {
    std::mutex mutex;
    std::optional<bool> mode;
};
PendingMode& pending_team_service_mode_store() {
    static PendingMode store;
    return store;
}

// The backend's runtime is an io_context, which the HTTP server is built on.
asio::io_context& io_context_of(const asio::any_io_executor& ex) {
    // The cast is unchecked, so the executor must belong to an io_context. A strand forwards the
    // query to its inner executor, so this also works for code on the manager's strand.
    return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// The origin rule is fixed when the app is built, which is why a mode change needs a new app and
// not just a new listener.
http::App team_app(const TeamState& team, bool lan_enabled) {
    http::CorsOptions cors;
    // Captured by value because the callback outlives this call. The header-text check comes
    // first, so is_allowed_origin sees only origins that passed it.
    cors.admit = [lan_enabled](std::string_view origin) {
        return origin_policy::is_header_text(origin) && origin_policy::is_allowed_origin(origin, lan_enabled);
    };
    cors.allow_methods = {"GET", "POST", "OPTIONS"};
    cors.allow_headers = {"*"};
    cors.allow_credentials = false;
    cors.allow_private_network = true;
    http::App app(server::team::team_routes(team));
    app.layer(http::cors_layer(std::move(cors))).layer(http::trace_layer()).on_exception(server::translate_app_error);
    return app;
}

// Everything one running server needs, moved out of the starting coroutine because serve() runs
// detached and outlives it.
struct ServerTask {
    asio::ip::tcp::acceptor acceptor;
    http::App app;
    // Cancelled by the TeamServiceInstance to stop this one server, whereas `token` ends the whole
    // service.
    CancellationToken stop_signal;
    CancellationToken finished;
    CancellationToken token;
    platform::AppHandle shell;
    TeamState team;
    // Kept for the error report, since the acceptor is moved into the server.
    std::uint16_t port;
    std::string scope;
    bool lan_enabled;
};

asio::awaitable<void> serve(std::shared_ptr<ServerTask> task) {
    // Filled in the handler and reported after it, because co_await is not allowed inside a catch
    // block.
    std::optional<std::string> failure;
    try {
        http::Server server(io_context_of(co_await asio::this_coro::executor), std::move(task->app));
        server.bind(std::move(task->acceptor));
        CancellationToken ended;
        server.on_stopped([ended] { ended.cancel(); });
        server.run();
        // Whichever comes first, the instance's own stop or the application's shutdown, leads to
        // the same orderly stop.
        co_await (task->stop_signal.cancelled() || task->token.cancelled());
        server.stop();
        // Waits for the stopped callback, so the server object is not destroyed while it is still
        // shutting down.
        co_await ended.cancelled();
    } catch (const std::exception& e) {
        failure = std::string("Team service error: ") + e.what();
    }
    if (failure) {
        std::fprintf(stderr, "[Velmor] %s\n", failure->c_str());
        co_await runtime_services::set_team_runtime(task->port, false, task->lan_enabled, "error", task->scope,
                                                    failure);
        co_await emit_team_runtime_event(task->shell, task->team, "error", task->scope, task->port,
                                         task->lan_enabled, failure);
    }
    // Reached after a normal stop and after a reported failure alike. The server was local to the
    // try block and is already destroyed, so whoever awaits stop() continues only after that.
    task->finished.cancel();
}

// Starts an instance as the manager does; a failure is reported and leaves no instance.
asio::awaitable<std::optional<TeamServiceInstance>> start_or_report(const platform::AppHandle& app,
                                                                    const TeamState& team,
                                                                    const CancellationToken& token,
                                                                    bool lan_enabled, std::string status,
                                                                    std::optional<std::string> message) {
    std::optional<std::string> failure;
    try {
        co_return co_await start_team_service_instance(app, team, token, lan_enabled, std::move(status),
                                                       std::move(message));
    } catch (const TeamServiceError& e) {
        // Only TeamServiceError becomes a report; other exception types pass through to the
        // caller.
        failure = e.what();
    }
    std::fprintf(stderr, "[Velmor] %s\n", failure->c_str());
    // No port was bound, so the preferred one is reported, marked unhealthy.
    co_await set_team_runtime_state(app, team, "error", team_preferred_port(), false, lan_enabled, failure);
    co_return std::nullopt;
}

asio::awaitable<void> manage(platform::AppHandle app, TeamState team, CancellationToken token,
                             std::optional<std::string> config_error) {
    auto noop = [] { server::team::transfer::cleanup_expired_cache_on_startup(); };
    // Awaited, so the first instance starts only once the expired cache has been cleaned up.
    co_await http::blocking(std::move(noop));
    server::team::admin::spawn_authority_peer_probe_loop(team);

    auto channel = std::make_shared<CommandChannel>(
        co_await asio::this_coro::executor);
    channel->self = channel;
    {
        auto& slot = team_service_commands();
        std::lock_guard lock(slot.mutex);
        if (!slot.registered) {
            slot.registered = true;
            slot.channel = channel;
        }
    }

    // Must come after the registration above. A mode requested earlier was stored under the slot's
    // mutex before `registered` became true, so it is found here; a later one goes to the channel.
    // Taking it first would leave a gap in which a request could be stored and missed.
    const auto pending = take_pending_team_service_mode();
    bool mode = false;
    {
        auto cfg = co_await team.config->read();
        // A pending request overrides the configuration: pending false with enabled true starts in
        // localhost mode. The service runs in either case; the flag only selects the scope.
        mode = pending.value_or(cfg->enabled);
    }
    std::optional<std::string> initial;
    // A configuration error is reported only when the configuration decided the mode. The server
    // still starts, but with status "error" and the error text as its message.
    if (!pending && config_error) initial = config_error;
    std::string initial_status = initial ? "error" : "ready";
    auto current = co_await start_or_report(app, team, token, mode, std::move(initial_status), std::move(initial));

    for (;;) {
        // Shutdown wins by index 0 and cancels the pending receive(). Commands are handled one at
        // a time, and one that repeats the current mode still restarts the server.
        auto next = co_await (token.cancelled() || channel->receive());
        if (next.index() == 0) break;
        auto command = std::get<1>(next);
        if (!command) break;
        mode = command->lan_enabled;
        if (current) {
            // Moved out first, so `current` is already empty while the stop is awaited. Waiting
            // for the old server to end gives the new one a chance at the same port instead of a
            // fallback.
            auto old = std::move(*current);
            current.reset();
            co_await old.stop();
        }
        current = co_await start_or_report(app, team, token, mode, "ready", std::nullopt);
    }
    // Closed before the final stop, so a mode requested during it is refused and its caller gets
    // an error.
    channel->close();
    if (current) co_await current->stop();
}

}  // namespace

// One above the backend's port, capped at the highest valid one: 8023 gives 8024, and 65535 stays
// 65535.
std::uint16_t team_preferred_port() {
    const unsigned backend = app_utils::backend_preferred_port();
    return static_cast<std::uint16_t>(std::min(backend + 1, 65535u));
}

TeamServiceInstance::TeamServiceInstance(CancellationToken stop_signal, CancellationToken finished)
    : stop_signal_(std::move(stop_signal)), finished_(std::move(finished)) {}

// A moved-from instance no longer owns the signal: its destructor must not stop the server.
TeamServiceInstance::TeamServiceInstance(TeamServiceInstance&& other) noexcept
    : stop_signal_(std::exchange(other.stop_signal_, std::nullopt)), finished_(other.finished_) {}

// Signals the server held so far to stop but does not wait for it; call stop() first when its end
// matters.
TeamServiceInstance& TeamServiceInstance::operator=(TeamServiceInstance&& other) noexcept {
    if (this != &other) {
        if (stop_signal_) stop_signal_->cancel();
        stop_signal_ = std::exchange(other.stop_signal_, std::nullopt);
        finished_ = other.finished_;
    }
    return *this;
}

// A destructor cannot await, so this only signals; the detached server task finishes on its own.
TeamServiceInstance::~TeamServiceInstance() {
    if (stop_signal_) stop_signal_->cancel();
}

// Resetting the signal makes a repeated call skip the cancel, yet it still waits until the server
// has finished.
asio::awaitable<void> TeamServiceInstance::stop() {
    if (stop_signal_) {
        stop_signal_->cancel();
        stop_signal_.reset();
    }
    co_await finished_.cancelled();
}

asio::awaitable<void> run_team_service_manager(platform::AppHandle app, TeamState team, CancellationToken token,
                                               std::optional<std::string> config_error) {
    // On a strand of its own, so the command queue's wake-ups are ordered with its waits.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Awaiting the spawned coroutine keeps the caller suspended until the manager ends and passes
    // its exceptions on.
    co_await asio::co_spawn(strand, manage(std::move(app), std::move(team), std::move(token), std::move(config_error)),
                            asio::use_awaitable);
}

void queue_team_service_mode(bool lan_enabled) {
    std::shared_ptr<CommandChannel> channel;
    {
        auto& slot = team_service_commands();
        std::lock_guard lock(slot.mutex);
        if (!slot.registered) {
            // Stored while the slot's mutex is held, so the manager cannot register and take the
            // pending mode in between. The lock order is slot first, then store.
            store_pending_team_service_mode(lan_enabled);
            return;
        }
        channel = slot.channel.lock();
    }
    // The channel is gone or closed: the mode is kept in the pending store, and the caller still
    // gets the exception.
    if (!channel || !channel->send(TeamServiceCommand{lan_enabled})) {
        store_pending_team_service_mode(lan_enabled);
        throw TeamServiceError(std::string(UNAVAILABLE));
    }
}

void store_pending_team_service_mode(bool lan_enabled) {
    auto& store = pending_team_service_mode_store();
    std::lock_guard lock(store.mutex);
    store.mode = lan_enabled;
}

std::optional<bool> take_pending_team_service_mode() {
    auto& store = pending_team_service_mode_store();
    std::lock_guard lock(store.mutex);
    return std::exchange(store.mode, std::nullopt);
}

asio::awaitable<TeamServiceInstance> start_team_service_instance(platform::AppHandle app, TeamState team,
                                                                  CancellationToken token, bool lan_enabled,
                                                                  std::string status,
                                                                  std::optional<std::string> message) {
    const auto scope = scope_of(lan_enabled);
    const auto ip = lan_enabled ? asio::ip::address(asio::ip::address_v4::any())
                                : asio::ip::address(asio::ip::address_v4::loopback());
    auto router = team_app(team, lan_enabled);
    const auto preferred = team_preferred_port();
    auto executor = co_await asio::this_coro::executor;
    std::optional<app_utils::BoundListener> bound;
    std::string bind_error;
    try {
        bound.emplace(app_utils::bind_reusable_port_in_range(executor, ip, preferred, TEAM_PORT_SPAN));
    } catch (const std::system_error& e) {
        bind_error = e.what();
    }
    if (!bound)
        throw TeamServiceError(fmt::format(
            "Failed to start team service in {} mode. Preferred port {} is unavailable and fallback ports were "
            "exhausted: {}",
            scope, preferred, bind_error));

    const std::uint16_t port = bound->address.port();
    // Stored before the discovery calls, so they run with the port actually bound, which may
    // differ from the preferred one.
    co_await team.set_local_port(port);
    co_await team.update_discovery_config();
    co_await team.ensure_discovery_started();

    // A caller's message means there is something to report; without one the service is ready.
    if (!message) {
        // A fallback port still counts as ready and healthy; only the message mentions it. When
        // the caller passed a message, its status and text stay and the fallback is not reported.
        status = "ready";
        if (bound->fallback)
            message = fmt::format("Team service fallback to port {} after trying {}", port,
                                  app_utils::format_ports(bound->ports_tried));
    }
    const bool healthy = status == "ready";
    // Awaited before the server task is spawned, so a failure reported by serve() comes later and
    // is not overwritten by this "ready".
    co_await set_team_runtime_state(app, team, status, port, healthy, lan_enabled, message);
    std::printf("[Velmor] Team service started on http://127.0.0.1:%u (scope: %s, status: %s)\n", unsigned(port),
                scope.c_str(), status.c_str());
    // Flushed because stdout is usually block-buffered when it is not a terminal.
    std::fflush(stdout);

    // The task and the returned instance hold copies of both tokens: the instance cancels
    // stop_signal, and the task answers through finished.
    CancellationToken stop_signal;
    CancellationToken finished;
    auto task = std::make_shared<ServerTask>(ServerTask{std::move(bound->acceptor), std::move(router), stop_signal,
                                                        finished, std::move(token), app, team, port, scope,
                                                        lan_enabled});
    // Nothing awaits the detached task directly; `finished` is how its end becomes known.
    asio::co_spawn(executor, serve(std::move(task)), asio::detached);
    co_return TeamServiceInstance(std::move(stop_signal), std::move(finished));
}

asio::awaitable<void> set_team_runtime_state(const platform::AppHandle& app, const TeamState& team,
                                             std::string status, std::uint16_t port, bool healthy,
                                             bool lan_enabled, std::optional<std::string> message) {
    const auto scope = scope_of(lan_enabled);
    // Recorded before the event goes out, so a listener that reacts by reading the state finds the
    // new values.
    co_await runtime_services::set_team_runtime(port, healthy, lan_enabled, status, scope, message);
    co_await emit_team_runtime_event(app, team, std::move(status), scope, port, lan_enabled, std::move(message));
}

asio::awaitable<void> emit_team_runtime_event(const platform::AppHandle& app, const TeamState& team,
                                              std::string status, std::string bind_scope, std::uint16_t port,
                                              bool lan_enabled, std::optional<std::string> message) {
    std::string ip;
    {
        // The address is copied so that the read guard is released before the event is built and
        // emitted.
        auto guard = co_await team.local_ip->read();
        ip = *guard;
    }
    detail::EventPayload payload{std::move(bind_scope), lan_enabled, std::move(ip), std::move(message), port,
                         std::move(status)};
    (void)app.emit(TEAM_EVENT, json::write(payload));
}

}  // namespace velmor::app::team_service_runtime

