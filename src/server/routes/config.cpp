// Configuration routes: read and change the desktop configuration, and read the server log.
// A change that moves the projects or output folder copies the old folders' contents in the
// background.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "json/json.hpp"
#include "server/routes/config_store.hpp"
#include "server/routes/route_tables.hpp"
#include "server/state.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::config {

// Reply to a successful POST. It carries the configuration after normalisation, so the client sees
// the values that were stored, which may differ from the ones it sent.
struct ConfigResponse {
    bool success = true;
    state::Config config;
};

struct ServerLogsQuery {
    std::uint64_t since = 0;
};

// Both members are taken from one call to the log, so total and lines describe the same reading of
// it.
struct ServerLogsResponse {
    std::vector<std::string> logs;
    std::uint64_t total = 0;
};

}  // namespace velmor::server::routes::config

namespace velmor {
namespace cfg = server::routes::config;
template <>
inline constexpr auto json::form<cfg::ConfigResponse> = json::record(
    json::field("success", &cfg::ConfigResponse::success), json::field("config", &cfg::ConfigResponse::config));
// Marked or_default so that a query may leave since out; the struct's initial value is 0.
template <>
inline constexpr auto json::form<cfg::ServerLogsQuery> = json::record(
    json::field("since", &cfg::ServerLogsQuery::since).or_default());
template <>
inline constexpr auto json::form<cfg::ServerLogsResponse> = json::record(
    json::field("logs", &cfg::ServerLogsResponse::logs), json::field("total", &cfg::ServerLogsResponse::total));
}  // namespace velmor

namespace velmor::server::routes::config {
namespace {
namespace storage = utils::storage;

// Replies with the bare configuration object, while the POST handler wraps the same object in
// ConfigResponse.
asio::awaitable<http::Response> get_config(http::Request& req) {
    const auto& state = req.state<AppState>();
    // The read guard is a temporary that ends with this statement, so the copy is serialised
    // without holding up writers.
    state::Config copy = *co_await state.config->read();
    co_return http::json_response(copy);
}

// Overlays the request on the given configuration. A body that is not an object changes nothing,
// and a key that is absent or not a string leaves its member alone: {"output_dir": "/x",
// "comfyui_url": 5} changes output_dir only. An empty string does count and clears the member.
void apply_string_fields(const boost::json::value& body, state::Config& config) {
    const auto* object = body.if_object();
    if (!object) return;
    struct Field {
        const char* key;
        std::string state::Config::*member;
    };
    // Only the keys in this table can be set by a POST; a new string setting has to be listed here
    // to become editable.
    static constexpr Field fields[] = {
        {"comfyui_url", &state::Config::comfyui_url},   {"comfyui_dir", &state::Config::comfyui_dir},
        {"workspace_dir", &state::Config::workspace_dir}, {"project_dir", &state::Config::project_dir},
        {"output_dir", &state::Config::output_dir},     {"startup_script", &state::Config::startup_script},
    };
    for (const auto& f : fields) {
        auto it = object->find(f.key);
        if (it != object->end() && it->value().is_string()) config.*f.member = std::string(it->value().get_string());
    }
}

// Runs on the blocking pool after the reply may already have gone out, so the log is the only
// place a failure shows. The two folders have separate try blocks: a failed projects copy does not
// stop the output copy.
void migrate_in_background(fs::path old_projects, fs::path new_projects, fs::path old_output, fs::path new_output) {
    try {
        migrate_storage_dir_contents(old_projects, new_projects, "projects");
    } catch (const std::exception& e) {
        SPDLOG_ERROR("[Velmor] Project storage migration failed: {}", e.what());
    }
    try {
        migrate_storage_dir_contents(old_output, new_output, "output");
    } catch (const std::exception& e) {
        SPDLOG_ERROR("[Velmor] Output storage migration failed: {}", e.what());
    }
}

// Changes a copy of the configuration under the write lock, saves it, then publishes it. The old
// and new folders are compared afterwards, without the lock.
asio::awaitable<http::Response> post_config(http::Request& req) {
    auto body = req.json<boost::json::value>();
    const auto& state = req.state<AppState>();
    state::Config previous;
    state::Config next;
    {
        // Held from reading the old values until the new ones are published, so two overlapping
        // POSTs cannot lose each other's changes.
        auto locked = co_await state.config->write();
        previous = *locked;
        next = previous;
        apply_string_fields(body, next);
        storage::normalize_workspace_config(next);
        // Written before it takes effect: a failed write leaves the running configuration as
        // the file still has it.
        try {
            // The captures are references into this coroutine's frame, which stays suspended until
            // the save has finished.
            co_await http::blocking([&] { save_config(state.data_dir(), next); });
        } catch (const std::system_error& e) {
            throw AppError::from_io(e);
        }
        *locked = next;
    }
    const auto& base = state.data_dir();
    // Both sides are worked out from the local copies, so a later POST cannot alter which folders
    // this change compares.
    auto old_projects = storage::get_projects_dir(previous, base);
    auto new_projects = storage::get_projects_dir(next, base);
    auto old_output = storage::get_app_output_dir(previous, base);
    auto new_output = storage::get_app_output_dir(next, base);
    // One moved folder is enough to start the job with both pairs; the unmoved pair returns early
    // inside the migration.
    if (!storage::same_path(old_projects, new_projects) || !storage::same_path(old_output, new_output)) {
        auto executor = co_await asio::this_coro::executor;
        // The reply does not wait for the copy. The paths are captured by value because this
        // handler's frame can be gone while the job still runs.
        asio::co_spawn(
            executor,
            [=]() -> asio::awaitable<void> {
                // Named, not a temporary: g++ 12 destroys a temporary with owning captures twice
                // inside a co_await expression.
                auto job = [=] { migrate_in_background(old_projects, new_projects, old_output, new_output); };
                co_await http::blocking(std::move(job));
            },
            asio::detached);
    }
    co_return http::json_response(ConfigResponse{true, next});
}

asio::awaitable<http::Response> get_server_logs(http::Request& req) {
    auto query = req.query<ServerLogsQuery>();
    auto slice = req.state<AppState>().server_logs->since(query.since);
    co_return http::json_response(ServerLogsResponse{std::move(slice.lines), slice.total});
}

}  // namespace

http::Router config_routes() {
    return http::Router()
        .get("/velmor/config", get_config)
        .post("/velmor/config", post_config)
        .get("/velmor/server_logs", get_server_logs);
}

}  // namespace velmor::server::routes::config
