// TeamConfig: the content of team_config.json (LAN mode switch, this node's name, the team key,
// the known peers and the shared folders), with its JSON form. Plain values; the two folder
// helpers touch the disk and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace velmor::server::team {

struct TeamPeerConfig {
    std::string name;
    std::string ip;
    std::uint16_t port = 0;
};

struct SharedFolder {
    std::string id;
    std::string name;
    std::string path;
    bool enabled = false;
};

struct TeamConfig {
    bool enabled = false;  // LAN mode
    std::string local_name;
    std::string team_key;  // empty: no key configured
    std::vector<TeamPeerConfig> known_peers;
    std::vector<SharedFolder> shared_folders;
    std::optional<std::string> transfer_cache_dir;  // kept and written back; never used as the folder

    // LAN mode off, this machine's name (else "Velmor Studio"), no key, no peers, no shares.
    static TeamConfig defaults();

    // `team_received` and `team_transfers` in `data_dir`, created when missing. Throw
    // std::system_error.
    static std::filesystem::path ensure_team_received_dir(const std::filesystem::path& data_dir);
    static std::filesystem::path ensure_transfer_cache_dir(const std::filesystem::path& data_dir);
};

}  // namespace velmor::server::team

namespace velmor {
template <>
inline constexpr auto json::form<server::team::TeamPeerConfig> = json::record(
    json::field("name", &server::team::TeamPeerConfig::name), json::field("ip", &server::team::TeamPeerConfig::ip),
    json::field("port", &server::team::TeamPeerConfig::port));

template <>
inline constexpr auto json::form<server::team::SharedFolder> = json::record(
    json::field("id", &server::team::SharedFolder::id), json::field("name", &server::team::SharedFolder::name),
    json::field("path", &server::team::SharedFolder::path),
    json::field("enabled", &server::team::SharedFolder::enabled));

// Unknown keys are skipped; the two lists may be absent but not null.
template <>
inline constexpr auto json::form<server::team::TeamConfig> = json::record(
    json::field("enabled", &server::team::TeamConfig::enabled),
    json::field("local_name", &server::team::TeamConfig::local_name),
    json::field("team_key", &server::team::TeamConfig::team_key),
    json::field("known_peers", &server::team::TeamConfig::known_peers).or_default(),
    json::field("shared_folders", &server::team::TeamConfig::shared_folders).or_default(),
    json::field("transfer_cache_dir", &server::team::TeamConfig::transfer_cache_dir).or_default());
}  // namespace velmor
