// Storyboard records: the exact written form of Episode, Shot and their sub-records, the
// reader's refusals with their paths, the kept extra keys of a shot and its identity lookups.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "server/models.hpp"
#include "server/utils/storage.hpp"
#include "support/files.hpp"
#include "support/test_server.hpp"
#include "support/json_cases.hpp"

namespace velmor::server::models {
namespace {

using velmor::testing::round_trip;
using velmor::testing::refusal;

namespace storage = utils::storage;

// A shot writes its declared keys even when nothing is set, required text as "" and optional
// members as null. The exceptions are visual_prompt_zh and video_prompt_zh, which appear when they
// hold a value. Extra keys would follow lighting_color.
const std::string EMPTY_SHOT =
    R"({"description":"","shot_size":"","shot_size_en":null,"perspective":"","perspective_en":null,)"
    R"("camera_move":"","camera_move_en":null,"lighting":"","lighting_en":null,"lens":null,"duration":null,)"
    R"("description_en":null,"visual_prompt":"","video_prompt":null,"edit_prompt":null,"preview_url":null,)"
    R"("preview_filename":null,"preview_subfolder":null,"video_url":null,"video_filename":null,)"
    R"("video_subfolder":null,"history":null,"video_history":null,"enable_vo":null,"review_rating":null,)"
    R"("flag":null,"end_frame":null,"lora_overrides":null,"camera_angle_h":null,"camera_angle_v":null,)"
    R"("camera_angle_z":null,"lighting_angle_h":null,"lighting_angle_v":null,"lighting_angle_z":null,)"
    R"("lighting_color":null})";

// EMPTY_SHOT with each `from` text replaced by its `to`.
std::string shot_with(std::initializer_list<std::pair<std::string, std::string>> edits) {
    // Edits run in turn, each on the result of the one before, and change the first match.
    std::string s = EMPTY_SHOT;
    for (const auto& [from, to] : edits) {
        auto at = s.find(from);
        // EXPECT does not leave the function, so the check after it is needed to keep npos away
        // from replace, which would throw std::out_of_range.
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
    }
    return s;
}

// The treatment of unset members differs by record: an end frame and a history entry write them as
// null, while an episode and a context cache leave the optional keys out.
TEST(StoryboardRecords, EmptyAndSparseObjectsWriteTheirFixedKeys) {
    struct Case {
        std::function<std::string(std::string_view)> trip;
        const char* in;
        std::string out;
    };
    // An empty map or list is a value of its own: history [] comes back as [], not null. Angles
    // are floating point, so 30 is written as 30.0. In ShotScriptConfig an unset
    // video_prompt_suffix is left out while the other texts are written as "". Unknown keys, such
    // as subfolder in an end frame, are dropped. An episode knows selectedShotIndex but not
    // selected_shot_index, and for the script config shot_script_config but not shotScriptConfig.
    for (const auto& c : std::initializer_list<Case>{
             {round_trip<Episode>, "{}", R"({"index":0,"title":"","script":"","shots":[]})"},
             {round_trip<Shot>, "{}", EMPTY_SHOT},
             {round_trip<Shot>, R"({"description":"d","description_en":null})",
              shot_with({{R"("description":"")", R"("description":"d")"}})},
             // A present empty Chinese prompt is written; a null one is left out.
             {round_trip<Shot>, R"({"visual_prompt_zh":"","video_prompt_zh":null,"video_prompt":null})",
              shot_with({{R"("visual_prompt":"",)", R"("visual_prompt":"","visual_prompt_zh":"",)"}})},
             {round_trip<Shot>, R"({"video_prompt_zh":"中"})",
              shot_with({{R"("video_prompt":null,)", R"("video_prompt":null,"video_prompt_zh":"中",)"}})},
             {round_trip<Shot>, R"({"camera_angle_h":30,"lighting_angle_z":-0.5})",
              shot_with({{R"("camera_angle_h":null)", R"("camera_angle_h":30.0)"},
                         {R"("lighting_angle_z":null)", R"("lighting_angle_z":-0.5)"}})},
             {round_trip<Shot>, R"({"lora_overrides":{}})", shot_with({{R"("lora_overrides":null)", R"("lora_overrides":{})"}})},
             {round_trip<Shot>, R"({"history":[]})", shot_with({{R"("history":null)", R"("history":[])"}})},
             {round_trip<EndFrame>, R"({"subfolder":"x","description":null})",
              R"({"description":null,"shot_size":null,"perspective":null,"visual_prompt":null,"edit_prompt":null,)"
              R"("custom_req":null,"preview_url":null,"preview_filename":null})"},
             {round_trip<ShotHistory>, "{}",
              R"({"filename":null,"subfolder":null,"url":null,"type":null,"seed":null,"timestamp":null,"source":null})"},
             {round_trip<ShotScriptConfig>, R"({"videoPromptSuffix":"s"})",
              R"({"target_count":0,"last_mode":"","image_prompt_prefix":"","video_prompt_prefix":"",)"
              R"("video_prompt_suffix":"s","storyboard_video_prompt_template":"","storyboard_mode":"",)"
              R"("storyboard_image_prompt_template_v2":"","storyboard_image_prompt_template_v3":""})"},
             {round_trip<ShotScriptConfig>, R"({"target_count":9,"extra":1})",
              R"({"target_count":9,"last_mode":"","image_prompt_prefix":"","video_prompt_prefix":"",)"
              R"("storyboard_video_prompt_template":"","storyboard_mode":"",)"
              R"("storyboard_image_prompt_template_v2":"","storyboard_image_prompt_template_v3":""})"},
             {round_trip<ScriptViews>, R"({"original":"o"})",
              R"({"original":"o","analysis":"","formatted":"","dialogues":""})"},
             {round_trip<EpisodeAssetSelection>, R"({"characters":["a"]})",
              R"({"characters":["a"],"scenes":[],"props":[]})"},
             {round_trip<EpisodeContextCache>, R"({"content":"c","updatedat":1})", R"({"content":"c"})"},
             // Null optional members and unknown keys of an episode are gone; spellings other
             // than the table's are unknown keys.
             {round_trip<Episode>,
              R"({"selectedShotIndex":null,"selected_shot_index":2,"shotScriptConfig":{},"preview_project":null,)"
              R"("assetSelection":{"scenes":["s"],"x":1},"contextCache":{"content":"","autoGenerated":false}})",
              R"({"index":0,"title":"","script":"","shots":[],"assetSelection":{"characters":[],"scenes":["s"],"props":[]},)"
              R"("contextCache":{"content":"","autoGenerated":false}})"},
         }) {
        EXPECT_EQ(c.trip(c.in), c.out) << c.in;
    }
}

TEST(StoryboardRecords, ArrayFormReadsFieldsInOrderExceptForShots) {
    // The list fills index, title, script, shots and the selected shot index, and the members
    // after those keep their defaults. The shot inside is still an object.
    auto ep = json::read<Episode>(R"([3, "t", "s", [{"description": "d"}], 1])");
    EXPECT_EQ(ep.index, 3);
    EXPECT_EQ(ep.title, "t");
    EXPECT_EQ(ep.script, "s");
    ASSERT_EQ(ep.shots.size(), 1u);
    EXPECT_EQ(ep.shots[0].description, "d");
    EXPECT_EQ(ep.selected_shot_index, 1);
    EXPECT_EQ(json::read<EndFrame>(R"(["d"])").description, "d");
    // seed is the fifth member, after filename, subfolder, url and type; null fills the two places
    // that are skipped.
    EXPECT_EQ(json::read<ShotHistory>(R"([null, null, "u", "output", 7])").seed, 7);
    EXPECT_EQ(json::read<ShotScriptConfig>(R"([4, "m"])").last_mode, "m");
    // A shot is refused as a list. The position is the last character before the misplaced list,
    // here the outer bracket in column 10, and not its own bracket in column 11.
    EXPECT_EQ(refusal<Episode>(R"({"shots":[[]]})"),
              "shots[0]: invalid type: sequence, expected struct Shot at line 1 column 10");
}

TEST(StoryboardRecords, RefusalsNameThePathAndThePosition) {
    struct Case {
        const char* in;
        const char* text;
    };
    // In the first case the string "7" covers columns 37 to 39, so 39 is reported, under index 2
    // for the third shot. 9223372036854775808 is one above the largest i64 and counts as an
    // invalid value, while 1.5 is an invalid type. Even 2.0 is refused as an index, whole as it
    // is. A duplicate carries the path of its object, because the message already names the key,
    // and an alias counts as the same key: video_prompt_suffix followed by videoPromptSuffix is
    // refused.
    for (auto [in, text] : std::initializer_list<Case>{
             {R"({"shots":[{},{},{"history":[{"seed":"7"}]}]})",
              "shots[2].history[0].seed: invalid type: string \"7\", expected i64 at line 1 column 39"},
             {R"({"shots":[{"duration":5}]})", "shots[0].duration: invalid type: integer `5`, expected a string at line 1 column 23"},
             {R"({"shots":[{"description":null}]})",
              "shots[0].description: invalid type: null, expected a string at line 1 column 29"},
             {R"({"shots":[{"review_rating":4.5}]})",
              "shots[0].review_rating: invalid type: floating point `4.5`, expected i32 at line 1 column 30"},
             {R"({"shots":[{"review_rating":"4"}]})",
              "shots[0].review_rating: invalid type: string \"4\", expected i32 at line 1 column 30"},
             {R"({"shots":[{"enable_vo":1}]})", "shots[0].enable_vo: invalid type: integer `1`, expected a boolean at line 1 column 24"},
             {R"({"shots":[{"camera_angle_h":"30"}]})",
              "shots[0].camera_angle_h: invalid type: string \"30\", expected f64 at line 1 column 32"},
             {R"({"shots":[{"shot_size":"a","shot_size":"b"}]})",
              "shots[0]: duplicate field `shot_size` at line 1 column 38"},
             {R"({"shots":[{"end_frame":"x"}]})",
              "shots[0].end_frame: invalid type: string \"x\", expected struct EndFrame at line 1 column 26"},
             {R"({"shots":[{"lora_overrides":[]}]})",
              "shots[0].lora_overrides: invalid type: sequence, expected a map at line 1 column 28"},
             {R"({"shots":[{"history":[{"seed":9223372036854775808}]}]})",
              "shots[0].history[0].seed: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
             {R"({"shots":[{"video_history":[{"timestamp":1.5}]}]})",
              "shots[0].video_history[0].timestamp: invalid type: floating point `1.5`, expected i64 at line 1 column 44"},
             {R"({"shots":[5]})", "shots[0]: invalid type: integer `5`, expected struct Shot at line 1 column 11"},
             {R"({"shots":null})", "shots: invalid type: null, expected a sequence at line 1 column 13"},
             {R"({"index":1.5})", "index: invalid type: floating point `1.5`, expected i32 at line 1 column 12"},
             {R"({"title":null})", "title: invalid type: null, expected a string at line 1 column 13"},
             {R"({"selectedShotIndex":2.0})",
              "selectedShotIndex: invalid type: floating point `2.0`, expected i32 at line 1 column 24"},
             {R"({"index":1,"index":2})", "duplicate field `index` at line 1 column 18"},
             {R"({"shot_script_config":{"video_prompt_suffix":"a","videoPromptSuffix":"b"}})",
              "shot_script_config: duplicate field `video_prompt_suffix` at line 1 column 68"},
             {R"({"shot_script_config":{"target_count":null}})",
              "shot_script_config.target_count: invalid type: null, expected i32 at line 1 column 42"},
             {R"({"script_views":5})", "script_views: invalid type: integer `5`, expected struct ScriptViews at line 1 column 17"},
             {R"({"assetSelection":{"characters":[null]}})",
              "assetSelection.characters[0]: invalid type: null, expected a string at line 1 column 37"},
             {R"({"contextCache":{"content":null}})",
              "contextCache.content: invalid type: null, expected a string at line 1 column 31"},
             {"5", "invalid type: integer `5`, expected struct Episode at line 1 column 1"},
         }) {
        EXPECT_EQ(refusal<Episode>(in), text) << in;
    }
}

TEST(StoryboardRecords, StoryboardBodyRefusalReachesTheClientWithItsPath) {
    // The handler has no error handling of its own, so the 422 and its text are made outside it.
    // It writes back the record it read, which makes defaults and dropped keys visible in the
    // reply.
    http::App app(http::Router().post("/sb", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::json_response(req.json<Episode>());
    }));
    http::Headers h;
    h.set("Content-Type", "application/json");
    auto bad = testing::call(app, "POST", "/sb", h, R"({"shots":[{},{},{"history":[{"seed":"7"}]}]})");
    // The body is well-formed JSON that does not fit Episode, which gives 422; an empty body,
    // which is not JSON, gives 400.
    EXPECT_EQ(bad.status, 422u);
    EXPECT_EQ(*bad.text_body(),
              "Failed to deserialize the JSON body into the target type: shots[2].history[0].seed: "
              "invalid type: string \"7\", expected i64 at line 1 column 39");
    EXPECT_EQ(testing::call(app, "POST", "/sb", h, "").status, 400u);
    // The same empty body now gives 415 instead of 400, so a missing Content-Type takes precedence
    // over the state of the body.
    EXPECT_EQ(testing::call(app, "POST", "/sb", {}, "").status, 415u);
    auto ok = testing::call(app, "POST", "/sb", h, R"({"title":"t","unknown":1})");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(*ok.text_body(), R"({"index":0,"title":"t","script":"","shots":[]})");
}

// A storyboard.json as the interface leaves it: extra shot keys with nested objects out of
// order, an integral angle, an unknown episode key and null optional members.
const char* STORYBOARD_IN = R"({
  "index": 1,
  "title": "第一集",
  "script": "清晨。\n街道。",
  "shots": [
    {
      "id": " shot-1 ",
      "description": "主角走过\"石板路\"",
      "shot_size": "中景",
      "Shot_Size": "kept",
      "camera_angle_h": 30,
      "camera_angle_v": 12.5,
      "lora_overrides": {"style": {"weight": 0.7, "enabled": true}},
      "history": [{"url": "/view?filename=a.png&subfolder=p&type=output", "seed": 42, "extra": 1}],
      "end_frame": {"prompt": "dropped", "description": "夕阳"},
      "video_prompt_zh": null,
      "storyboard_card": {"title": "卡片", "beat": 2, "after": null},
      "scene_panorama_views": null
    }
  ],
  "preview_project": {"zeta": 1, "alpha": [{"b": 2, "a": 1}]},
  "ai_analysis": null,
  "legacy_key": "dropped",
  "script_last_modified": 1718000000000
})";

// A shot's declared fields come first in fixed order, then its extra keys in the order they were
// read: id stays before Shot_Size, though sorting by byte would put the capital first. Inside free
// values the keys are sorted, so beat and title move behind after. Shot_Size stays beside
// shot_size because keys are matched by case. Unknown keys of the history entry, the end frame and
// the episode are lost, and ai_analysis disappears because it was null.
const char* STORYBOARD_OUT = R"({
  "index": 1,
  "title": "第一集",
  "script": "清晨。\n街道。",
  "shots": [
    {
      "description": "主角走过\"石板路\"",
      "shot_size": "中景",
      "shot_size_en": null,
      "perspective": "",
      "perspective_en": null,
      "camera_move": "",
      "camera_move_en": null,
      "lighting": "",
      "lighting_en": null,
      "lens": null,
      "duration": null,
      "description_en": null,
      "visual_prompt": "",
      "video_prompt": null,
      "edit_prompt": null,
      "preview_url": null,
      "preview_filename": null,
      "preview_subfolder": null,
      "video_url": null,
      "video_filename": null,
      "video_subfolder": null,
      "history": [
        {
          "filename": null,
          "subfolder": null,
          "url": "/view?filename=a.png&subfolder=p&type=output",
          "type": null,
          "seed": 42,
          "timestamp": null,
          "source": null
        }
      ],
      "video_history": null,
      "enable_vo": null,
      "review_rating": null,
      "flag": null,
      "end_frame": {
        "description": "夕阳",
        "shot_size": null,
        "perspective": null,
        "visual_prompt": null,
        "edit_prompt": null,
        "custom_req": null,
        "preview_url": null,
        "preview_filename": null
      },
      "lora_overrides": {
        "style": {
          "enabled": true,
          "weight": 0.7
        }
      },
      "camera_angle_h": 30.0,
      "camera_angle_v": 12.5,
      "camera_angle_z": null,
      "lighting_angle_h": null,
      "lighting_angle_v": null,
      "lighting_angle_z": null,
      "lighting_color": null,
      "id": " shot-1 ",
      "Shot_Size": "kept",
      "storyboard_card": {
        "after": null,
        "beat": 2,
        "title": "卡片"
      },
      "scene_panorama_views": null
    }
  ],
  "preview_project": {
    "alpha": [
      {
        "a": 1,
        "b": 2
      }
    ],
    "zeta": 1
  },
  "script_last_modified": 1718000000000
})";

// Keys that the records do not keep are lost in the first read; from then on saving and loading
// must not change the record.
TEST(StoryboardRecords, StoryboardFileRoundTripKeepsShotExtrasAndSortsFreeValues) {
    testing::TempDir dir;
    // The folder p is not created here, so the save has to make it.
    auto path = dir / "p" / "storyboard.json";
    auto episode = json::read<Episode>(STORYBOARD_IN);
    storage::save_json_atomic(path, episode);
    EXPECT_EQ(storage::read_text_file(path), STORYBOARD_OUT);

    auto again = storage::load_json<Episode>(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, episode);
    // The stored id keeps its spaces, as the file shows; the trimming happens in the lookup.
    EXPECT_EQ(again->shots[0].stable_id(), "shot-1");
    // The card is an object, so the shot's own trimmed id serves as the card id.
    EXPECT_EQ(again->shots[0].storyboard_card_id(), "shot-1");
    // Compact and pretty differ in white space only.
    EXPECT_EQ(json::parse(json::write(episode)), json::parse(STORYBOARD_OUT));

    // One shot that does not read makes the whole file unreadable.
    storage::save_text_atomic(path, R"({"shots":[{},{"duration":4}]})");
    // duration takes a string, so the integer 4 is enough to lose the valid first shot as well.
    EXPECT_FALSE(storage::load_json<Episode>(path));
}

TEST(StoryboardRecords, ShotExtrasKeepTheLastOfARepeatedKeyAndNull) {
    // A repeated extra key is accepted, unlike a repeated declared field: x is first 1 and then
    // null, and the null stays. visualPrompt is an alias in an asset but not in a shot, so it
    // lands in the extras and visual_prompt stays empty.
    auto shot = json::read<Shot>(R"({"x":1,"camelCase":{"b":1,"a":2},"x":null,"visualPrompt":"p"})");
    ASSERT_TRUE(shot.extra_fields);
    EXPECT_EQ(shot.extra_fields->size(), 3u);
    EXPECT_TRUE(shot.extra_fields->at("x").is_null());
    EXPECT_EQ(shot.visual_prompt, "");
    std::string text = json::write(shot);
    // The comma proves that something follows the last declared field; in a shot without extras
    // the object closes there.
    EXPECT_NE(text.find(R"("lighting_color":null,)"), std::string::npos);
    EXPECT_EQ(json::read<Shot>(text), shot);
    EXPECT_NE(text.find(R"("camelCase":{"a":2,"b":1})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("visualPrompt":"p")"), std::string::npos) << text;
    // A read always leaves the map present, empty or not.
    auto plain = json::read<Shot>("{}");
    ASSERT_TRUE(plain.extra_fields);
    EXPECT_TRUE(plain.extra_fields->empty());
    // Shot{} holds no map and plain holds an empty one; the difference is not visible in the text.
    EXPECT_EQ(json::write(plain), json::write(Shot{}));
}

TEST(StoryboardRecords, WritingNeverFailsNorWritesAKeyTwice) {
    Shot shot;
    // JSON has no NaN or infinity, so both angles are written as null and the write still
    // succeeds.
    shot.camera_angle_h = std::nan("");
    shot.lighting_angle_v = std::numeric_limits<double>::infinity();
    // These extras are set in code, past the reader, which would have put description into the
    // declared member. On writing the declared member wins and the extra of the same name is left
    // out.
    shot.extra_fields = boost::json::object{{"description", "shadow"}, {"id", "s"}};
    shot.description = "real";
    std::string text = json::write(shot);
    EXPECT_NE(text.find(R"("camera_angle_h":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("lighting_angle_v":null)"), std::string::npos) << text;
    // This read is part of the check: a second description in the text would be refused as a
    // duplicate field.
    auto back = json::read<Shot>(text);
    EXPECT_EQ(back.description, "real");
    EXPECT_EQ(back.stable_id(), "s");
}

TEST(ShotIdentity, StableIdAndStoryboardCard) {
    struct Case {
        const char* extras;
        // Empty when id is missing, is not a string, or is blank after trimming.
        std::optional<std::string> id;
        std::optional<std::string> card;  // the card value as compact JSON
        // Set when the card is an object and the shot has a usable id; a card of 5 or null gives
        // none even with an id.
        std::optional<std::string> card_id;
    };
    const auto none = std::nullopt;
    // Trimming covers Unicode spaces: U+3000 and U+2003 leave nothing, so there is no id. Neither
    // shotId nor shot_id stands in for id. The card is looked for at the top level first and then
    // inside meta, and a null card at the top counts as found, so the one in meta is not reached.
    // Within meta, storyboard_card goes before storyboardCard. A meta that is text yields no card.
    for (const auto& c : std::initializer_list<Case>{
             {"{}", none, none, none},
             {R"({"id":"  s1 \n"})", "s1", none, none},
             {R"({"id":"\u3000 \u2003"})", none, none, none},
             {R"({"id":""})", none, none, none},
             {R"({"id":5})", none, none, none},
             {R"({"shotId":"x","shot_id":"y"})", none, none, none},
             {R"({"id":"a","storyboard_card":5})", "a", "5", none},
             {R"({"id":" c1 ","storyboard_card":{}})", "c1", "{}", "c1"},
             {R"({"storyboard_card":{}})", none, "{}", none},
             {R"({"id":"x","storyboardCard":{"a":1},"meta":{"storyboard_card":2}})", "x", R"({"a":1})", "x"},
             {R"({"id":"x","storyboard_card":null,"meta":{"storyboard_card":{}}})", "x", "null", none},
             {R"({"id":"x","meta":"text"})", "x", none, none},
             {R"({"meta":{"storyboardCard":3}})", none, "3", none},
             {R"({"meta":{"storyboard_card":1,"storyboardCard":2}})", none, "1", none},
             {R"({"meta":{"other":1}})", none, none, none},
         }) {
        auto shot = json::read<Shot>(c.extras);
        EXPECT_EQ(shot.stable_id(), c.id) << c.extras;
        // A null pointer means no card, which differs from a pointer to a JSON null; the table
        // keeps them apart as none and "null".
        const boost::json::value* card = shot.storyboard_card_meta_value();
        EXPECT_EQ(card ? std::optional<std::string>(json::write(*card)) : std::nullopt, c.card) << c.extras;
        EXPECT_EQ(shot.storyboard_card_id(), c.card_id) << c.extras;
    }

    Shot built;  // no map at all
    // Unlike a shot that was read, this one has no extras to search, and the lookups must answer
    // with nothing rather than fail.
    EXPECT_FALSE(built.stable_id());
    EXPECT_EQ(built.storyboard_card_meta_value(), nullptr);

    // The id is a view into the shot, not a copy.
    auto shot = json::read<Shot>(R"({"id":" v "})");
    // Has to be a reference: a copy of the string would have its own buffer, and the pointers
    // could not match.
    const auto& stored = shot.extra_fields->at("id").get_string();
    // The leading space is one byte, so the view starts at byte 1 of the stored text. A caller
    // must not use the view once the shot is gone or its id has changed.
    EXPECT_EQ(shot.stable_id()->data(), stored.data() + 1);
}

}  // namespace
}  // namespace velmor::server::models
