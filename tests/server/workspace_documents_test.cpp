// Script documents and episodes in their JSON forms, history normalisation and folder-safe ids.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "server/routes/workspace/mod.hpp"
#include "server/routes/workspace/script_documents.hpp"
#include "support/json_cases.hpp"

using namespace velmor;
using namespace velmor::server::routes::workspace;

namespace {

using velmor::testing::round_trip;

// Turns a refusal into false. Exceptions other than json::Error pass through, so a different
// failure is not mistaken for a refusal.
template <class T>
bool reads(std::string_view text) {
    try {
        json::read<T>(text);
        return true;
    } catch (const json::Error&) {
        return false;
    }
}

}  // namespace

TEST(WorkspaceDocuments, RoundTripsFollowTheWritingRules) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Documents: defaults filled, empty history and unknown members dropped, free objects sorted.
    for (auto [in, out] : std::initializer_list<Case>{
             {R"({"id":"d","key":"k","title":"t","description":""})",
              R"({"id":"d","key":"k","title":"t","description":"","content":"","formatMarks":[],"annotations":[]})"},
             {R"({"foo":1,"history":[],"id":"d","key":"k","title":"t","description":"x","annotations":[{"b":1,"a":[1.0,null]}]})",
              R"({"id":"d","key":"k","title":"t","description":"x","content":"","formatMarks":[],"annotations":[{"a":[1.0,null],"b":1}]})"},
             {R"({"id":"d","key":"k","title":"t","description":"","formatMarks":[{"id":"m","start":9,"end":2,"bold":null,"color":"zz"}]})",
              R"({"id":"d","key":"k","title":"t","description":"","content":"","formatMarks":[{"id":"m","start":9,"end":2,"color":"zz"}],"annotations":[]})"},
             {R"(["d","k","t","desc","body"])",
              R"({"id":"d","key":"k","title":"t","description":"desc","content":"body","formatMarks":[],"annotations":[]})"},
         }) {
        // The expected texts also show what is not validated: a mark from 9 to 2 and the colour
        // "zz" survive unchanged. In the array form, values fill the members in order, and those
        // left off the end get defaults.
        EXPECT_EQ(round_trip<WorkspaceScriptDocument>(in), out) << in;
    }
    // A negative index is accepted, and empty documents and beats are still written, unlike an
    // empty history.
    EXPECT_EQ(round_trip<WorkspaceScriptEpisode>(R"({"id":"e","index":-3,"title":"T"})"),
              R"({"id":"e","index":-3,"title":"T","documents":[],"beats":[]})");
    // charCount stays 7 although the content is empty. Reading does not recount;
    // normalize_project_document_history does.
    EXPECT_EQ(round_trip<WorkspaceScriptDocumentHistoryEntry>(
                  R"({"id":"h","createdAt":"now","source":"ui","label":null,"charCount":7})"),
              R"({"id":"h","createdAt":"now","source":"ui","content":"","formatMarks":[],"charCount":7})");
}

TEST(WorkspaceDocuments, RefusesWhatTheRecordsDoNotAllow) {
    // A mark position must be a whole number from 0 up, so -1 and 1.5 both fail. In the created_at
    // case the document's own extra member is harmless; the history entry fails because it lacks
    // createdAt. One bad nested record refuses the whole document.
    for (const char* text : {
             R"({"id":"d","key":"k","title":"t"})",                                  // no description
             R"({"id":"d","key":"k","title":"t","description":"","content":null})",  // null for a plain member
             R"({"id":"d","key":"k","title":"t","description":"","id":"x"})",        // repeated member
             R"({"id":"d","key":"k","title":"t","description":"","formatMarks":[{"id":"m","start":-1,"end":0}]})",
             R"({"id":"d","key":"k","title":"t","description":"","formatMarks":[{"id":"m","start":1.5,"end":0}]})",
             R"({"id":"d","key":"k","title":"t","description":"","created_at":"x","history":[{"id":"h","created_at":"x","source":"s"}]})",
             R"(["d","k","t","","","[]","[]","[]","extra"])",
         }) {
        EXPECT_FALSE(reads<WorkspaceScriptDocument>(text)) << text;
    }
    EXPECT_FALSE(reads<WorkspaceScriptEpisode>(R"({"id":"e","title":"T"})"));
    // 2147483648 is one more than the largest signed 32-bit value, so the index must be refused,
    // not wrapped.
    EXPECT_FALSE(reads<WorkspaceScriptEpisode>(R"({"id":"e","index":2147483648,"title":"T"})"));
    EXPECT_FALSE(reads<WorkspaceScriptDocumentHistoryEntry>(R"({"id":"h","createdAt":"x"})"));
}

TEST(WorkspaceDocuments, ProjectHistoryIsRecountedAndCappedAtFifty) {
    std::vector<WorkspaceScriptDocumentHistoryEntry> history(51);
    for (std::size_t i = 0; i < history.size(); ++i) {
        history[i].id = std::to_string(i);
        // A wrong count on purpose: any 999 left in the output would mean that the entry was not
        // recounted.
        history[i].char_count = 999;
    }
    history[0].content = "剧本a😀";
    history[1].content = "abc";
    auto out = normalize_project_document_history(history);
    ASSERT_EQ(out.size(), 50u);
    // Four code points: 剧, 本, a and the emoji. Counting bytes would give 11 and UTF-16 units 5.
    EXPECT_EQ(out[0].char_count, 4u);
    EXPECT_EQ(out[1].char_count, 3u);
    EXPECT_EQ(out[2].char_count, 0u);
    // Ids run from 0 to 50, so the first fifty are kept and the last entry is the one cut.
    EXPECT_EQ(out.back().id, "49");
    history.resize(50);
    EXPECT_EQ(normalize_project_document_history(history).size(), 50u);
}

TEST(WorkspaceIds, SanitizeMakesFolderSafeIds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Outer spaces, including the wide U+3000, are trimmed first, then unsuitable characters are
    // replaced one for one, so "../x" gives three underscores. A leading tab is not trimmed but
    // replaced. Chinese text and the full-width colon stay. Blank input gives an empty id, so a
    // caller needs a fallback.
    for (const auto& [in, out] : std::vector<Case>{
             {"My Project/1", "My_Project_1"},
             {"a.b", "a_b"},
             {"../x", "___x"},
             {"A-b_c 1", "A-b_c_1"},
             {" 第一集：开端 ", "第一集：开端"},
             {"\tabc", "_abc"},
             {"x/y\\z", "x_y_z"},
             {std::string("a\0b", 3), "a_b"},
             {"", ""},
             {"   ", ""},
             {"\u3000a b\u3000", "a_b"},
         }) {
        EXPECT_EQ(sanitize_workspace_id(in), out) << in;
    }
}

TEST(WorkspaceIds, SingleSegmentTest) {
    // "..." is an ordinary name; just "." and ".." have a special meaning. Spaces pass here
    // although sanitising would replace them.
    for (std::string_view id : {"abc", "剧本项目", "a b", "..."}) EXPECT_TRUE(is_single_path_segment(id)) << id;
    // Besides separators, control characters are refused: NUL, newline and 0x7F.
    for (std::string_view id : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "a\nb", "a\x7f"}) {
        EXPECT_FALSE(is_single_path_segment(id)) << id;
    }
}
