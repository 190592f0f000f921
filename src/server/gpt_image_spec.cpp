/*
 * Turns loosely written GPT image requests into an exact pixel size, a tier and an output count,
 * and writes them back as billing facts. normalize_gpt_image_billing_facts picks the inputs by
 * precedence, resolve_gpt_image_spec chooses the size, and fit_gpt_ratio adjusts it to the bundled
 * contract's step, edge, ratio and pixel limits. Bad requests throw an AppError; a bad contract
 * ends the process.
 */
#include "server/gpt_image_spec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "assets/assets.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::gpt_image_spec {

namespace {

constexpr std::string_view CONTRACT_ASSET = "contracts/gpt_image_size_contract.json";
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The fal API's run endpoint host and main domain: a fal route is never a native profile.
constexpr std::string_view FAL_RUN_HOST = "fal.run";
constexpr std::string_view FAL_DOMAIN = "fal.ai";

using utils::storage::trim_white_space;

// Meant for a broken bundled contract, not for user input: it aborts the process, so no caller can
// catch it.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Halves away from zero, as the provider's own rounding does.
double round_half_away(double v) { return std::round(v); }

// An unsigned decimal integer with an optional leading "+", digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Sign, digits, optional point and exponent; "inf" and "nan" read too and are refused later.
std::optional<double> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Without this test "+-5" would pass, because from_chars accepts the minus left after the
        // plus is removed.
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

AppError size_error() {
    constexpr const char* text = "无法确定 GPT 图片的有效尺寸，请选择图片规格后重试。";
    return AppError::bad_request(text).with_code("gpt_image_size_invalid").with_user_message(text);
}

AppError tier_error() {
    constexpr const char* text = "当前云服务线路未开放这个图片档位，请切换档位或线路。";
    return AppError::bad_request(text).with_code("provider_route_image_resolution_unsupported").with_user_message(text);
}

std::pair<std::uint32_t, std::uint32_t> fit_or_fail(std::uint64_t w, std::uint64_t h) {
    // The range test comes before the narrowing cast and the division, so neither a zero height
    // nor a value above 32 bits gets further.
    if (w < 1 || w > U32_MAX || h < 1 || h > U32_MAX) throw size_error();
    auto long_edge = static_cast<std::uint32_t>(std::max(w, h));
    auto fit = fit_gpt_ratio(long_edge, true, static_cast<double>(w) / static_cast<double>(h));
    if (!fit) throw size_error();
    return *fit;
}

std::pair<std::uint32_t, std::uint32_t> size_from_text(std::string_view raw) {
    // Lower-casing first lets "1024X768" split like "1024x768". The split is at the first x; a
    // second one ends up in the height text and makes it fail to parse.
    std::string text = ascii_lower(trim_white_space(raw));
    auto x = text.find('x');
    if (x == std::string::npos) throw size_error();
    auto w = parse_unsigned(trim_white_space(std::string_view(text).substr(0, x)));
    auto h = parse_unsigned(trim_white_space(std::string_view(text).substr(x + 1)));
    if (!w || !h) throw size_error();
    return fit_or_fail(*w, *h);
}

std::pair<std::uint32_t, std::uint32_t> size_from_aspect(const GptImageSpecRequest& req) {
    std::string aspect(trim_white_space(req.aspect_ratio.value_or("1:1")));
    // The full-width colon is replaced by the ASCII one that parse_ratio looks for.
    for (auto at = aspect.find("："); at != std::string::npos; at = aspect.find("：", at + 1))
        aspect.replace(at, std::string_view("：").size(), ":");
    // Anything from this marker on is dropped, so "16:9-gpt2-abc" is read as "16:9".
    if (auto cut = aspect.find("-gpt2-"); cut != std::string::npos) aspect.resize(cut);
    auto ratio = parse_ratio(aspect);
    if (!ratio) throw size_error();

    std::string tier = ascii_upper(trim_white_space(req.resolution.value_or("1K")));
    const Contract& contract = CONTRACT;
    // Presets win over computed sizes and are returned without fitting. Ratios are compared as
    // numbers, so "2:4" matches a preset written "1:2"; the tolerance absorbs floating-point
    // noise.
    for (const auto& p : contract.presets) {
        auto pr = parse_ratio(p.ratio);
        if (pr && std::abs(*pr - *ratio) <= 1e-9 && p.tier == tier) return {p.width, p.height};
    }
    std::uint32_t long_edge = 0;
    // Reached only without a matching preset, so a tier name outside this list is accepted if a
    // preset carries it.
    if (tier == "1K") long_edge = 1024;
    else if (tier == "1.5K") long_edge = 1536;
    else if (tier == "2K") long_edge = 2048;
    else if (tier == "4K") long_edge = 3840;
    else throw size_error();
    auto fit = fit_gpt_ratio(long_edge, true, *ratio);
    if (!fit) throw size_error();
    return *fit;
}

}  // namespace

Contract read_contract(std::string_view text) { return json::read<Contract>(text); }

const Contract& ContractHandle::get() const {
    // Parsed on first use and kept for the life of the process; a parse error is turned into an
    // abort here, while read_contract itself lets it through.
    static const Contract contract = [] {
        try {
            return read_contract(assets::get(CONTRACT_ASSET));
        } catch (const json::Error& e) {
            stop(std::string("valid bundled GPT image size contract: ") + e.with_path());
        }
    }();
    return contract;
}

std::optional<double> parse_ratio(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto left = parse_decimal(trim_white_space(text.substr(0, colon)));
    auto right = parse_decimal(trim_white_space(text.substr(colon + 1)));
    if (!left || !right) return std::nullopt;
    double q = *left / *right;
    // Testing the quotient catches several bad inputs at once: "5:0" gives infinity, "0:0" gives
    // NaN and "0:5" gives 0, all refused.
    if (!std::isfinite(q) || !(q > 0)) return std::nullopt;
    return q;
}

// Searches for a size near the wanted long edge by moving that edge one step at a time and
// deriving the short edge from the ratio. The first candidate that meets all limits is returned;
// none means the search ran out.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_gpt_ratio(std::uint32_t long_edge, bool extra_step,
                                                                     double ratio) {
    const Limits& lim = CONTRACT->limits;
    // These conditions protect the arithmetic below: a zero step would divide by zero, and
    // std::clamp needs its lower bound not to exceed its upper one.
    if (lim.max_ratio < 1 || lim.step == 0 || lim.step > lim.max_edge) {
        stop("GPT image size contract limits must have maxRatio >= 1 and 0 < step <= maxEdge");
    }
    if (!std::isfinite(ratio) || !(ratio > 0)) return std::nullopt;
    // An extreme ratio is pulled in, not refused: with a maximum of 3, both 5:1 and 4:1 become
    // 3:1, and 1:5 becomes 1:3.
    ratio = std::clamp(ratio, 1.0 / lim.max_ratio, lim.max_ratio);
    const std::uint64_t step = lim.step;
    const std::uint64_t max_edge = lim.max_edge;

    // Rounds the long edge to whole steps, at least one. With a step of 16, 1000 is 62.5 steps,
    // which becomes 63 and gives 1008.
    double start = std::max(1.0, round_half_away(static_cast<double>(long_edge) / static_cast<double>(step)));
    double scaled = start * static_cast<double>(step);
    std::uint64_t l = scaled >= static_cast<double>(U32_MAX) ? U32_MAX : static_cast<std::uint64_t>(scaled);
    l = std::clamp(l, step, max_edge);

    // Without the extra step a ratio at the maximum can round just over it at one long edge
    // and fall short of the pixel minimum at the next one down; searching back and forth
    // between those two never ends in a size. A candidate refused only for its rounded ratio
    // while the search is growing (or while it is still too small) therefore keeps growing.
    bool growing = false;
    // The number of attempts is capped at the count of steps up to the maximum edge, so the search
    // ends even if it changes direction.
    for (std::uint64_t attempt = 0, attempts = max_edge / step; attempt < attempts; ++attempt) {
        // l is the long side in either orientation: a ratio below 1 means portrait, where the
        // short side is the long one times the ratio.
        double s_exact = ratio >= 1 ? static_cast<double>(l) / ratio : static_cast<double>(l) * ratio;
        std::uint64_t s =
            static_cast<std::uint64_t>(std::max(1.0, round_half_away(s_exact / static_cast<double>(step)))) * step;
        // Rounding the short side down can push the ratio past the limit. With step 16, maximum 3
        // and l 1024, 341.3 rounds to 336, a ratio of 3.05; one more step gives 352 and 2.91.
        if (extra_step && static_cast<double>(l) / static_cast<double>(s) > lim.max_ratio) s += step;
        std::uint64_t w = ratio >= 1 ? l : s;
        std::uint64_t h = ratio >= 1 ? s : l;
        std::uint64_t pixels = w * h;
        bool over = w > max_edge || h > max_edge || pixels > lim.max_pixels;
        bool bad_ratio =
            static_cast<double>(std::max(l, s)) / static_cast<double>(std::min(l, s)) > lim.max_ratio;
        if (!over && !bad_ratio && pixels >= lim.min_pixels) {
            return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
        }
        if (!over && bad_ratio && (growing || pixels < lim.min_pixels) && l < max_edge) {
            l += step;
            growing = true;
        } else if (over || bad_ratio) {
            // Too large or too elongated, so the long side shrinks; at a single step nothing
            // smaller is left to try.
            if (l <= step) return std::nullopt;
            l -= step;
            growing = false;
        } else {
            // Only the pixel minimum is unmet here, so the long side grows until it reaches the
            // maximum edge.
            if (l >= max_edge) return std::nullopt;
            l += step;
            growing = true;
        }
    }
    return std::nullopt;
}

bool is_gpt_image_2_model(std::optional<std::string_view> model) {
    std::string name = ascii_lower(trim_white_space(model.value_or("")));
    std::replace(name.begin(), name.end(), '_', '-');
    std::string_view rest = name;
    if (rest.starts_with("openai/")) rest.remove_prefix(7);
    constexpr std::string_view base = "gpt-image-2";
    if (!rest.starts_with(base)) return false;
    rest.remove_prefix(base.size());
    // The name must end here or go on with a separator: "gpt-image-2-mini" and "gpt-image-2.5"
    // match, "gpt-image-20" does not. Underscores have already become hyphens.
    return rest.empty() || rest.front() == '-' || rest.front() == '.';
}

bool is_native_gpt_image_profile(std::optional<std::string_view> model, std::optional<std::string_view> api_style,
                                 std::optional<std::string_view> endpoint) {
    if (!is_gpt_image_2_model(model)) return false;
    std::string style = ascii_lower(trim_white_space(api_style.value_or("")));
    std::replace(style.begin(), style.end(), '-', '_');
    if (style != "comfly_gpt_image" && style != "comfly_gpt_image2" && style != "comfly_gpt_image_2") return false;
    std::string ep = ascii_lower(endpoint.value_or(""));
    // The host names are looked for anywhere in the endpoint, while the loop below compares whole
    // path segments: "x/fal-ai/y" is refused, but "x/falcon/y" is not.
    if (ep.find(FAL_RUN_HOST) != std::string::npos || ep.find(FAL_DOMAIN) != std::string::npos) return false;
    std::string_view rest = ep;
    while (true) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment == "fal" || segment == "fal-ai") return false;
        // The break follows the comparison so that the last segment, which has no slash after it,
        // is tested too.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// Takes the first usable source: size text, then width with height, then aspect ratio with
// resolution. A request with every size field absent is refused, but a blank size string counts as
// present, so alone it falls through to the defaults 1:1 and 1K.
ApprovedGptImageSpec resolve_gpt_image_spec(const GptImageSpecRequest& req) {
    std::pair<std::uint32_t, std::uint32_t> size;
    bool size_given = req.size && !trim_white_space(*req.size).empty();
    if (size_given) {
        size = size_from_text(*req.size);
    } else if (!req.size && !req.width && !req.height && !req.aspect_ratio && !req.resolution) {
        throw size_error();
    } else if (req.width && req.height) {
        size = fit_or_fail(*req.width, *req.height);
    } else if (req.width || req.height) {
        // One dimension without the other is an error, even when an aspect ratio is given.
        throw size_error();
    } else {
        size = size_from_aspect(req);
    }

    // Widening one factor first makes the product 64-bit; two 32-bit edges could overflow
    // otherwise.
    std::uint64_t pixels = std::uint64_t{size.first} * size.second;
    const Contract& contract = CONTRACT;
    const Tier* tier = nullptr;
    // The first tier that covers the pixel count wins, so the contract must list tiers by rising
    // max_pixels for the smallest fitting one to be chosen.
    for (const auto& t : contract.tiers) {
        if (t.max_pixels >= pixels) {
            tier = &t;
            break;
        }
    }
    if (!tier) throw size_error();
    // A count outside 1 to 10 becomes 1 and is not clamped: 11 gives 1, not 10.
    std::uint64_t count = req.output_count && *req.output_count >= 1 && *req.output_count <= 10 ? *req.output_count : 1;
    return ApprovedGptImageSpec{size.first, size.second, ascii_lower(tier->value), count};
}

// Returns none for other tasks or routes. facts is written only after every check has passed, so
// it is unchanged both then and when an error is thrown.
std::optional<ApprovedGptImageSpec> normalize_gpt_image_billing_facts(
    std::optional<std::string_view> model, std::optional<std::string_view> api_style,
    std::optional<std::string_view> endpoint, std::string_view task, const std::vector<std::string>& allowed_tiers,
    const std::optional<boost::json::object>& extra, GptImageBillingFacts& facts) {
    if (task != "image.generate" && task != "image.edit") return std::nullopt;
    if (!is_native_gpt_image_profile(model, api_style, endpoint)) return std::nullopt;

    const boost::json::value* extra_size = extra ? extra->if_contains("size") : nullptr;
    const boost::json::value* extra_n = extra ? extra->if_contains("n") : nullptr;

    GptImageSpecRequest req;
    // The size text comes from extra first, then from the image request. The resolution label
    // serves only when it looks like "1024x1024" and no width or height is set. A size in extra
    // that is not a string is passed over.
    if (extra_size && extra_size->is_string()) {
        req.size = std::string(extra_size->get_string());
    } else if (facts.image_request && facts.image_request->size) {
        req.size = facts.image_request->size;
    } else if (facts.resolution_label && !facts.width && !facts.height &&
               facts.resolution_label->find_first_of("xX") != std::string::npos) {
        req.size = facts.resolution_label;
    }

    // A present "n" decides the count whatever its type, and the other sources are then ignored: "
    // 4 " gives 4, while -3, 2.5 and "abc" give 1.
    if (extra_n) {
        // Boost.JSON's parser stores ordinary non-negative integers as int64 and uses uint64 only
        // for larger ones, so both kinds are handled.
        if (extra_n->is_uint64()) {
            req.output_count = extra_n->get_uint64();
        } else if (extra_n->is_int64() && extra_n->get_int64() >= 0) {
            req.output_count = static_cast<std::uint64_t>(extra_n->get_int64());
        } else if (extra_n->is_string()) {
            std::string_view text(extra_n->get_string());
            req.output_count = parse_unsigned(trim_white_space(text)).value_or(1);
        } else {
            req.output_count = 1;
        }
    } else if (facts.image_request && facts.image_request->output_count) {
        req.output_count = facts.image_request->output_count;
    } else {
        req.output_count = facts.output_count;
    }

    req.width = facts.width;
    req.height = facts.height;
    if (facts.image_request) req.aspect_ratio = facts.image_request->aspect_ratio;
    // The label is passed on even if it already served as the size text; the size then takes
    // precedence and the resolution is not read.
    req.resolution = facts.resolution_label;

    ApprovedGptImageSpec spec = resolve_gpt_image_spec(req);
    // An empty list means no restriction. The tier label is lower-case by now, so the comparison
    // ignores case to let "2K" in the list match "2k".
    if (!allowed_tiers.empty()) {
        bool allowed = std::any_of(allowed_tiers.begin(), allowed_tiers.end(),
                                   [&](const std::string& t) { return iequals_ascii(t, spec.resolution_label); });
        if (!allowed) throw tier_error();
    }
    facts.width = spec.width;
    facts.height = spec.height;
    facts.resolution_label = spec.resolution_label;
    facts.output_count = spec.output_count;
    return spec;
}

}  // namespace velmor::server::gpt_image_spec
