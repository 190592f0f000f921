/*
 * Checks how GPT image requests become an approved width, height, tier label and output count, and
 * how that result is written into billing facts. The embedded size contract supplies the limits
 * and presets; ratio parsing and fitting are tested on their own before the resolver that combines
 * them. The last tests cover which model, style and endpoint count as native, since normalization
 * leaves other requests alone. Most checks are tables, with local helpers that build requests and
 * flatten a result or error into one string.
 */
#include "server/gpt_image_spec.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "assets/assets.hpp"

using namespace velmor::server::gpt_image_spec;
using velmor::server::AppError;
namespace json = velmor::json;

namespace {

// A lease-constraints-shaped record carrying the optional spec the way lease records do.
struct LeaseConstraints {
    std::uint32_t max_uses = 0;
    // Empty stands for both an absent member and an explicit null; when empty, the member is not
    // written at all.
    std::optional<ApprovedGptImageSpec> approved_image_spec;
};

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Folds success and failure into one string, such as "1008x1008 1k n1" or "error
// gpt_image_size_invalid", so a single table can expect either. Only the error code is kept; the
// message is checked separately.
std::string resolved(const GptImageSpecRequest& req) {
    try {
        auto s = resolve_gpt_image_spec(req);
        return std::to_string(s.width) + "x" + std::to_string(s.height) + " " + s.resolution_label + " n" +
               std::to_string(s.output_count);
    } catch (const AppError& e) {
        return "error " + e.code.value_or("");
    }
}

GptImageSpecRequest size(const char* s) {
    GptImageSpecRequest r;
    r.size = s;
    return r;
}
// Takes 64-bit edges so that values beyond 32 bits reach the resolver instead of being cut off
// here.
GptImageSpecRequest wh(std::uint64_t w, std::uint64_t h) {
    GptImageSpecRequest r;
    r.width = w;
    r.height = h;
    return r;
}
// A nullopt argument leaves its member unset, which the resolver treats differently from a blank
// string.
GptImageSpecRequest aspect(std::optional<const char*> a, std::optional<const char*> tier) {
    GptImageSpecRequest r;
    if (a) r.aspect_ratio = *a;
    if (tier) r.resolution = *tier;
    return r;
}

}  // namespace

// A specialization has to be declared before the first use that would instantiate the template, so
// this stands ahead of the tests that read or write LeaseConstraints.
template <>
inline constexpr auto velmor::json::form<LeaseConstraints> =
    json::record(json::field("max_uses", &LeaseConstraints::max_uses),
                 json::field("approved_image_spec", &LeaseConstraints::approved_image_spec).skip_if_none());

TEST(GptImageContract, EmbeddedContractReads) {
    // Pins the exact byte count of the embedded file, so an edit to the contract, even in
    // whitespace that changes its length, must be matched here.
    EXPECT_EQ(velmor::assets::get("contracts/gpt_image_size_contract.json").size(), 3544u);
    // CONTRACT converts to a Contract reference and also works through ->, as used below for the
    // ratio; both ways are covered.
    const Contract& c = CONTRACT;
    EXPECT_EQ(c.limits.step, 16u);
    EXPECT_EQ(c.limits.min_pixels, 655360u);
    EXPECT_EQ(c.limits.max_pixels, 8294400u);
    EXPECT_EQ(c.limits.max_edge, 3840u);
    EXPECT_EQ(CONTRACT->limits.max_ratio, 3.0);  // written as 3
    ASSERT_EQ(c.tiers.size(), 3u);
    EXPECT_EQ(c.tiers[1].value, "2K");
    EXPECT_EQ(c.tiers[1].max_pixels, 4194304u);
    ASSERT_EQ(c.presets.size(), 33u);
    EXPECT_EQ(c.presets[0].ratio, "16:9");
    EXPECT_EQ(c.presets[32].tier, "4K");
    EXPECT_EQ(c.presets[32].width, 2880u);
    // A written contract must read back to the same text. Comparing the text covers the members
    // without a comparison operator for Contract.
    EXPECT_EQ(json::write(read_contract(json::write(c))), json::write(c));
}

TEST(GptImageContract, RecordReadersAreStrict) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The path in the error names the place, down to the array index. An array given for limits is
    // read as a list of members, which is why the empty one reports a length and not a wrong type.
    for (auto [text, error] : std::initializer_list<Case>{
             {R"({"limits":{"step":16,"minPixels":1,"maxPixels":2,"maxEdge":3,"maxRatio":3},"tiers":[{"value":"1K"}],"presets":[]})",
              "tiers[0]: missing field `maxPixels`"},
             {R"({"limits":{"step":16,"minPixels":1,"maxPixels":2,"maxEdge":3,"maxRatio":3},"tiers":[],"presets":[null]})",
              "expected struct Preset"},
             {R"({"limits":[],"tiers":[],"presets":[]})", "limits: invalid length 0"},
         }) {
        try {
            read_contract(text);
            // Reached only if the text was accepted; the failure is recorded and the loop goes on
            // with the next row.
            ADD_FAILURE() << text;
        } catch (const json::Error& e) {
            EXPECT_NE(e.with_path().find(error), std::string::npos) << e.with_path();
        }
    }
}

TEST(ApprovedGptImageSpec, ReadsAndWritesAsTheLeaseMember) {
    // The count exceeds 4294967295, so it must be held in 64 bits. The width below with the same
    // value is refused, because edges are 32-bit.
    auto spec = json::read<ApprovedGptImageSpec>(
        R"({"width":1024,"height":1536,"resolution_label":"2k","output_count":5000000000})");
    EXPECT_EQ(spec.output_count, 5000000000u);
    EXPECT_THROW(json::read<ApprovedGptImageSpec>(
                     R"({"width":5000000000,"height":1,"resolution_label":"1k","output_count":1})"),
                 json::Error);
    try {
        // Member names are snake_case here, unlike the camelCase contract; the camelCase spelling
        // does not stand in for the missing member.
        json::read<ApprovedGptImageSpec>(R"({"width":1,"height":1,"resolutionLabel":"1k","output_count":1})");
        ADD_FAILURE();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.message, "missing field `resolution_label`");
    }

    EXPECT_FALSE(json::read<LeaseConstraints>(R"({"max_uses":1,"approved_image_spec":null})").approved_image_spec);
    EXPECT_FALSE(json::read<LeaseConstraints>(R"({"max_uses":1})").approved_image_spec);
    // A spec that is present but incomplete is an error and must not be taken for an absent one.
    EXPECT_THROW(json::read<LeaseConstraints>(R"({"max_uses":1,"approved_image_spec":{"width":1}})"), json::Error);

    LeaseConstraints lease{3, ApprovedGptImageSpec{1024, 1024, "1K", 1}};
    EXPECT_EQ(json::write(lease),
              R"({"max_uses":3,"approved_image_spec":{"width":1024,"height":1024,"resolution_label":"1K","output_count":1}})");
    EXPECT_EQ(json::read<LeaseConstraints>(json::write(lease)).approved_image_spec, lease.approved_image_spec);
    EXPECT_EQ(json::write(LeaseConstraints{3, std::nullopt}), R"({"max_uses":3})");
}

TEST(GptImageSize, ParseRatio) {
    struct Case {
        const char* text;
        std::optional<double> ratio;
    };
    // Both sides must be positive, finite numbers around exactly one colon; spaces, decimals, a
    // plus sign and exponents are accepted. The comparison is exact, so "16:9" has to give the
    // same double as 16.0 / 9.
    for (auto [text, ratio] : std::initializer_list<Case>{{"16:9", 16.0 / 9},
                                                          {" 3 : 2 ", 1.5},
                                                          {"1.5:1", 1.5},
                                                          {"+2:1e0", 2.0},
                                                          {"16:9:1", std::nullopt},
                                                          {"16", std::nullopt},
                                                          {"a:9", std::nullopt},
                                                          {"0:9", std::nullopt},
                                                          {"-16:9", std::nullopt},
                                                          {"16:0", std::nullopt},
                                                          {"inf:1", std::nullopt},
                                                          {":9", std::nullopt}}) {
        EXPECT_EQ(parse_ratio(text), ratio) << text;
    }
}

TEST(GptImageSize, FitRatio) {
    struct Case {
        // The wanted length of the longer side; a ratio below 1 puts it on the height.
        std::uint32_t long_edge;
        bool extra;
        double ratio;
        std::optional<Size> size;
    };
    // Edges are multiples of 16: 1000 / 16 = 62.5 rounds to 63, giving 1008. Growth from 100 stops
    // at 816, as 800x800 has 640000 pixels, under the minimum of 655360, while 816x816 has 665856.
    // 2880x2880 is exactly the maximum of 8294400. At ratio 3 a long edge of 1408 pairs with
    // 469.3, which rounds to 464 and gives too few pixels; with the extra step the short edge
    // becomes 480, without it the result is 1424x480.
    for (auto [long_edge, extra, ratio, size] : std::initializer_list<Case>{
             {1000, true, 1.0, Size{1008, 1008}},       // halves away from zero
             {1920, true, 1920.0 / 1080, Size{1920, 1088}},
             {100, true, 1.0, Size{816, 816}},          // grows to the pixel minimum
             {5000, true, 1.0, Size{2880, 2880}},       // shrinks to the pixel maximum
             {4096, true, 4.0, Size{3840, 1280}},       // ratio clamped to 3
             {1024, true, 3.0, Size{1408, 480}},
             {1024, false, 3.0, Size{1424, 480}},       // the maximum ratio without the extra step ends too
             {1024, false, 1.0 / 3, Size{480, 1424}},
             {2048, true, 0.25, Size{688, 2048}},
             {0, true, 1.0, Size{816, 816}},
             {4294967295u, true, 1.0, Size{2880, 2880}},
             {1024, true, 0.0, std::nullopt},
             {1024, true, -1.0, std::nullopt},
             {1024, true, std::numeric_limits<double>::infinity(), std::nullopt},
             {1024, true, std::numeric_limits<double>::quiet_NaN(), std::nullopt}}) {
        // The optional is compared whole, so a ratio of zero, below zero, infinite or NaN must
        // give no size, not some default one.
        EXPECT_EQ(fit_gpt_ratio(long_edge, extra, ratio), size) << long_edge << " " << extra << " " << ratio;
    }
    // Every ratio within the limits fits from every tier's long edge, with or without the step.
    for (std::uint32_t edge : {1024u, 1536u, 2048u, 3840u})
        for (double r = 1.0 / 3; r <= 3.0; r += 0.01)
            for (bool extra : {true, false}) EXPECT_TRUE(fit_gpt_ratio(edge, extra, r)) << edge << " " << r;
}

TEST(GptImageSize, ResolveSizeHints) {
    struct Case {
        GptImageSpecRequest req;
        const char* expected;
    };
    // A blank size still counts as given and yields the default square, while a request without
    // any size hint is an error.
    GptImageSpecRequest blank = size("  ");
    // A usable size text wins: the conflicting ratio and the width of 5 must not affect the
    // result.
    GptImageSpecRequest ignores_rest = size("1024X1536");
    ignores_rest.aspect_ratio = "16:9";
    ignores_rest.width = 5;
    GptImageSpecRequest only_count;
    only_count.output_count = 4;
    GptImageSpecRequest only_width;
    only_width.width = 1024;
    // The label follows the resulting size, not the requested tier: "1.5K" gives 1536x1536,
    // labelled 2k. For 16:10 at 4K the edges stop at 3632x2272, since 3648x2288 would have 8346624
    // pixels, over the maximum. A full-width colon and a suffix after the ratio are tolerated.
    // "0x1024" is not hexadecimal but a width of 0, and 4294967296 must fail instead of wrapping
    // to 0.
    const std::vector<Case> cases = {
        {size("1000x1000"), "1008x1008 1k n1"},
        {size("1920x1080"), "1920x1088 2k n1"},
        {size("100x100"), "816x816 1k n1"},
        {wh(1, 1), "816x816 1k n1"},
        {size("5000x5000"), "2880x2880 4k n1"},
        {wh(4096, 1024), "3840x1280 4k n1"},
        {ignores_rest, "1024x1536 2k n1"},
        {size(" +1024 x 1024 "), "1024x1024 1k n1"},
        {aspect("16:9", "1K"), "1280x720 1k n1"},
        {aspect("7:3", "4K"), "3808x1632 4k n1"},
        {aspect("8:5", "2K"), "2048x1280 2k n1"},
        {aspect("16:10", "4K"), "3632x2272 4k n1"},
        {aspect("3:1", "1K"), "1408x480 1k n1"},
        {aspect("1:4", "2K"), "688x2048 2k n1"},
        {aspect("1:1", "1.5k"), "1536x1536 2k n1"},
        {aspect("1:1", " 1.5K "), "1536x1536 2k n1"},
        {aspect("16：9", "2K"), "2048x1152 2k n1"},
        {aspect("16:9-gpt2-2k", "2K"), "2048x1152 2k n1"},
        {aspect(std::nullopt, "2K"), "2048x2048 2k n1"},
        {blank, "1024x1024 1k n1"},
        {GptImageSpecRequest{}, "error gpt_image_size_invalid"},
        {only_count, "error gpt_image_size_invalid"},
        {only_width, "error gpt_image_size_invalid"},
        {wh(0, 1024), "error gpt_image_size_invalid"},
        {wh(4294967296u, 1024), "error gpt_image_size_invalid"},
        {size("1024"), "error gpt_image_size_invalid"},
        {size("0x1024"), "error gpt_image_size_invalid"},
        {size("-1x1024"), "error gpt_image_size_invalid"},
        {size("+x1024"), "error gpt_image_size_invalid"},
        {size("1024x"), "error gpt_image_size_invalid"},
        {size("99999999999999999999x1"), "error gpt_image_size_invalid"},
        {aspect("16:9", "3K"), "error gpt_image_size_invalid"},
        {aspect("169", "1K"), "error gpt_image_size_invalid"},
    };
    // The rows carry no name, so the index identifies a failing one.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(resolved(cases[i].req), cases[i].expected) << "case " << i;

    // Counts from 1 to 10 are kept. Others fall back to 1 and are not clamped, so 11 becomes 1,
    // not 10.
    for (auto [count, expected] : std::initializer_list<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {std::nullopt, 1}, {0, 1}, {11, 1}, {10, 10}, {3, 3}}) {
        auto req = aspect("1:1", "1K");
        req.output_count = count;
        EXPECT_EQ(resolve_gpt_image_spec(req).output_count, expected);
    }

    // The full error is checked once: the user sees the same text as the message, and neither hint
    // nor details are filled in.
    try {
        resolve_gpt_image_spec(GptImageSpecRequest{});
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), "无法确定 GPT 图片的有效尺寸，请选择图片规格后重试。");
        EXPECT_EQ(e.user_message, e.message());
        EXPECT_EQ(e.code, "gpt_image_size_invalid");
        EXPECT_FALSE(e.hint);
        EXPECT_FALSE(e.details);
    }
}

TEST(GptImageSize, ModelAndProfileRecognition) {
    // Case, outer spaces and underscores for hyphens do not matter, and a vendor prefix or a
    // suffix such as "-mini" or ".1" is allowed. A further digit makes another model:
    // "gpt-image-20" must not match.
    for (auto [model, yes] : std::initializer_list<std::pair<const char*, bool>>{
             {"gpt-image-2", true},
             {" GPT_Image_2 ", true},
             {"openai/gpt-image-2-mini", true},
             {"gpt-image-2.1", true},
             {"gpt-image-20", false},
             {"gpt-image-1", false},
             {"image-2", false},
             {"", false}}) {
        EXPECT_EQ(is_gpt_image_2_model(model), yes) << model;
    }
    EXPECT_FALSE(is_gpt_image_2_model(std::nullopt));

    struct Case {
        const char* model;
        const char* style;
        // Both nullopt and an empty string mean that no endpoint speaks against the profile.
        std::optional<const char*> endpoint;
        bool native;
    };
    // Native needs the model, a known style and an endpoint that does not belong to fal. The
    // endpoint is judged by its host as well as by path segments, without regard to case. Whole
    // segments count: "/Fal/x" rules the profile out, "/falcon/x" does not.
    for (auto [model, style, endpoint, native] : std::initializer_list<Case>{
             {"gpt-image-2", "comfly_gpt_image", std::nullopt, true},
             {"gpt-image-2", " Comfly-GPT-Image-2 ", "https://api.example.com/v1", true},
             {"gpt-image-2", "comfly_gpt_image2", "", true},
             {"gpt-image-1", "comfly_gpt_image", std::nullopt, false},
             {"gpt-image-2", "openai_images", std::nullopt, false},
             {"gpt-image-2", "comfly_gpt_image_3", std::nullopt, false},
             {"gpt-image-2", "comfly_gpt_image", "https://queue.fal.run/openai/gpt-image-2", false},
             {"gpt-image-2", "comfly_gpt_image", "https://api.FAL.AI/v1", false},
             {"gpt-image-2", "comfly_gpt_image", "https://relay.example.com/fal-ai/gpt-image-2", false},
             {"gpt-image-2", "comfly_gpt_image", "https://relay.example.com/Fal/x", false},
             {"gpt-image-2", "comfly_gpt_image", "https://relay.example.com/falcon/x", true}}) {
        std::optional<std::string_view> ep;
        if (endpoint) ep = *endpoint;
        EXPECT_EQ(is_native_gpt_image_profile(model, style, ep), native) << style << " " << endpoint.value_or("-");
    }
}

TEST(GptImageSize, NormalizeBillingFacts) {
    // An empty list sets no limit on the tiers.
    const std::vector<std::string> any_tier;
    // Builds fresh facts for each use, because normalization changes them in place. 2K with 16:9
    // resolves to 2048x1152, as 2048 * 9 / 16 = 1152.
    auto base = [] {
        GptImageBillingFacts f;
        f.resolution_label = "2K";
        f.image_request = GptImageRequestFacts{std::nullopt, "16:9", std::nullopt};
        return f;
    };

    // Not a native GPT image request: nothing, facts untouched.
    for (auto [task, style] : std::initializer_list<std::pair<const char*, const char*>>{
             {"video.generate", "comfly_gpt_image"}, {"image.generate", "openai"}}) {
        // Either a task other than image work or a style that is not native is enough to be passed
        // over; the label keeping its capital K shows that nothing was rewritten.
        auto f = base();
        EXPECT_FALSE(normalize_gpt_image_billing_facts("gpt-image-2", style, std::nullopt, task, any_tier,
                                                       std::nullopt, f));
        EXPECT_EQ(f.resolution_label, "2K");
        EXPECT_FALSE(f.width);
    }

    auto f = base();
    auto spec = normalize_gpt_image_billing_facts("gpt-image-2", "comfly_gpt_image", std::nullopt, "image.edit",
                                                  {"2K"}, std::nullopt, f);
    ASSERT_TRUE(spec);
    // The approved label is lower case, yet it matches "2K" in the allowed list, so tiers are
    // compared without regard to case.
    EXPECT_EQ(*spec, (ApprovedGptImageSpec{2048, 1152, "2k", 1}));
    EXPECT_EQ(f.width, 2048u);
    EXPECT_EQ(f.height, 1152u);
    EXPECT_EQ(f.resolution_label, "2k");
    EXPECT_EQ(f.output_count, 1u);
    // Only the outer facts take the resolved values; the request keeps the ratio the client sent.
    EXPECT_EQ(f.image_request->aspect_ratio, "16:9");

    // The tier error leaves the facts as they were.
    auto big = base();
    big.resolution_label = "4K";
    try {
        // The tier must be checked before anything is stored, or a refused request would leave
        // half-changed facts behind.
        normalize_gpt_image_billing_facts("gpt-image-2", "comfly_gpt_image", std::nullopt, "image.generate", {"2k", "1K"},
                                          std::nullopt, big);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.code, "provider_route_image_resolution_unsupported");
        EXPECT_EQ(e.message(), "当前云服务线路未开放这个图片档位，请切换档位或线路。");
        EXPECT_EQ(e.user_message, e.message());
    }
    EXPECT_EQ(big.resolution_label, "4K");
    EXPECT_FALSE(big.width);

    // Size from the extra member first, then the image request, then a size-like label.
    struct SizeCase {
        std::optional<boost::json::object> extra;
        std::optional<std::string> request_size;
        std::optional<std::string> label;
        std::optional<std::uint64_t> width;
        const char* expected;
    };
    // In the second row the size is a number, not text, so it is skipped and the request's own
    // size is used. The third row has no size at all, and its label is read as one because it
    // looks like width x height.
    for (const auto& c : std::vector<SizeCase>{
             {boost::json::object{{"size", "1536x1024"}}, "1024x1024", "2K", std::nullopt, "1536x1024"},
             {boost::json::object{{"size", 5}}, "1024x1024", "2K", std::nullopt, "1024x1024"},
             {std::nullopt, std::nullopt, "1024X1536", std::nullopt, "1024x1536"},
         }) {
        GptImageBillingFacts facts;
        facts.resolution_label = c.label;
        facts.width = c.width;
        facts.image_request = GptImageRequestFacts{c.request_size, std::nullopt, std::nullopt};
        auto s = normalize_gpt_image_billing_facts("gpt-image-2", "comfly_gpt_image", std::nullopt, "image.generate",
                                                   any_tier, c.extra, facts);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::to_string(s->width) + "x" + std::to_string(s->height), c.expected);
    }

    // The output count: "n" decides when present, whatever its kind.
    struct CountCase {
        // Kept as a raw JSON value so that rows can hold numbers, text or a floating-point number.
        std::optional<boost::json::value> n;
        std::optional<std::uint64_t> request_count;
        std::optional<std::uint64_t> facts_count;
        std::uint64_t expected;
    };
    // Once "n" is present the other counts are not consulted: "five", -2 and 2.0 give 1 although
    // the facts say 3. Without it the request's count comes first, then the facts' count, and 40
    // is out of range and becomes 1.
    for (const auto& c : std::vector<CountCase>{{boost::json::value(4), 2, 3, 4},
                                                {boost::json::value(" +5 "), std::nullopt, 3, 5},
                                                {boost::json::value("five"), std::nullopt, 3, 1},
                                                {boost::json::value(-2), std::nullopt, 3, 1},
                                                {boost::json::value(2.0), std::nullopt, 3, 1},
                                                {std::nullopt, 2, 3, 2},
                                                {std::nullopt, std::nullopt, 3, 3},
                                                {std::nullopt, std::nullopt, 40, 1}}) {
        auto facts = base();
        facts.output_count = c.facts_count;
        facts.image_request->output_count = c.request_count;
        std::optional<boost::json::object> extra;
        // Without a value the whole extra object stays absent, not just its member.
        if (c.n) extra = boost::json::object{{"n", *c.n}};
        auto s = normalize_gpt_image_billing_facts("gpt-image-2", "comfly_gpt_image", std::nullopt, "image.generate",
                                                   any_tier, extra, facts);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->output_count, c.expected);
        // The count is also written back, so billing and the approved spec agree.
        EXPECT_EQ(facts.output_count, c.expected);
    }

    // A size error is passed on with the facts untouched.
    GptImageBillingFacts none;
    // A count alone gives no size to resolve, so the call throws; the 2 must survive.
    none.output_count = 2;
    EXPECT_THROW(normalize_gpt_image_billing_facts("gpt-image-2", "comfly_gpt_image", std::nullopt, "image.generate",
                                                   any_tier, std::nullopt, none),
                 AppError);
    EXPECT_EQ(none.output_count, 2u);
}

namespace {
// A billing-facts record of another module, with members the adaptor does not touch.
struct OtherFacts {
    // Shares the size, ratio and count members with GptImageRequestFacts by name; quality is an
    // addition that normalization has to leave alone.
    struct Request {
        std::optional<std::string> size;
        std::optional<std::string> aspect_ratio;
        std::optional<std::uint64_t> output_count;
        std::optional<std::string> quality;
    };
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> output_count;
    std::optional<std::string> resolution_label;
    std::optional<Request> image_request;
    // The default serves as a marker: the test expects to find it unchanged.
    std::string provider = "relay";
};
}  // namespace

// Normalization is not tied to GptImageBillingFacts: an unrelated record whose members have the
// same names works too, and its other members keep their values.
TEST(GptImageSize, NormalizeAnyBillingFactsRecord) {
    OtherFacts f;
    // The size and the count come from the request here, as the outer facts start empty. The call
    // then fills them in, including the label 2k that nobody supplied.
    f.image_request = OtherFacts::Request{"1024x1536", std::nullopt, 2, "high"};
    auto spec = normalize_gpt_image_billing_facts("gpt-image-2", "comfly_gpt_image", std::nullopt, "image.generate",
                                                  {}, std::nullopt, f);
    ASSERT_TRUE(spec);
    EXPECT_EQ(f.width, 1024u);
    EXPECT_EQ(f.height, 1536u);
    EXPECT_EQ(f.resolution_label, "2k");
    EXPECT_EQ(f.output_count, 2u);
    EXPECT_EQ(f.image_request->quality, "high");
    EXPECT_EQ(f.provider, "relay");
}
