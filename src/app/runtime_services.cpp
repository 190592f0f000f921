/*
 * Keeps two pieces of process-wide state: the descriptors of the backend and team services, and
 * the base URL of a remote sign-in server. Writers build and log a complete descriptor, then take
 * the asynchronous write lock just to move it in; readers copy out under the read lock. A waiter
 * polls those copies until the backend is healthy or has failed. The remote URL is normalised
 * before it is stored, so what is read back has already passed the scheme, host and credential
 * rules.
 */
#include "app/runtime_services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <spdlog/spdlog.h>

#include "server/utils/storage.hpp"

namespace velmor::app::runtime_services {
namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

std::string local_base_url(std::uint16_t port) { return fmt::format("http://{}:{}", LOCAL_HOST, port); }

// Each change is logged: on this platform the log is how a person or a test sees the services.
void log_descriptor(std::string_view service, const RuntimeServiceDescriptor& d) {
    SPDLOG_INFO("[RuntimeServices] {} {}", service, json::write(d));
}

struct RemoteAuthStore {
    std::shared_mutex mutex;
    std::optional<std::string> value;
};

RemoteAuthStore& remote_auth_base_url_store() {
    static RemoteAuthStore store;
    return store;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_loopback_host(const urls::url_view& url, std::string_view host) {
    // Not "*.localhost": the system resolver may send such names to DNS.
    if (host == "localhost") return true;
    if (url.host_type() == urls::host_type::ipv4) return url.host_ipv4_address().to_bytes()[0] == 127;
    if (url.host_type() == urls::host_type::ipv6) return url.host_ipv6_address().is_loopback();
    return false;
}

[[noreturn]] void refuse(const char* text) { throw RuntimeServiceError(text); }

}  // namespace

RuntimeServiceDescriptor RuntimeServiceDescriptor::localhost(std::uint16_t port) {
    return backend_descriptor(port, false, "starting", std::nullopt, std::nullopt);
}

server::AsyncRwLock<RuntimeServiceInfo>& runtime_info_store() {
    static server::AsyncRwLock<RuntimeServiceInfo> store(RuntimeServiceInfo{
        RuntimeServiceDescriptor::localhost(BACKEND_PREFERRED_PORT),
        RuntimeServiceDescriptor::localhost(TEAM_PREFERRED_PORT)});
    return store;
}

RuntimeServiceDescriptor backend_descriptor(std::uint16_t port, bool healthy, std::string_view status,
                                            std::optional<std::string> message,
                                            std::optional<std::string> error_code) {
    // The values are positional and must follow the field order of RuntimeServiceDescriptor;
    // swapping message and error_code would still compile.
    return RuntimeServiceDescriptor{std::string(LOCAL_HOST), port,       local_base_url(port),
                                    healthy,                 std::string(status), std::move(message),
                                    std::move(error_code),   "localhost", false};
}

asio::awaitable<void> set_backend_runtime(std::uint16_t port, bool healthy, std::string status,
                                          std::optional<std::string> message) {
    auto d = backend_descriptor(port, healthy, status, std::move(message), std::nullopt);
    // Logged before the lock is awaited: d is moved from under the lock, and logging needs no
    // exclusive access.
    log_descriptor("backend", d);
    auto guard = co_await runtime_info_store().write();
    guard->backend = std::move(d);
}

asio::awaitable<void> set_backend_runtime_error(std::uint16_t port, std::string message, std::string error_code) {
    auto d = backend_descriptor(port, false, "error", std::move(message), std::move(error_code));
    log_descriptor("backend", d);
    auto guard = co_await runtime_info_store().write();
    guard->backend = std::move(d);
}

asio::awaitable<void> set_team_runtime(std::uint16_t port, bool healthy, bool lan_enabled, std::string status,
                                       std::string bind_scope, std::optional<std::string> message) {
    // Host and base URL stay on the loopback address even with lan_enabled set; only bind_scope
    // and lan_enabled tell of the wider binding.
    RuntimeServiceDescriptor d{std::string(LOCAL_HOST), port,         local_base_url(port),
                               healthy,                 std::move(status), std::move(message),
                               std::nullopt,            std::move(bind_scope), lan_enabled};
    log_descriptor("team", d);
    auto guard = co_await runtime_info_store().write();
    guard->team = std::move(d);
}

asio::awaitable<std::string> backend_base_url() {
    auto guard = co_await runtime_info_store().read();
    co_return guard->backend.base_url;
}

asio::awaitable<RuntimeServiceInfo> read_runtime_service_info() {
    auto guard = co_await runtime_info_store().read();
    // Copies the whole pair while the guard is held, so the caller gets both descriptors from one
    // moment and keeps no lock.
    co_return *guard;
}

asio::awaitable<RuntimeServiceInfo> wait_for_runtime_service_info(std::chrono::nanoseconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    // The timer runs on the awaiting coroutine's own executor, so waiting suspends the coroutine
    // and blocks no thread.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto snapshot = co_await read_runtime_service_info();
        if (snapshot.backend.healthy || snapshot.backend.status == "error") co_return snapshot;
        // The test follows a read, so a zero time-out still looks once, and a healthy result seen
        // late is returned rather than refused. With 120 ms, reads fall at about 0, 50, 100 and
        // 150 ms, and the last one ends in the error.
        if (std::chrono::steady_clock::now() - started >= timeout) break;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
    // The time-out's own value, not the time actually spent.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    throw RuntimeServiceError(fmt::format("Timed out after {} ms while waiting for backend runtime service info", ms));
}

std::optional<std::string> remote_auth_base_url() {
    auto& store = remote_auth_base_url_store();
    std::shared_lock lock(store.mutex);
    return store.value;
}

std::optional<std::string> set_remote_auth_base_url(std::optional<std::string_view> value) {
    std::optional<std::string> normalized;
    // Normalising before the lock is taken means a refusal throws with the store untouched, and
    // readers are not held up by parsing.
    if (value) normalized = normalize_remote_auth_base_url(*value);
    auto& store = remote_auth_base_url_store();
    std::unique_lock lock(store.mutex);
    store.value = normalized;
    return normalized;
}

std::optional<std::string> normalize_remote_auth_base_url(std::string_view raw) {
    auto trimmed = server::utils::storage::trim_white_space(raw);
    if (trimmed.empty()) return std::nullopt;
    // Without the prefix, localhost:9000 would parse with localhost as its scheme.
    std::string text = trimmed.find("://") == std::string_view::npos ? "http://" + std::string(trimmed)
                                                                       : std::string(trimmed);

    // The parsed view points into text, so text must stay alive and unchanged until the function
    // returns.
    auto parsed = urls::parse_uri(text);
    if (!parsed) refuse("Remote auth server URL is invalid.");
    const urls::url_view& url = *parsed;
    const std::string scheme = ascii_lower(url.scheme());
    const std::string host = ascii_lower(url.encoded_host());
    // What a browser's URL parser refuses: http(s) without a host, encoded or oversized parts.
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (special && (!url.has_authority() || host.empty())) refuse("Remote auth server URL is invalid.");
    if (host.find('%') != std::string::npos) refuse("Remote auth server URL is invalid.");
    // The length test comes first so that std::stoul sees at most five digits and cannot overflow.
    if (url.has_port() && !url.port().empty() && (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535))
        refuse("Remote auth server URL is invalid.");

    // The order of the tests decides the message: ws with a host passes those above and is refused
    // here for its scheme.
    if (scheme != "http" && scheme != "https") refuse("Remote auth server URL must use http or https.");
    if (host.empty()) refuse("Remote auth server URL must include a host.");
    if (!url.encoded_user().empty() || !url.encoded_password().empty())
        refuse("Remote auth server URL must not include credentials.");
    // Sign-in secrets travel to this server: in the clear only when they never leave the machine.
    if (scheme == "http" && !is_loopback_host(url, host))
        refuse("Remote auth server URL must use https unless it points to this computer.");

    std::string out = scheme + "://" + host;
    // The default port is dropped: 443 goes with https but stays with http.
    const bool default_port = url.port() == (scheme == "http" ? "80" : "443");
    if (url.has_port() && !url.port().empty() && !default_port) out += ":" + std::string(url.port());
    urls::url path_only;
    path_only.set_encoded_path(url.encoded_path());
    path_only.normalize_path();
    std::string path(path_only.encoded_path());
    // An empty path becomes a slash so that a query does not follow the host directly. Worked
    // through, LOCALHOST:80/a/../api/ gains the http scheme, has its host lowered, loses port 80,
    // has its path reduced to /api/ and, after the last trim, ends in localhost/api.
    out += path.empty() ? "/" : path;
    if (url.has_query()) out += "?" + std::string(url.encoded_query());
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace velmor::app::runtime_services
