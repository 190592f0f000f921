// Runtime services: the process-wide registry of where the two local HTTP services (the backend
// and the team service) listen and how they are doing, and the remote auth server's base URL.
// The backend thread and the team service runtime write the registry; desktop commands and the
// online-media code read it. Everything here is safe to call from any thread: the registry sits
// behind an asynchronous read-write lock (callers co_await), the base URL behind a plain one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/async_lock.hpp"

namespace velmor::app::runtime_services {

inline constexpr std::uint16_t BACKEND_PREFERRED_PORT = 8023;
inline constexpr std::uint16_t TEAM_PREFERRED_PORT = 8024;
inline constexpr std::string_view LOCAL_HOST = "127.0.0.1";

struct RuntimeServiceDescriptor {
    std::string host;
    std::uint16_t port = 0;
    std::string base_url;  // "http://127.0.0.1:<port>", also for a team service on all interfaces
    bool healthy = false;
    std::string status;    // "starting", "ready" or "error"
    std::optional<std::string> message;
    std::optional<std::string> error_code;
    std::string bind_scope;  // "localhost" or "lan"
    bool lan_enabled = false;

    // Not listening yet: healthy false, "starting", scope "localhost", LAN off.
    static RuntimeServiceDescriptor localhost(std::uint16_t port);
};

struct RuntimeServiceInfo {
    RuntimeServiceDescriptor backend;
    RuntimeServiceDescriptor team;
};

// A wait that ran out, or a refused remote auth URL; what() is the text for the interface.
struct RuntimeServiceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The process-wide registry, created on first use with both services "starting" on their
// preferred ports. Never reset.
server::AsyncRwLock<RuntimeServiceInfo>& runtime_info_store();

RuntimeServiceDescriptor backend_descriptor(std::uint16_t port, bool healthy, std::string_view status,
                                            std::optional<std::string> message,
                                            std::optional<std::string> error_code);

// Each write replaces one whole descriptor, so readers never see a mix of old and new fields.
boost::asio::awaitable<void> set_backend_runtime(std::uint16_t port, bool healthy, std::string status,
                                                 std::optional<std::string> message);
boost::asio::awaitable<void> set_backend_runtime_error(std::uint16_t port, std::string message,
                                                       std::string error_code);
boost::asio::awaitable<void> set_team_runtime(std::uint16_t port, bool healthy, bool lan_enabled,
                                              std::string status, std::string bind_scope,
                                              std::optional<std::string> message);

// The backend's base URL as it stands; "http://127.0.0.1:8023" until the backend is bound.
boost::asio::awaitable<std::string> backend_base_url();
boost::asio::awaitable<RuntimeServiceInfo> read_runtime_service_info();
// Polls every 50 ms until the backend is healthy or reports "error"; throws RuntimeServiceError
// "Timed out after <ms> ms while waiting for backend runtime service info" after `timeout`.
boost::asio::awaitable<RuntimeServiceInfo> wait_for_runtime_service_info(std::chrono::nanoseconds timeout);

// ---- Remote auth base URL (memory only) ------------------------------------------------------

// The stored base URL, if any.
std::optional<std::string> remote_auth_base_url();
// No value clears the store. A value is normalised first; a refused one leaves the store as it
// was and throws RuntimeServiceError with the reason. Returns what is now stored (no value for
// blank input).
std::optional<std::string> set_remote_auth_base_url(std::optional<std::string_view> value);
// Trimmed, "http://" put in front when no "://" is present, parsed; http or https with a host
// and no credentials; plain http only to a loopback host. The fragment and every trailing "/"
// are removed. No value for blank input; RuntimeServiceError for a refused one.
std::optional<std::string> normalize_remote_auth_base_url(std::string_view raw);

}  // namespace velmor::app::runtime_services

namespace velmor {
// One compact object; `message` and `errorCode` are left out when absent.
template <>
inline constexpr auto json::form<app::runtime_services::RuntimeServiceDescriptor> = json::record(
    json::field("host", &app::runtime_services::RuntimeServiceDescriptor::host),
    json::field("port", &app::runtime_services::RuntimeServiceDescriptor::port),
    json::field("baseUrl", &app::runtime_services::RuntimeServiceDescriptor::base_url),
    json::field("healthy", &app::runtime_services::RuntimeServiceDescriptor::healthy),
    json::field("status", &app::runtime_services::RuntimeServiceDescriptor::status),
    json::field("message", &app::runtime_services::RuntimeServiceDescriptor::message).skip_if_none(),
    json::field("errorCode", &app::runtime_services::RuntimeServiceDescriptor::error_code).skip_if_none(),
    json::field("bindScope", &app::runtime_services::RuntimeServiceDescriptor::bind_scope),
    json::field("lanEnabled", &app::runtime_services::RuntimeServiceDescriptor::lan_enabled));

template <>
inline constexpr auto json::form<app::runtime_services::RuntimeServiceInfo> = json::record(
    json::field("backend", &app::runtime_services::RuntimeServiceInfo::backend),
    json::field("team", &app::runtime_services::RuntimeServiceInfo::team));
}  // namespace velmor
