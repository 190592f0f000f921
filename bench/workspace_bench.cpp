// Workspace catalogue speed: GET /velmor/workspace/catalog and catalog/summary over 200 script
// projects holding 1 MB screenplays each, as the handlers build and write their replies, against
// a floor in the same run (reading every byte of the same project folders). Reports medians of
// five repetitions; passes or fails nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.hpp"
#include "server/routes/workspace/catalog.hpp"
#include "server/routes/workspace/scaffold.hpp"
#include "server/routes/workspace/script_bundle.hpp"

namespace velmor::bench {

namespace fs = std::filesystem;
namespace ws = server::routes::workspace;

// Scale of the test data: 200 projects with a screenplay of at least 1 MiB (1048576 bytes) each,
// so about 200 MB of screenplay text in all.
constexpr int PROJECTS = 200;
constexpr std::size_t SCREENPLAY_BYTES = 1 << 20;

// Owns a temporary workspace on disk: the constructor fills it with script projects and the
// destructor deletes it.
class Workspace {
public:
    Workspace() {
        // A named, writable string is needed because mkdtemp replaces the six X characters in
        // place; the result then becomes the root.
        auto pattern = (fs::temp_directory_path() / "velmor-ws-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        ws::ensure_workspace_scaffold(root_);
        std::string line = "第一场 夜 内景 仓库。INT. WAREHOUSE - NIGHT. 主角推门而入，灯光闪烁。\n";
        std::string screenplay;
        while (screenplay.size() < SCREENPLAY_BYTES) screenplay += line;
        for (int i = 0; i < PROJECTS; ++i) {
            auto b = ws::default_script_project_bundle("project-" + std::to_string(i), "项目 " + std::to_string(i));
            // Puts the large screenplay into the first project document, so this line relies on
            // the default bundle having at least one.
            b.project_documents[0].content = screenplay;
            // Adds eleven episodes, numbered 2 to 12, each with three short lines in its first
            // document, so a project has many small texts beside its big one.
            for (int e = 2; e <= 12; ++e) {
                ws::WorkspaceScriptEpisode ep;
                ep.id = "episode-node-" + std::to_string(e);
                ep.index = e;
                ep.title = "第" + std::to_string(e) + "集";
                ep.documents = ws::default_episode_documents(e);
                ep.documents[0].content = line + line + line;
                b.episodes.push_back(std::move(ep));
            }
            ws::save_script_project_bundle(root_, b);
        }
    }
    ~Workspace() {
        // The overload with an error code does not throw on a failed delete, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Built on the first call and shared by the benchmarks, which ask for it before their loops; it is
// removed at program exit.
const Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_Catalog(benchmark::State& state) {
    const auto& root = workspace().root();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Times both building the catalogue and turning it into JSON text, the two steps that make
        // up the reply.
        auto body = json::write(ws::build_workspace_catalog(root));
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    // Size of the last reply in units of 1048576 bytes, showing how much text the time paid for.
    state.counters["reply_MB"] = static_cast<double>(bytes) / (1 << 20);
}

// Same workspace and same steps as the full catalogue, so the two times can be compared directly.
void BM_CatalogSummary(benchmark::State& state) {
    const auto& root = workspace().root();
    for (auto _ : state) {
        auto body = json::write(ws::build_workspace_catalog_summary(root));
        benchmark::DoNotOptimize(body);
    }
}

// The floor: every byte of every project file read once, nothing parsed.
void BM_ReadProjectFilesFloor(benchmark::State& state) {
    const auto dir = workspace().root() / "script-projects";
    for (auto _ : state) {
        std::size_t total = 0;
        // Walks the subfolders as well, skipping entries that are not regular files.
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            // The empty braces make a default stream iterator, which marks the end of the file.
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            total += bytes.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

// Fixes three iterations per repetition instead of letting the library choose, as the floor does
// below; the summary is left to the library.
BENCHMARK(BM_Catalog)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(3);
BENCHMARK(BM_CatalogSummary)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadProjectFilesFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(3);

}  // namespace velmor::bench

BENCHMARK_MAIN();
