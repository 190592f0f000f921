/*
 * Covers the plan run record from its JSON form through the clean-up rules to the HTTP routes that
 * store it. The first tests call the reading, normalising and README functions directly; the route
 * tests send requests to a test backend and look at the replies, and at the run's files after a
 * create. Runs are shared state on disk that an update reads, merges and writes back, which is why
 * one test sends updates from many threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "server/routes/agent/plan_run_cleanup.hpp"
#include "server/routes/agent/plan_runs.hpp"
#include "support/backend.hpp"

using namespace velmor::server::routes::agent;
using velmor::testing::BackendOptions;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::TestBackend;
using velmor::testing::write_file;
namespace json = velmor::json;
namespace fs = std::filesystem;

namespace {

// Returns a copy, because the parsed document is a temporary that dies with the statement. A reply
// without "run" makes at() throw, so an unexpected error reply fails the test here.
boost::json::object run_of(const velmor::testing::HttpResult& r) {
    return boost::json::parse(r.body).at("run").as_object();
}
std::string error_of(const velmor::testing::HttpResult& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
}

}  // namespace

TEST(PlanRunRecord, ReadingRules) {
    auto run = json::read<AgentPlanRun>(R"({"plan_run_id":"plan_x","extra":{"a":1}})");
    EXPECT_EQ(run.plan_run_id, "plan_x");
    auto written = json::write(run);
    // Unset optional fields are left out of the output, while unset strings are written as "". The
    // unknown key "extra" is accepted on reading.
    EXPECT_EQ(written.find("awaiting_decision"), std::string::npos);
    EXPECT_EQ(written.find("report"), std::string::npos);
    EXPECT_TRUE(written.starts_with(R"({"plan_run_id":"plan_x","workflow_id":"","title":"","goal":"","status":"",)"));
    // Null is allowed for the optional fields and reads as absent; the same null for title is
    // among the failures below.
    EXPECT_FALSE(json::read<AgentPlanRun>(R"({"plan_run_id":"p","awaiting_decision":null,"report":null})").report);
    EXPECT_EQ(json::write(json::read<AgentPlanRunFailure>(R"({"step":0})")).substr(0, 10), R"({"step":0,)");
    // The id is required, a step must be a whole number from 0 to 255, and a repeated key or a
    // leading byte order mark is refused rather than tolerated.
    for (const char* bad : {"{}", R"({"plan_run_id":"p","title":null})", R"({"plan_run_id":"p","step_states":[{"step":256}]})",
                            R"({"plan_run_id":"p","step_states":[{"step":-1}]})", R"({"plan_run_id":"p","step_states":[{"step":1.5}]})",
                            R"({"plan_run_id":"p","step_states":[{"step":"1"}]})", R"({"plan_run_id":"p","step_states":[{"title":null}]})",
                            R"({"plan_run_id":"p","status":"a","status":"a"})", "\xEF\xBB\xBF{\"plan_run_id\":\"p\"}"}) {
        EXPECT_THROW(json::read<AgentPlanRun>(bad), json::Error) << bad;
    }
}

TEST(PlanRunStore, Normalisation) {
    auto steps = normalize_step_states("  generic-agent-plan ", {});
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].title, "执行用户确认的计划");
    // Step 0 means "number me by position", so the inputs become steps 1, 2, 2 and 2. The first
    // input with a number wins, which drops "c" and "d", and the blank title of the second input
    // gets the default.
    steps = normalize_step_states("generic-agent-plan", {{0, "a"}, {0, ""}, {2, "c"}, {2, "d"}});
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].title, "a");
    EXPECT_EQ(steps[1].title, "执行用户确认的计划");  // the second input, first with step 2
    // Numbering by position stops at 255, the largest step a uint8_t can hold, instead of wrapping
    // round to 0.
    std::vector<AgentPlanRunStepInput> many(300);
    EXPECT_EQ(normalize_step_states("generic-agent-plan", many).back().step, 255);
    // An empty workflow id has nine built-in steps that the input can only retitle: step 3 is
    // blank and keeps its own title, 12 matches no step and is dropped, and 4 takes the trimmed
    // "own".
    steps = normalize_step_states("", {{3, "   "}, {12, "x"}, {4, " own "}});
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[2].title, "生成缺失资产设定图");
    EXPECT_EQ(steps[3].title, "own");
    EXPECT_EQ(steps[0].status, "pending");

    // The result is sorted and free of duplicates, and 0 and 10 fall outside 1 to 9. A bound of 0
    // still lets step 1 through, and an empty selection means all steps.
    EXPECT_EQ(normalize_selected_steps({3, 0, 3, 1, 10}, 9), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(normalize_selected_steps({3, 0, 3, 1, 10}, 0), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(normalize_selected_steps({}, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    // New ids are trimmed before the comparison, so " a " equals the stored "a"; blanks are
    // dropped and the first-seen order is kept.
    EXPECT_EQ(merge_job_ids({"a"}, {" a ", "a", "", "b", "b"}), (std::vector<std::string>{"a", "b"}));

    // Outer blanks are ignored when checking. The length limit is 96, and "/", ".." and non-ASCII
    // letters are refused, which matters because the id becomes a folder name.
    for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{
             {"plan_abc", true}, {" plan_abc ", true}, {"", false}, {"a/b", false}, {"a..b", false},
             {std::string(97, 'a'), false}, {std::string(96, 'a'), true}, {"plané", false}}) {
        EXPECT_EQ(validate_plan_run_id(id), ok) << id;
    }
    EXPECT_EQ(format_plan_time(std::chrono::system_clock::time_point(std::chrono::seconds(86400))),
              "1970-01-02T00:00:00+00:00");
    // The fraction is printed when it is not zero, as 1500 ms shows; whole seconds have none.
    EXPECT_EQ(format_plan_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1500))),
              "1970-01-01T00:00:01.500+00:00");
}

TEST(PlanRunStore, Readme) {
    AgentPlanRun run;
    run.plan_run_id = "plan_1";
    run.title = " T ";
    run.status = "running";
    // The status is compared exactly as stored, so " completed" with its leading blank leaves the
    // second box unticked and is printed with the blank.
    run.step_states = {{1, "A", "completed", " note ", {}, {}}, {2, "B", " completed", {}, {}, {}}};
    run.failures = {{std::nullopt, "item", " ", "why", 0}};
    run.awaiting_decision = AgentPlanAwaitingDecision{"d", " ", "Pick?", {{"o1", "One", {}}}};
    auto text = render_plan_run_readme(run);
    // With no selected steps the range comes from the step list, here 1-2; a selection is listed
    // number by number instead, as the create test shows.
    EXPECT_TRUE(text.starts_with("# T\n\n- 计划 ID：plan_1\n- Workflow：\n- 状态：running\n- 执行范围：1-2\n")) << text;
    EXPECT_NE(text.find("- [x] 第 1 步：A（completed） - note\n- [ ] 第 2 步：B（ completed）\n"), std::string::npos);
    EXPECT_NE(text.find("## 等待用户选择\n- decision：Pick?\n- 选项 o1：One\n"), std::string::npos);
    EXPECT_NE(text.find("## 失败项\n- 未知步骤 · item：why（重试 0 次）\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("## 最终报告\n尚未完成。\n"));
}

TEST(PlanRunRoutes, CreateBuildsTheRunAndItsFiles) {
    TestBackend backend;
    auto r = backend.post_json("/velmor/workspace/agent_plan_runs", "{}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"success":true,"run":{"plan_run_id":"plan_)"));
    auto run = run_of(r);
    std::string id(run.at("plan_run_id").as_string());
    // The five characters of "plan_" plus 32 hex digits make 37, and the search for other
    // characters starts after the prefix.
    ASSERT_EQ(id.size(), 37u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(run.at("title"), "剧本到故事板制作");
    EXPECT_EQ(run.at("status"), "planned");
    EXPECT_EQ(run.at("step_states").as_array().size(), 9u);
    EXPECT_EQ(run.at("selected_steps").as_array().size(), 9u);
    EXPECT_EQ(run.at("created_at"), run.at("updated_at"));
    EXPECT_FALSE(run.contains("awaiting_decision"));
    EXPECT_FALSE(run.contains("report"));
    auto dir = backend.workspace() / "agent-files" / "plans" / id;
    // The file on disk is indented, unlike the compact JSON of the reply.
    EXPECT_TRUE(read_file(dir / "run.json").starts_with("{\n  \"plan_run_id\": "));
    EXPECT_NE(read_file(dir / "README.md").find("- 执行范围：1, 2, 3"), std::string::npos);

    run = run_of(backend.post_json("/velmor/workspace/agent_plan_runs",
                                   R"({"title":"   ","goal":" g ","workflow_id":" w ","selected_steps":[0,5,5,2]})"));
    EXPECT_EQ(run.at("title"), "剧本到故事板制作");
    EXPECT_EQ(run.at("goal"), "g");
    EXPECT_EQ(run.at("workflow_id"), "w");
    EXPECT_EQ(boost::json::serialize(run.at("selected_steps")), "[2,5]");
    EXPECT_EQ(backend.post_json("/velmor/workspace/agent_plan_runs", R"({"steps":[{"step":256}]})").status, 422u);
    EXPECT_EQ(backend.post_json("/velmor/workspace/agent_plan_runs", R"({"steps":"x"})").status, 422u);
}

TEST(PlanRunRoutes, UpdateCancelAndNotFound) {
    TestBackend backend;
    auto created = run_of(backend.post_json("/velmor/workspace/agent_plan_runs", R"({"workflow_id":"generic-agent-plan"})"));
    std::string base = "/velmor/workspace/agent_plan_runs/" + std::string(created.at("plan_run_id").as_string());

    // An empty update is still a write: it may move updated_at but must leave the other fields as
    // they were.
    auto same = run_of(backend.post_json(base + "/update", "{}"));
    for (const auto& [k, v] : created) {
        if (k != "updated_at") {
            EXPECT_EQ(same.at(k), v) << k;
        }
    }
    // The blank status keeps "planned", clearing wins over a decision sent in the same request,
    // and the report is stored untrimmed. The selection is cut to the one step the run had before,
    // although two new steps arrive with it.
    auto updated = run_of(backend.post_json(base + "/update",
        R"({"status":"  ","selected_steps":[1,2],"step_states":[{"step":1},{"step":2}],"job_ids":[" j "],
            "awaiting_decision":{"prompt":"p"},"clear_awaiting_decision":true,"report":" r "})"));
    EXPECT_EQ(updated.at("status"), "planned");
    EXPECT_EQ(boost::json::serialize(updated.at("selected_steps")), "[1]");  // bounded by the old steps
    EXPECT_EQ(updated.at("step_states").as_array().size(), 2u);
    EXPECT_FALSE(updated.contains("awaiting_decision"));
    EXPECT_EQ(updated.at("report"), " r ");

    // Cancelling twice gives the same answer, and the body is not JSON, so the route must not
    // parse it.
    for (int i = 0; i < 2; ++i) {
        auto c = run_of(backend.post_json(base + "/cancel", "ignored"));
        EXPECT_EQ(c.at("status"), "cancelling");
        EXPECT_EQ(c.at("cancel_requested"), true);
    }
    EXPECT_EQ(run_of(backend.get(base)).at("status"), "cancelling");

    // An invalid id gets the same 404 as an unknown one, and the message shows the decoded id, so
    // %20 appears as a blank.
    for (const std::string id : {"plan_missing", "a..b", "%20"}) {
        std::string path = "/velmor/workspace/agent_plan_runs/" + id;
        std::string shown = id == "%20" ? " " : id;
        for (auto r : {backend.get(path), backend.post_json(path + "/update", "{}"), backend.post_json(path + "/cancel", "")}) {
            EXPECT_EQ(r.status, 404u) << path;
            EXPECT_EQ(error_of(r), "未找到计划任务：" + shown);
        }
    }
}

TEST(PlanRunRoutes, ConcurrentUpdatesLoseNothing) {
    TestBackend backend;
    auto created = run_of(backend.post_json("/velmor/workspace/agent_plan_runs", "{}"));
    std::string path = "/velmor/workspace/agent_plan_runs/" + std::string(created.at("plan_run_id").as_string()) + "/update";
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. The joins below keep the captured locals alive long enough.
        threads.emplace_back([&, i] { backend.post_json(path, R"({"job_ids":["job)" + std::to_string(i) + R"("]})"); });
    }
    for (auto& t : threads) t.join();
    auto run = run_of(backend.post_json(path, "{}"));
    // Two updates that read the same stored run would overwrite each other's id, so fewer than 12
    // means the read, merge and write were not done as one step.
    EXPECT_EQ(run.at("job_ids").as_array().size(), 12u);
}

TEST(PlanRunRoutes, NoWorkspace) {
    BackendOptions o;
    o.config = velmor::server::Config{};
    TestBackend backend(o);
    for (auto r : {backend.post_json("/velmor/workspace/agent_plan_runs", "{}"),
                   backend.get("/velmor/workspace/agent_plan_runs/plan_x"),
                   backend.post_json("/velmor/workspace/agent_plan_runs/plan_x/update", "{}"),
                   backend.post_json("/velmor/workspace/agent_plan_runs/plan_x/cancel", "")}) {
        // The run plan_x was never created, yet the answer is 400 and not 404: the workspace is
        // checked before the run is looked up.
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(error_of(r), "尚未配置统一工作区，请先选择工作区目录。");
    }
}
