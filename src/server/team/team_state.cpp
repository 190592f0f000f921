/*
 * Builds the state that all copies of a TeamState share and picks the address it starts with. The
 * address is chosen once, during construction, while the port starts at 8024 and is replaced
 * through set_local_port. Starting discovery awaits the configuration update first and then sets
 * the shared flag.
 */
#include "server/team/team_state.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace velmor::server::team::team_state {
namespace asio = boost::asio;

TeamState::TeamState(TeamConfig cfg, std::filesystem::path data_dir)
    : config(std::make_shared<AsyncRwLock<TeamConfig>>(std::move(cfg))),
      local_ip(std::make_shared<AsyncRwLock<std::string>>(choose_local_ip())),
      local_port(std::make_shared<AsyncRwLock<std::uint16_t>>(8024)),
      discovery_started(std::make_shared<std::atomic<bool>>(false)),
      data_dir_(std::make_shared<const std::filesystem::path>(std::move(data_dir))) {}

asio::awaitable<void> TeamState::set_local_port(std::uint16_t port) const {
    // The guard lives until the coroutine ends, so the store happens under the write lock.
    auto guard = co_await local_port->write();
    *guard = port;
}

asio::awaitable<void> TeamState::update_discovery_config() const {
    // No discovery service in this build: nothing listens for the values yet.
    co_return;
}

asio::awaitable<void> TeamState::ensure_discovery_started() const {
    co_await update_discovery_config();
    bool expected = false;
    // Changes false to true once; later calls, from other copies too, find true and leave it.
    discovery_started->compare_exchange_strong(expected, true);
}

std::string choose_local_ip() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string chosen = "127.0.0.1";
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            chosen = text;
            break;
        }
    }
    // The break above leads here too, so the list is freed on each path after getifaddrs
    // succeeded; chosen is a copy of the text.
    freeifaddrs(list);
    return chosen;
}

}  // namespace velmor::server::team::team_state
