// Project records: meta.json and data.json with their assets — written keys and order,
// aliases, defaults, null versus absent, the positional form and the reader's refusals.
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/models.hpp"
#include "server/utils/storage.hpp"
#include "support/files.hpp"
#include "support/json_cases.hpp"

namespace velmor::server::models {

// A request body carrying project data, as the whole-project save does.
struct SaveAllBody {
    // The wrapper adds one path level, so a bad asset is reported as project.characters[2] rather
    // than characters[2].
    std::optional<ProjectData> project;
};

}  // namespace velmor::server::models

namespace velmor {
// The specialization has to sit in a namespace that encloses json and come before the first read
// of a SaveAllBody, hence the closed and reopened namespaces around it.
template <>
inline constexpr auto json::form<server::models::SaveAllBody> =
    json::record(json::field("project", &server::models::SaveAllBody::project));
}  // namespace velmor

namespace velmor::server::models {
namespace {

using velmor::testing::round_trip;
using velmor::testing::refusal;

namespace storage = utils::storage;

// An absent notes or preview_url is still written, as null. The other optional keys of an asset
// are left out when unset, so this short text is the whole record.
const std::string NAME_ONLY =
    R"({"id":"","type":"","name":"n","description":"","notes":null,"visual_prompt":"","preview_url":null})";

// round_trip reads the text into the record and writes it again. Comparing strings rather than
// parsed values pins key order, number form and the choice between null and no key.
TEST(AssetRecords, WrittenFormAliasesAndDefaults) {
    struct Case {
        const char* in;
        std::string out;
    };
    // Aliases turn into the canonical key on writing: imageUrl comes back as preview_url. The
    // spelling image_url is no alias and is dropped like the unknown x, so preview_url stays null
    // in the second case. A lora_weight given as the integer 1 is written as 1.0, because the
    // member is a floating-point number. In the positional case six values fill id, type, name,
    // description, brief_description and notes.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"name":"n"})", NAME_ONLY},
             {R"({"notes":null,"name":"n","brief_description":null,"lora_name":null,"image_url":"u","x":{"a":1}})",
              NAME_ONLY},
             {R"({"name":"n","visualPrompt":"v","imageUrl":"/u","imageSubfolder":"s","imageFilename":"f.png"})",
              R"({"id":"","type":"","name":"n","description":"","notes":null,"visual_prompt":"v","preview_url":"/u",)"
              R"("preview_subfolder":"s","preview_filename":"f.png"})"},
             {R"({"name":"n","briefDescription":"b","loraName":"l","loraWeight":1,"triggerWord":"t",)"
              R"("audioUrl":"a","audioFilename":"a.mp3","audioSubfolder":"as","audioDurationMs":12,)"
              R"("episodeId":"e","episodeIndex":-3,"sourceDocumentKey":"d","lineKey":"k",)"
              R"("referenceImages":[{"filename":"r.png","subfolder":"rs"}],"updatedAt":1718000000000})",
              R"({"id":"","type":"","name":"n","description":"","brief_description":"b","notes":null,"visual_prompt":"",)"
              R"("preview_url":null,"lora_name":"l","lora_weight":1.0,"trigger_word":"t","audio_url":"a",)"
              R"("audio_filename":"a.mp3","audio_subfolder":"as","audio_duration_ms":12,"episode_id":"e",)"
              R"("episode_index":-3,"source_document_key":"d","line_key":"k",)"
              R"("reference_images":[{"url":"","filename":"r.png","subfolder":"rs"}],"updated_at":1718000000000})"},
             // Free history entries come back with sorted keys; empty lists are kept.
             {R"({"type":"audio","name":"n","history":[{"z":1,"a":[{"y":0,"b":1}]},3,null],"images":[],"tags":[]})",
              R"({"id":"","type":"audio","name":"n","description":"","notes":null,"visual_prompt":"","preview_url":null,)"
              R"("history":[{"a":[{"b":1,"y":0}],"z":1},3,null],"images":[],"tags":[]})"},
             {R"({"name":"n","images":[{},{"createdAt":5,"notes":"skipped","note":"k","seedance_portraits":[]},)"
              R"({"url":"u","seedancePortraits":[{"b":1,"a":2}],"filename":"f","subfolder":"s"}]})",
              R"({"id":"","type":"","name":"n","description":"","notes":null,"visual_prompt":"","preview_url":null,)"
              R"("images":[{"id":"","slot":"","url":""},{"id":"","slot":"","url":"","note":"k","created_at":5},)"
              R"({"id":"","slot":"","url":"u","filename":"f","subfolder":"s","seedance_portraits":[{"a":2,"b":1}]}]})"},
             // The positional form: fields in declared order, missing trailing ones defaulted.
             {R"(["i","character","n","d",null,"no"])",
              R"({"id":"i","type":"character","name":"n","description":"d","notes":"no","visual_prompt":"",)"
              R"("preview_url":null})"},
         }) {
        EXPECT_EQ(round_trip<Asset>(c.in), c.out) << c.in;
    }
    // Pretty and compact text differ in white space only.
    auto asset = json::read<Asset>(R"({"name":"n","tags":["a"],"imageUrl":"u"})");
    EXPECT_EQ(json::parse(json::write_pretty(asset)), json::parse(json::write(asset)));
    // The object read from {} shows the layout: two spaces of indent, no newline at the end, and
    // filename and subfolder left out when unset.
    EXPECT_EQ(json::write_pretty(json::read<AssetReferenceImage>("{}")), "{\n  \"url\": \"\"\n}");
}

// A duplicate is reported under the canonical key even when an alias was used: imageUrl followed
// by preview_url gives `preview_url`. A wrong type is reported under the key as spelled in the
// input, as audioDurationMs shows.
TEST(AssetRecords, RefusalsNameTheCanonicalKey) {
    struct Case {
        const char* in;
        const char* text;
    };
    // Columns count from 1. In {"name":null} the null fills columns 9 to 12, so 12 is reported; a
    // duplicate is refused at the end of the second key, before its value, and a missing field at
    // the closing brace. Numbers are not converted: 12.5, 1e3 and "12" are refused for an i64, and
    // 2147483648 is one above the largest i32. The list ["i","t"] fails because name, the third
    // field, has no default.
    for (auto [in, text] : std::initializer_list<Case>{
             {R"({"id":"a","type":"t","description":"d"})", "missing field `name` at line 1 column 39"},
             {R"({"name":null})", "name: invalid type: null, expected a string at line 1 column 12"},
             {R"({"id":null,"name":"n"})", "id: invalid type: null, expected a string at line 1 column 10"},
             {R"({"id":7,"name":"n"})", "id: invalid type: integer `7`, expected a string at line 1 column 7"},
             {R"({"name":"n","imageUrl":"a","preview_url":"b"})", "duplicate field `preview_url` at line 1 column 40"},
             {R"({"name":"n","brief_description":"a","briefDescription":"b"})",
              "duplicate field `brief_description` at line 1 column 54"},
             {R"({"name":"n","audio_duration_ms":12.5})",
              "audio_duration_ms: invalid type: floating point `12.5`, expected i64 at line 1 column 36"},
             {R"({"name":"n","audio_duration_ms":1e3})",
              "audio_duration_ms: invalid type: floating point `1000.0`, expected i64 at line 1 column 35"},
             {R"({"name":"n","audioDurationMs":"12"})",
              "audioDurationMs: invalid type: string \"12\", expected i64 at line 1 column 34"},
             {R"({"name":"n","episode_index":2147483648})",
              "episode_index: invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
             {R"({"name":"n","tags":["a",1]})", "tags[1]: invalid type: integer `1`, expected a string at line 1 column 25"},
             {R"({"name":"n","images":[{"createdAt":5,"created_at":6}]})",
              "images[0]: duplicate field `created_at` at line 1 column 49"},
             {R"({"name":"n","images":[{"seedance_portraits":null}]})",
              "images[0].seedance_portraits: invalid type: null, expected a sequence at line 1 column 48"},
             {R"({"name":"n","images":["x"]})",
              "images[0]: invalid type: string \"x\", expected struct AssetImage at line 1 column 25"},
             {R"({"name":"n","reference_images":[null]})",
              "reference_images[0]: invalid type: null, expected struct AssetReferenceImage at line 1 column 36"},
             {R"(["i","t"])", "invalid length 2, expected struct Asset with 27 elements at line 1 column 9"},
             {"null", "invalid type: null, expected struct Asset at line 1 column 4"},
         }) {
        EXPECT_EQ(refusal<Asset>(in), text) << in;
    }
}

TEST(AssetRecords, NonFiniteWeightSetInCodeWritesAsNull) {
    Asset a;
    a.name = "n";
    // JSON has no NaN. The weight is set, so its key is written with null, whereas an unset weight
    // writes no key.
    a.lora_weight = std::nan("");
    EXPECT_NE(json::write(a).find(R"("lora_weight":null)"), std::string::npos);
}

// Project meta writes each member even from {}. Project data leaves out project_script when it is
// unset but keeps its four lists, empty or not.
TEST(ProjectRecords, MetaAndDataWriteEveryMemberInOrder) {
    struct Case {
        bool meta;
        const char* in;
        const char* out;
    };
    // A missing stats block gives zero counts, while a block that is present must carry its counts
    // or the whole record is refused.
    const char* zero_meta =
        R"({"id":"","name":"","description":"","producer":"","target_duration":0,"created_at":0,"updated_at":0,)"
        R"("cover_image":"","stats":{"assets":0,"episodes":0,"shots":0,"img_done":0,"vid_done":0,"shot_previews":[]}})";
    // Meta has no alias targetDuration, so that key is skipped and target_duration stays 0, just
    // as projectScript is skipped in project data. Stats keys given in reverse are written in
    // declared order. The positional stats read as assets 1, episodes 1, shots 7, img_done 2,
    // vid_done 0 and then the previews. A project_script with a synopsis alone gets "" for its
    // other four texts and loses the unknown key.
    for (auto [meta, in, out] : std::initializer_list<Case>{
             {true, "{}", zero_meta},
             {true, R"({"targetDuration":30,"extra":{"a":1},"stats":{"vid_done":5,"img_done":4,"shots":3,"episodes":1,"assets":2}})",
              R"({"id":"","name":"","description":"","producer":"","target_duration":0,"created_at":0,"updated_at":0,)"
              R"("cover_image":"","stats":{"assets":2,"episodes":1,"shots":3,"img_done":4,"vid_done":5,"shot_previews":[]}})"},
             {true,
              R"({"id":"p1","name":"片","description":"d","producer":"me","target_duration":30,"created_at":1718000000000,)"
              R"("updated_at":-5,"cover_image":"/view?filename=c.jpg&subfolder=p1%2F_cover&type=output",)"
              R"("stats":[1,1,7,2,0,["a","b","c","d","e","f","g"]]})",
              R"({"id":"p1","name":"片","description":"d","producer":"me","target_duration":30,"created_at":1718000000000,)"
              R"("updated_at":-5,"cover_image":"/view?filename=c.jpg&subfolder=p1%2F_cover&type=output",)"
              R"("stats":{"assets":1,"episodes":1,"shots":7,"img_done":2,"vid_done":0,)"
              R"("shot_previews":["a","b","c","d","e","f","g"]}})"},
             {false, "{}", R"({"characters":[],"scenes":[],"props":[],"audios":[]})"},
             {false, R"({"project_script":null,"projectScript":{}})", R"({"characters":[],"scenes":[],"props":[],"audios":[]})"},
             {false, R"({"project_script":{"synopsis":"s","other":1},"props":[{"name":"p"}]})",
              R"({"characters":[],"scenes":[],"props":[{"id":"","type":"","name":"p","description":"","notes":null,)"
              R"("visual_prompt":"","preview_url":null}],"audios":[],"project_script":{"synopsis":"s","worldview":"",)"
              R"("character_bios":"","art_direction":"","scene_design":""}})"},
         }) {
        EXPECT_EQ(meta ? round_trip<ProjectMeta>(in) : round_trip<ProjectData>(in), out) << in;
    }
}

// A refusal starts with the path to the value, built from keys and list indexes. A missing field
// is placed on the object that lacks it, so an empty stats block gives "stats: missing field
// `assets`"; at the top level there is no path.
TEST(ProjectRecords, RefusalsNameTheKeyAndThePath) {
    struct Case {
        // Holds the refusal reader for one record type, so the table can mix types.
        std::function<std::string(std::string_view)> read;
        const char* in;
        const char* text;
    };
    // Missing counts are named in declared order: {} names assets, and once assets is given,
    // episodes is next. created_at refuses 1.7e12 though the value is whole, because the exponent
    // makes it a floating point number. In []x the empty list itself reads as an all-default
    // record, so the complaint is about the x at column 3. Nested records add a step per level, as
    // in project.characters[2].images[0].url.
    for (const auto& c : std::initializer_list<Case>{
             {refusal<ProjectMeta>, R"({"stats":{}})", "stats: missing field `assets` at line 1 column 11"},
             {refusal<ProjectMeta>, R"({"stats":{"assets":1}})", "stats: missing field `episodes` at line 1 column 21"},
             {refusal<ProjectMeta>, R"({"stats":{"assets":1,"episodes":1,"shots":1,"img_done":1}})",
              "stats: missing field `vid_done` at line 1 column 57"},
             {refusal<ProjectMeta>, R"({"stats":[1,1,1,1]})",
              "stats: invalid length 4, expected struct ProjectStats with 6 elements at line 1 column 18"},
             {refusal<ProjectMeta>, R"({"stats":null})", "stats: invalid type: null, expected struct ProjectStats at line 1 column 13"},
             {refusal<ProjectMeta>, R"({"target_duration":90.5})",
              "target_duration: invalid type: floating point `90.5`, expected i32 at line 1 column 23"},
             {refusal<ProjectMeta>, R"({"target_duration":"30"})",
              "target_duration: invalid type: string \"30\", expected i32 at line 1 column 23"},
             {refusal<ProjectMeta>, R"({"created_at":1.7e12})",
              "created_at: invalid type: floating point `1700000000000.0`, expected i64 at line 1 column 20"},
             {refusal<ProjectMeta>, R"({"description":null})",
              "description: invalid type: null, expected a string at line 1 column 19"},
             {refusal<ProjectMeta>, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
             {refusal<ProjectMeta>, "[]x", "trailing characters at line 1 column 3"},
             {refusal<ProjectData>, R"({"characters":null})",
              "characters: invalid type: null, expected a sequence at line 1 column 18"},
             {refusal<ProjectData>, R"({"characters":[{"name":"a"},{"id":"b"}]})",
              "characters[1]: missing field `name` at line 1 column 38"},
             {refusal<ProjectData>, R"({"props":[{"name":"p","images":[{"created_at":"1"}]}]})",
              "props[0].images[0].created_at: invalid type: string \"1\", expected i64 at line 1 column 49"},
             {refusal<ProjectData>, R"({"project_script":{"worldview":null}})",
              "project_script.worldview: invalid type: null, expected a string at line 1 column 35"},
             {refusal<ProjectData>, R"({"project_script":"s"})",
              "project_script: invalid type: string \"s\", expected struct ProjectScript at line 1 column 21"},
             {refusal<SaveAllBody>,
              R"({"project":{"characters":[{"name":"a"},{"name":"b"},{"name":"c","images":[{"url":5}]}]}})",
              "project.characters[2].images[0].url: invalid type: integer `5`, expected a string at line 1 column 82"},
             {refusal<SaveAllBody>, R"({"project":{"characters":[{"name":"a"},{"name":"b"},{"id":"c"}]}})",
              "project.characters[2]: missing field `name` at line 1 column 62"},
             {refusal<SaveAllBody>, R"({"project":5})", "project: invalid type: integer `5`, expected struct ProjectData at line 1 column 12"},
         }) {
        EXPECT_EQ(c.read(c.in), c.text) << c.in;
    }
}

TEST(ProjectRecords, FilesReadWholeOrNotAtAll) {
    testing::TempDir dir;
    ProjectMeta meta;
    meta.id = "p1";
    meta.name = "第一部";
    meta.target_duration = 30;
    // These values exceed 32 bits, so the round trip would break if the timestamps were narrowed.
    meta.created_at = 1718000000000;
    meta.updated_at = 1718000000001;
    meta.stats.episodes = 1;
    meta.stats.shot_previews = {"/view?filename=a.png&subfolder=p1&type=output"};
    storage::save_json_atomic(dir / "meta.json", meta);
    // The saved file is pretty-printed, holds non-ASCII text as plain UTF-8 rather than as
    // escapes, leaves / and & as they are, and ends without a newline.
    EXPECT_EQ(storage::read_text_file(dir / "meta.json"), R"({
  "id": "p1",
  "name": "第一部",
  "description": "",
  "producer": "",
  "target_duration": 30,
  "created_at": 1718000000000,
  "updated_at": 1718000000001,
  "cover_image": "",
  "stats": {
    "assets": 0,
    "episodes": 1,
    "shots": 0,
    "img_done": 0,
    "vid_done": 0,
    "shot_previews": [
      "/view?filename=a.png&subfolder=p1&type=output"
    ]
  }
})");
    EXPECT_EQ(storage::load_json<ProjectMeta>(dir / "meta.json"), meta);

    ProjectData data;
    // The text uses an alias and leaves out the image's id and url, so the saved file holds the
    // canonical key and "" defaults; equality then shows that reading those back changes nothing.
    data.characters.push_back(json::read<Asset>(R"({"name":"甲","imageUrl":"/u","images":[{"slot":"front"}]})"));
    // Set so that the optional script takes part; left unset, its key would not be in the file at
    // all.
    data.project_script = ProjectScript{"s", "w", "c", "a", "d"};
    storage::save_json_atomic(dir / "data.json", data);
    EXPECT_EQ(storage::load_json<ProjectData>(dir / "data.json"), data);

    // One bad asset, a stats block without its counts: the file reads as nothing.
    storage::save_text_atomic(dir / "data.json", R"({"characters":[{"name":"a"}],"audios":[{"type":"audio"}]})");
    // The audio has no name, which is required. The valid character is not returned on its own:
    // the result is empty.
    EXPECT_FALSE(storage::load_json<ProjectData>(dir / "data.json"));
    storage::save_text_atomic(dir / "meta.json", R"({"id":"p1","stats":{"assets":1}})");
    // The absent name is fine in meta; stats has assets but not the other counts, and that alone
    // empties the result.
    EXPECT_FALSE(storage::load_json<ProjectMeta>(dir / "meta.json"));
}

}  // namespace
}  // namespace velmor::server::models
