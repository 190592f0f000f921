// The records a script project keeps its text in: documents with their saved versions and
// formatted ranges, and episodes with their documents. The backend stores what the interface
// sends; it never makes a history entry or a mark and never interprets ranges, annotations,
// beats or plan runs. Plain values; the functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/json.hpp"

namespace velmor::server::routes::workspace {

struct WorkspaceScriptTextFormatMark {
    std::string id;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::string> color;
    std::optional<bool> bold;
    std::optional<bool> underline;
};

struct WorkspaceScriptDocumentHistoryEntry {
    std::string id;
    std::string created_at;
    std::string source;
    std::optional<std::string> label;
    std::string content;
    std::vector<WorkspaceScriptTextFormatMark> format_marks;
    std::uint64_t char_count = 0;
};

struct WorkspaceScriptDocument {
    std::string id;
    std::string key;
    std::string title;
    std::string description;
    std::string content;
    std::vector<WorkspaceScriptTextFormatMark> format_marks;
    std::vector<boost::json::value> annotations;
    std::vector<WorkspaceScriptDocumentHistoryEntry> history;
};

struct WorkspaceScriptEpisode {
    std::string id;
    std::int32_t index = 0;
    std::string title;
    std::vector<WorkspaceScriptDocument> documents;
    std::vector<boost::json::value> beats;
    std::vector<boost::json::value> storyboard_plan_runs;
};

// The most history entries a project-level document keeps.
inline constexpr std::size_t PROJECT_DOCUMENT_HISTORY_LIMIT = 50;

// Unicode code points of UTF-8 text (a character outside the BMP counts once).
std::uint64_t count_characters(std::string_view text);

// Recounts every entry's charCount and keeps the first 50 entries. Project-level documents only.
std::vector<WorkspaceScriptDocumentHistoryEntry> normalize_project_document_history(
    std::vector<WorkspaceScriptDocumentHistoryEntry> history);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
namespace ws_ = server::routes::workspace;

template <>
inline constexpr auto form<ws_::WorkspaceScriptTextFormatMark> = json::record(
    json::field("id", &ws_::WorkspaceScriptTextFormatMark::id),
    json::field("start", &ws_::WorkspaceScriptTextFormatMark::start),
    json::field("end", &ws_::WorkspaceScriptTextFormatMark::end),
    json::field("color", &ws_::WorkspaceScriptTextFormatMark::color).skip_if_none(),
    json::field("bold", &ws_::WorkspaceScriptTextFormatMark::bold).skip_if_none(),
    json::field("underline", &ws_::WorkspaceScriptTextFormatMark::underline).skip_if_none());

template <>
inline constexpr auto form<ws_::WorkspaceScriptDocumentHistoryEntry> = json::record(
    json::field("id", &ws_::WorkspaceScriptDocumentHistoryEntry::id),
    json::field("createdAt", &ws_::WorkspaceScriptDocumentHistoryEntry::created_at),
    json::field("source", &ws_::WorkspaceScriptDocumentHistoryEntry::source),
    json::field("label", &ws_::WorkspaceScriptDocumentHistoryEntry::label).skip_if_none(),
    json::field("content", &ws_::WorkspaceScriptDocumentHistoryEntry::content).or_default(),
    json::field("formatMarks", &ws_::WorkspaceScriptDocumentHistoryEntry::format_marks).or_default(),
    json::field("charCount", &ws_::WorkspaceScriptDocumentHistoryEntry::char_count).or_value(std::uint64_t{0}));

template <>
inline constexpr auto form<ws_::WorkspaceScriptDocument> = json::record(
    json::field("id", &ws_::WorkspaceScriptDocument::id),
    json::field("key", &ws_::WorkspaceScriptDocument::key),
    json::field("title", &ws_::WorkspaceScriptDocument::title),
    json::field("description", &ws_::WorkspaceScriptDocument::description),
    json::field("content", &ws_::WorkspaceScriptDocument::content).or_default(),
    json::field("formatMarks", &ws_::WorkspaceScriptDocument::format_marks).or_default(),
    json::field("annotations", &ws_::WorkspaceScriptDocument::annotations).or_default(),
    json::field("history", &ws_::WorkspaceScriptDocument::history).or_default().skip_if_empty());

template <>
inline constexpr auto form<ws_::WorkspaceScriptEpisode> = json::record(
    json::field("id", &ws_::WorkspaceScriptEpisode::id),
    json::field("index", &ws_::WorkspaceScriptEpisode::index),
    json::field("title", &ws_::WorkspaceScriptEpisode::title),
    json::field("documents", &ws_::WorkspaceScriptEpisode::documents).or_default(),
    json::field("beats", &ws_::WorkspaceScriptEpisode::beats).or_default(),
    json::field("storyboardPlanRuns", &ws_::WorkspaceScriptEpisode::storyboard_plan_runs).or_default().skip_if_empty());

}  // namespace velmor::json
