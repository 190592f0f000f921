// TeamState: the team service's shared state, a cheap handle copied into the team server, its
// routes and the team service runtime; copies share every part. All members are safe to use from
// any thread of the backend's runtime (the locks are asynchronous).
//
// This is the part the runtime needs: the configuration, the local address and port, and the
// discovery switch. Peers, messages, transfers and the discovery service itself come with the
// team collaboration modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/async_lock.hpp"
#include "server/team/team_config.hpp"

namespace velmor::server::team::team_state {

class TeamState {
public:
    TeamState(TeamConfig config, std::filesystem::path data_dir);

    const std::filesystem::path& data_dir() const { return *data_dir_; }

    // Stores the port the team server is bound to.
    boost::asio::awaitable<void> set_local_port(std::uint16_t port) const;
    // Hands the mode, name, key, address and port to discovery.
    boost::asio::awaitable<void> update_discovery_config() const;
    // Configures discovery and starts it the first time only.
    boost::asio::awaitable<void> ensure_discovery_started() const;

    std::shared_ptr<AsyncRwLock<TeamConfig>> config;
    std::shared_ptr<AsyncRwLock<std::string>> local_ip;  // this node's LAN address
    std::shared_ptr<AsyncRwLock<std::uint16_t>> local_port;
    std::shared_ptr<std::atomic<bool>> discovery_started;

private:
    std::shared_ptr<const std::filesystem::path> data_dir_;
};

// The first IPv4 address of an interface that is up and not loopback; "127.0.0.1" without one.
std::string choose_local_ip();

}  // namespace velmor::server::team::team_state

namespace velmor::server::team {
using team_state::TeamState;
}
