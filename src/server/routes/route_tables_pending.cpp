// Route groups whose modules have not landed yet answer with empty tables; each group's module
// replaces its entry here when it arrives.
#include <boost/json.hpp>

#include "http/response.hpp"
#include "server/routes/route_tables.hpp"

namespace velmor::server::routes {
namespace {
// Stands in for handlers that return a response, where an empty table is not possible. The request
// is not read, and the 404 has no body.
asio::awaitable<http::Response> not_found(http::Request&) { co_return http::empty(404); }
}  // namespace

namespace comfy { http::Router comfy_routes() { return {}; } }
namespace llm { http::Router llm_routes() { return {}; } }
namespace gateway { http::Router gateway_routes_for_target(ServerRuntimeTarget) { return {}; } }
namespace media_relay {
// Passes on the awaitable of not_found without being a coroutine itself; the caller's co_await
// runs it.
asio::awaitable<http::Response> relay_media_url(http::Request& req) { return not_found(req); }
asio::awaitable<http::Response> server_api_relay_media_url(http::Request& req) { return not_found(req); }
}
namespace online_media { http::Router online_media_routes_for_target(ServerRuntimeTarget) { return {}; } }
namespace interact { asio::awaitable<http::Response> download_dropped_media(http::Request& req) { return not_found(req); } }
namespace preview { http::Router preview_routes() { return {}; } }
namespace workflow { http::Router workflow_routes() { return {}; } }
namespace agent {
// An empty table adds no handler when the router assembly merges it, yet the assembly can call
// every group in the same way.
http::Router agent_routes() { return {}; }
}
namespace mcp {
http::Router mcp_app_routes() { return {}; }
http::Router mcp_endpoint_routes() { return {}; }
}
namespace auth {
// With no route in this group there is no login to offer, which matches the middleware below
// refusing every request.
http::Router auth_routes() { return {}; }
http::Router auth_admin_routes() { return {}; }
http::Router auth_account_routes() { return {}; }
// Without an auth store no session can be found, so every caller is signed out.
asio::awaitable<http::Response> session_auth_middleware(http::Request&, http::Next) {
    // Neither the request nor the next handler is used, so nothing behind this middleware runs and
    // no session record is ever placed in the request.
    boost::json::object body;
    body["success"] = false;
    body["error"] = "Login required.";
    // A fixed code lets a client recognise the refusal without comparing the message text.
    body["code"] = "auth_required";
    co_return http::json_text(boost::json::serialize(body), 401);
}
}
namespace access_control { http::Router access_control_routes() { return {}; } }
namespace provider_credentials {
// Both tables of this group are empty, but they stay separate functions because the header
// declares them so.
http::Router provider_credentials_routes() { return {}; }
http::Router provider_portrait_routes() { return {}; }
}
namespace provider_voices { http::Router provider_voice_routes() { return {}; } }
namespace credential_leases { http::Router credential_lease_routes() { return {}; } }
namespace billing { http::Router billing_routes() { return {}; } }
namespace credit_management { http::Router credit_management_routes() { return {}; } }
namespace dreamina_usage { http::Router dreamina_usage_routes() { return {}; } }
namespace admin_exports { asio::awaitable<http::Response> core_archive_export(http::Request& req) { return not_found(req); } }

}  // namespace velmor::server::routes
