/*
 * Connects the plan-run routes to the store in `agent`. Each handler reads its input, obtains a
 * prepared workspace root, calls the store and wraps the run it gets back as JSON. Reading the
 * input comes first, so a request that fails there leaves the workspace folders untouched.
 */
#include "server/routes/workspace/plan_runs.hpp"

#include "http/blocking.hpp"
#include "server/routes/workspace/route_support.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::workspace {

namespace {

// Awaits the scaffold before handing out the root, so the store is not called until the folders
// are laid out.
asio::awaitable<std::filesystem::path> prepared_root(http::Request& req) {
    auto root = co_await support::request_workspace_root(req);
    if (!root) throw AppError::bad_request(support::NO_UNIFIED_WORKSPACE);
    co_await support::ensure_scaffold(*root);
    co_return *root;
}

// Shared by the routes that name an existing run: an empty result from the store becomes a
// not-found error carrying the id.
http::Response run_response(std::optional<agent::AgentPlanRun> run, const std::string& id) {
    if (!run) throw AppError::not_found("未找到计划任务：" + id);
    return http::json_response(AgentPlanRunResponse{true, std::move(*run)});
}

}  // namespace

asio::awaitable<http::Response> create_agent_plan_run_route(http::Request& req) {
    auto request = req.json<agent::CreateAgentPlanRunRequest>();
    auto root = co_await prepared_root(req);
    // The job refers to locals of this coroutine, which live in its frame while it is suspended.
    auto job = [&] { return agent::create_agent_plan_run_from_root(root, request); };
    auto run = co_await http::blocking(std::move(job));
    co_return http::json_response(AgentPlanRunResponse{true, std::move(run)});
}

asio::awaitable<http::Response> get_agent_plan_run_route(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto root = co_await prepared_root(req);
    auto job = [&] { return agent::load_agent_plan_run_from_root(root, id); };
    auto run = co_await http::blocking(std::move(job));
    co_return run_response(std::move(run), id);
}

asio::awaitable<http::Response> update_agent_plan_run_route(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto request = req.json<agent::UpdateAgentPlanRunRequest>();
    auto root = co_await prepared_root(req);
    auto update = agent::update_agent_plan_run_from_root(std::move(root), id, request);
    auto run = co_await std::move(update);
    co_return run_response(std::move(run), id);
}

asio::awaitable<http::Response> cancel_agent_plan_run_route(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto root = co_await prepared_root(req);
    // Update and cancel return awaitables, so they are awaited directly instead of going to the
    // blocking pool. An asio awaitable is move-only and does not start until awaited, hence the
    // `std::move` below.
    auto cancel = agent::cancel_agent_plan_run_from_root(root, id);
    auto run = co_await std::move(cancel);
    co_return run_response(std::move(run), id);
}

}  // namespace velmor::server::routes::workspace
