// The team service runtime: a manager task on the backend's runtime that owns the one running
// team server, starts it once the backend is up, restarts it on every LAN-mode command, records
// its state in the runtime service registry and as the "team-local-ip" event, and stops it when
// the backend's token is cancelled.
//
// Mode off listens on 127.0.0.1 (scope "localhost"), on listens on 0.0.0.0 (scope "lan"); ports
// 8024 to 8048. queue_team_service_mode and the pending-mode functions are safe from any thread
// and never wait for the manager; the rest run on the backend's runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/cancellation.hpp"
#include "platform/window_shell.hpp"
#include "server/team/team_state.hpp"

namespace velmor::app::team_service_runtime {

inline constexpr std::uint16_t TEAM_PORT_SPAN = 24;
inline constexpr std::string_view TEAM_EVENT = "team-local-ip";

// 8024, or one above the backend's test-seam port when VELMOR_BACKEND_PORT_BASE is set, so that
// parallel test processes keep to their own ports.
std::uint16_t team_preferred_port();

// A refused start or an unavailable manager; what() is the text reported.
struct TeamServiceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TeamServiceCommand {
    bool lan_enabled = false;
};

// One running team server. Dropping it without stop() also tells its server to stop.
class TeamServiceInstance {
public:
    TeamServiceInstance(CancellationToken stop_signal, CancellationToken finished);
    TeamServiceInstance(TeamServiceInstance&& other) noexcept;
    TeamServiceInstance& operator=(TeamServiceInstance&& other) noexcept;
    ~TeamServiceInstance();

    // Signals the server to stop and waits, without a time limit, until it has ended.
    boost::asio::awaitable<void> stop();

private:
    std::optional<CancellationToken> stop_signal_;
    CancellationToken finished_;
};

// The manager; spawned once by the backend thread after the backend is listening, with the
// error text that loading team_config.json produced, if any.
boost::asio::awaitable<void> run_team_service_manager(platform::AppHandle app, server::team::TeamState team,
                                                      CancellationToken token,
                                                      std::optional<std::string> config_error);

// Hands a new mode to the manager (without waiting for the restart), or keeps it as pending when
// no manager has started yet. Throws TeamServiceError "Team service manager is unavailable" when
// the manager has ended; the mode then stays pending.
void queue_team_service_mode(bool lan_enabled);
void store_pending_team_service_mode(bool lan_enabled);
std::optional<bool> take_pending_team_service_mode();

// Binds, records the state and spawns the server task. With a message, the state reported is
// `status` with that message; without one, "ready" with the fallback note if any. Throws
// TeamServiceError when no port can be bound.
boost::asio::awaitable<TeamServiceInstance> start_team_service_instance(platform::AppHandle app,
                                                                         server::team::TeamState team,
                                                                         CancellationToken token, bool lan_enabled,
                                                                         std::string status,
                                                                         std::optional<std::string> message);

// The registry's team descriptor, then the event.
boost::asio::awaitable<void> set_team_runtime_state(const platform::AppHandle& app,
                                                    const server::team::TeamState& team, std::string status,
                                                    std::uint16_t port, bool healthy, bool lan_enabled,
                                                    std::optional<std::string> message);

// "team-local-ip" with {bindScope, enabled, ip, message, port, status}; a failure to emit is
// ignored.
boost::asio::awaitable<void> emit_team_runtime_event(const platform::AppHandle& app,
                                                     const server::team::TeamState& team, std::string status,
                                                     std::string bind_scope, std::uint16_t port, bool lan_enabled,
                                                     std::optional<std::string> message);

}  // namespace velmor::app::team_service_runtime
