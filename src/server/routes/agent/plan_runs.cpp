/*
 * Turns client requests into plan-run records and carries each change through to disk. Creation
 * trims the request, normalises the steps, derives the selected steps from them and writes the
 * result; an update loads the stored record, merges in the members that are present and writes it
 * back; a cancel is an update with two preset members. All writing goes through write_plan_run,
 * which checks the id, saves the JSON record and then renders the README from that same record.
 * Loading reads the JSON alone, so edits made to a README are lost at the next write. Updates of
 * all runs share one lock, while creation and loading do not take it.
 */
#include "server/routes/agent/plan_runs.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "http/blocking.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::agent {

namespace storage = utils::storage;

namespace {

constexpr std::size_t MAX_PLAN_RUN_ID_BYTES = 96;
constexpr const char* GENERIC_STEP_TITLE = "执行用户确认的计划";
constexpr const char* FALLBACK_STEP_TITLE = "计划步骤";
// Both the size of the label table and the upper bound of the step loop for workflows other than
// the generic one, so labels and steps stay in line.
constexpr std::uint8_t PRODUCTION_PLAN_STEPS = 9;

// The step labels of the built-in script-to-storyboard production plan, by step number.
constexpr std::array<const char*, PRODUCTION_PLAN_STEPS> PRODUCTION_PLAN_LABELS = {
    "导入剧本并补全全局设定", "提取资产描述",       "生成缺失资产设定图",
    "确定分集剧本/分镜剧本",  "创建媒体项目",       "生成故事板卡片",
    "批量生成故事板图片",     "批量生成故事板视频", "快速自检并输出报告",
};

std::string trimmed(std::string_view s) { return std::string(storage::trim_white_space(s)); }

// The generator is thread_local because one generator object must not be used by several threads
// at once. The 16 uuid bytes become 32 hex digits, high half first and without hyphens, so an id
// is 37 bytes with its prefix and passes validate_plan_run_id.
std::string random_plan_run_id() {
    thread_local boost::uuids::random_generator generator;
    const boost::uuids::uuid id = generator();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "plan_";
    for (auto byte : id) {
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0f]);
    }
    return out;
}

// Gives 1 for an empty list, so that a run without steps still has a range to select from and to
// print.
std::uint8_t highest_step(const std::vector<AgentPlanRunStepState>& states) {
    std::uint8_t max = 0;
    for (const auto& s : states) max = std::max(max, s.step);
    return states.empty() ? std::uint8_t{1} : max;
}

// The separator is part of the result, so callers can append it unconditionally: an absent or
// blank message adds nothing to the line.
std::string note_of(const std::optional<std::string>& message) {
    if (!message) return {};
    auto m = trimmed(*message);
    return m.empty() ? std::string{} : " - " + m;
}

}  // namespace

fs::path plans_dir(const fs::path& root) { return root / "agent-files" / "plans"; }

fs::path plan_run_dir(const fs::path& root, std::string_view plan_run_id) {
    return plans_dir(root) / std::string(plan_run_id);
}

bool validate_plan_run_id(std::string_view plan_run_id) {
    auto id = storage::trim_white_space(plan_run_id);
    if (id.empty() || id.size() > MAX_PLAN_RUN_ID_BYTES || id.find("..") != std::string_view::npos) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string format_plan_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder; borrowing a
    // second makes the fraction positive. Half a second before the epoch gives secs 0 and frac
    // -500000000, which become -1 and 500000000 and print as 1969-12-31T23:59:59.500+00:00.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Fills the caller's tm instead of a buffer shared by the process, which keeps this function
    // usable from several threads at once.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char digits[16];
        // Zero padding to nine digits must come before the cut below: 5000000 ns becomes
        // "005000000" and then "005", whereas without padding the leading zeros would be lost.
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
        std::string f = digits;
        if (frac % 1'000'000 == 0) f.resize(3);
        else if (frac % 1'000 == 0) f.resize(6);
        out += "." + f;
    }
    return out + "+00:00";
}

std::string now_iso() { return format_plan_time(std::chrono::system_clock::now()); }

// For the generic workflow the client's list defines the steps. For any other workflow id the
// result is the fixed production plan, and the inputs can only replace titles: steps outside its
// range are ignored. Every step starts as "pending", and the result is sorted with unique step
// numbers.
std::vector<AgentPlanRunStepState> normalize_step_states(std::string_view workflow_id,
                                                         const std::vector<AgentPlanRunStepInput>& inputs) {
    std::vector<AgentPlanRunStepState> states;
    auto pending = [](std::uint8_t step, std::string title) {
        AgentPlanRunStepState s;
        s.step = step;
        s.title = std::move(title);
        s.status = "pending";
        return s;
    };
    if (storage::trim_white_space(workflow_id) == GENERIC_AGENT_PLAN_WORKFLOW) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto& in = inputs[i];
            // Step 0 means the client gave no number, so the position counts instead, starting at
            // 1 and capped at 255 to fit the byte.
            auto step = in.step != 0 ? in.step : static_cast<std::uint8_t>(std::min<std::size_t>(i + 1, 255));
            auto title = trimmed(in.title);
            states.push_back(pending(step, title.empty() ? GENERIC_STEP_TITLE : title));
        }
        // Guarantees that a generic run has at least one step.
        if (inputs.empty()) states.push_back(pending(1, GENERIC_STEP_TITLE));
    } else {
        for (std::uint8_t n = 1; n <= PRODUCTION_PLAN_STEPS; ++n) {
            // The first input with this number wins; a blank or missing title falls back to the
            // built-in label.
            auto it = std::find_if(inputs.begin(), inputs.end(), [n](const auto& in) { return in.step == n; });
            std::string title = it != inputs.end() ? trimmed(it->title) : std::string{};
            if (title.empty()) title = PRODUCTION_PLAN_LABELS[n - 1];
            states.push_back(pending(n, title.empty() ? FALLBACK_STEP_TITLE : title));
        }
    }
    // Stability decides which duplicate survives, since unique keeps the first of equal
    // neighbours. Inputs numbered 2, 0, 1 get steps 2, 2, 1; after sorting, the first input stays
    // as step 2 and the second is dropped.
    std::stable_sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.step < b.step; });
    states.erase(std::unique(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.step == b.step; }),
                 states.end());
    return states;
}

// With max_step 3, {5, 2, 2, 0} gives {2}, while {7} has nothing left and gives {1, 2, 3}. An
// empty selection therefore means the whole plan, not no steps.
std::vector<std::uint8_t> normalize_selected_steps(const std::vector<std::uint8_t>& selected, std::uint8_t max_step) {
    const std::uint8_t bound = std::max<std::uint8_t>(max_step, 1);
    std::vector<std::uint8_t> out;
    for (auto s : selected) {
        if (s >= 1 && s <= bound) out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.empty()) {
        // The counter is wider than a byte on purpose: with a bound of 255 a uint8_t would wrap to
        // 0 and the loop would never end.
        for (unsigned s = 1; s <= bound; ++s) out.push_back(static_cast<std::uint8_t>(s));
    }
    return out;
}

// Only adds: existing ids keep their order and are never removed, and new ones follow in the order
// received. Blank ids and repeats, also within the incoming list, are skipped.
std::vector<std::string> merge_job_ids(std::vector<std::string> current, const std::vector<std::string>& incoming) {
    for (const auto& raw : incoming) {
        auto id = trimmed(raw);
        if (id.empty() || std::find(current.begin(), current.end(), id) != current.end()) continue;
        current.push_back(std::move(id));
    }
    return current;
}

std::string render_plan_run_readme(const AgentPlanRun& run) {
    std::vector<std::string> lines;
    auto title = trimmed(run.title);
    lines.push_back("# " + (title.empty() ? std::string("Agent 计划任务") : title));
    lines.emplace_back();
    lines.push_back("- 计划 ID：" + run.plan_run_id);
    lines.push_back("- Workflow：" + run.workflow_id);
    lines.push_back("- 状态：" + run.status);
    std::string scope;
    for (auto s : run.selected_steps) scope += (scope.empty() ? "" : ", ") + std::to_string(s);
    // Without a selection the whole range is shown, for example "1-9" for a nine-step run.
    if (scope.empty()) scope = "1-" + std::to_string(highest_step(run.step_states));
    lines.push_back("- 执行范围：" + scope);
    lines.push_back("- 创建时间：" + run.created_at);
    lines.push_back("- 更新时间：" + run.updated_at);
    lines.emplace_back();
    lines.push_back("## 用户目标");
    lines.push_back(trimmed(run.goal));
    lines.emplace_back();
    lines.push_back("## 步骤");
    for (const auto& s : run.step_states) {
        // Only the exact status "completed" ticks the box; any other status stays visible in the
        // brackets after the title.
        lines.push_back(std::string("- [") + (s.status == "completed" ? "x" : " ") + "] 第 " + std::to_string(s.step) +
                        " 步：" + s.title + "（" + s.status + "）" + note_of(s.message));
    }
    lines.emplace_back();
    lines.push_back("## 等待用户选择");
    if (!run.awaiting_decision) {
        lines.push_back("- 暂无");
    } else {
        const auto& d = *run.awaiting_decision;
        auto kind = trimmed(d.kind);
        lines.push_back("- " + (kind.empty() ? std::string("decision") : kind) + "：" + trimmed(d.prompt));
        for (const auto& o : d.options) lines.push_back("- 选项 " + trimmed(o.id) + "：" + trimmed(o.label));
    }
    lines.emplace_back();
    lines.push_back("## 用户选择");
    for (const auto& d : run.decisions) {
        lines.push_back("- " + trimmed(d.created_at) + " · " + trimmed(d.kind) + " · " + trimmed(d.option_id) + "：" +
                        trimmed(d.label) + note_of(d.message));
    }
    if (run.decisions.empty()) lines.push_back("- 暂无");
    lines.emplace_back();
    lines.push_back("## 自定义要求");
    for (const auto& r : run.custom_requirements) lines.push_back("- " + trimmed(r));
    if (run.custom_requirements.empty()) lines.push_back("- 暂无");
    lines.emplace_back();
    lines.push_back("## 关联任务");
    for (const auto& j : run.job_ids) lines.push_back("- " + j);
    if (run.job_ids.empty()) lines.push_back("- 暂无");
    lines.emplace_back();
    lines.push_back("## 失败项");
    for (const auto& f : run.failures) {
        auto place = f.step ? "第 " + std::to_string(*f.step) + " 步" : std::string("未知步骤");
        // The label is preferred, with the item id standing in when the label is blank.
        auto name = trimmed(f.item_label);
        if (name.empty()) name = trimmed(f.item_id);
        lines.push_back("- " + place + " · " + name + "：" + trimmed(f.reason) + "（重试 " +
                        std::to_string(f.retry_count) + " 次）");
    }
    if (run.failures.empty()) lines.push_back("- 暂无");
    lines.emplace_back();
    lines.push_back("## 最终报告");
    auto report = run.report ? trimmed(*run.report) : std::string{};
    lines.push_back(report.empty() ? std::string("尚未完成。") : report);

    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The id is checked before any folder is created, because it becomes part of the path. The record
// is saved before the README, so if the README fails the exception reaches the caller although the
// new run.json is already in place.
void write_plan_run(const fs::path& root, const AgentPlanRun& run) {
    if (!validate_plan_run_id(run.plan_run_id)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "invalid plan run id: " + run.plan_run_id);
    }
    const auto dir = plan_run_dir(root, run.plan_run_id);
    fs::create_directories(dir);
    storage::save_json_atomic(dir / "run.json", run);
    const auto readme = dir / "README.md";
    std::ofstream out(readme, std::ios::binary | std::ios::trunc);
    auto text = render_plan_run_readme(run);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close because buffered bytes may only reach the file then; the stream state
    // also covers a failed open or write.
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + readme.string());
}

// The catch-all is what upholds noexcept. Callers cannot tell a missing run from a damaged one, as
// both come back as none.
std::optional<AgentPlanRun> load_agent_plan_run_from_root(const fs::path& root, std::string_view plan_run_id) noexcept {
    try {
        if (!validate_plan_run_id(plan_run_id)) return std::nullopt;
        return storage::load_json<AgentPlanRun>(plan_run_dir(root, plan_run_id) / "run.json");
    } catch (...) {
        return std::nullopt;
    }
}

AgentPlanRun create_agent_plan_run_from_root(const fs::path& root, const CreateAgentPlanRunRequest& request) {
    AgentPlanRun run;
    // Taken once so that created_at and updated_at are identical in a new run.
    const auto now = now_iso();
    run.workflow_id = trimmed(request.workflow_id);
    run.step_states = normalize_step_states(run.workflow_id, request.steps);
    run.plan_run_id = random_plan_run_id();
    run.title = trimmed(request.title);
    if (run.title.empty()) run.title = DEFAULT_PLAN_RUN_TITLE;
    run.goal = trimmed(request.goal);
    run.status = "planned";
    // Needs the step states built above, since their highest number bounds the selection.
    run.selected_steps = normalize_selected_steps(request.selected_steps, highest_step(run.step_states));
    run.created_at = now;
    run.updated_at = now;
    write_plan_run(root, run);
    return run;
}

// The local static is created on first use, which the language makes thread-safe, and every caller
// gets the same mutex. Updates of different runs therefore also wait for each other.
AsyncMutex<bool>& plan_run_update_lock() {
    static AsyncMutex<bool> PLAN_RUN_UPDATE_LOCK;
    return PLAN_RUN_UPDATE_LOCK;
}

asio::awaitable<std::optional<AgentPlanRun>> update_agent_plan_run_from_root(fs::path root, std::string plan_run_id,
                                                                            const UpdateAgentPlanRunRequest& request) {
    // The guard lives in the coroutine frame and is released only after the blocking job has
    // finished, so the load, merge and write form one unit.
    auto guard = co_await plan_run_update_lock().lock();
    // Capturing by reference works because this coroutine stays suspended, with its parameters
    // alive, while the job runs.
    auto job = [&]() -> std::optional<AgentPlanRun> {
        auto run = load_agent_plan_run_from_root(root, plan_run_id);
        if (!run) return std::nullopt;
        if (request.status) {
            auto status = trimmed(*request.status);
            if (!status.empty()) run->status = std::move(status);
        }
        if (request.selected_steps) {
            run->selected_steps = normalize_selected_steps(*request.selected_steps, highest_step(run->step_states));
        }
        // Lists sent by the client replace the stored ones entirely; job ids are the exception and
        // are merged. To change one step, a client must send all of them.
        if (request.step_states) run->step_states = *request.step_states;
        if (request.job_ids) run->job_ids = merge_job_ids(std::move(run->job_ids), *request.job_ids);
        if (request.failures) run->failures = *request.failures;
        if (request.retry_count) run->retry_count = *request.retry_count;
        if (request.cancel_requested) run->cancel_requested = *request.cancel_requested;
        // Clearing takes precedence: a decision sent along with a true clear flag is ignored.
        if (request.clear_awaiting_decision.value_or(false)) {
            run->awaiting_decision.reset();
        } else if (request.awaiting_decision) {
            run->awaiting_decision = request.awaiting_decision;
        }
        if (request.decisions) run->decisions = *request.decisions;
        if (request.custom_requirements) run->custom_requirements = *request.custom_requirements;
        if (request.report) run->report = request.report;
        // Set even when the request changes nothing else, so every successful update moves the
        // time forward and rewrites both files.
        run->updated_at = now_iso();
        write_plan_run(root, *run);
        return run;
    };
    co_return co_await http::blocking(std::move(job));
}

// Records the wish to cancel through the normal update path, and so under the same lock; it does
// not itself stop any job. The request is a local of this coroutine, which keeps it alive until
// the awaited update, holding a reference to it, is done.
asio::awaitable<std::optional<AgentPlanRun>> cancel_agent_plan_run_from_root(fs::path root, std::string plan_run_id) {
    UpdateAgentPlanRunRequest request;
    request.status = "cancelling";
    request.cancel_requested = true;
    auto update = update_agent_plan_run_from_root(std::move(root), std::move(plan_run_id), request);
    co_return co_await std::move(update);
}

}  // namespace velmor::server::routes::agent
