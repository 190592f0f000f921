/*
 * Checks how typed records are read from JSON and written back under the rules declared by their
 * forms in records.hpp. Errors come first: each must name the fault, its position and the path to
 * the value. The remaining tests cover aliases, defaults, nulls and extra keys, mostly by reading
 * a record and comparing the exact text that json::write gives. The last two send records through
 * json::to_value and json::from_value, where the same rules hold but no text position exists.
 */
#include <gtest/gtest.h>

#include "records.hpp"
#include "support.hpp"

namespace velmor::jt {
namespace {

// One row of the error table. The read is held as a function, so rows for different record types
// can share one list.
struct DataCase {
    std::function<json::Error()> read;
    const char* path;
    const char* located;
};

template <class T>
std::function<json::Error()> reading(std::string text) {
    // The text is captured by value because the parameter is gone by the time the row is run.
    return [text] { return read_error<T>(text); };
}

TEST(JsonRecords, DataErrorsNameWhatAndWhere) {
    // The fault sits in the third character, so the path must carry the right index through two
    // lists and not stop at the outer field.
    const char* nested =
        R"({"project":{"characters":[{"name":"a"},{"name":"b"},{"name":"c","images":[{"url":5}]}]}})";
    const char* nested_missing = R"({"project":{"characters":[{"name":"a"},{"name":"b"},{"id":"c"}]}})";
    // A bad scalar is reported at its last character, but a list or map of the wrong type is
    // reported before its opening bracket: in {"list":{}} that is column 8, the colon. A missing
    // field is noticed at the closing brace and a duplicate right after the second key, and both
    // carry the path of the record rather than of the field. A key and its alias count as the same
    // field, and the message uses the declared name. 1e3 is refused for an integer although its
    // value is whole.
    for (const auto& c : std::initializer_list<DataCase>{
             {reading<Config>(R"({"comfyui_url":null})"), "comfyui_url",
              "invalid type: null, expected a string at line 1 column 19"},
             {reading<Config>("{\n\"comfyui_url\": \"u\"\n}"), "", "missing field `comfyui_dir` at line 3 column 1"},
             {reading<Config>(R"(["u","d"])"), "", "invalid length 2, expected struct Config with 6 elements at line 1 column 9"},
             {reading<Config>(R"(["u","d","w","p","o","s","x"])"), "",
              "invalid length 7, expected fewer elements in array at line 1 column 29"},
             {reading<Config>(R"([5])"), "[0]", "invalid type: integer `5`, expected a string at line 1 column 2"},
             {reading<Config>("5"), "", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
             {reading<Config>(R"({"comfyui_url":"a","comfyui_url":"b"})"), "",
              "duplicate field `comfyui_url` at line 1 column 32"},
             {reading<Widths>(R"({"u8":300})"), "u8", "invalid value: integer `300`, expected u8 at line 1 column 9"},
             {reading<Widths>(R"({"u32":-1})"), "u32", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
             {reading<Widths>(R"({"i32":1.5})"), "i32",
              "invalid type: floating point `1.5`, expected i32 at line 1 column 10"},
             {reading<Widths>(R"({"i32":1e3})"), "i32",
              "invalid type: floating point `1000.0`, expected i32 at line 1 column 10"},
             {reading<Widths>(R"({"i32":2147483648})"), "i32",
              "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
             {reading<Widths>(R"({"i16":-0})"), "i16", "invalid type: floating point `-0.0`, expected i16 at line 1 column 9"},
             {reading<Widths>(R"({"f64":"1"})"), "f64", "invalid type: string \"1\", expected f64 at line 1 column 10"},
             {reading<Widths>(R"({"u64":true})"), "u64", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
             {reading<Everything>(R"({"list":{}})"), "list", "invalid type: map, expected a sequence at line 1 column 8"},
             {reading<Everything>(R"({"obj":[1]})"), "obj", "invalid type: sequence, expected a map at line 1 column 7"},
             {reading<Everything>(R"({"flag":"x"})"), "flag",
              "invalid type: string \"x\", expected a boolean at line 1 column 11"},
             {reading<Everything>(R"({"mode":"x"})"), "mode",
              "unknown variant `x`, expected `fast` or `slow` at line 1 column 11"},
             {reading<Everything>(R"({"mode":1})"), "mode", "invalid type: integer `1`, expected enum Mode at line 1 column 9"},
             {reading<Everything>(R"({"loose":[1]})"), "loose",
              "invalid type: sequence, expected a string or a number at line 1 column 12"},
             {reading<Everything>(R"({"counts":{"a":1,"b":"x"}})"), "counts.b",
              "invalid type: string \"x\", expected i32 at line 1 column 24"},
             {reading<Strict>(R"({"a":1,"x":2})"), "", "unknown field `x`, expected one of `a`, `b`, `mode` at line 1 column 10"},
             {reading<Strict>(R"({"b":"q"})"), "", "missing field `a` at line 1 column 9"},
             {reading<SaveBody>(nested), "project.characters[2].images[0].url",
              "invalid type: integer `5`, expected a string at line 1 column 82"},
             {reading<SaveBody>(nested_missing), "project.characters[2]", "missing field `name` at line 1 column 62"},
             {reading<AssetImage>(R"({"createdAt":1,"created_at":2})"), "",
              "duplicate field `created_at` at line 1 column 27"},
             {reading<Asset>(R"({"imageUrl":"a","preview_url":"b","name":"n"})"), "",
              "duplicate field `preview_url` at line 1 column 29"},
             {reading<Shot>(R"({"review_rating":1.5})"), "review_rating",
              "invalid type: floating point `1.5`, expected i32 at line 1 column 20"},
             {reading<Shot>(R"({"description":null})"), "description",
              "invalid type: null, expected a string at line 1 column 19"},
             {reading<Shot>("[]"), "", "invalid type: sequence, expected struct Shot at line 1 column 0"},
         }) {
        json::Error e = c.read();
        EXPECT_EQ(e.located(), c.located);
        EXPECT_EQ(e.path, c.path) << c.located;
        EXPECT_TRUE(e.is_data()) << c.located;
    }
}

TEST(JsonRecords, ErrorTextsForTheHttpLayer) {
    auto data = read_error<SaveBody>(R"({"project":{"characters":[{"name":"a","id":7}]}})");
    EXPECT_EQ(data.with_path(),
              "project.characters[0].id: invalid type: integer `7`, expected a string at line 1 column 44");
    EXPECT_FALSE(data.is_syntax());
    // The first character is complete and the list is cut off after it, so the path ends at the
    // list and has no index.
    auto syntax = read_error<SaveBody>(R"({"project":{"characters":[{"name":"a"})");
    EXPECT_EQ(syntax.with_path(), "project.characters: EOF while parsing a list at line 1 column 38");
    EXPECT_TRUE(syntax.is_syntax());
    // Config accepts an array, so an empty one fails on its length and not on its type. At the
    // root there is no path, and with_path adds no prefix.
    auto root = read_error<Config>("[]");
    EXPECT_EQ(root.with_path(), "invalid length 0, expected struct Config with 6 elements at line 1 column 2");
}

TEST(JsonRecords, AliasesAreReadAndNeverWritten) {
    // The integer 1 is accepted for a double and written as 1.0. The output follows the order of
    // the form, and images is left out because it is empty and marked to be skipped.
    auto a = json::read<Asset>(R"({"name":"n","imageUrl":"u","loraWeight":1})");
    EXPECT_EQ(a.preview_url, "u");
    EXPECT_EQ(a.lora_weight, 1.0);
    EXPECT_EQ(json::write(a), R"({"id":"","name":"n","notes":null,"preview_url":"u","lora_weight":1.0})");
}

TEST(JsonRecords, AbsentNullAndDefaults) {
    // Only name: required one present, defaults and nulls as declared.
    auto a = json::read<Asset>(R"({"name":"n","notes":null,"unknown":{"deep":[1,{"x":null}]}})");
    // The missing id becomes an empty string and the missing optionals stay empty. The unknown key
    // is skipped with everything nested in it.
    EXPECT_EQ(a, (Asset{"", "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // Empty notes and preview_url are written as null because their fields have no skip rule,
    // unlike lora_weight and images.
    EXPECT_EQ(json::write(a), R"({"id":"","name":"n","notes":null,"preview_url":null})");

    auto img = json::read<AssetImage>(R"({"seedancePortraits":[]})");
    EXPECT_EQ(json::write(img), R"({"id":"","url":""})");
    // The keys go in as b then a and are written as a then b: objects held inside a field are
    // written with sorted keys.
    img.seedance_portraits.push_back(boost::json::object{{"b", 1}, {"a", 2}});
    EXPECT_EQ(json::write(img), R"({"id":"","url":"","seedance_portraits":[{"a":2,"b":1}]})");

    // Record-level defaults keep what the default-constructed record holds, null included.
    auto d = json::read<Defaults>("{}");
    EXPECT_EQ(d.a, "keep");
    EXPECT_EQ(d.b, 7);
    EXPECT_EQ(d.c, "kept");
    // An explicit null clears the default, while an absent key keeps it.
    EXPECT_FALSE(json::read<Defaults>(R"({"c":null})").c.has_value());

    // or_value and a field-level default that differs from the record's initialiser.
    auto e = json::read<Everything>(R"({"s":"a","flag":true,"n":1,"x":2,"y":3,"maybe":null,"list":[],"counts":{},)"
                                    R"("flags":{},"free":null,"obj":{},"arr":[],"mode":"careful","images":[],"loose":4})");
    EXPECT_EQ(e.tail, "x");
    // The text gave careful, a second name for Slow, so this also shows that the Fast initialiser
    // was replaced.
    EXPECT_EQ(e.mode, Mode::Slow);
    EXPECT_EQ(e.loose.text, "4");
    EXPECT_TRUE(e.free.is_null());

    // The Config array form: missing third and sixth elements read as empty.
    auto c = json::read<Config>(R"(["u","d","w","p","o"])");
    // Five elements are enough because the sixth field, startup_script, has a default.
    EXPECT_EQ(c, (Config{"u", "d", "w", "p", "o", ""}));
    auto c2 = json::read<Config>(R"({"comfyui_url":"u","comfyui_dir":"d","project_dir":"p","output_dir":"o"})");
    EXPECT_EQ(c2, (Config{"u", "d", "", "p", "o", ""}));
}

TEST(JsonRecords, ExtraKeysRoundTrip) {
    // Keys match by exact case, so Description is an extra and not a second description. A
    // repeated extra key keeps its last value, where a repeated declared key would be an error.
    auto s = json::read<Shot>(R"({"id":"s1","description":"d","z":{"b":1,"a":[true]},"visual_prompt_zh":"",)"
                              R"("Description":2,"id":"s2"})");
    EXPECT_EQ(s.description, "d");
    EXPECT_EQ(s.visual_prompt_zh, "");
    EXPECT_EQ(s.extra_fields.size(), 3u);
    EXPECT_EQ(s.extra_fields.at("id"), "s2");
    // Declared fields come first, then the extras in the order they first appeared, so id stays
    // ahead of z although its value came last. Inside z the keys are sorted.
    EXPECT_EQ(json::write(s), R"({"description":"d","visual_prompt_zh":"","review_rating":null,"lora_overrides":null,)"
                              R"("id":"s2","z":{"a":[true],"b":1},"Description":2})");
    // Sorting the keys of z does not break this, because boost::json compares objects without
    // regard to key order.
    EXPECT_EQ(json::read<Shot>(json::write(s)), s);
    // A declared key put among the extras in code is written once, from its field.
    s.extra_fields["description"] = "shadow";
    // If the key were written twice, this read would fail with a duplicate field error.
    EXPECT_EQ(json::read<Shot>(json::write(s)).description, "d");

    auto empty = json::read<Shot>("{}");
    EXPECT_EQ(json::write(empty), R"({"description":"","review_rating":null,"lora_overrides":null})");
}

TEST(JsonRecords, ReadOfWriteGivesTheSameRecord) {
    Everything e;
    // The reader refuses a raw control character inside a string, so the writer has to escape the
    // tab and \x01 for this to come back.
    e.s = "tab\t\"quote\" 中文 \x01";
    e.flag = true;
    // The smallest int32, written as a subtraction because 2147483648 on its own does not fit an
    // int.
    e.n = -2147483647 - 1;
    e.x = 0.1;
    e.y = 0.25f;
    // An empty string must come back as a present value and not as null.
    e.maybe = "";
    e.list = {"a", "", "b"};
    e.counts = {{"x", 1}, {"y", -2}};
    e.flags = {{"k", true}};
    e.free = boost::json::value{{"k", {1, 2.5, nullptr, "s"}}};
    e.obj = {{"o", 1}};
    e.arr = {1, "two"};
    e.mode = Mode::Slow;
    e.images = {AssetImage{"i", "u", 5, {}}, AssetImage{}};
    e.loose = Loose{"text"};
    // Any text other than x, which the form would leave out of the output.
    e.tail = "y";
    auto text = json::write(e);
    // Compact text, indented text and the value tree must each give back an equal record.
    EXPECT_EQ(json::read<Everything>(text), e) << text;
    EXPECT_EQ(json::read<Everything>(json::write_pretty(e)), e);
    EXPECT_EQ(json::from_value<Everything>(json::to_value(e)), e);
}

TEST(JsonRecords, FromValueAppliesTheSameRulesWithoutPosition) {
    auto e = error_of([] { json::from_value<SaveBody>(boost::json::parse(R"({"project":{"characters":[{"id":"x"}]}})")); });
    EXPECT_EQ(e.message, "missing field `name`");
    EXPECT_EQ(e.path, "project.characters[0]");
    // A line of 0 means no position, and what() then holds the bare message without the "at line"
    // ending.
    EXPECT_EQ(e.line, 0u);
    EXPECT_STREQ(e.what(), "missing field `name`");
    EXPECT_EQ(e.with_path(), "project.characters[0]: missing field `name`");
    auto c = json::from_value<Config>(boost::json::value{
        {"comfyui_url", "u"}, {"comfyui_dir", "d"}, {"project_dir", "p"}, {"output_dir", "o"}});
    EXPECT_EQ(c.project_dir, "p");
    // The value is whole but stored as a double, and it is the stored kind that decides, just as
    // 1e3 is refused in text.
    auto t = error_of([] { json::from_value<Widths>(boost::json::value{{"i32", 1.0}}); });
    EXPECT_EQ(t.message, "invalid type: floating point `1.0`, expected i32");
}

}  // namespace
}  // namespace velmor::jt
