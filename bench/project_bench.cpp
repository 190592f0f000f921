// Project routes over HTTP against a temporary workspace: GET and POST of a 1000-shot (about
// 5 MB) storyboard and the listing of 1000 projects, beside the JSON toolkit's own read plus
// pretty write of the same storyboard (the floor). Reports times; passes or fails nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"
#include "server/models.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"

namespace {

namespace vt = velmor::testing;

// Builds the JSON by hand: each shot carries 4600 filler bytes, so 1000 shots come to a little
// under 5 MB. The comma goes before every shot but the first.
std::string big_storyboard() {
    std::string s = R"({"index":1,"title":"bench","script":"","shots":[)";
    std::string filler(4600, 'x');
    for (int i = 0; i < 1000; ++i) {
        if (i) s += ",";
        s += R"({"description":"镜头 )" + std::to_string(i) + " " + filler +
             R"(","preview_url":"/view?filename=a)" + std::to_string(i) + R"(.png&type=output","id":"s)" +
             std::to_string(i) + R"(","sceneName":"场景"})";
    }
    return s + "]}";
}

// One backend shared by the GET and POST benchmarks. The static flag makes the setup run on the
// first call only, and the project is created before its storyboard is posted.
vt::TestBackend& backend() {
    static vt::TestBackend b;
    static bool ready = [] {
        b.post_json("/velmor/projects", R"({"name":"bench","producer":"p"})");
        b.post_json("/velmor/project/bench/storyboard", big_storyboard());
        return true;
    }();
    (void)ready;
    return b;
}

// Read plus pretty write without HTTP or disk, the least that the storyboard routes are measured
// against.
void BM_JsonFloor(benchmark::State& state) {
    auto text = big_storyboard();
    for (auto _ : state) {
        auto e = velmor::json::read<velmor::server::models::Episode>(text);
        benchmark::DoNotOptimize(velmor::json::write_pretty(e));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_GetStoryboard(benchmark::State& state) {
    auto& b = backend();
    for (auto _ : state) benchmark::DoNotOptimize(b.get("/velmor/project/bench/storyboard"));
}

// Posts identical text to the same project each time, so the stored storyboard keeps its size
// between iterations.
void BM_PostStoryboard(benchmark::State& state) {
    auto& b = backend();
    auto text = big_storyboard();
    for (auto _ : state) benchmark::DoNotOptimize(b.post_json("/velmor/project/bench/storyboard", text));
}

// Uses a backend of its own, so the shared bench project is not in the listing. The setup stands
// before the timed loop but repeats whenever the library calls this function again, for instance
// for another repetition.
void BM_ListProjects1000(benchmark::State& state) {
    vt::TestBackend b;
    for (int i = 0; i < 1000; ++i) {
        auto id = "p" + std::to_string(i);
        // Writes the project metadata straight to disk instead of sending 1000 create requests;
        // updated_at rises with the index, so the projects have distinct times.
        vt::write_file(b.workspace() / "projects" / id / "meta.json",
                       R"({"id":")" + id + R"(","name":"n","description":"","producer":"p","target_duration":30,"created_at":1,"updated_at":)" +
                           std::to_string(i) + R"(,"cover_image":"","stats":{"assets":0,"episodes":1,"shots":0,"img_done":0,"vid_done":0,"shot_previews":[]}})");
    }
    for (auto _ : state) benchmark::DoNotOptimize(b.get("/velmor/projects"));
}

}  // namespace

// Five repetitions, of which only aggregates such as the mean and median are printed.
BENCHMARK(BM_JsonFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStoryboard)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PostStoryboard)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListProjects1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
