// Records used by the JSON toolkit tests, declared the way the system's own records are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"

namespace velmor::jt {

// Can be read from an object or from an array. In the array form the elements follow the order of
// the fields in its form, so reordering those fields changes what an array means.
struct Config {
    // This initialiser serves a Config built in code. The form gives the field no default, so it
    // does not stand in for a missing key.
    std::string comfyui_url = "http://127.0.0.1:8188";
    std::string comfyui_dir;
    std::string workspace_dir;
    std::string project_dir;
    std::string output_dir;
    std::string startup_script;
    bool operator==(const Config&) const = default;
};

struct AssetImage {
    std::string id;
    std::string url;
    std::optional<std::int64_t> created_at;
    std::vector<boost::json::value> seedance_portraits;
    bool operator==(const AssetImage&) const = default;
};

struct Asset {
    std::string id;
    std::string name;
    std::optional<std::string> notes;
    std::optional<std::string> preview_url;
    std::optional<double> lora_weight;
    // Keeps a missing list apart from an empty one. The form leaves the key out when there is no
    // list, which an empty list does not trigger.
    std::optional<std::vector<AssetImage>> images;
    bool operator==(const Asset&) const = default;
};

struct Project {
    std::vector<Asset> characters;
};

// With Project, Asset and AssetImage this forms a chain four records deep, enough to produce paths
// such as project.characters[2].images[0].url.
struct SaveBody {
    Project project;
};

enum class Mode { Fast, Slow };

struct Shot {
    std::string description;
    std::optional<std::string> visual_prompt_zh;
    std::optional<std::int32_t> review_rating;
    std::optional<std::map<std::string, boost::json::value>> lora_overrides;
    // Collects the keys that no declared field claims, so that reading and then writing a Shot
    // does not lose them.
    boost::json::object extra_fields;
    bool operator==(const Shot&) const = default;
};

struct Strict {
    std::int64_t a = 0;
    std::string b;
    std::optional<Mode> mode;
};

// One member for each number width, so that range errors can be tested against the type named in
// the message.
struct Widths {
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
    float f32 = 0;
};

// A value given either as a string or as a number, kept as text.
struct Loose {
    // A number is turned into its digits here, so 4 is kept as "4" and written back as a string.
    std::string text;
    bool operator==(const Loose&) const = default;
};

struct Everything {
    std::string s;
    bool flag = false;
    std::int32_t n = 0;
    double x = 0;
    float y = 0;
    std::optional<std::string> maybe;
    std::vector<std::string> list;
    std::map<std::string, std::int32_t> counts;
    std::unordered_map<std::string, bool> flags;
    // Null is an ordinary value here, so "free":null counts as present.
    boost::json::value free;
    boost::json::object obj;
    boost::json::array arr;
    Mode mode = Mode::Fast;
    std::vector<AssetImage> images;
    Loose loose;
    // This initialiser, the skip rule and the or_value in the form must all agree on x. The writer
    // leaves x out and the reader puts it back; if they differed, a skipped x would come back as
    // something else.
    std::optional<std::string> tail = "x";
    bool operator==(const Everything&) const = default;
};

struct Defaults {
    std::string a = "keep";
    std::int32_t b = 7;
    // Starts out filled, so a test can tell an absent key, which keeps the text, from a null,
    // which clears it.
    std::optional<std::string> c = "kept";
};

// Angles that code may leave NaN; the record still writes.
struct Angles {
    // JSON has no way to write NaN or infinity, so the form asks for null in their place.
    double h = 0;
    std::optional<double> v;
    std::optional<double> strict;
};

// Only name is required; the other members are optional and stay empty when their key is absent.
struct Query {
    std::optional<std::uint64_t> since;
    std::string name;
    std::optional<double> ratio;
    std::optional<bool> flag;
    std::optional<std::int32_t> n;
    std::optional<Mode> mode;
};

}  // namespace velmor::jt

namespace velmor {

// Four keys are required and two fall back to an empty string. This also decides how short an
// array may be: five elements pass, but two fail because project_dir, the fourth, is required.
template <>
inline constexpr auto json::form<jt::Config> = json::record(
    json::field("comfyui_url", &jt::Config::comfyui_url),
    json::field("comfyui_dir", &jt::Config::comfyui_dir),
    json::field("workspace_dir", &jt::Config::workspace_dir).or_default(),
    json::field("project_dir", &jt::Config::project_dir),
    json::field("output_dir", &jt::Config::output_dir),
    json::field("startup_script", &jt::Config::startup_script).or_default());

// Aliases are accepted when reading, while writing uses the first name. With each field either
// optional or defaulted, {} is a valid image and is written with just id and url.
template <>
inline constexpr auto json::form<jt::AssetImage> = json::record(
    json::field("id", &jt::AssetImage::id).or_default(),
    json::field("url", &jt::AssetImage::url).or_default(),
    json::field("created_at", &jt::AssetImage::created_at).alias("createdAt").skip_if_none(),
    json::field("seedance_portraits", &jt::AssetImage::seedance_portraits)
        .alias("seedancePortraits")
        .or_default()
        .skip_if_empty());

template <>
inline constexpr auto json::form<jt::Asset> = json::record(
    json::field("id", &jt::Asset::id).or_default(),
    json::field("name", &jt::Asset::name),
    json::field("notes", &jt::Asset::notes),
    json::field("preview_url", &jt::Asset::preview_url).alias("imageUrl"),
    json::field("lora_weight", &jt::Asset::lora_weight).alias("loraWeight").skip_if_none(),
    json::field("images", &jt::Asset::images).skip_if_none());

template <>
inline constexpr auto json::form<jt::Project> = json::record(
    json::field("characters", &jt::Project::characters).or_default());

// The project key itself is required, though the characters inside it are not.
template <>
inline constexpr auto json::form<jt::SaveBody> = json::record(json::field("project", &jt::SaveBody::project));

// The first text is the one named in error messages. The extra name careful is accepted for Slow,
// but the unknown variant message does not list it.
template <>
inline constexpr auto json::form<jt::Mode> =
    json::enumeration<jt::Mode>({{jt::Mode::Fast, "fast"}, {jt::Mode::Slow, "slow", {"careful"}}});

// Having extras changes what is accepted: Shot is refused as an array, whereas Config is not. An
// unknown key is kept instead of dropped.
template <>
inline constexpr auto json::form<jt::Shot> = json::record(
    json::field("description", &jt::Shot::description).or_default(),
    json::field("visual_prompt_zh", &jt::Shot::visual_prompt_zh).skip_if_none(),
    json::field("review_rating", &jt::Shot::review_rating),
    json::field("lora_overrides", &jt::Shot::lora_overrides),
    json::extra(&jt::Shot::extra_fields));

// An unknown key stops the read at that key, and the message lists the declared names in this
// order.
template <>
inline constexpr auto json::form<jt::Strict> = json::record(
    json::field("a", &jt::Strict::a),
    json::field("b", &jt::Strict::b).or_default(),
    json::field("mode", &jt::Strict::mode)).deny_unknown();

// With defaults() an absent key keeps the initialiser, so a test can supply one number and leave
// out the other seven.
template <>
inline constexpr auto json::form<jt::Widths> = json::record(
    json::field("u8", &jt::Widths::u8), json::field("i16", &jt::Widths::i16),
    json::field("u32", &jt::Widths::u32), json::field("i32", &jt::Widths::i32),
    json::field("i64", &jt::Widths::i64), json::field("u64", &jt::Widths::u64),
    json::field("f64", &jt::Widths::f64), json::field("f32", &jt::Widths::f32)).defaults();

// The first function builds the record from a parsed value and the second turns it back. The whole
// value is parsed before the first one runs, so {"loose":[1]} is reported at column 12, the end of
// the array, and not before its bracket.
template <>
inline constexpr auto json::form<jt::Loose> = json::custom<jt::Loose>(
    [](const boost::json::value& v) {
        if (v.is_string()) return jt::Loose{std::string(v.get_string())};
        if (v.is_int64()) return jt::Loose{std::to_string(v.get_int64())};
        // The exception knows nothing of the text; the path and position seen in the tests are
        // added by the code that called this function.
        throw json::invalid_type(v, "a string or a number");
    },
    [](const jt::Loose& l) { return boost::json::value(l.text); });

// Nearly all keys are required here, yet the error tests can pass a single bad one: a wrong type
// is reported as soon as the value is read, before missing fields are looked for at the closing
// brace.
template <>
inline constexpr auto json::form<jt::Everything> = json::record(
    json::field("s", &jt::Everything::s), json::field("flag", &jt::Everything::flag),
    json::field("n", &jt::Everything::n), json::field("x", &jt::Everything::x),
    json::field("y", &jt::Everything::y), json::field("maybe", &jt::Everything::maybe),
    json::field("list", &jt::Everything::list), json::field("counts", &jt::Everything::counts),
    json::field("flags", &jt::Everything::flags), json::field("free", &jt::Everything::free),
    json::field("obj", &jt::Everything::obj), json::field("arr", &jt::Everything::arr),
    json::field("mode", &jt::Everything::mode), json::field("images", &jt::Everything::images),
    json::field("loose", &jt::Everything::loose),
    json::field("tail", &jt::Everything::tail).skip_if([](const auto& t) { return t == "x"; }).or_value("x"));

// Unlike or_default(), which gives an empty value, defaults() keeps what the record was
// constructed with, so {} yields "keep", 7 and "kept".
template <>
inline constexpr auto json::form<jt::Defaults> = json::record(
    json::field("a", &jt::Defaults::a), json::field("b", &jt::Defaults::b),
    json::field("c", &jt::Defaults::c)).defaults();

// The two rules on v cover different cases: a v with no value is left out, while a v holding NaN
// does have a value and is written as null.
template <>
inline constexpr auto json::form<jt::Angles> = json::record(
    json::field("h", &jt::Angles::h).non_finite_as_null(),
    json::field("v", &jt::Angles::v).non_finite_as_null().skip_if_none(),
    json::field("strict", &jt::Angles::strict)).defaults();

// Query parameters are described with the same kind of form as JSON records, so required keys,
// duplicates and enum names follow the same rules, though each value arrives as text and is parsed
// by its member's type.
template <>
inline constexpr auto json::form<jt::Query> = json::record(
    json::field("since", &jt::Query::since), json::field("name", &jt::Query::name),
    json::field("ratio", &jt::Query::ratio), json::field("flag", &jt::Query::flag),
    json::field("n", &jt::Query::n), json::field("mode", &jt::Query::mode));

}  // namespace velmor
