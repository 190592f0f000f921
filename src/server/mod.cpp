/*
 * Assembles the HTTP application for one of two runtime targets, the desktop app or the server
 * API. create_server_for_target starts the target's background work, merges its route groups with
 * the fixed status routes, attaches the state and wraps the result in CORS, body limit, tracing
 * and panic layers. The targets differ in their guard: server routes in the protected group pass a
 * session check, while the desktop app gets a local guard over the whole application. Exceptions
 * of known types are turned into JSON answers by translate_app_error.
 */
#include "server/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "app/origin_policy.hpp"
#include "http/blocking.hpp"
#include "http/layers.hpp"
#include "json/json.hpp"
#include "server/billing_store_reclaim.hpp"
#include "server/persistence_readiness.hpp"
#include "server/routes/route_tables.hpp"
#include "server/utils/error.hpp"

namespace velmor::server {
namespace {
namespace r = routes;

constexpr std::size_t SERVER_API_BODY_LIMIT = 536870912;  // 512 MiB

// Browsers refuse a cross-origin request carrying a custom header that the preflight answer does
// not list, so a new header sent by the front end has to be added here as well.
std::vector<std::string> cors_request_headers() {
    return {"content-type", "authorization", "accept", "x-request-id", "x-idempotency-key", "x-team-key",
            "x-velmor-mcp-window", "x-velmor-client-runtime", "x-velmor-device-fingerprint"};
}

// Used by both the CORS layer and the desktop's local guard, so a change here affects which pages
// may read answers and which may change state.
bool admit_origin(std::string_view origin) {
    return app::origin_policy::is_header_text(origin) && app::origin_policy::is_local_app_origin(origin);
}

http::Router fixed_routes(ServerRuntimeTarget target) {
    return http::Router()
        .get("/",
             [](http::Request&) -> asio::awaitable<http::Response> {
                 boost::json::object o;
                 o["status"] = "ok";
                 o["message"] = "Velmor Studio Pro API server";
                 o["hint"] = "The front end is served from the window shell's embedded assets";
                 co_return http::json_text(json::write_in_order(o));
             })
        .get("/healthz",
             [target](http::Request&) -> asio::awaitable<http::Response> {
                 boost::json::object o;
                 o["status"] = "ok";
                 o["target"] = runtime_target::as_str(target);
                 o["version"] = APP_VERSION;
                 co_return http::json_text(json::write_in_order(o));
             })
        .get("/readyz", [target](http::Request&) -> asio::awaitable<http::Response> {
            // The readiness check is handed to http::blocking instead of being called directly in
            // the coroutine, and its own status code is passed on, so a probe can judge by the
            // status alone.
            auto answer = co_await http::blocking([target] { return persistence::readiness(target); });
            co_return http::json_text(std::move(answer.body), answer.status);
        });
}

// The target is passed on where a route table depends on it. The relay path exists on both targets
// but with different handlers: relay_media_url here, server_api_relay_media_url in the server
// group.
http::Router desktop_main_group(ServerRuntimeTarget target) {
    return http::Router()
        .merge(r::project::project_routes())
        .merge(r::file::file_routes())
        .merge(r::reference_cache::reference_cache_routes())
        .merge(r::comfy::comfy_routes())
        .merge(r::llm::llm_routes())
        .merge(r::gateway::gateway_routes_for_target(target))
        .merge(http::Router().post("/velmor/online/relay_media_url", r::media_relay::relay_media_url))
        .merge(r::online_media::online_media_routes_for_target(target))
        .merge(http::Router().post("/velmor/interact/download_dropped", r::interact::download_dropped_media))
        .merge(r::preview::preview_routes())
        .merge(r::workflow::workflow_routes())
        .merge(r::workspace::workspace_routes())
        .merge(r::agent::agent_routes())
        .merge(r::mcp::mcp_app_routes());
}

http::Router desktop_side_group() {
    return http::Router()
        .merge(r::config::config_routes())
        .merge(r::file::filepicker_routes())
        .merge(r::mcp::mcp_endpoint_routes());
}

// Routes that need a session belong in this group, because session_auth_middleware is layered
// here; auth_routes and the fixed routes are merged beside it and do not get it from this call.
http::Router server_protected_group() {
    return http::Router()
        .merge(r::gateway::gateway_routes_for_target(ServerRuntimeTarget::ServerApi))
        .merge(http::Router().post("/velmor/online/relay_media_url", r::media_relay::server_api_relay_media_url))
        .merge(r::auth::auth_admin_routes())
        .merge(r::access_control::access_control_routes())
        .merge(r::provider_credentials::provider_credentials_routes())
        .merge(r::provider_credentials::provider_portrait_routes())
        .merge(r::provider_voices::provider_voice_routes())
        .merge(r::credential_leases::credential_lease_routes())
        .merge(r::billing::billing_routes())
        .merge(r::credit_management::credit_management_routes())
        .merge(r::auth::auth_account_routes())
        .merge(r::dreamina_usage::dreamina_usage_routes())
        .merge(http::Router().post("/velmor/admin/exports/core-archive", r::admin_exports::core_archive_export))
        .layer(r::auth::session_auth_middleware);
}

}  // namespace

// Rethrows the stored exception so that the catch clauses can sort it by type; the pointer must
// not be null. A std::filesystem::filesystem_error, for example, derives from std::system_error
// and goes through from_io. For any other type it returns nothing and leaves the answer to the
// caller.
std::optional<http::Response> translate_app_error(std::exception_ptr error) {
    auto respond = [](const AppError& e) { return http::json_text(e.body(), e.status()); };
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return respond(e);
    } catch (const json::Error& e) {
        return respond(AppError::from_json(e));
    } catch (const std::system_error& e) {
        return respond(AppError::from_io(e));
    } catch (...) {
        return std::nullopt;
    }
}

http::App create_server_for_target(AppState state, ServerRuntimeTarget target, boost::asio::any_io_executor executor) {
    const bool server_api = target == ServerRuntimeTarget::ServerApi;
    http::Router router;
    if (server_api) {
        auto interval = billing_store::read_u64_env("VELMOR_BILLING_RECLAIM_INTERVAL_SECS", 300);
        // An interval of 0 turns the task off, and since it is tested first, the started flag
        // stays unset. Otherwise exchange returns the old value, so a second server application in
        // the same process does not start another loop; the interval of the first one stays in
        // force.
        if (interval != 0 && !billing_store::RECLAIM_TASK_STARTED.exchange(true)) {
            asio::co_spawn(executor, billing_store::ensure_reservation_reclaim_running(std::chrono::seconds(interval)),
                           asio::detached);
        }
        router.merge(r::auth::auth_routes()).merge(server_protected_group());
    } else {
        r::agent::ensure_plan_run_cleanup_running(state, executor);
        r::reference_cache::ensure_reference_cache_maintenance_running(state, executor);
        router.merge(desktop_side_group()).merge(desktop_main_group(target));
    }
    router.merge(fixed_routes(target));
    // The state is attached once, after all groups have been merged into the router.
    router.with_state(state);

    http::CorsOptions cors;
    cors.admit = admit_origin;
    cors.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    cors.allow_headers = cors_request_headers();
    // Credentials are allowed cross-origin on the server API alone. Browsers then reject a
    // wildcard origin, which fits the check of each origin by admit_origin.
    cors.allow_credentials = server_api;
    // Browsers that enforce Private Network Access ask for this permission in the preflight before
    // a page may reach a loopback or local network address.
    cors.allow_private_network = true;

    http::App app(std::move(router));
    app.on_exception(translate_app_error);
    // The size limit is set for the server API alone; the desktop target passes no number.
    app.layer(http::cors_layer(std::move(cors)))
        .layer(http::body_limit_layer(server_api ? std::optional<std::size_t>(SERVER_API_BODY_LIMIT) : std::nullopt));
    if (!server_api) {
        // DNS rebinding and cross-site writes: only loopback hosts, and no state change from a
        // page the origin policy does not admit.
        app.layer(http::local_guard_layer(admit_origin));
    }
    app.layer(http::trace_layer()).layer(http::catch_panic_layer());
    return app;
}

}  // namespace velmor::server
