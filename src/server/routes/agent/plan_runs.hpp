// The plan-run store: one folder per approved agent plan run in `agent-files/plans` under the
// workspace root, holding the record as `run.json` (replaced atomically) and a Chinese Markdown
// rendering as `README.md` (written in place). It owns the record and request forms, the id
// rule, step normalisation, the update merge rules and the process-wide update lock.
//
// Create, load and write block (run them on the blocking pool) and take no lock: a new run has
// a fresh random id and `run.json` is replaced atomically. Update and cancel are coroutines that
// hold PLAN_RUN_UPDATE_LOCK from before the load until the write finished, so two updates never
// interleave. Everything is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/async_lock.hpp"

namespace velmor::server::routes::agent {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct AgentPlanRunStepState {
    std::uint8_t step = 0;
    std::string title;
    std::string status;
    std::optional<std::string> message;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
};

struct AgentPlanRunFailure {
    std::optional<std::uint8_t> step;
    std::string item_id;
    std::string item_label;
    std::string reason;
    std::uint32_t retry_count = 0;
};

struct AgentPlanDecisionOption {
    std::string id;
    std::string label;
    std::optional<std::string> description;
};

struct AgentPlanAwaitingDecision {
    std::string decision_id;
    std::string kind;
    std::string prompt;
    std::vector<AgentPlanDecisionOption> options;
};

struct AgentPlanDecisionRecord {
    std::string decision_id;
    std::string kind;
    std::string option_id;
    std::string label;
    std::optional<std::string> message;
    std::string created_at;
};

struct AgentPlanRun {
    std::string plan_run_id;
    std::string workflow_id;
    std::string title;
    std::string goal;
    std::string status;
    std::vector<std::uint8_t> selected_steps;
    std::vector<AgentPlanRunStepState> step_states;
    std::vector<std::string> job_ids;
    std::vector<AgentPlanRunFailure> failures;
    std::uint32_t retry_count = 0;
    bool cancel_requested = false;
    std::optional<AgentPlanAwaitingDecision> awaiting_decision;
    std::vector<AgentPlanDecisionRecord> decisions;
    std::vector<std::string> custom_requirements;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> report;
};

// A step as a client asks for it; read only.
struct AgentPlanRunStepInput {
    std::uint8_t step = 0;
    std::string title;
};

struct CreateAgentPlanRunRequest {
    std::string workflow_id;
    std::string title;
    std::string goal;
    std::vector<AgentPlanRunStepInput> steps;
    std::vector<std::uint8_t> selected_steps;
};

// Every member absent (or null) leaves that part of the run unchanged.
struct UpdateAgentPlanRunRequest {
    std::optional<std::string> status;
    std::optional<std::vector<std::uint8_t>> selected_steps;
    std::optional<std::vector<AgentPlanRunStepState>> step_states;
    std::optional<std::vector<std::string>> job_ids;
    std::optional<std::vector<AgentPlanRunFailure>> failures;
    std::optional<std::uint32_t> retry_count;
    std::optional<bool> cancel_requested;
    std::optional<AgentPlanAwaitingDecision> awaiting_decision;
    std::optional<bool> clear_awaiting_decision;
    std::optional<std::vector<AgentPlanDecisionRecord>> decisions;
    std::optional<std::vector<std::string>> custom_requirements;
    std::optional<std::string> report;
};

inline constexpr const char* GENERIC_AGENT_PLAN_WORKFLOW = "generic-agent-plan";
inline constexpr const char* DEFAULT_PLAN_RUN_TITLE = "剧本到故事板制作";

// root/agent-files/plans and root/agent-files/plans/<id>; the id is used unchanged.
fs::path plans_dir(const fs::path& root);
fs::path plan_run_dir(const fs::path& root, std::string_view plan_run_id);

// Trimmed: 1 to 96 bytes of ASCII letters, digits, "-" and "_", and no "..".
bool validate_plan_run_id(std::string_view plan_run_id);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as plan runs store times.
std::string format_plan_time(std::chrono::system_clock::time_point time);
std::string now_iso();

std::vector<AgentPlanRunStepState> normalize_step_states(std::string_view workflow_id,
                                                         const std::vector<AgentPlanRunStepInput>& inputs);
// The values from 1 to max(max_step, 1), ascending without repeats; every value of that range
// when none is left.
std::vector<std::uint8_t> normalize_selected_steps(const std::vector<std::uint8_t>& selected, std::uint8_t max_step);
std::vector<std::string> merge_job_ids(std::vector<std::string> current, const std::vector<std::string>& incoming);
std::string render_plan_run_readme(const AgentPlanRun& run);

// Throws std::system_error: invalid input for a record whose id breaks the rule (nothing is
// written), else the failing step's I/O error.
void write_plan_run(const fs::path& root, const AgentPlanRun& run);
// None for a refused id or a missing, unreadable or unparsable run.json; never throws.
std::optional<AgentPlanRun> load_agent_plan_run_from_root(const fs::path& root, std::string_view plan_run_id) noexcept;
// Builds a new run from the request and writes it.
AgentPlanRun create_agent_plan_run_from_root(const fs::path& root, const CreateAgentPlanRunRequest& request);

AsyncMutex<bool>& plan_run_update_lock();
// None when there is no such run; throws the write's I/O error. `request` must outlive the awaitable
// (await it at once).
asio::awaitable<std::optional<AgentPlanRun>> update_agent_plan_run_from_root(fs::path root, std::string plan_run_id,
                                                                            const UpdateAgentPlanRunRequest& request);
asio::awaitable<std::optional<AgentPlanRun>> cancel_agent_plan_run_from_root(fs::path root, std::string plan_run_id);

}  // namespace velmor::server::routes::agent

namespace velmor::json {
namespace agent_ = server::routes::agent;
template <>
inline constexpr auto form<agent_::AgentPlanRunStepState> = json::record(
    json::field("step", &agent_::AgentPlanRunStepState::step).or_default(),
    json::field("title", &agent_::AgentPlanRunStepState::title).or_default(),
    json::field("status", &agent_::AgentPlanRunStepState::status).or_default(),
    json::field("message", &agent_::AgentPlanRunStepState::message).skip_if_none(),
    json::field("started_at", &agent_::AgentPlanRunStepState::started_at).skip_if_none(),
    json::field("completed_at", &agent_::AgentPlanRunStepState::completed_at).skip_if_none());
template <>
inline constexpr auto form<agent_::AgentPlanRunFailure> = json::record(
    json::field("step", &agent_::AgentPlanRunFailure::step).skip_if_none(),
    json::field("item_id", &agent_::AgentPlanRunFailure::item_id).or_default(),
    json::field("item_label", &agent_::AgentPlanRunFailure::item_label).or_default(),
    json::field("reason", &agent_::AgentPlanRunFailure::reason).or_default(),
    json::field("retry_count", &agent_::AgentPlanRunFailure::retry_count).or_default());
template <>
inline constexpr auto form<agent_::AgentPlanDecisionOption> = json::record(
    json::field("id", &agent_::AgentPlanDecisionOption::id).or_default(),
    json::field("label", &agent_::AgentPlanDecisionOption::label).or_default(),
    json::field("description", &agent_::AgentPlanDecisionOption::description).skip_if_none());
template <>
inline constexpr auto form<agent_::AgentPlanAwaitingDecision> = json::record(
    json::field("decision_id", &agent_::AgentPlanAwaitingDecision::decision_id).or_default(),
    json::field("kind", &agent_::AgentPlanAwaitingDecision::kind).or_default(),
    json::field("prompt", &agent_::AgentPlanAwaitingDecision::prompt).or_default(),
    json::field("options", &agent_::AgentPlanAwaitingDecision::options).or_default());
template <>
inline constexpr auto form<agent_::AgentPlanDecisionRecord> = json::record(
    json::field("decision_id", &agent_::AgentPlanDecisionRecord::decision_id).or_default(),
    json::field("kind", &agent_::AgentPlanDecisionRecord::kind).or_default(),
    json::field("option_id", &agent_::AgentPlanDecisionRecord::option_id).or_default(),
    json::field("label", &agent_::AgentPlanDecisionRecord::label).or_default(),
    json::field("message", &agent_::AgentPlanDecisionRecord::message).skip_if_none(),
    json::field("created_at", &agent_::AgentPlanDecisionRecord::created_at).or_default());
template <>
inline constexpr auto form<agent_::AgentPlanRun> = json::record(
    json::field("plan_run_id", &agent_::AgentPlanRun::plan_run_id),
    json::field("workflow_id", &agent_::AgentPlanRun::workflow_id).or_default(),
    json::field("title", &agent_::AgentPlanRun::title).or_default(),
    json::field("goal", &agent_::AgentPlanRun::goal).or_default(),
    json::field("status", &agent_::AgentPlanRun::status).or_default(),
    json::field("selected_steps", &agent_::AgentPlanRun::selected_steps).or_default(),
    json::field("step_states", &agent_::AgentPlanRun::step_states).or_default(),
    json::field("job_ids", &agent_::AgentPlanRun::job_ids).or_default(),
    json::field("failures", &agent_::AgentPlanRun::failures).or_default(),
    json::field("retry_count", &agent_::AgentPlanRun::retry_count).or_default(),
    json::field("cancel_requested", &agent_::AgentPlanRun::cancel_requested).or_default(),
    json::field("awaiting_decision", &agent_::AgentPlanRun::awaiting_decision).skip_if_none(),
    json::field("decisions", &agent_::AgentPlanRun::decisions).or_default(),
    json::field("custom_requirements", &agent_::AgentPlanRun::custom_requirements).or_default(),
    json::field("created_at", &agent_::AgentPlanRun::created_at).or_default(),
    json::field("updated_at", &agent_::AgentPlanRun::updated_at).or_default(),
    json::field("report", &agent_::AgentPlanRun::report).skip_if_none());
template <>
inline constexpr auto form<agent_::AgentPlanRunStepInput> = json::record(
    json::field("step", &agent_::AgentPlanRunStepInput::step).or_default(),
    json::field("title", &agent_::AgentPlanRunStepInput::title).or_default());
template <>
inline constexpr auto form<agent_::CreateAgentPlanRunRequest> = json::record(
    json::field("workflow_id", &agent_::CreateAgentPlanRunRequest::workflow_id).or_default(),
    json::field("title", &agent_::CreateAgentPlanRunRequest::title).or_default(),
    json::field("goal", &agent_::CreateAgentPlanRunRequest::goal).or_default(),
    json::field("steps", &agent_::CreateAgentPlanRunRequest::steps).or_default(),
    json::field("selected_steps", &agent_::CreateAgentPlanRunRequest::selected_steps).or_default());
template <>
inline constexpr auto form<agent_::UpdateAgentPlanRunRequest> = json::record(
    json::field("status", &agent_::UpdateAgentPlanRunRequest::status),
    json::field("selected_steps", &agent_::UpdateAgentPlanRunRequest::selected_steps),
    json::field("step_states", &agent_::UpdateAgentPlanRunRequest::step_states),
    json::field("job_ids", &agent_::UpdateAgentPlanRunRequest::job_ids),
    json::field("failures", &agent_::UpdateAgentPlanRunRequest::failures),
    json::field("retry_count", &agent_::UpdateAgentPlanRunRequest::retry_count),
    json::field("cancel_requested", &agent_::UpdateAgentPlanRunRequest::cancel_requested),
    json::field("awaiting_decision", &agent_::UpdateAgentPlanRunRequest::awaiting_decision),
    json::field("clear_awaiting_decision", &agent_::UpdateAgentPlanRunRequest::clear_awaiting_decision),
    json::field("decisions", &agent_::UpdateAgentPlanRunRequest::decisions),
    json::field("custom_requirements", &agent_::UpdateAgentPlanRunRequest::custom_requirements),
    json::field("report", &agent_::UpdateAgentPlanRunRequest::report));
}  // namespace velmor::json
