// The HTTP face of the plan-run store: create, read, update and cancel agent plan runs under
// /velmor/workspace/agent_plan_runs. Each route resolves the workspace root and lays out the
// workspace folders first; the store does the rest. Handlers are safe to run concurrently.
#pragma once

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/routes/agent/plan_runs.hpp"

namespace velmor::server::routes::workspace {

struct AgentPlanRunResponse {
    bool success = true;
    agent::AgentPlanRun run;
};

asio::awaitable<http::Response> create_agent_plan_run_route(http::Request& req);
asio::awaitable<http::Response> get_agent_plan_run_route(http::Request& req);
asio::awaitable<http::Response> update_agent_plan_run_route(http::Request& req);
asio::awaitable<http::Response> cancel_agent_plan_run_route(http::Request& req);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::workspace::AgentPlanRunResponse> = json::record(
    json::field("success", &server::routes::workspace::AgentPlanRunResponse::success),
    json::field("run", &server::routes::workspace::AgentPlanRunResponse::run));
}  // namespace velmor::json
