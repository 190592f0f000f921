// JSON toolkit speed on a storyboard-like document (~5 MB: 4000 shots of ~30 members with
// escaped and CJK text, numbers, small nested objects and lists), against Boost.JSON's own
// parse and serialize of the same text in the same run. Reports ratios; passes or fails nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json/json.hpp"
#include "server/models.hpp"

namespace velmor::bench {

// One entry of a shot's history list; the generated document gives each shot two of them.
struct History {
    std::string url;
    std::optional<std::string> filename;
    // Timestamps such as 1718000000000 are far above the 32-bit maximum of 2147483647, so this
    // field needs 64 bits.
    std::optional<std::int64_t> created_at;
};

struct EndFrame {
    std::optional<std::string> image_url;
    std::optional<std::string> prompt;
};

// Typed counterpart of one generated shot. The text-valued, list and number members mirror the
// keys that document() sets, apart from visual_prompt_zh, which that text leaves out, so reading
// also covers a field whose key is absent.
struct Shot {
    std::string description, shot_size;
    std::optional<std::string> shot_size_en;
    std::string perspective;
    std::optional<std::string> perspective_en;
    std::string camera_move;
    std::optional<std::string> camera_move_en;
    std::string lighting;
    std::optional<std::string> lighting_en, lens, duration, description_en;
    std::string visual_prompt;
    std::optional<std::string> visual_prompt_zh, video_prompt, edit_prompt, preview_url, preview_filename,
        video_url;
    std::optional<std::vector<History>> history;
    std::optional<bool> enable_vo;
    std::optional<std::int32_t> review_rating;
    std::optional<std::string> flag;
    std::optional<EndFrame> end_frame;
    // The keys are typed but each value stays a free JSON value, so one record read mixes bound
    // fields with generic parsing. A std::map also keeps its keys sorted when they are walked.
    std::optional<std::map<std::string, boost::json::value>> lora_overrides;
    std::optional<double> camera_angle_h, camera_angle_v, camera_angle_z;
    std::optional<std::string> lighting_color;
    // Target of json::extra in the form below, for keys that no field names; in the generated text
    // these are id and storyboard_card.
    boost::json::object extra_fields;
};

struct Storyboard {
    std::string title;
    std::vector<Shot> shots;
};

}  // namespace velmor::bench

namespace velmor {
using bench::EndFrame;
using bench::History;
using bench::Shot;
using bench::Storyboard;

// The form ties each JSON key to a member pointer. It is specialized in namespace velmor because
// an explicit specialization has to stand in a namespace enclosing the template, which
// velmor::bench is not; the using declarations above bring the types in. It must also come before
// the first read or write of the type.
template <>
inline constexpr auto json::form<History> = json::record(
    json::field("url", &History::url).or_default(), json::field("filename", &History::filename).skip_if_none(),
    json::field("created_at", &History::created_at).alias("createdAt").skip_if_none());

// The generated end frame holds a null image_url beside a text prompt, so both states of an
// optional string pass through this form.
template <>
inline constexpr auto json::form<EndFrame> = json::record(
    json::field("image_url", &EndFrame::image_url), json::field("prompt", &EndFrame::prompt));

// A member added to Shot takes part in reading and writing only once it has a field here. A key
// without a field, such as id, is left to json::extra at the end of the list.
template <>
inline constexpr auto json::form<Shot> = json::record(
    json::field("description", &Shot::description).or_default(),
    json::field("shot_size", &Shot::shot_size).or_default(), json::field("shot_size_en", &Shot::shot_size_en),
    json::field("perspective", &Shot::perspective).or_default(),
    json::field("perspective_en", &Shot::perspective_en),
    json::field("camera_move", &Shot::camera_move).or_default(),
    json::field("camera_move_en", &Shot::camera_move_en), json::field("lighting", &Shot::lighting).or_default(),
    json::field("lighting_en", &Shot::lighting_en), json::field("lens", &Shot::lens),
    json::field("duration", &Shot::duration), json::field("description_en", &Shot::description_en),
    json::field("visual_prompt", &Shot::visual_prompt).or_default(),
    json::field("visual_prompt_zh", &Shot::visual_prompt_zh).skip_if_none(),
    json::field("video_prompt", &Shot::video_prompt), json::field("edit_prompt", &Shot::edit_prompt),
    json::field("preview_url", &Shot::preview_url), json::field("preview_filename", &Shot::preview_filename),
    json::field("video_url", &Shot::video_url), json::field("history", &Shot::history),
    json::field("enable_vo", &Shot::enable_vo), json::field("review_rating", &Shot::review_rating),
    json::field("flag", &Shot::flag), json::field("end_frame", &Shot::end_frame),
    json::field("lora_overrides", &Shot::lora_overrides), json::field("camera_angle_h", &Shot::camera_angle_h),
    json::field("camera_angle_v", &Shot::camera_angle_v), json::field("camera_angle_z", &Shot::camera_angle_z),
    json::field("lighting_color", &Shot::lighting_color), json::extra(&Shot::extra_fields));

template <>
inline constexpr auto json::form<Storyboard> = json::record(
    json::field("title", &Storyboard::title).or_default(), json::field("shots", &Storyboard::shots).or_default());
}  // namespace velmor

namespace {

using namespace velmor;

// Builds the text once, on the first call, through the initializer of a function-local static, and
// then hands out the same string by reference. The benchmarks call it before their timing loops,
// so building it is not part of a measured iteration. The reporter calls it too, to print the
// size.
const std::string& document() {
    static const std::string text = [] {
        boost::json::array shots;
        // The index varies the text, numbers and flags from shot to shot. For i = 7, enable_vo is
        // false, review_rating is 7 % 5 = 2 and flag is null, because 7 % 3 = 1.
        for (int i = 0; i < 4000; ++i) {
            boost::json::object s;
            // Mixes multi-byte UTF-8 with quotes that must be escaped in JSON, so a scanner cannot
            // treat the whole string as plain ASCII.
            s["description"] = "镜头" + std::to_string(i) +
                               "：清晨的街道上，主角缓缓走过湿润的石板路，远处传来钟声。"
                               "阳光透过薄雾洒在古老的屋檐上，行人三三两两，\"安静\"而温暖。";
            s["shot_size"] = "中景";
            s["shot_size_en"] = "medium shot";
            s["perspective"] = "平视";
            s["perspective_en"] = "eye level";
            s["camera_move"] = "缓慢推进";
            s["camera_move_en"] = "slow push in";
            s["lighting"] = "柔和晨光";
            s["lighting_en"] = "soft morning light";
            s["lens"] = "35mm";
            s["duration"] = "4s";
            s["description_en"] = "Morning street, the hero walks slowly over wet flagstones.\nBells ring far away.";
            // Holds quotes, a newline and a tab, so parsers must decode several kinds of escape
            // and writers must produce them again.
            s["visual_prompt"] =
                "cinematic still, misty morning street, wet cobblestones, \"golden hour\" rim light,\n"
                "35mm film grain, shallow depth of field, volumetric fog, ultra detailed, 8k\t(masterpiece)";
            s["video_prompt"] = "The camera pushes in slowly as the character walks toward the light.";
            // An explicit null, unlike the missing visual_prompt_zh key: the reader meets the key
            // and has to turn its null into an empty optional.
            s["edit_prompt"] = nullptr;
            s["preview_url"] = "/velmor/file?path=output%2Fshot_" + std::to_string(i) + ".png";
            s["preview_filename"] = "shot_" + std::to_string(i) + ".png";
            s["video_url"] = nullptr;
            // The second entry's time is 1000 above the first's in the same shot; for i = 5 they
            // are 1718000000005 and 1718000001005.
            s["history"] = boost::json::array{
                boost::json::object{{"url", "/velmor/file?path=a.png"}, {"filename", "a.png"}, {"created_at", 1718000000000 + i}},
                boost::json::object{{"url", "/velmor/file?path=b.png"}, {"filename", "b.png"}, {"created_at", 1718000001000 + i}}};
            s["enable_vo"] = i % 2 == 0;
            s["review_rating"] = i % 5;
            // Both branches are wrapped in a JSON value on purpose. A bare string literal and
            // nullptr would share the type const char*, and the second case would become a null
            // character pointer instead of a JSON null.
            s["flag"] = i % 3 == 0 ? boost::json::value("liked") : boost::json::value(nullptr);
            s["end_frame"] = boost::json::object{{"image_url", nullptr}, {"prompt", "夕阳下的剪影"}};
            // Boost.JSON turns a braced list of pairs that each start with a string into an
            // object, so the inner braces give {"weight":0.75,"enabled":true} under style_a.
            s["lora_overrides"] = boost::json::object{{"style_a", {{"weight", 0.75}, {"enabled", true}}}};
            // Cycles through 12.5 to 18.5 in steps of one; i = 10 gives 12.5 + 3 = 15.5. The
            // fraction keeps these values real doubles in the text.
            s["camera_angle_h"] = 12.5 + i % 7;
            s["camera_angle_v"] = -3.25;
            // An integer literal, written as 0 with no fraction, so the record reader has to
            // accept an integer token for an optional double.
            s["camera_angle_z"] = 0;
            s["lighting_color"] = "#ffe8c0";
            // Together with storyboard_card below, this key has no field in the Shot form, so each
            // shot exercises the extra-fields path.
            s["id"] = "shot-" + std::to_string(i);
            s["storyboard_card"] = boost::json::object{{"title", "卡片"}, {"order", i}};
            shots.push_back(std::move(s));
        }
        // Boost.JSON writes the text, so the input does not depend on the toolkit being measured.
        // The output is compact, with no whitespace between tokens.
        return boost::json::serialize(boost::json::object{{"title", "第一集"}, {"shots", std::move(shots)}});
    }();
    return text;
}

// Reads the text straight into typed records. Each iteration makes a whole Storyboard and also
// destroys it, since the temporary dies at the end of the statement, so freeing the memory is part
// of the time.
void ReadRecords(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(json::read<Storyboard>(text));
    // Total bytes over all iterations, from which the library derives a byte rate; the iteration
    // count is final only after the loop.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses the same text into a free JSON value with no form involved, which separates the cost of
// parsing from that of filling records.
void ParseFree(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The divisor for both read ratios printed at the end, so it must use the same text and the same
// time unit as they do.
void BoostParse(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The records are read once before the loop, so only writing is timed.
void WriteRecords(benchmark::State& state) {
    auto board = json::read<Storyboard>(document());
    for (auto _ : state) benchmark::DoNotOptimize(json::write(board));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// Indentation makes this output longer than the compact text, yet the byte rate below still counts
// the input's size. That keeps it comparable with the other writers, but it is not a rate of bytes
// produced.
void WritePrettyRecords(benchmark::State& state) {
    auto board = json::read<Storyboard>(document());
    for (auto _ : state) benchmark::DoNotOptimize(json::write_pretty(board));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void WriteFree(benchmark::State& state) {
    auto v = json::parse(document());
    for (auto _ : state) benchmark::DoNotOptimize(json::write(v));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// The divisor for the three write ratios, the pretty one included, although this output is
// compact.
void BoostSerialize(benchmark::State& state) {
    auto v = boost::json::parse(document());
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// A 1000-shot storyboard.json of the real storyboard records, as the project routes read and
// write it: parse, compact write (HTTP answers) and pretty write (the file).
const std::string& storyboard_1000() {
    // Unlike document(), this text comes from the toolkit's own pretty writer, so the reads below
    // work on indented input. It is built once and shared.
    static const std::string text = [] {
        server::models::Episode ep;
        ep.index = 1;
        ep.title = "分镜脚本";
        ep.script = "清晨的街道。\n主角走过石板路。";
        ep.preview_project = boost::json::object{{"tracks", boost::json::array{1, 2, 3}}, {"fps", 24}};
        // The config must be assigned before the next line reaches into it with an arrow.
        ep.shot_script_config = server::models::ShotScriptConfig{};
        ep.shot_script_config->video_prompt_suffix = "cinematic";
        for (int i = 0; i < 1000; ++i) {
            // A fresh shot for each pass; members not set here keep their defaults, and so does
            // nothing leak over from the moved-from shot before it.
            server::models::Shot s;
            s.description = "镜头" + std::to_string(i) + "：主角缓缓走过湿润的石板路，远处传来\"钟声\"。";
            s.shot_size = "中景";
            s.shot_size_en = "medium shot";
            s.perspective = "平视";
            s.camera_move = "缓慢推进";
            s.lighting = "柔和晨光";
            s.duration = "4s";
            s.visual_prompt = "cinematic still, misty morning street, wet cobblestones,\n35mm film grain, 8k";
            s.video_prompt = "The camera pushes in slowly as the character walks toward the light.";
            s.preview_url = "/view?filename=shot_" + std::to_string(i) + ".png&subfolder=p1&type=output";
            // These values are positional, so their order has to match the member order of
            // ShotHistory.
            s.history = std::vector<server::models::ShotHistory>{
                {"shot_" + std::to_string(i) + ".png", "p1", std::nullopt, "output", 1234567 + i, 1718000000000 + i,
                 "comfyui"}};
            s.review_rating = i % 5;
            // The end frame has to exist before its description can be set through the arrow.
            s.end_frame = server::models::EndFrame{};
            s.end_frame->description = "夕阳下的剪影";
            s.lora_overrides = boost::json::object{{"style_a", {{"weight", 0.75}, {"enabled", true}}}};
            s.camera_angle_h = 12.5 + i % 7;
            s.camera_angle_v = -3.25;
            s.extra_fields = boost::json::object{
                {"id", "shot-" + std::to_string(i)},
                {"storyboard_card", {{"title", "卡片"}, {"order", i}}},
                {"dreamina_pending_video_task", nullptr}};
            ep.shots.push_back(std::move(s));
        }
        return json::write_pretty(ep);
    }();
    return text;
}

void ReadStoryboard(benchmark::State& state) {
    const auto& text = storyboard_1000();
    for (auto _ : state) benchmark::DoNotOptimize(json::read<server::models::Episode>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is turned into records once, outside the timing, and then written compactly.
void WriteStoryboard(benchmark::State& state) {
    auto ep = json::read<server::models::Episode>(storyboard_1000());
    for (auto _ : state) benchmark::DoNotOptimize(json::write(ep));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * storyboard_1000().size()));
}

void WritePrettyStoryboard(benchmark::State& state) {
    auto ep = json::read<server::models::Episode>(storyboard_1000());
    for (auto _ : state) benchmark::DoNotOptimize(json::write_pretty(ep));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * storyboard_1000().size()));
}

// Boost.JSON on the same indented text, to set beside ReadStoryboard in the table; no ratio line
// is printed for this pair.
void BoostParseStoryboard(benchmark::State& state) {
    const auto& text = storyboard_1000();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The reporter looks results up by these function names. An added argument would change the
// reported name, for example to BoostParse/8, and the ratio lines that need it would then vanish
// without a message. Both sides of a ratio must also share one unit, since the stored times are in
// the unit of their run.
BENCHMARK(ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePrettyRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadStoryboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostParseStoryboard)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteStoryboard)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePrettyStoryboard)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios to Boost.JSON can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the time under the benchmark's name, a later run of that name replacing an earlier
    // one, then passes the runs on so the usual console table still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("document: %zu bytes\n", document().size());
        ratio("ReadRecords", "BoostParse");
        ratio("ParseFree", "BoostParse");
        ratio("WriteRecords", "BoostSerialize");
        ratio("WritePrettyRecords", "BoostSerialize");
        ratio("WriteFree", "BoostSerialize");
    }

private:
    // Prints our time divided by the peer's: 30 ms against 20 ms gives 1.50, so a value above 1
    // means the toolkit was slower. A pair is skipped when a command-line filter left one side
    // out. The counts are tested first because indexing the map with an unknown name would insert
    // a zero.
    void ratio(const std::string& ours, const std::string& peer) {
        if (times_.count(ours) && times_.count(peer) && times_[peer] > 0)
            std::printf("%s / %s: %.2f\n", ours.c_str(), peer.c_str(), times_[ours] / times_[peer]);
    }
    // Adjusted real time per iteration by benchmark name, filled as runs are reported and read
    // once they are all done.
    std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the custom reporter can be handed to the
// run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
