// The route tables of every route group, as the router assembly merges them. Each group's
// module defines its own function; groups not built yet answer with an empty table
// (route_tables_pending.cpp) until their module lands.
#pragma once

#include "http/router.hpp"
#include "server/runtime_target.hpp"
#include "server/state.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace velmor::server::routes {

namespace project { http::Router project_routes(); }
namespace file {
http::Router file_routes();
http::Router filepicker_routes();
}
namespace reference_cache {
http::Router reference_cache_routes();
// The first call starts the periodic cache maintenance on the executor; later calls do nothing.
void ensure_reference_cache_maintenance_running(AppState state, boost::asio::any_io_executor executor);
}
namespace comfy { http::Router comfy_routes(); }
namespace llm { http::Router llm_routes(); }
namespace gateway { http::Router gateway_routes_for_target(ServerRuntimeTarget target); }
namespace media_relay {
asio::awaitable<http::Response> relay_media_url(http::Request& req);
asio::awaitable<http::Response> server_api_relay_media_url(http::Request& req);
}
namespace online_media { http::Router online_media_routes_for_target(ServerRuntimeTarget target); }
namespace interact { asio::awaitable<http::Response> download_dropped_media(http::Request& req); }
namespace preview { http::Router preview_routes(); }
namespace workflow { http::Router workflow_routes(); }
namespace workspace { http::Router workspace_routes(); }
namespace agent {
http::Router agent_routes();
// The first call starts the periodic plan-run clean-up on the executor; later calls do nothing.
void ensure_plan_run_cleanup_running(AppState state, boost::asio::any_io_executor executor);
}
namespace mcp {
http::Router mcp_app_routes();
http::Router mcp_endpoint_routes();
}
namespace config { http::Router config_routes(); }
namespace auth {
http::Router auth_routes();
http::Router auth_admin_routes();
http::Router auth_account_routes();
// Places the caller's session record into the request or answers the refusal itself.
asio::awaitable<http::Response> session_auth_middleware(http::Request& req, http::Next next);
}
namespace access_control { http::Router access_control_routes(); }
namespace provider_credentials {
http::Router provider_credentials_routes();
http::Router provider_portrait_routes();
}
namespace provider_voices { http::Router provider_voice_routes(); }
namespace credential_leases { http::Router credential_lease_routes(); }
namespace billing { http::Router billing_routes(); }
namespace credit_management { http::Router credit_management_routes(); }
namespace dreamina_usage { http::Router dreamina_usage_routes(); }
namespace admin_exports { asio::awaitable<http::Response> core_archive_export(http::Request& req); }

}  // namespace velmor::server::routes
