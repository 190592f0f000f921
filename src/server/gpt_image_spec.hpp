// The GPT image size contract and the size rules every GPT image 2 path shares: the embedded
// contract (limits, tiers, preset sizes per aspect ratio), reading ratio texts, fitting a
// ratio into the limits, recognising GPT image 2 models and native GPT image profiles,
// resolving a request's size hints into an approved size, and bringing a request's billing
// facts in line with it. CONTRACT is read once on first use (concurrent first users wait) and
// is read-only afterwards; everything else is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::gpt_image_spec {

struct Limits {
    std::uint32_t step = 0;
    std::uint64_t min_pixels = 0;
    std::uint64_t max_pixels = 0;
    std::uint32_t max_edge = 0;
    double max_ratio = 0;
};

struct Tier {
    std::string value;
    std::uint64_t max_pixels = 0;
};

struct Preset {
    std::string ratio;
    std::string tier;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Contract {
    Limits limits;
    std::vector<Tier> tiers;
    std::vector<Preset> presets;
};

// The size and count approved for one GPT image request; travels inside desktop credential
// leases as the optional member `approved_image_spec` (declare it std::optional with
// .skip_if_none(): null and a missing key read as no spec, no spec writes no member).
struct ApprovedGptImageSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string resolution_label;  // "1k", "2k" or "4k"
    std::uint64_t output_count = 0;

    bool operator==(const ApprovedGptImageSpec&) const = default;
};

struct GptImageSpecRequest {
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> output_count;
    std::optional<std::string> size;          // "1024x1536"
    std::optional<std::string> aspect_ratio;  // "16:9"
    std::optional<std::string> resolution;    // "2K"
};

// The image-request part of a request's billing facts, as far as sizing reads it.
struct GptImageRequestFacts {
    std::optional<std::string> size;
    std::optional<std::string> aspect_ratio;
    std::optional<std::uint64_t> output_count;
};

// The members of a request's billing facts (BillingUsageFacts) that sizing reads and writes.
struct GptImageBillingFacts {
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> output_count;
    std::optional<std::string> resolution_label;  // a tier ("2K") or a size ("1024x1536")
    std::optional<GptImageRequestFacts> image_request;
};

// The process-wide contract, read from the embedded text on first use: CONTRACT->limits.step.
// A built-in text that does not read stops the process.
struct ContractHandle {
    const Contract& get() const;
    const Contract* operator->() const { return &get(); }
    operator const Contract&() const { return get(); }
};
inline constexpr ContractHandle CONTRACT{};

// Reads a contract text (one object, then only white space); json::Error when it does not fit.
Contract read_contract(std::string_view text);

// "16:9" -> 1.777...; nothing unless both sides are decimal numbers giving a finite ratio above 0.
std::optional<double> parse_ratio(std::string_view text);

// A width and height within the contract's limits for `ratio`, starting from `long_edge`;
// `extra_step` lets the short edge grow by one step when rounding pushed the ratio over the
// maximum.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_gpt_ratio(std::uint32_t long_edge, bool extra_step,
                                                                     double ratio);

bool is_gpt_image_2_model(std::optional<std::string_view> model);
bool is_native_gpt_image_profile(std::optional<std::string_view> model, std::optional<std::string_view> api_style,
                                 std::optional<std::string_view> endpoint);

// Throws AppError 400 "gpt_image_size_invalid" when no valid size follows from the hints.
ApprovedGptImageSpec resolve_gpt_image_spec(const GptImageSpecRequest& request);

// For a native GPT image request ("image.generate" or "image.edit" on a native profile):
// resolves the approved size from the extra members and the facts, checks it against the
// allowed tiers (ASCII case ignored; an empty list allows all) and writes width, height,
// resolution_label and output_count into the facts. Nothing, facts untouched, for any other
// request. Throws AppError (size or tier error) with the facts untouched.
std::optional<ApprovedGptImageSpec> normalize_gpt_image_billing_facts(
    std::optional<std::string_view> model, std::optional<std::string_view> api_style,
    std::optional<std::string_view> endpoint, std::string_view task, const std::vector<std::string>& allowed_tiers,
    const std::optional<boost::json::object>& extra, GptImageBillingFacts& facts);

// The same over any billing-facts record with these members (BillingUsageFacts with its
// image_request): only width, height, output_count and resolution_label are written.
template <class Facts>
    requires(!std::is_same_v<Facts, GptImageBillingFacts>)
std::optional<ApprovedGptImageSpec> normalize_gpt_image_billing_facts(
    std::optional<std::string_view> model, std::optional<std::string_view> api_style,
    std::optional<std::string_view> endpoint, std::string_view task, const std::vector<std::string>& allowed_tiers,
    const std::optional<boost::json::object>& extra, Facts& facts) {
    GptImageBillingFacts view{facts.width, facts.height, facts.output_count, facts.resolution_label, std::nullopt};
    if (facts.image_request) {
        const auto& ir = *facts.image_request;
        view.image_request = GptImageRequestFacts{ir.size, ir.aspect_ratio, ir.output_count};
    }
    auto spec = normalize_gpt_image_billing_facts(model, api_style, endpoint, task, allowed_tiers, extra, view);
    if (spec) {
        facts.width = view.width;
        facts.height = view.height;
        facts.output_count = view.output_count;
        facts.resolution_label = view.resolution_label;
    }
    return spec;
}

}  // namespace velmor::server::gpt_image_spec

namespace velmor::json {

namespace gpt_image_spec = velmor::server::gpt_image_spec;

template <>
inline constexpr auto form<gpt_image_spec::Limits> = record(
    field("step", &gpt_image_spec::Limits::step), field("minPixels", &gpt_image_spec::Limits::min_pixels),
    field("maxPixels", &gpt_image_spec::Limits::max_pixels), field("maxEdge", &gpt_image_spec::Limits::max_edge),
    field("maxRatio", &gpt_image_spec::Limits::max_ratio));

template <>
inline constexpr auto form<gpt_image_spec::Tier> = record(field("value", &gpt_image_spec::Tier::value),
                                                          field("maxPixels", &gpt_image_spec::Tier::max_pixels));

template <>
inline constexpr auto form<gpt_image_spec::Preset> = record(
    field("ratio", &gpt_image_spec::Preset::ratio), field("tier", &gpt_image_spec::Preset::tier),
    field("width", &gpt_image_spec::Preset::width), field("height", &gpt_image_spec::Preset::height));

template <>
inline constexpr auto form<gpt_image_spec::Contract> = record(
    field("limits", &gpt_image_spec::Contract::limits), field("tiers", &gpt_image_spec::Contract::tiers),
    field("presets", &gpt_image_spec::Contract::presets));

template <>
inline constexpr auto form<gpt_image_spec::ApprovedGptImageSpec> = record(
    field("width", &gpt_image_spec::ApprovedGptImageSpec::width),
    field("height", &gpt_image_spec::ApprovedGptImageSpec::height),
    field("resolution_label", &gpt_image_spec::ApprovedGptImageSpec::resolution_label),
    field("output_count", &gpt_image_spec::ApprovedGptImageSpec::output_count));

}  // namespace velmor::json
