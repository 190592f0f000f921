// The SSE line buffer and the Responses stream accumulator on a ~20 MB event stream, fed whole,
// in random chunks of 1 to 4096 bytes and one byte at a time, plus a ~20 MB single line fed in
// small pieces (the case a rescan per piece would make quadratic). Bytes/s should be of the same
// order for every feeding: the work must stay linear in the stream's size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "server/routes/llm/stream/responses_api.hpp"

namespace velmor::bench {
namespace {

namespace ra = server::routes::llm::responses_api;

const std::string& stream_of_events() {
    static const std::string body = [] {
        std::string out;
        std::string delta = "流式文本 stream text with some JSON \\\"escapes\\\" ";
        for (int i = 0; out.size() < 20u * 1024 * 1024; ++i) {
            out += "event: response.output_text.delta\n";
            out += R"(data: {"type":"response.output_text.delta","output_index":0,"delta":")" + delta + std::to_string(i) + "\"}\n\n";
        }
        out += R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":2}}})";
        out += "\n\n";
        return out;
    }();
    return body;
}

const std::vector<std::size_t>& random_chunks() {
    static const std::vector<std::size_t> sizes = [] {
        std::mt19937 rng(42);
        std::uniform_int_distribution<std::size_t> dist(1, 4096);
        std::vector<std::size_t> out;
        for (std::size_t total = 0; total < stream_of_events().size();) {
            out.push_back(dist(rng));
            total += out.back();
        }
        return out;
    }();
    return sizes;
}

// Feeds the body in the given chunk sizes (0: whole) and runs every line through the accumulator.
void consume(const std::string& body, const std::vector<std::size_t>* sizes, std::size_t fixed) {
    ra::SseLineBuffer lines;
    ra::StreamAccumulator acc;
    bool done = false;
    auto drain = [&] {
        while (!done) {
            auto line = lines.next_line();
            if (!line) return;
            done = ra::process_stream_line(std::get<std::string>(*line), acc, nullptr, nullptr, false);
        }
    };
    std::size_t at = 0, i = 0;
    while (at < body.size() && !done) {
        std::size_t n = sizes ? (*sizes)[i++] : fixed ? fixed : body.size();
        n = std::min(n, body.size() - at);
        lines.push(std::string_view(body).substr(at, n));
        at += n;
        drain();
    }
    benchmark::DoNotOptimize(acc.to_message());
    if (!done) throw std::runtime_error("stream did not complete");
}

void BM_ResponsesStreamWhole(benchmark::State& state) {
    for (auto _ : state) consume(stream_of_events(), nullptr, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_of_events().size()));
}

void BM_ResponsesStreamRandomChunks(benchmark::State& state) {
    for (auto _ : state) consume(stream_of_events(), &random_chunks(), 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_of_events().size()));
}

void BM_ResponsesStreamOneByte(benchmark::State& state) {
    for (auto _ : state) consume(stream_of_events(), nullptr, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_of_events().size()));
}

// One 20 MB line (say, a huge tool-call argument) arriving in 16-byte pieces.
void BM_LineBufferLongLine(benchmark::State& state) {
    static const std::string line = [] {
        std::string s(20u * 1024 * 1024 + 1, 'x');
        s.back() = '\n';
        return s;
    }();
    for (auto _ : state) {
        ra::SseLineBuffer lines;
        std::size_t got = 0;
        for (std::size_t at = 0; at < line.size(); at += 16) {
            lines.push(std::string_view(line).substr(at, 16));
            while (auto l = lines.next_line()) got += std::get<std::string>(*l).size();
        }
        if (got != line.size() - 1) throw std::runtime_error("line lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK(BM_ResponsesStreamWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsesStreamRandomChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsesStreamOneByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineBufferLongLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::bench

BENCHMARK_MAIN();
