// The SSE line buffer and the Responses stream accumulator on a 20 MB event stream fed in
// 1-byte and in random-sized chunks, beside a 2 MB stream: time per byte must stay flat (linear
// cost). Reports MB/s; passes or fails nothing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <variant>

#include "server/routes/llm/stream/responses_api.hpp"

namespace velmor::bench {

using namespace server::routes::llm;

std::string make_stream(std::size_t bytes) {
    std::string s;
    std::string delta = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"故事板 shot text 0123456789\"}\n\n";
    while (s.size() < bytes) s += delta;
    s += "data: {\"type\":\"response.completed\",\"response\":{\"output\":[]}}\n\n";
    return s;
}

void feed(benchmark::State& state, bool one_byte) {
    const std::string stream = make_stream(static_cast<std::size_t>(state.range(0)) << 20);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> size(1, 4096);
    for (auto _ : state) {
        responses_api::SseLineBuffer buffer;
        responses_api::StreamAccumulator acc;
        bool done = false;
        for (std::size_t i = 0; i < stream.size() && !done;) {
            std::size_t n = one_byte ? 1 : std::min(size(rng), stream.size() - i);
            buffer.push(std::string_view(stream).substr(i, n));
            i += n;
            while (auto line = buffer.next_line())
                if (auto* text = std::get_if<std::string>(&*line))
                    if (responses_api::process_stream_line(*text, acc, nullptr, nullptr, false)) done = true;
        }
        benchmark::DoNotOptimize(acc.text.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_SseOneByteChunks(benchmark::State& state) { feed(state, true); }
void BM_SseRandomChunks(benchmark::State& state) { feed(state, false); }
BENCHMARK(BM_SseOneByteChunks)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SseRandomChunks)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace velmor::bench

BENCHMARK_MAIN();
